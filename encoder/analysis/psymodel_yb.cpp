// The experimental psychoacoustic model.
#include "analysis/psymodel_yb.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "encoder_state.h"
#include "analysis/fft.h"
#include "analysis/psymodel.h"
#include "analysis/psymodel_init.h"
#include "analysis/psymodel_yb_kernels.h"
#include "fast_math.h"


namespace {

constexpr double sq(double v) { return v * v; }

constexpr double LOG10_OF_2 = 0.30102999566398114;
constexpr double MINUS_8_DB = 0.158489319246111;
constexpr char CHANNEL_LETTER[4] = {'L', 'R', 'M', 'S'};

// Band value from partition values v: the two edge partitions weighted, the
// ones between in full.
double band_sum(const double* v, int lo, int hi, double wlo, double whi) {
    double sum = wlo * v[lo] + whi * v[hi];
    for (int b = lo + 1; b < hi; ++b) sum += v[b];
    return sum;
}

// Block-type decision of one coded channel: the new type, and the pending
// type of the granule handed out, possibly changed (normal -> start, stop -> short).
int next_block_type(int wants_long, int* pending) {
    if (wants_long) return *pending == 2 ? 3 : 0;
    if (*pending == 0) *pending = 1;
    if (*pending == 3) *pending = 2;
    return 2;
}

// Sixteenths of a decade of the ratio r (truncated), capped at 25: the mask
// addition tells apart indexes up to 24 only, so the cap changes no result.
inline int capped_sixteenths(float r) {
    return std::min(static_cast<int>(16.0 * std::fabs(fast_log2(r) * LOG10_OF_2)), 25);
}

// The same by table. Outside [2^-6, 2^6) |fast_log2(r)| is 6 or more, hence
// 28 sixteenths or more (this holds for 0, subnormals, infinities and NaN
// too; the sign bit is ignored like fast_log2 does). Inside, the range is cut
// into cells of 1/16 octave, 0.3 sixteenths wide, so the index changes at most
// once per cell: each cell holds its first index and the float at which the
// index steps up or down by one. A cell where that does not hold exactly (the
// rounding of fast_log2 wavers next to a step) is marked for the direct form.
// The tests compare both forms on every float of the range.
constexpr uint32_t CELL_LOW_BITS = 0x3C800000u;  // 2^-6
constexpr uint32_t CELL_RANGE = 0x06000000u;     // up to 2^6: twelve octaves
constexpr int CELL_SHIFT = 19;                   // 16 cells per octave
constexpr int CELL_COUNT = static_cast<int>(CELL_RANGE >> CELL_SHIFT);
constexpr int DIRECT_CELL = -1;

struct sixteenths_cell {
    uint32_t step_at;  // first float bits with the stepped index (none: 0xFFFFFFFF)
    int8_t first;      // index at the cell's first float, DIRECT_CELL for the direct form
    int8_t step;       // +1 or -1
};

inline int cell_index(const sixteenths_cell& cell, uint32_t bits) {
    return cell.first + (bits >= cell.step_at ? cell.step : 0);
}

inline float float_of_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

struct sixteenths_table {
    sixteenths_cell cells[CELL_COUNT];

    sixteenths_table() {
        constexpr uint32_t CHECKED = 24;  // floats checked on each side of the ends and the step
        for (int n = 0; n < CELL_COUNT; ++n) {
            const uint32_t lo = CELL_LOW_BITS + (static_cast<uint32_t>(n) << CELL_SHIFT);
            const uint32_t hi = lo + (1u << CELL_SHIFT) - 1;  // last float of the cell
            const auto at = [](uint32_t bits) { return capped_sixteenths(float_of_bits(bits)); };
            sixteenths_cell& cell = cells[n];
            const int a = at(lo), z = at(hi);
            cell.first = static_cast<int8_t>(a);
            cell.step = static_cast<int8_t>(z > a ? 1 : -1);
            cell.step_at = 0xFFFFFFFFu;
            if (z != a) {
                if (z - a != 1 && a - z != 1) {
                    cell.first = DIRECT_CELL;
                    continue;
                }
                uint32_t below = lo, above = hi;  // at(below) == a, at(above) == z
                while (above - below > 1) {
                    const uint32_t mid = below + (above - below) / 2;
                    (at(mid) == a ? below : above) = mid;
                }
                cell.step_at = above;
            }
            // Where the rounding wavers it does so within a few floats of a
            // step, which lies at an end of the cell or at step_at.
            const auto holds = [&](uint32_t from, uint32_t to) {
                for (uint32_t bits = from; bits <= to; ++bits) {
                    if (cell_index(cell, bits) != at(bits)) return false;
                }
                return true;
            };
            const uint32_t mid_from = cell.step_at == 0xFFFFFFFFu ? lo : std::max(lo, cell.step_at - CHECKED);
            const uint32_t mid_to = cell.step_at == 0xFFFFFFFFu ? lo : std::min(hi, cell.step_at + CHECKED);
            if (!holds(lo, lo + CHECKED) || !holds(hi - CHECKED, hi) || !holds(mid_from, mid_to)) {
                cell.first = DIRECT_CELL;
            }
        }
    }
};

const sixteenths_cell* sixteenths_cells() {
    static const sixteenths_table table;  // built once per process, after the logarithm table
    return table.cells;
}

inline int sixteenths(float r, const sixteenths_cell* cells) {
    const uint32_t bits = static_cast<uint32_t>(float_bits(r)) & 0x7FFFFFFFu;
    const uint32_t offset = bits - CELL_LOW_BITS;
    if (offset >= CELL_RANGE) return 25;
    const sixteenths_cell& cell = cells[offset >> CELL_SHIFT];
    if (cell.first == DIRECT_CELL) return capped_sixteenths(r);
    return cell_index(cell, bits);
}

// The same for the bits of a non-negative r inside the table's range.
inline int sixteenths_inside(float r, uint32_t bits, const sixteenths_cell* cells) {
    const sixteenths_cell& cell = cells[(bits - CELL_LOW_BITS) >> CELL_SHIFT];
    if (cell.first == DIRECT_CELL) return capped_sixteenths(r);
    return cell_index(cell, bits);
}

// Float bits of the least float above v and of the greatest float below v,
// for v finite and 0 or more; a float r lies strictly between v and w exactly
// when its bits lie from the first to the second (the bits of negative floats
// and NaN lie above all others; the range is empty when nothing lies between).
uint32_t first_float_above(double v) {
    uint32_t b = static_cast<uint32_t>(float_bits(static_cast<float>(v)));
    while (b > 0 && static_cast<double>(float_of_bits(b - 1)) > v) --b;
    while (b < 0x7F800000u && static_cast<double>(float_of_bits(b)) <= v) ++b;
    return b;
}

uint32_t last_float_below(double v) {
    uint32_t b = static_cast<uint32_t>(float_bits(static_cast<float>(v)));
    while (b < 0x7F800000u && static_cast<double>(float_of_bits(b + 1)) < v) ++b;
    while (b > 0 && static_cast<double>(float_of_bits(b)) >= v) --b;
    return b;
}

// Limits of the nonlinear mask addition, read once per spreading pass. The
// ratio limits are taken as float bits, cut to the index table's range:
// outside it the index is 25, so no boost applies there anyway.
struct mask_limits {
    uint32_t near_low, near_high;  // ratios of the near boost
    uint32_t far_low, far_high;    // ratios of the distant boost
    double loud;                   // sum above loud * ATH: well above the threshold of hearing
    const sixteenths_cell* cells;
};

mask_limits current_mask_limits() {
    const auto low = [](double v) { return std::max(first_float_above(v), CELL_LOW_BITS); };
    const auto high = [](double v) { return std::min(last_float_below(v), CELL_LOW_BITS + (CELL_RANGE - 1)); };
    return {low(ma_min_i1), high(ma_max_i1), low(ma_min_i2), high(ma_max_i2), ma_max_m, sixteenths_cells()};
}

// Mask addition of a masker within three partitions of the maskee.
inline double add_near(double acc, double term, const mask_limits& lim) {
    if (acc == 0.0) return term;
    const float r = static_cast<float>(term / acc);
    const uint32_t bits = static_cast<uint32_t>(float_bits(r));
    if (bits >= lim.near_low && bits <= lim.near_high) {
        const int i = sixteenths_inside(r, bits, lim.cells);
        if (i <= 8) return (acc + term) * yb_table2[i];
    }
    return acc + term;
}

// Mask addition of a more distant masker whose partition ATH is ath.
inline double add_far(double acc, double term, double ath, const mask_limits& lim) {
    if (acc == 0.0) return term;
    const float r = static_cast<float>(term / acc);
    const double sum = acc + term;
    if (sum >= lim.loud * ath) {
        const uint32_t bits = static_cast<uint32_t>(float_bits(r));
        if (bits >= lim.far_low && bits <= lim.far_high) {
            const int i = sixteenths_inside(r, bits, lim.cells);
            if (i <= 24) return sum * yb_table1[i];
        }
        return sum;
    }
    const int i = sixteenths(r, lim.cells);
    if (sum <= ath) return i <= 13 ? sum * yb_table3[i] : sum;
    if (i > 24) return sum;
    const double g3 = i <= 13 ? yb_table3[i] : 1.0;
    // 0 at the threshold of hearing, 1 at 15 dB above it.
    const double f = 10.0 * fast_log2(static_cast<float>(sum / ath)) * LOG10_OF_2 / 15.0;
    return sum * (yb_table1[i] * f + g3 * (1.0 - f));
}

const char* record_problem(int status) {
    switch (status) {
    case yb_record_truncated: return "ends before the record is complete";
    case yb_record_wrong_letter: return "holds a record of another channel";
    case yb_record_bad_number: return "holds a value that is no number";
    default: return "holds a factor that is negative or not finite";
    }
}

}  // namespace

const double yb_tab[20] = {1.0,     0.79433, 0.63096, 0.63096, 0.63096, 0.63096, 0.63096,
                           0.25119, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749,
                           0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749};

const double yb_table1[25] = {
    sq(3.3246),  sq(3.23837), sq(3.15437), sq(3.00412), sq(2.86103), sq(2.65407), sq(2.46209),
    sq(2.284),   sq(2.11879), sq(1.96552), sq(1.82335), sq(1.69146), sq(1.56911), sq(1.46658),
    sq(1.37074), sq(1.31036), sq(1.25264), sq(1.20648), sq(1.16203), sq(1.12765), sq(1.09428),
    sq(1.0659),  sq(1.03826), sq(1.01895), sq(1.0)};

const double yb_table2[9] = {sq(1.33352), sq(1.35879), sq(1.38454), sq(1.39497), sq(1.40548),
                             sq(1.3537),  sq(1.30382), sq(1.22321), sq(1.14758)};

const double yb_table3[14] = {sq(2.35364), sq(2.29259), sq(2.23313), sq(2.12675), sq(2.02545),
                              sq(1.87894), sq(1.74303), sq(1.61695), sq(1.49999), sq(1.39148),
                              sq(1.29083), sq(1.19746), sq(1.11084), sq(1.03826)};

const double yb_pcQyb[10] = {1.0, 1.0, 1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1};

const float yb_fircoef[21] = {-8.65163e-18f, -0.00851586f, -6.74764e-18f, 0.0209036f,    -3.36639e-17f,
                              -0.0438162f,   -1.54175e-17f, 0.0931738f,   -5.52212e-17f, -0.313819f,
                              0.5f,          -0.313819f,    -5.52212e-17f, 0.0931738f,   -1.54175e-17f,
                              -0.0438162f,   -3.36639e-17f, 0.0209036f,   -6.74764e-18f, -0.00851586f,
                              -8.65163e-18f};

const double yb_regcoef_l[23] = {1124.23, 10.0583, 10.7484, 7.29006, 16.2714, 6.2345,   4.09743, 3.05468,
                                 3.33196, 2.54688, 3.68168, 5.83109, 2.93817, -8.03277, -10.8458, 8.48777,
                                 9.13182, 2.05212, 8.6674,  50.3937, 73.267,  97.5664,  0.0};

const double yb_regcoef_s[14] = {1236.28, 0.0,     0.0, 0.0, 0.434542, 25.0738, 0.0,
                                 0.0,     0.0,     19.5442, 19.7486, 60.0, 100.0, 0.0};

int yb_read_tuning_record(FILE* file, int c, int parts, double* x) {
    if (file == nullptr) return yb_record_truncated;
    char letter = 0;
    if (std::fscanf(file, "%c", &letter) != 1) return yb_record_truncated;
    if (c < 0 || c > 3 || letter != CHANNEL_LETTER[c]) return yb_record_wrong_letter;
    for (int b = 0; b < parts; ++b) {
        double v = 0.0;
        const int n = std::fscanf(file, "%lf", &v);
        if (n == EOF) return yb_record_truncated;
        if (n != 1) return yb_record_bad_number;
        if (!std::isfinite(v) || !(v >= 0.0)) return yb_record_bad_value;
        x[b] = v;
    }
    return yb_record_ok;
}

float yb_pre_echo_exponent(const mupa_settings* settings, const encoder_state* state) {
    float p = 0.0f;
    switch (settings->VBR) {
    case vbr_off:
        // A reservoir below 0 or above its maximum is held to the ends of
        // the range, so the interpolation never raises 0 to a negative power.
        if (state->reservoir_max > 0 && state->ResvSize > 0) {
            p = static_cast<float>(0.5 * state->ResvSize / state->reservoir_max);
        }
        break;
    case vbr_kv:
    case vbr_zq:
    case vbr_kvzq: {
        const int q = std::min(std::max(settings->VBR_q, 0), 9);
        p = static_cast<float>(yb_pcQyb[q]);
        break;
    }
    case vbr_abr:
        p = 1.0f;
        break;
    default:
        break;
    }
    if (!(p >= 0.0f)) p = 0.0f;
    if (p > 1.0f) p = 1.0f;
    return p;
}

int yb_sixteenths_direct(float r) { return capped_sixteenths(r); }

int yb_sixteenths(float r) { return sixteenths(r, sixteenths_cells()); }

double yb_mask_add(double acc, double term, int b, int k, double ath) {
    const mask_limits lim = current_mask_limits();
    return std::abs(k - b) <= 3 ? add_near(acc, term, lim) : add_far(acc, term, ath, lim);
}

void yb_attack_groups(const double rise[12], double threshold, int attack[4]) {
    for (int g = 0; g < 4; ++g) {
        attack[g] = 0;
        for (int j = 0; j < 3; ++j) {
            if (rise[3 * g + j] > threshold) {
                attack[g] = j + 1;
                break;
            }
        }
    }
}

void yb_stereo_demask(double tL, double tR, double& tM, double& tS, double eM, double eS, double mld) {
    if (tL <= 1.58 * tR && tR <= 1.58 * tL) {
        const double m = tM, s = tS;
        tM = std::max(m, std::min(s, mld * eS));
        tS = std::max(s, std::min(m, mld * eM));
    }
}

int yb_resolve_attacks(int attack[4], int prev_group2) {
    if (attack[0] != 0 && prev_group2 != 0) attack[0] = 0;
    if (prev_group2 != 3 && attack[0] == 0 && attack[1] == 0 && attack[2] == 0 && attack[3] == 0) return 1;
    // Each test sees the values already changed.
    if (attack[0] != 0) attack[1] = 0;
    if (attack[1] != 0) attack[2] = 0;
    if (attack[2] != 0) attack[3] = 0;
    return 0;
}

namespace {

const YbKernels* const yb_forms[CPU_LEVEL_COUNT] = {&yb_kernels_plain, MUPA_X86_FORM(yb_kernels_sse2),
                                                    MUPA_X86_FORM(yb_kernels_avx2), nullptr};

}  // namespace

const YbKernels& yb_kernels() {
    static const YbKernels& kernels = pick_kernels(yb_forms);
    return kernels;
}

const YbKernels& yb_kernels_at(CpuLevel level) { return pick_kernels(yb_forms, level); }

namespace {

// Short partition energies of the three windows (yb_kernels' short_energies),
// partitions from parts on 0.
void short_energies(const YbKernels& kernels, const float (*power)[FFT_SHORT_LINES], const int* lines, int parts,
                    double es[PSY_MAX_PARTS][4]) {
    kernels.short_energies(power, lines, parts, es);
    for (int b = std::max(parts, 0); b < PSY_MAX_PARTS; ++b) es[b][0] = es[b][1] = es[b][2] = es[b][3] = 0.0;
}

// Adds coef * log(ratio) for a ratio above 1 to the regression sum pe. A zero
// coefficient adds +0, which leaves pe as it is (pe starts positive and a sum
// never turns into -0), so its logarithm is skipped; not for an infinite
// ratio, where the product is NaN.
inline void add_regression_term(double& pe, double coef, double ratio) {
    if (coef == 0.0 && ratio <= DBL_MAX) return;
    pe += coef * std::log(ratio);
}

// Band value of lane w of partition values v (band_sum's operations).
double band_sum_lane(const double v[PSY_MAX_PARTS][4], int w, int lo, int hi, double wlo, double whi) {
    double sum = wlo * v[lo][w] + whi * v[hi][w];
    for (int b = lo + 1; b < hi; ++b) sum += v[b][w];
    return sum;
}

}  // namespace

namespace {

// The channel layout and the scratch of one call of L3psycho_anal_yb, which
// its steps share.
struct yb_granule {
    encoder_state* st;
    const psy_partitions* parts;
    int coded;    // coded channels
    bool joint;   // joint stereo: mid and side analysed too
    int numchn;   // analysis channels
    int long_parts, long_used, short_parts, short_used;
    float p;  // pre-echo exponent
    int wants_long_ch[2] = {1, 1};
    float pe_long_prev[4], pe_short_prev[4];
    float h[2][YB_FILTERED_LINES];  // high-pass filtered input of the attack detector
    double eb[PSY_MAX_PARTS], x[PSY_MAX_PARTS], thr[PSY_MAX_PARTS], mx[PSY_MAX_PARTS], av[PSY_MAX_PARTS];
};

// Partition energies, peaks and averages of the long power spectrum pl.
void yb_partition_energies(yb_granule& run, const float* pl) {
    const psy_partitions& parts = *run.parts;
    const int long_parts = run.long_parts;
    double* eb = run.eb;
    double* mx = run.mx;
    double* av = run.av;
    int j = 0;
    for (int b = 0; b < long_parts; ++b) {
        const int n = parts.long_part_lines[b];
        const int end = std::min(j + n, FFT_LONG_LINES);
        double e = 0.0, m = 0.0;
        for (int i = j; i < end; ++i) {
            e += pl[i];
            m = std::max(m, static_cast<double>(pl[i]));
        }
        eb[b] = e;
        mx[b] = m;
        av[b] = n > 0 ? e / n : 0.0;
        j += n;
    }
    for (int b = long_parts; b < PSY_MAX_PARTS; ++b) eb[b] = mx[b] = av[b] = 0.0;
}

// Masking energies of channel c: tonality, or the tuning file's factors.
// Returns 0, or -2 when the tuning file cannot be read.
int yb_masking_energies(yb_granule& run, int c) {
    encoder_state* st = run.st;
    yb_psy_state& yb = st->yb_psy;
    const psy_partitions& parts = *run.parts;
    const int long_parts = run.long_parts;
    const double* eb = run.eb;
    const double* mx = run.mx;
    const double* av = run.av;
    double* x = run.x;
    if (yb.tuning_file_on) {
        for (int b = 0; b < PSY_MAX_PARTS; ++b) x[b] = 0.0;
        const int status = yb_read_tuning_record(yb.tuning_file, c, long_parts, x);
        if (status != yb_record_ok) {
            yb.tuning_file_error = 1;
            mupa_errorf(st, "tuning file %s (channel %c)\n", record_problem(status), CHANNEL_LETTER[c]);
            return -2;
        }
        if (long_parts >= 63) x[62] = x[61];
        for (int b = 0; b < long_parts; ++b) x[b] *= eb[b];
    } else {
        // Peak-to-average ratio over the partition and its neighbours.
        const auto tonal_energy = [&](int b, int n, int nl, double a, double m) {
            const double d = a * (nl - 1);
            const double t = d == 0.0 ? 0.0 : (m * n - a) / d;
            const int i = std::min(std::max(static_cast<int>(t * 20.0), 0), 19);
            x[b] = eb[b] * yb_tab[i];
        };
        const auto at_edge = [&](int b) {
            int n = 0, nl = 0;
            double a = 0.0, m = 0.0;
            for (int k = b - 1; k <= b + 1; ++k) {
                if (k < 0 || k >= long_parts) continue;
                ++n;
                nl += parts.long_part_lines[k];
                a += av[k];
                m = std::max(m, mx[k]);
            }
            tonal_energy(b, n, nl, a, m);
        };
        if (long_parts > 0) at_edge(0);
        const int* lines = parts.long_part_lines;
        for (int b = 1; b < long_parts - 1; ++b) {
            const double a = ((0.0 + av[b - 1]) + av[b]) + av[b + 1];
            const double m = std::max(std::max(std::max(0.0, mx[b - 1]), mx[b]), mx[b + 1]);
            tonal_energy(b, 3, lines[b - 1] + lines[b] + lines[b + 1], a, m);
        }
        if (long_parts > 1) at_edge(long_parts - 1);
        for (int b = long_parts; b < PSY_MAX_PARTS; ++b) x[b] = 0.0;
    }
    return 0;
}

// Spreading with nonlinear addition, pre-echo control: the long thresholds of channel c.
void yb_long_thresholds(yb_granule& run, int c, bool pending_short) {
    encoder_state* st = run.st;
    const psy_partitions& parts = *run.parts;
    const int long_used = run.long_used;
    const float p = run.p;
    const double* x = run.x;
    double* thr = run.thr;
    const std::vector<double>& spread = parts.long_spread;
    const size_t spread_size = spread.size();
    const double* pa = st->ath->partition_ath;
    const mask_limits lim = current_mask_limits();
    size_t at = 0;
    for (int b = 0; b < PSY_MAX_PARTS; ++b) thr[b] = 0.0;
    for (int b = 0; b < long_used; ++b) {
        const int k0 = parts.long_spread_range[b][0];
        const int k1 = parts.long_spread_range[b][1];
        double acc = 0.0;
        if (k0 <= k1 && k1 < PSY_MAX_PARTS && at + static_cast<size_t>(k1 - k0 + 1) <= spread_size) {
            // The whole row in range: maskers below, near and above the maskee in turn.
            const double* row = spread.data() + at - k0;  // indexed by masker partition
            acc = row[k0] * x[k0];
            int k = k0 + 1;
            const int near_lo = std::min(b - 3, k1 + 1), near_hi = std::min(b + 3, k1);
            for (; k < near_lo; ++k) acc = add_far(acc, row[k] * x[k], pa[k], lim);
            for (; k <= near_hi; ++k) acc = add_near(acc, row[k] * x[k], lim);
            for (; k <= k1; ++k) acc = add_far(acc, row[k] * x[k], pa[k], lim);
            at += static_cast<size_t>(k1 - k0 + 1);
        } else {
            for (int k = k0; k <= k1 && at < spread_size; ++k, ++at) {
                const double term = k < PSY_MAX_PARTS ? spread[at] * x[k] : 0.0;
                if (k == k0) {
                    acc = term;
                } else {
                    acc = yb_mask_add(acc, term, b, k, pa[k]);
                }
            }
        }
        const double ecb = acc * MINUS_8_DB;
        if (pending_short) {
            thr[b] = ecb;
        } else {
            const double q =
                std::min(ecb, std::min(2.0 * st->thr_long_prev[c][b], 16.0 * st->thr_long_prev2[c][b]));
            thr[b] = YB_INTERP(q, ecb, p);
        }
        st->thr_long_prev2[c][b] = st->thr_long_prev[c][b];
        st->thr_long_prev[c][b] = ecb;
    }
}

// Attack detection on the filtered signal hc of channel c: the attack groups
// and the channel's wish for a long block.
void yb_attack_detection(yb_granule& run, int c, const float* hc, const YbKernels& kernels, int attack[4]) {
    encoder_state* st = run.st;
    yb_psy_state& yb = st->yb_psy;
    const preset_tuning& tune = st->preset_tune;
    int* wants_long_ch = run.wants_long_ch;
    float* prev = yb.prev_subblock_energy[c];
    double rise[12];
    // The previous granule's own rises, from its energies before they are replaced.
    for (int j = 0; j < 3; ++j) rise[j] = prev[6 + j] / prev[4 + j];
    float E[12];
    for (int j = 0; j < 3; ++j) E[j] = prev[6 + j];
    double e_raw[YB_SUBBLOCKS];
    kernels.subblock_energies(hc, e_raw);
    for (int s = 0; s < YB_SUBBLOCKS; ++s) {
        e_raw[s] = std::max(e_raw[s], 100.0);
        E[3 + s] = static_cast<float>(e_raw[s]);
        prev[s] = E[3 + s];
    }
    for (int s = 0; s < 9; ++s) rise[3 + s] = e_raw[s] / E[1 + s];
    const double T = c == 3 ? tune.attack_threshold_side : tune.attack_threshold;
    yb_attack_groups(rise, T, attack);
    const int wants_long = yb_resolve_attacks(attack, yb.prev_attacks[c][2]);
    if (c < 2) {
        wants_long_ch[c] = wants_long;
    } else if (!wants_long) {
        wants_long_ch[0] = wants_long_ch[1] = 0;
    }
}

// The long band values of channel c.
void yb_long_band_values(yb_granule& run, int c) {
    encoder_state* st = run.st;
    const psy_partitions& parts = *run.parts;
    const double* eb = run.eb;
    const double* thr = run.thr;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        const int lo = parts.band_low_part_l[sb], hi = parts.band_high_part_l[sb];
        const double wlo = parts.band_low_weight_l[sb], whi = parts.band_high_weight_l[sb];
        st->energy[c].l[sb] = band_sum(eb, lo, hi, wlo, whi);
        st->threshold[c].l[sb] = band_sum(thr, lo, hi, wlo, whi);
    }
}

// The short windows of channel c: partition energies and spread energies of
// the three windows side by side, their thresholds with the attack and
// pre-echo limits, and the band values.
void yb_short_windows(const mupa_settings* settings, yb_granule& run, int c, bool pending_short,
                      const YbKernels& kernels, const int attack[4]) {
    encoder_state* st = run.st;
    yb_psy_state& yb = st->yb_psy;
    const psy_partitions& parts = *run.parts;
    const int short_parts = run.short_parts;
    const int short_used = run.short_used;
    const float p = run.p;
    // Partition energies and spread energies of the three windows side by side.
    double es[PSY_MAX_PARTS][4], ecb3[PSY_MAX_PARTS][4];
    short_energies(kernels, st->power_short, parts.short_part_lines, short_parts, es);
    {
        const std::vector<double>& spread = parts.short_spread;
        const size_t spread_size = spread.size();
        size_t at = 0;
        for (int b = 0; b < short_used; ++b) {
            const int k0 = parts.short_spread_range[b][0], k1 = parts.short_spread_range[b][1];
            if (k0 <= k1 && at + static_cast<size_t>(k1 - k0 + 1) <= spread_size) {
                // Maskers from short_parts on have no energy and add nothing.
                kernels.short_spread_row(spread.data() + at, es, k0, std::min(k1, short_parts - 1), ecb3[b]);
                at += static_cast<size_t>(k1 - k0 + 1);
            } else {
                for (int w = 0; w < 3; ++w) ecb3[b][w] = 0.0;
                for (int k = k0; k <= k1 && at < spread_size; ++k, ++at) {
                    if (k >= short_parts) continue;
                    for (int w = 0; w < 3; ++w) ecb3[b][w] += spread[at] * es[k][w];
                }
            }
        }
    }
    const int prev_group2 = yb.prev_attacks[c][2];
    for (int w = 0; w < 3; ++w) {
        double ts[PSY_MAX_PARTS];
        for (int b = 0; b < PSY_MAX_PARTS; ++b) ts[b] = 0.0;
        for (int b = 0; b < short_used; ++b) {
            const double ecb = ecb3[b][w];
            double v;
            if (settings->VBR == vbr_kvzq) {
                v = std::min(ecb, 2.0 * st->thr_short_prev[c][b]);
                if (pending_short) v = std::min(v, 16.0 * st->thr_short_prev2[c][b]);
                v = std::max(v, 1e-37);
                st->thr_short_prev2[c][b] = st->thr_short_prev[c][b];
                st->thr_short_prev[c][b] = ecb;
            } else {
                v = std::max(ecb, 1e-6);
            }
            ts[b] = v;
        }
        for (int sb = 0; sb < SHORT_BANDS; ++sb) {
            const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
            const double wlo = parts.band_low_weight_s[sb], whi = parts.band_high_weight_s[sb];
            st->energy[c].s[sb][w] = band_sum_lane(es, w, lo, hi, wlo, whi);
            double v = 0.8 * band_sum(ts, lo, hi, wlo, whi);
            const double prev1 = w > 0 ? st->threshold[c].s[sb][w - 1] : yb.prev_short_thr[c][sb][2];
            const double prev2 = w == 2 ? st->threshold[c].s[sb][0] : yb.prev_short_thr[c][sb][w + 1];
            if (attack[w] >= 2 || attack[w + 1] == 1) v = std::min(v, YB_INTERP(prev1, v, 0.6 * p));
            const int before = w > 0 ? attack[w - 1] : prev_group2;
            if (attack[w] == 1) {
                v = std::min(v, YB_INTERP(prev1, v, 0.3 * p));
            } else if (before == 3) {
                v = std::min(v, YB_INTERP(prev2, v, 0.3 * p));
            }
            st->threshold[c].s[sb][w] = v;
        }
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        for (int w = 0; w < 3; ++w) yb.prev_short_thr[c][sb][w] = static_cast<float>(st->threshold[c].s[sb][w]);
    }
    for (int g = 0; g < 3; ++g) yb.prev_attacks[c][g] = attack[g];
}

// Each channel's masking raised by the other's.
void yb_inter_channel_masking(const mupa_settings* settings, yb_granule& run) {
    encoder_state* st = run.st;
    const int coded = run.coded;
    const double ich = settings->interChRatio;
    if (ich != 0.0 && coded == 2) {
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            const double t0 = st->threshold[0].l[sb], t1 = st->threshold[1].l[sb];
            st->threshold[0].l[sb] = t0 + t1 * ich;
            st->threshold[1].l[sb] = t1 + t0 * ich;
        }
        for (int sb = 0; sb < SHORT_BANDS; ++sb) {
            for (int w = 0; w < 3; ++w) {
                const double t0 = st->threshold[0].s[sb][w], t1 = st->threshold[1].s[sb][w];
                st->threshold[0].s[sb][w] = t0 + t1 * ich;
                st->threshold[1].s[sb][w] = t1 + t0 * ich;
            }
        }
    }
}

// Stereo demasking where left and right thresholds are alike, and the limit
// of mid and side against left and right.
void yb_mid_side_masking(const mupa_settings* settings, yb_granule& run) {
    encoder_state* st = run.st;
    const yb_psy_state& yb = st->yb_psy;
    const psy_partitions& parts = *run.parts;
    const preset_tuning& tune = st->preset_tune;
    sfb_values* th = st->threshold;
    const sfb_values* en = st->energy;

    // ---- Stereo demasking where left and right thresholds are alike ----
    const auto demask = yb_stereo_demask;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        demask(th[0].l[sb], th[1].l[sb], th[2].l[sb], th[3].l[sb], en[2].l[sb], en[3].l[sb], parts.demask_l[sb]);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        for (int w = 0; w < 3; ++w) {
            demask(th[0].s[sb][w], th[1].s[sb][w], th[2].s[sb][w], th[3].s[sb][w], en[2].s[sb][w],
                   en[3].s[sb][w], parts.demask_s[sb]);
        }
    }

    // ---- Mid/side limit against left and right ----
    float f_ms = settings->msfix != 0.0f ? settings->msfix : (yb.safe_joint == 1 ? 1.0f : 3.5f);
    if (tune.active > 0 && st->ath->adjust_factor >= tune.alt_level && tune.msfix_alt > 0.0) {
        f_ms = static_cast<float>(tune.msfix_alt);
    }
    const double ath_scale = std::pow(10.0, -settings->ATHlower / 10.0);
    auto limit = [&](double& tL, double& tR, double& tM, double& tS, double ath, bool preset_scale) {
        const double A = ath * ath_scale;
        const double L = std::max(tL, A), R = std::max(tR, A);
        double M = std::max(tM, A), S = std::max(tS, A);
        const double numerator_scale = preset_scale ? tune.ms_mask_scale : static_cast<double>(f_ms);
        // (With M = S = 0 nothing is scaled: skipped rather than divided by zero.)
        double half = (M + S) / 2.0;
        if (half > 0.0 && L * f_ms < half) {
            const double k = L * numerator_scale / half;
            M *= k;
            S *= k;
            half = (M + S) / 2.0;
        }
        if (half > 0.0 && R * f_ms < half) {
            const double k = R * numerator_scale / half;
            M *= k;
            S *= k;
        }
        tM = std::min(M, tM);
        tS = std::min(S, tS);
    };
    const double* pa = st->ath->partition_ath;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        const int part = (parts.band_low_part_l[sb] + parts.band_high_part_l[sb]) / 2;
        limit(th[0].l[sb], th[1].l[sb], th[2].l[sb], th[3].l[sb], pa[part], tune.active > 0);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        // Short bands index the long partitions' ATH by their short partition numbers.
        const int part = (parts.band_low_part_s[sb] + parts.band_high_part_s[sb]) / 2;
        for (int w = 0; w < 3; ++w) {
            limit(th[0].s[sb][w], th[1].s[sb][w], th[2].s[sb][w], th[3].s[sb][w], pa[part], false);
        }
    }
}

// Perceptual entropy by regression over the band signal-to-mask ratios.
void yb_regression_pe(yb_granule& run) {
    encoder_state* st = run.st;
    yb_psy_state& yb = st->yb_psy;
    const int numchn = run.numchn;
    const double ml = st->masking_factor;
    for (int c = 0; c < numchn; ++c) {
        double pe_l = 0.25 * yb_regcoef_l[0];
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            const double m = st->threshold[c].l[sb] * ml;
            if (m != 0.0) {
                const double ratio = st->energy[c].l[sb] / m;
                if (ratio > 1.0) add_regression_term(pe_l, yb_regcoef_l[1 + sb], ratio);
            }
        }
        double pe_s = 0.25 * yb_regcoef_s[0];
        for (int w = 0; w < 3; ++w) {
            for (int sb = 0; sb < SHORT_BANDS; ++sb) {
                const double m = st->threshold[c].s[sb][w] * ml;
                if (m != 0.0) {
                    const double ratio = st->energy[c].s[sb][w] / m;
                    if (ratio > 1.0) add_regression_term(pe_s, yb_regcoef_s[1 + sb], ratio);
                }
            }
        }
        yb.pe_long[c] = static_cast<float>(pe_l);
        yb.pe_short[c] = static_cast<float>(pe_s);
    }
}

// The block types handed out (and the comparison mode of the preset tuning)
// with their perceptual entropies.
void yb_block_types(const mupa_settings* settings, yb_granule& run, int block_types[2], double pe[2],
                    double pe_ms[2]) {
    encoder_state* st = run.st;
    const preset_tuning& tune = st->preset_tune;
    const int coded = run.coded;
    int* wants_long_ch = run.wants_long_ch;
    const float* pe_long_prev = run.pe_long_prev;
    const float* pe_short_prev = run.pe_short_prev;
    switch (settings->short_blocks) {
    case short_blocks_coupled:
        // A single coded channel keeps its own wish.
        if (coded == 2 && !(wants_long_ch[0] && wants_long_ch[1])) wants_long_ch[0] = wants_long_ch[1] = 0;
        break;
    case short_blocks_dispensed:
        wants_long_ch[0] = wants_long_ch[1] = 1;
        break;
    case short_blocks_forced:
        wants_long_ch[0] = wants_long_ch[1] = 0;
        break;
    default:
        break;
    }
    for (int ch = 0; ch < coded; ++ch) {
        const int fresh = next_block_type(wants_long_ch[ch], &st->pending_block_type[ch]);
        block_types[ch] = st->pending_block_type[ch];
        st->pending_block_type[ch] = fresh;
        if (tune.active > 0) {
            int mode = block_types[ch] != 0 ? tune.compare_mode_switched : settings->experimentalX;
            if (st->ath->adjust_factor >= tune.alt_level && block_types[ch] == 0 && tune.compare_mode_alt >= 0) {
                mode = tune.compare_mode_alt;
            }
            st->preset_tune.compare_mode = mode;
        }
    }

    // ---- Perceptual entropies handed out ----
    for (int ch = 0; ch < coded; ++ch) pe[ch] = block_types[ch] == 2 ? pe_short_prev[ch] : pe_long_prev[ch];
    if (run.joint) {
        for (int c = 2; c < 4; ++c) pe_ms[c - 2] = block_types[0] == 2 ? pe_short_prev[c] : pe_long_prev[c];
    }
}

}  // namespace

int L3psycho_anal_yb(mupa_settings* settings, const sample_t* const buffers[2], int gr,
                     double* /*ms_ratio*/, double* /*ms_ratio_next*/, masking_ratio masking_lr[2][2],
                     masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2],
                     double granule_energy[4], int block_types[2]) {
    encoder_state* st = settings->internal_state;
    yb_psy_state& yb = st->yb_psy;
    if (yb.tuning_file_error) return -2;
    if (!st->psy_init_done) {
        if (psymodel_init(settings) != 0) return -1;
        init_fft(st);
        st->psy_init_done = 1;
    }
    const psy_partitions& parts = st->partitions;
    yb_granule run;
    run.st = st;
    run.parts = &parts;
    run.coded = std::min(std::max(st->out_channels, 1), 2);
    run.joint = settings->mode == mode_joint_stereo && run.coded == 2;
    run.numchn = run.joint ? 4 : run.coded;
    run.long_parts = std::min(parts.long_parts, PSY_MAX_PARTS);
    run.long_used = std::min(parts.long_parts_used, run.long_parts);
    run.short_parts = std::min(parts.short_parts, PSY_MAX_PARTS);
    run.short_used = std::min(parts.short_parts_used, run.short_parts);
    const int numchn = run.numchn;

    // ---- Pre-echo exponent ----
    run.p = yb_pre_echo_exponent(settings, st);

    // ---- High-pass filtered input of the attack detector ----
    static_assert(sizeof(yb_fircoef) / sizeof(yb_fircoef[0]) == 21, "21 taps");
    const YbKernels& kernels = yb_kernels();
    float(*h)[YB_FILTERED_LINES] = run.h;
    for (int ch = 0; ch < run.coded; ++ch) kernels.highpass(buffers[ch] + 397, h[ch]);

    // ---- Hand out the previous call's results ----
    for (int c = 0; c < numchn; ++c) {
        granule_energy[c] = st->total_energy[c];
        run.pe_long_prev[c] = yb.pe_long[c];
        run.pe_short_prev[c] = yb.pe_short[c];
        masking_ratio& out = c < 2 ? masking_lr[gr][c] : masking_ms[gr][c - 2];
        out.threshold = st->threshold[c];
        out.energy = st->energy[c];
    }

    for (int c = 0; c < numchn; ++c) {
        const int chn = c < 2 ? c : c - 2;  // coded channel whose block type applies
        const bool pending_short = st->pending_block_type[chn] == 2;

    // ---- Spectra (mid and side formed once, in place) ----
    psy_channel_spectra(settings, st, gr, c, buffers);
    if (c == 2) {
        for (int i = 0; i < 576; ++i) {
            const float a = h[0][i], b = h[1][i];
            h[0][i] = a + b;
            h[1][i] = a - b;
        }
    }
    const float* hc = h[c & 1];
    const float* pl = st->power_long;
        yb_partition_energies(run, pl);
        if (yb_masking_energies(run, c) != 0) return -2;
        yb_long_thresholds(run, c, pending_short);
        int attack[4];
        yb_attack_detection(run, c, hc, kernels, attack);
        yb_long_band_values(run, c);
        yb_short_windows(settings, run, c, pending_short, kernels, attack);
    }

    yb_inter_channel_masking(settings, run);
    if (run.joint) yb_mid_side_masking(settings, run);
    yb_regression_pe(run);
    yb_block_types(settings, run, block_types, pe, pe_ms);
    return 0;
}
