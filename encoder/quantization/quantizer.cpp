// Quantizer tables, per-band threshold of hearing and noise measurement.
#include "quantization/quantizer.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder_state.h"
#include "wide_vectors.h"

#if MUPA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif
#include "mupa.h"
#include "analysis/psymodel_init.h"
#include "bitstream/bit_counting.h"

double pow43[POW43_TABLE_SIZE];
double adj43asm[POW43_TABLE_SIZE];
double pow20[GAIN_TABLE_SIZE];
double ipow20[GAIN_TABLE_SIZE];
double iipow20[GAIN_TABLE_SIZE];
double* iipow20_;
float log_table[LOG_TABLE_SIZE + 1];

const unsigned char (&slen1_tab)[16] = scalefac_slen1;
const unsigned char (&slen2_tab)[16] = scalefac_slen2;
const int32_t (&nr_of_sfb_block)[6][3][4] = scalefac_partitions;
const int32_t (&pretab)[LONG_BANDS] = scalefac_pretab;

namespace {

// The band ATH never falls below this energy, whatever ATHlower asks for: the
// VBR ATH adjustment takes its logarithm.
constexpr double ATH_ENERGY_FLOOR = 1e-37;
// Nor does it exceed the start value of the band minimum.
constexpr double ATH_ENERGY_CEILING = 1e99;

constexpr double LOG10_2 = 0.30102999566398114;

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

// Product of a scaled magnitude and the step multiplier, kept inside the tables'
// range even for values the caller should have refused (NaN included).
inline double clamp_product(double v) {
    assert(v >= 0.0 && v <= MAX_QUANTIZED_VALUE + 0.5);
    v = v > 0.0 ? v : 0.0;
    return v < MAX_QUANTIZED_VALUE ? v : static_cast<double>(MAX_QUANTIZED_VALUE);
}

// log10 of a noise ratio through fast_log2; ratios at or below 1e-20 count as 1e-20.
inline double ratio_log10(double r) {
    float f = r > 1e-20 ? (r < FLT_MAX ? static_cast<float>(r) : FLT_MAX) : 1e-20f;
    return fast_log2(f) * LOG10_2;
}

// Quantizer step of gain g: table for 0..329, computed directly otherwise.
inline double gain_step(int g) {
    if (static_cast<unsigned>(g) < static_cast<unsigned>(GAIN_TABLE_SIZE)) return pow20[g];
    return std::pow(2.0, (g - 210) * 0.25);
}

inline bool adjusts_ath(const mupa_settings* settings) {
    return settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;
}

inline double adjusted_ath(const mupa_settings* settings, const ath_state* ath, double band_ath) {
    if (adjusts_ath(settings)) return athAdjust(ath->adjust_factor, band_ath, ath->ath_floor);
    return ath->adjust_factor * band_ath;
}

// Experimental model: extra factor on every allowed distortion at the two best
// qualities of constant and average bitrate.
inline bool yb_quiet_mode(const mupa_settings* settings) {
    return (settings->VBR == vbr_off || settings->VBR == vbr_abr) && settings->quality <= 1;
}

// Single-precision energy of n lines starting at xr.
inline float band_energy(const double* xr, int n) {
    float en0 = 0.0f;
    for (int l = 0; l < n; ++l) en0 = static_cast<float>(en0 + xr[l] * xr[l]);
    return en0;
}

// band_energy of `count` consecutive bands of the given widths from xr on. Two
// bands at a time run side by side in SSE2 lanes over their common width (each
// lane the same serial sum, the float rounding of every step included), then
// the wider one goes on alone: the two dependency chains overlap.
void band_energies(const double* xr, const int* widths, int count, float* energies) {
    int k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= count; k += 2) {
        const double* first = xr;
        const double* second = xr + widths[k];
        const int common = std::min(widths[k], widths[k + 1]);
        __m128d en = _mm_setzero_pd();
        for (int l = 0; l < common; ++l) {
            const __m128d v = _mm_loadh_pd(_mm_load_sd(first + l), second + l);
            en = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(en, _mm_mul_pd(v, v))));
        }
        float e0 = static_cast<float>(_mm_cvtsd_f64(en));
        float e1 = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(en, en)));
        for (int l = common; l < widths[k]; ++l) e0 = static_cast<float>(e0 + first[l] * first[l]);
        for (int l = common; l < widths[k + 1]; ++l) e1 = static_cast<float>(e1 + second[l] * second[l]);
        energies[k] = e0;
        energies[k + 1] = e1;
        xr += widths[k] + widths[k + 1];
    }
#endif
    for (; k < count; ++k) {
        energies[k] = band_energy(xr, widths[k]);
        xr += widths[k];
    }
}

// Noise of the lines from..n-1 against dequantized values at the given step,
// added in order to the noise so far.
inline double band_noise_from(double noise, const double* xr, const int* ix, int from, int n,
                              double step) {
    for (int l = from; l < n; ++l) {
        assert(ix[l] >= 0 && ix[l] <= MAX_QUANTIZED_VALUE + 1);
        unsigned q = static_cast<unsigned>(ix[l]);
        q = q < static_cast<unsigned>(POW43_TABLE_SIZE) ? q : static_cast<unsigned>(POW43_TABLE_SIZE - 1);
        double temp = std::fabs(xr[l]) - pow43[q] * step;
        noise += temp * temp;
    }
    return noise;
}

// Noise of n lines against dequantized values at the given step.
inline double band_noise(const double* xr, const int* ix, int n, double step) {
    return band_noise_from(0.0, xr, ix, 0, n, step);
}

using band_task = noise_band;
static_assert(sizeof(band_task) == 16, "a band's figures compare as 16 bytes");

#if defined(__SSE2__)
// Two bands at once, one in each double lane, with the operations of
// band_noise_from: line l of both bands added to their sums.
struct band_pair {
    const double* xa;
    const double* xb;
    const int* ia;
    const int* ib;
    __m128d step;
    __m128d sum;

    band_pair(const double* xr, const int* ix, const band_task& a, const band_task& b)
        : xa(xr + a.start), xb(xr + b.start), ia(ix + a.start), ib(ix + b.start),
          step(_mm_set_pd(b.step, a.step)), sum(_mm_setzero_pd()) {}

    void add_line(int l) {
        const unsigned top = static_cast<unsigned>(POW43_TABLE_SIZE - 1);
        unsigned qa = static_cast<unsigned>(ia[l]);
        unsigned qb = static_cast<unsigned>(ib[l]);
        assert(qa <= MAX_QUANTIZED_VALUE + 1u && qb <= MAX_QUANTIZED_VALUE + 1u);
        qa = qa < top ? qa : top;
        qb = qb < top ? qb : top;
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
        const __m128d x = _mm_and_pd(_mm_set_pd(xb[l], xa[l]), magnitude);
        const __m128d d = _mm_sub_pd(x, _mm_mul_pd(_mm_set_pd(pow43[qb], pow43[qa]), step));
        sum = _mm_add_pd(sum, _mm_mul_pd(d, d));
    }

    // Both lanes up to line `to`, then each lane alone to its band's end.
    void finish(int from, const band_task& a, const band_task& b, double out[2]) {
        const int both = a.lines < b.lines ? a.lines : b.lines;
        for (int l = from; l < both; ++l) add_line(l);
        double sums[2];
        _mm_storeu_pd(sums, sum);
        out[0] = band_noise_from(sums[0], xa, ia, both, a.lines, a.step);
        out[1] = band_noise_from(sums[1], xb, ib, both, b.lines, b.step);
    }
};

// Four bands at once: two pairs side by side while all four have lines left.
void four_bands_noise(const double* xr, const int* ix, const band_task* t, double out[4]) {
    int all = t[0].lines;
    for (int k = 1; k < 4; ++k) all = t[k].lines < all ? t[k].lines : all;
    band_pair first(xr, ix, t[0], t[1]);
    band_pair second(xr, ix, t[2], t[3]);
    for (int l = 0; l < all; ++l) {
        first.add_line(l);
        second.add_line(l);
    }
    first.finish(all, t[0], t[1], out);
    second.finish(all, t[2], t[3], out + 2);
}

#if MUPA_HAVE_AVX2_PATHS
// Squares of the noise of four lines, as band_noise_from forms them.
MUPA_AVX2_FUNCTION inline __m256d line_squares_wide(const double* xr, const int* ix, __m256d steps) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128i top = _mm_set1_epi32(POW43_TABLE_SIZE - 1);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m128i q = _mm_min_epu32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ix)), top);
    const __m256d p = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pow43, q, every_lane, 8);
    const __m256d d = _mm256_sub_pd(_mm256_and_pd(_mm256_loadu_pd(xr), magnitude), _mm256_mul_pd(p, steps));
    return _mm256_mul_pd(d, d);
}

// band_noise_from for one band in AVX2: the squares of four lines at a time,
// each added to the sum in line order.
MUPA_AVX2_FUNCTION double band_noise_from_wide(double noise, const double* xr, const int* ix, int from,
                                               int n, double step) {
    const __m256d steps = _mm256_set1_pd(step);
    __m128d sum = _mm_set_sd(noise);
    int l = from;
    for (; l + 4 <= n; l += 4) {
        const __m256d squares = line_squares_wide(xr + l, ix + l, steps);
        const __m128d low = _mm256_castpd256_pd128(squares);
        const __m128d high = _mm256_extractf128_pd(squares, 1);
        sum = _mm_add_sd(sum, low);
        sum = _mm_add_sd(sum, _mm_unpackhi_pd(low, low));
        sum = _mm_add_sd(sum, high);
        sum = _mm_add_sd(sum, _mm_unpackhi_pd(high, high));
    }
    return band_noise_from(_mm_cvtsd_f64(sum), xr, ix, l, n, step);
}

// Two bands side by side, from line `from` with the sums so far: while both
// have lines, the squares of four lines of each are added to the two sums
// (one in each lane) in line order; then each band goes on alone.
MUPA_AVX2_FUNCTION void two_bands_noise_wide(const double* xr, const int* ix, const band_task& a,
                                             const band_task& b, int from, double sum_a, double sum_b,
                                             double out[2]) {
    const int both = a.lines < b.lines ? a.lines : b.lines;
    const __m256d step_a = _mm256_set1_pd(a.step);
    const __m256d step_b = _mm256_set1_pd(b.step);
    const double* xa = xr + a.start;
    const double* xb = xr + b.start;
    const int* ia = ix + a.start;
    const int* ib = ix + b.start;
    __m128d sum = _mm_set_pd(sum_b, sum_a);
    int l = from;
    for (; l + 4 <= both; l += 4) {
        const __m256d sa = line_squares_wide(xa + l, ia + l, step_a);
        const __m256d sb = line_squares_wide(xb + l, ib + l, step_b);
        const __m256d even = _mm256_unpacklo_pd(sa, sb);  // lines 0 and 2 of both
        const __m256d odd = _mm256_unpackhi_pd(sa, sb);   // lines 1 and 3
        sum = _mm_add_pd(sum, _mm256_castpd256_pd128(even));
        sum = _mm_add_pd(sum, _mm256_castpd256_pd128(odd));
        sum = _mm_add_pd(sum, _mm256_extractf128_pd(even, 1));
        sum = _mm_add_pd(sum, _mm256_extractf128_pd(odd, 1));
    }
    double sums[2];
    _mm_storeu_pd(sums, sum);
    out[0] = band_noise_from_wide(sums[0], xa, ia, l, a.lines, a.step);
    out[1] = band_noise_from_wide(sums[1], xb, ib, l, b.lines, b.step);
}

// Four bands at once in one AVX2 register, lane k for band k with the
// operations of band_noise_from: four lines of each band loaded and turned so
// that each register holds one line of all four; the tables read gathered.
MUPA_AVX2_FUNCTION void four_bands_noise_wide(const double* xr, const int* ix, const band_task* t,
                                              double out[4]) {
    int all = t[0].lines;
    for (int k = 1; k < 4; ++k) all = t[k].lines < all ? t[k].lines : all;
    const double* x0 = xr + t[0].start;
    const double* x1 = xr + t[1].start;
    const double* x2 = xr + t[2].start;
    const double* x3 = xr + t[3].start;
    const int* i0 = ix + t[0].start;
    const int* i1 = ix + t[1].start;
    const int* i2 = ix + t[2].start;
    const int* i3 = ix + t[3].start;
    const __m256d step = _mm256_set_pd(t[3].step, t[2].step, t[1].step, t[0].step);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128i top = _mm_set1_epi32(POW43_TABLE_SIZE - 1);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m256d sum = _mm256_setzero_pd();
#define ADD_LINES(x, q) \
    do { \
        const __m256d p = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pow43, _mm_min_epu32((q), top), \
                                                   every_lane, 8); \
        const __m256d d = _mm256_sub_pd(_mm256_and_pd((x), magnitude), _mm256_mul_pd(p, step)); \
        sum = _mm256_add_pd(sum, _mm256_mul_pd(d, d)); \
    } while (0)
    int l = 0;
    for (; l + 4 <= all; l += 4) {
        const __m256d a0 = _mm256_loadu_pd(x0 + l);
        const __m256d a1 = _mm256_loadu_pd(x1 + l);
        const __m256d a2 = _mm256_loadu_pd(x2 + l);
        const __m256d a3 = _mm256_loadu_pd(x3 + l);
        const __m256d lo01 = _mm256_unpacklo_pd(a0, a1);  // lines 0 and 2 of bands 0, 1
        const __m256d hi01 = _mm256_unpackhi_pd(a0, a1);  // lines 1 and 3
        const __m256d lo23 = _mm256_unpacklo_pd(a2, a3);
        const __m256d hi23 = _mm256_unpackhi_pd(a2, a3);
        const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i0 + l));
        const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i1 + l));
        const __m128i q2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i2 + l));
        const __m128i q3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i3 + l));
        const __m128i lo_q01 = _mm_unpacklo_epi32(q0, q1);  // lines 0, 1 of bands 0, 1
        const __m128i hi_q01 = _mm_unpackhi_epi32(q0, q1);  // lines 2, 3
        const __m128i lo_q23 = _mm_unpacklo_epi32(q2, q3);
        const __m128i hi_q23 = _mm_unpackhi_epi32(q2, q3);
        ADD_LINES(_mm256_permute2f128_pd(lo01, lo23, 0x20), _mm_unpacklo_epi64(lo_q01, lo_q23));
        ADD_LINES(_mm256_permute2f128_pd(hi01, hi23, 0x20), _mm_unpackhi_epi64(lo_q01, lo_q23));
        ADD_LINES(_mm256_permute2f128_pd(lo01, lo23, 0x31), _mm_unpacklo_epi64(hi_q01, hi_q23));
        ADD_LINES(_mm256_permute2f128_pd(hi01, hi23, 0x31), _mm_unpackhi_epi64(hi_q01, hi_q23));
    }
    for (; l < all; ++l)
        ADD_LINES(_mm256_set_pd(x3[l], x2[l], x1[l], x0[l]), _mm_set_epi32(i3[l], i2[l], i1[l], i0[l]));
#undef ADD_LINES
    alignas(32) double sums[4];
    _mm256_store_pd(sums, sum);
    // Past the shortest band two pairs go on from these sums.
    two_bands_noise_wide(xr, ix, t[0], t[1], all, sums[0], sums[1], out);
    two_bands_noise_wide(xr, ix, t[2], t[3], all, sums[2], sums[3], out + 2);
}
#endif
#endif

// Noise of each band of the list.
// (tasks is not const only so that the compiler sees no read of unset entries
// past count.)
void bands_noise(const double* xr, const int* ix, band_task* tasks, int count, double* noise) {
    int k = 0;
#if defined(__SSE2__)
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        for (; k + 4 <= count; k += 4) four_bands_noise_wide(xr, ix, tasks + k, noise + k);
        if (k + 2 <= count) {
            two_bands_noise_wide(xr, ix, tasks[k], tasks[k + 1], 0, 0.0, 0.0, noise + k);
            k += 2;
        }
        if (k < count)
            noise[k] = band_noise_from_wide(0.0, xr + tasks[k].start, ix + tasks[k].start, 0,
                                            tasks[k].lines, tasks[k].step);
        return;
    }
#endif
    for (; k + 4 <= count; k += 4) four_bands_noise(xr, ix, tasks + k, noise + k);
    if (k + 2 <= count) {
        band_pair(xr, ix, tasks[k], tasks[k + 1]).finish(0, tasks[k], tasks[k + 1], noise + k);
        k += 2;
    }
#endif
    for (; k < count; ++k) noise[k] = band_noise(xr + tasks[k].start, ix + tasks[k].start,
                                                 tasks[k].lines, tasks[k].step);
}

}  // namespace

void init_log_table() {
    static std::once_flag built;
    std::call_once(built, [] {
        for (int k = 0; k <= LOG_TABLE_SIZE; ++k)
            log_table[k] = static_cast<float>(std::log(1.0 + k / 512.0) / std::log(2.0));
    });
}

double ATHmdct(const mupa_settings* settings, double f) {
    const encoder_state* state = settings->internal_state;
    double ath = ATHformula(f, settings);
    ath -= state->yb_psy.enabled ? 100.0 : 114.0;
    ath -= settings->ATHlower;
    return std::pow(10.0, ath / 10.0);
}

void compute_ath(mupa_settings* settings, double l[LONG_BANDS], double s[SHORT_BANDS]) {
    encoder_state* state = settings->internal_state;
    const double rate = settings->out_samplerate;

    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.l[sfb]; i < state->band_bounds.l[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 1152.0);
            if (ath < amin) amin = ath;
        }
        l[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.s[sfb]; i < state->band_bounds.s[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 384.0);
            if (ath < amin) amin = ath;
        }
        s[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }

    if (settings->noATH) {
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) l[sfb] = 1e-37;
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) s[sfb] = 1e-37;
    }

    // Below -0.3 Hz the curve reads 3410 Hz, its lowest point.
    double lowest = ATHmdct(settings, -1.0);
    if (!(lowest > ATH_ENERGY_FLOOR)) lowest = ATH_ENERGY_FLOOR;
    if (lowest > ATH_ENERGY_CEILING) lowest = ATH_ENERGY_CEILING;
    state->ath->ath_floor = 10.0 * std::log10(lowest);
}

double athAdjust(double a, double x, double athFloor) {
    const double o = 90.30873362;
    const double p = 94.82444863;
    double u = 10.0 * std::log10(x);
    double v = a * a;
    double w = 0.0;
    u -= athFloor;
    if (v > 1e-20) w = 1.0 + 10.0 * std::log10(v) / o;
    if (w < 0.0) w = 0.0;
    // Summed from the left: the floor first, then the two offsets, one at a time.
    double db = u * w + athFloor;
    db += o;
    db -= p;
    return std::pow(10.0, 0.1 * db);
}

namespace {

// The power tables depend on nothing but their index: built once per process,
// then only read, by every encoder instance in every thread.
void build_power_tables() {
    pow43[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i) pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);

    adj43asm[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i)
        adj43asm[i] = (i - 0.5) - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);

    iipow20_ = &iipow20[210];
    for (int g = 0; g < GAIN_TABLE_SIZE; ++g) {
        iipow20[g] = std::pow(2.0, (g - 210) * 0.1875);
        ipow20[g] = std::pow(2.0, (g - 210) * -0.1875);
        pow20[g] = std::pow(2.0, (g - 210) * 0.25);
    }
}

std::once_flag power_tables_built;

}  // namespace

void iteration_init(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    if (state->quantizer_tables_built) return;
    state->quantizer_tables_built = 1;

    state->l3_side.main_data_begin = 0;
    compute_ath(settings, state->ath->band_ath_l, state->ath->band_ath_s);

    std::call_once(power_tables_built, build_power_tables);

    huffman_init(state);
}

int calc_xmin(const mupa_settings* settings, const masking_ratio* ratio, const granule_coding* gi,
              sfb_values* xmin) {
    const encoder_state* state = settings->internal_state;
    const ath_state* ath = state->ath;
    const bool yb = state->yb_psy.enabled != 0;
    const bool yb_quiet = yb && yb_quiet_mode(settings);
    const double masking = state->masking_factor;
    const double* xr = gi->xr;
    int ath_over = 0;
    int j = 0;

    assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
    assert(gi->noise_smax <= SHORT_BANDS);
    int widths[3 * SHORT_BANDS];
    float energies[3 * SHORT_BANDS];
    static_assert(3 * SHORT_BANDS >= LONG_BANDS, "room for the long bands");
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb)
        widths[sfb] = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
    band_energies(xr, widths, gi->noise_lmax, energies);
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_l[sfb]);
        const int width = widths[sfb];
        float en0 = energies[sfb];
        j += width;
        if (!yb) en0 /= width;

        double x;
        if (settings->ATHonly) {
            x = athv;
        } else {
            const double e = ratio->energy.l[sfb];
            x = e > 0.0 ? en0 * ratio->threshold.l[sfb] * masking / e : e;
            if (x < athv) x = athv;
        }

        if (!yb) {
            xmin->l[sfb] = x * width;
        } else {
            float gain = sfb <= 6 ? state->yb_psy.bass_gain
                       : sfb <= 13 ? state->yb_psy.alto_gain
                       : sfb <= 20 ? state->yb_psy.treble_gain
                                   : state->yb_psy.sfb21_gain;
            x *= gain;
            if (yb_quiet) x *= 0.001;
            xmin->l[sfb] = x;
        }
        if (en0 > athv) ++ath_over;
    }

    assert(gi->short_band_start >= 0);
    // The windows of the short bands one after another: three per band.
    const int short_from = gi->short_band_start;
    const int windows = gi->noise_smax > short_from ? 3 * (gi->noise_smax - short_from) : 0;
    for (int w = 0; w < windows; ++w) {
        const int sfb = short_from + w / 3;
        widths[w] = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
    }
    band_energies(xr + j, widths, windows, energies);
    for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_s[sfb]);
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int b = 0; b < 3; ++b) {
            float en0 = energies[3 * (sfb - short_from) + b];
            j += width;
            en0 /= width;

            double x;
            if (settings->ATHonly || settings->ATHshort) {
                x = athv;
            } else {
                const double e = ratio->energy.s[sfb][b];
                x = e > 0.0 ? en0 * ratio->threshold.s[sfb][b] * masking / e : e;
                if (x < athv) x = athv;
            }

            x *= width;
            if (yb) {
                float gain = sfb <= 5 ? state->yb_psy.bass_gain
                           : sfb <= 10 ? state->yb_psy.alto_gain
                                       : state->yb_psy.treble_gain;
                x *= gain;
                if (yb_quiet) x *= 0.001;
            }
            xmin->s[sfb][b] = x;
            if (en0 > athv) ++ath_over;
        }

        if (settings->useTemporal) {
            const double decay = state->partitions.temporal_decay;
            for (int b = 1; b < 3; ++b) {
                double t = (1.0 - decay) * xmin->s[sfb][b] + decay * xmin->s[sfb][b - 1];
                if (t > xmin->s[sfb][b]) xmin->s[sfb][b] = t;
            }
        }
    }
    assert(j <= 576);
    return ath_over;
}

int calc_noise(const encoder_state* state, const int ix[576], const granule_coding* gi,
               const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
               noise_result* res) {
    return calc_noise_with(state, ix, gi, xmin, sf, distort, res, true);
}

int calc_noise_with(const encoder_state* state, const int ix[576], const granule_coding* gi,
                    const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                    noise_result* res, bool with_penalty) {
    return calc_noise_remembered(state, ix, gi, xmin, sf, distort, res, with_penalty, nullptr);
}

namespace {

// Lines where both the spectrum and the quantized value are 0 add exactly
// nothing to a noise sum: the first line (a multiple of 4) from which on all
// are 0, so that the zero top of the spectrum is not visited.
int nonzero_end(const double* xr, const int* ix) {
    int used = 576;
#if defined(__SSE2__)
    while (used > 0) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + used - 4));
        const __m128d zero = _mm_setzero_pd();
        const __m128d z01 = _mm_cmpeq_pd(_mm_loadu_pd(xr + used - 4), zero);
        const __m128d z23 = _mm_cmpeq_pd(_mm_loadu_pd(xr + used - 2), zero);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(q, _mm_setzero_si128())) != 0xFFFF ||
            _mm_movemask_pd(_mm_and_pd(z01, z23)) != 3)
            break;
        used -= 4;
    }
#else
    while (used > 0 && (ix[used - 1] | ix[used - 2] | ix[used - 3] | ix[used - 4]) == 0 &&
           xr[used - 1] == 0.0 && xr[used - 2] == 0.0 && xr[used - 3] == 0.0 && xr[used - 4] == 0.0)
        used -= 4;
#endif
    return used;
}

// The same line for the spectrum alone.
int spectrum_end(const double* xr) {
    int used = 576;
    while (used > 0 && xr[used - 1] == 0.0 && xr[used - 2] == 0.0 && xr[used - 3] == 0.0 &&
           xr[used - 4] == 0.0)
        used -= 4;
    return used;
}

// Whether the quantized values from line `from` (a multiple of 4) on are all 0.
bool zero_from(const int* ix, int from) {
    int l = from;
#if defined(__SSE2__)
    __m128i any = _mm_setzero_si128();
    for (; l + 8 <= 576; l += 8)
        any = _mm_or_si128(any, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l + 4))));
    if (l < 576) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF;
#else
    int any = 0;
    for (; l < 576; ++l) any |= ix[l];
    return any == 0;
#endif
}

// Whether n values at a and b are the same.
inline bool same_values(const int* a, const int* b, int n) {
    int l = 0;
#if defined(__SSE2__)
    __m128i differ = _mm_setzero_si128();
    for (; l + 4 <= n; l += 4)
        differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l))));
    if (l + 2 <= n) {
        differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + l)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + l))));
        l += 2;
    }
    int rest = l < n ? a[l] ^ b[l] : 0;
    return rest == 0 && _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
#else
    int rest = 0;
    for (; l < n; ++l) rest |= a[l] ^ b[l];
    return rest == 0;
#endif
}

// Whether two bands have the same first line, lines and step, bit for bit
// (a step equal in value but not in bits only costs a measurement).
inline bool same_band(const band_task& a, const band_task& b) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(x, y)) == 0xFFFF;
#else
    return std::memcmp(&a, &b, sizeof a) == 0;
#endif
}

// What the memo knows of a band whose step and values it holds: its ratio
// and logarithm are redone only against a changed allowance.
inline void rematch_allowance(noise_memo* memo, int k, double allowed) {
    if (memo->allowed[k] == allowed) return;
    const double r = memo->noise[k] / allowed;
    memo->allowed[k] = allowed;
    memo->ratio[k] = r;
    memo->decibels[k] = ratio_log10(r);
    memo->has_penalty[k] = false;
}

// Bands whose step and values are those of the memo keep what it knows; the
// others are listed in fresh (their numbers in fresh_band) and the memo takes
// their step and values. Returns the number of fresh bands.
int match_bands(noise_memo* memo, const band_task* tasks, const double* allowed, int count,
                const int* ix, band_task* fresh, int* fresh_band) {
    const int known = memo->bands;
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const band_task& t = tasks[k];
        if (k < known && same_band(memo->band[k], t) && same_values(memo->ix + t.start, ix + t.start, t.lines)) {
            rematch_allowance(memo, k, allowed[k]);
            continue;
        }
        fresh[n] = t;
        fresh_band[n] = k;
        ++n;
        memo->band[k] = t;
        std::memcpy(memo->ix + t.start, ix + t.start, sizeof(int) * static_cast<size_t>(t.lines));
    }
    return n;
}

#if MUPA_HAVE_AVX2_PATHS
// Whether n values at a and b are the same, eight at a time (the last eight
// overlapping those before where n is no multiple of 8; fewer than eight by
// four or two, the first and the last ones).
MUPA_AVX2_FUNCTION inline bool same_values_wide(const int* a, const int* b, int n) {
    if (n >= 8) {
        __m256i differ = _mm256_setzero_si256();
        for (int l = 0; l + 8 < n; l += 8)
            differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + l)),
                                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + l))));
        differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n - 8)),
                                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + n - 8))));
        return _mm256_testz_si256(differ, differ);
    }
    if (n >= 4) {
        const __m128i differ =
            _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
                         _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n - 4)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 4))));
        return _mm_testz_si128(differ, differ);
    }
    if (n >= 2) {
        const __m128i differ =
            _mm_or_si128(_mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))),
                         _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + n - 2)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + n - 2))));
        return _mm_testz_si128(differ, differ);
    }
    return n == 0 || a[0] == b[0];
}

// n values from `from` to `to` in the same way.
MUPA_AVX2_FUNCTION inline void copy_values_wide(int* to, const int* from, int n) {
    if (n >= 8) {
        for (int l = 0; l + 8 < n; l += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + l),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + l)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + n - 8),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + n - 8)));
    } else if (n >= 4) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 4), last);
    } else if (n >= 2) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + n - 2));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n - 2), last);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

// match_bands with the values compared and copied eight at a time.
MUPA_AVX2_FUNCTION int match_bands_wide(noise_memo* memo, const band_task* tasks, const double* allowed,
                                        int count, const int* ix, band_task* fresh, int* fresh_band) {
    const int known = memo->bands;
    int fresh_count = 0;
    for (int k = 0; k < count; ++k) {
        const band_task& t = tasks[k];
        if (k < known && same_band(memo->band[k], t) &&
            same_values_wide(memo->ix + t.start, ix + t.start, t.lines)) {
            rematch_allowance(memo, k, allowed[k]);
            continue;
        }
        fresh[fresh_count] = t;
        fresh_band[fresh_count] = k;
        ++fresh_count;
        memo->band[k] = t;
        copy_values_wide(memo->ix + t.start, ix + t.start, t.lines);
    }
    return fresh_count;
}
#endif

inline double penalty_term(double r) { return std::log(0.368 + 0.632 * r * r * r); }

// Sums of the band figures, added in band order.
struct noise_sums {
    int over = 0;
    double over_db = 0.0;
    double tot_db = 0.0;
    double max_ratio = 1e-20;
    double penalty = 1e-37;

    // d is ratio_log10(r), term the band's penalty term (with_penalty only).
    void add(double r, double d, double term, bool with_penalty) {
        if (r > max_ratio) max_ratio = r;
        if (with_penalty) penalty += term;
        tot_db += d;
        if (d > 0.0) {
            ++over;
            over_db += d;
        }
    }

    int finish(noise_result* res, bool with_penalty) const {
        res->bands_over = over;
        res->noise_over_sum = 10.0 * over_db;
        res->noise_sum = 10.0 * tot_db;
        res->noise_max = 10.0 * ratio_log10(max_ratio);
        res->penalty_sum = with_penalty ? static_cast<float>(penalty) : 0.0f;
        return over;
    }
};

#if MUPA_HAVE_AVX2_PATHS
// The long bands of band_list four at a time from band 0 on, while their gains
// are inside the step table; returns the number of bands done.
MUPA_AVX2_FUNCTION int long_bands_wide(const int* edges, const int* scalefactors, const int32_t* pre,
                                       int shift, int gain, int used, const double* allowed_in, int count,
                                       band_task* tasks, double* allowed) {
    static_assert(sizeof(band_task) == 16 && offsetof(band_task, lines) == 4 && offsetof(band_task, step) == 8,
                  "a band record is its first line, lines and step in 16 bytes");
    const __m128i first = _mm_set1_epi32(edges[0]);
    const __m128i end = _mm_set1_epi32(used);
    const __m128i gains = _mm_set1_epi32(gain);
    const __m128i scale = _mm_set1_epi32(1 << shift);
    const __m128i table_top = _mm_set1_epi32(GAIN_TABLE_SIZE);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    int sfb = 0;
    for (; sfb + 4 <= count; sfb += 4) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(edges + sfb));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(edges + sfb + 1));
        const __m128i start = _mm_sub_epi32(here, first);
        const __m128i left = _mm_max_epi32(_mm_sub_epi32(end, start), _mm_setzero_si128());
        const __m128i lines = _mm_min_epi32(_mm_sub_epi32(next, here), left);
        const __m128i amp = _mm_mullo_epi32(
            _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scalefactors + sfb)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pre + sfb))),
            scale);
        const __m128i g = _mm_sub_epi32(gains, amp);
        // Gains outside 0..329 take the computed step: left to the plain loop.
        const __m128i outside = _mm_or_si128(_mm_cmplt_epi32(g, _mm_setzero_si128()),
                                             _mm_cmpgt_epi32(g, _mm_sub_epi32(table_top, _mm_set1_epi32(1))));
        if (!_mm_testz_si128(outside, outside)) break;
        const __m256d steps = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pow20, g, every_lane, 8);
        const __m128i first_lines01 = _mm_unpacklo_epi32(start, lines);
        const __m128i first_lines23 = _mm_unpackhi_epi32(start, lines);
        const __m128i steps01 = _mm_castpd_si128(_mm256_castpd256_pd128(steps));
        const __m128i steps23 = _mm_castpd_si128(_mm256_extractf128_pd(steps, 1));
        __m128i* out = reinterpret_cast<__m128i*>(tasks + sfb);
        _mm_storeu_si128(out, _mm_unpacklo_epi64(first_lines01, steps01));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(first_lines01, steps01));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(first_lines23, steps23));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(first_lines23, steps23));
        _mm256_storeu_pd(allowed + sfb, _mm256_loadu_pd(allowed_in + sfb));
    }
    return sfb;
}
#endif

// The measured bands in coding order: each one's first line, width, step and
// allowed distortion; their ratios go to distort (the long bands', then the
// short band-windows' side by side).
struct band_list {
    band_task tasks[LONG_BANDS + 3 * SHORT_BANDS];
    double allowed[LONG_BANDS + 3 * SHORT_BANDS];
    int count = 0;
    int long_count = 0;
    double* long_ratios;
    double* short_ratios;

    // used: the line from which on both spectrum and values are 0.
    band_list(const encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
              const scalefactor_set* sf, sfb_values* distort, int used)
        : long_ratios(distort->l), short_ratios(&distort->s[0][0] + 3 * gi->short_band_start) {
        static constexpr int32_t no_pretab[LONG_BANDS] = {};
        const int shift = gi->scalefac_scale + 1;
        const int gain = gi->global_gain;
        auto lines_of = [used](int start, int width) {
            const int left = used - start;
            return left >= width ? width : (left > 0 ? left : 0);
        };
        const int* long_edges = state->band_bounds.l;
        const int32_t* pre = gi->preflag ? pretab : no_pretab;
        assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
        long_count = gi->noise_lmax;
        int sfb = 0;
#if MUPA_HAVE_AVX2_PATHS
        if (wide_vectors_in_use())
            sfb = long_bands_wide(long_edges, sf->l, pre, shift, gain, used, xmin->l, long_count, tasks, allowed);
#endif
        for (; sfb < long_count; ++sfb) {
            const int amp = (sf->l[sfb] + pre[sfb]) * (1 << shift);
            const int start = long_edges[sfb] - long_edges[0];
            tasks[sfb] = {start, lines_of(start, long_edges[sfb + 1] - long_edges[sfb]), gain_step(gain - amp)};
            allowed[sfb] = xmin->l[sfb];
        }
        count = long_count;
        int j = long_edges[long_count] - long_edges[0];

        assert(gi->short_band_start >= 0 && gi->noise_smax <= SHORT_BANDS);
        const int window_gain[3] = {gain - 8 * gi->subblock_gain[0], gain - 8 * gi->subblock_gain[1],
                                    gain - 8 * gi->subblock_gain[2]};
        for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
            const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
            for (int b = 0; b < 3; ++b) {
                tasks[count] = {j, lines_of(j, width), gain_step(window_gain[b] - sf->s[sfb][b] * (1 << shift))};
                allowed[count] = xmin->s[sfb][b];
                ++count;
                j += width;
            }
        }
        assert(j <= 576);
    }

    double* ratio_slot(int k) const { return k < long_count ? long_ratios + k : short_ratios + (k - long_count); }
};

}  // namespace

int calc_noise_remembered(const encoder_state* state, const int ix[576], const granule_coding* gi,
                          const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                          noise_result* res, bool with_penalty, noise_memo* memo) {
    const double* xr = gi->xr;
    noise_sums sums;

    if (memo == nullptr) {
        band_list bands(state, gi, xmin, sf, distort, nonzero_end(xr, ix));
        double noise[LONG_BANDS + 3 * SHORT_BANDS];
        bands_noise(xr, ix, bands.tasks, bands.count, noise);
        for (int k = 0; k < bands.count; ++k) {
            const double r = noise[k] / bands.allowed[k];
            *bands.ratio_slot(k) = r;
            sums.add(r, ratio_log10(r), with_penalty ? penalty_term(r) : 0.0, with_penalty);
        }
        return sums.finish(res, with_penalty);
    }

    // The spectrum's own zero top is that of the memo's first trial; the values
    // above it are nearly always 0 too.
    if (memo->bands == 0) memo->spectrum_end = spectrum_end(xr);
    const int used = zero_from(ix, memo->spectrum_end) ? memo->spectrum_end : nonzero_end(xr, ix);
    band_list bands(state, gi, xmin, sf, distort, used);
    const int count = bands.count;

    // Bands whose step and values are those of the memo keep its noise (and,
    // against an unchanged allowance, its ratio and logarithm); the others are
    // measured and noted in the memo. Entries below count then describe this
    // trial; those past it may not describe memo->ix any more.
    band_task fresh[LONG_BANDS + 3 * SHORT_BANDS];
    int fresh_band[LONG_BANDS + 3 * SHORT_BANDS];
#if MUPA_HAVE_AVX2_PATHS
    const int n = wide_vectors_in_use()
                      ? match_bands_wide(memo, bands.tasks, bands.allowed, count, ix, fresh, fresh_band)
                      : match_bands(memo, bands.tasks, bands.allowed, count, ix, fresh, fresh_band);
#else
    const int n = match_bands(memo, bands.tasks, bands.allowed, count, ix, fresh, fresh_band);
#endif
    memo->bands = count;

    double fresh_noise[LONG_BANDS + 3 * SHORT_BANDS];
    bands_noise(xr, ix, fresh, n, fresh_noise);
    for (int f = 0; f < n; ++f) {
        const int k = fresh_band[f];
        const double r = fresh_noise[f] / bands.allowed[k];
        memo->noise[k] = fresh_noise[f];
        memo->allowed[k] = bands.allowed[k];
        memo->ratio[k] = r;
        memo->decibels[k] = ratio_log10(r);
        memo->has_penalty[k] = false;
    }

    auto account = [&](int k, double* slot) {
        if (with_penalty && !memo->has_penalty[k]) {
            memo->penalty[k] = penalty_term(memo->ratio[k]);
            memo->has_penalty[k] = true;
        }
        *slot = memo->ratio[k];
        sums.add(memo->ratio[k], memo->decibels[k], with_penalty ? memo->penalty[k] : 0.0, with_penalty);
    };
    for (int k = 0; k < bands.long_count; ++k) account(k, bands.long_ratios + k);
    for (int k = bands.long_count; k < count; ++k) account(k, bands.short_ratios + (k - bands.long_count));
    return sums.finish(res, with_penalty);
}

#if defined(__SSE2__)
// Four lines at a time in SSE2: the same operations as the scalar form, in the
// same order and precision (max/min give exactly the clamp's results, NaN
// included; the float conversion rounds to nearest as the cast does), without
// its unpredictable branches.
namespace {

inline __m128i round_magic4(__m128d lo, __m128d hi) {
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    return _mm_sub_epi32(_mm_castps_si128(f), _mm_set1_epi32(ROUNDING_OFFSET_BITS));
}

inline __m128d clamp_product2(__m128d v) {
    return _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

#ifndef NDEBUG
void check_products(const double* mag34, double istep, int n) {
    for (int i = 0; i < n; ++i) clamp_product(mag34[i] * istep);
}
#else
inline void check_products(const double*, double, int) {}
#endif

#if MUPA_HAVE_AVX2_PATHS
// Four lines in one AVX2 register: the operations of the SSE2 form lane by lane.
MUPA_AVX2_FUNCTION inline __m256d clamp_product4(__m256d v) {
    return _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()),
                         _mm256_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

MUPA_AVX2_FUNCTION inline __m128i round_magic4_wide(__m256d v) {
    return _mm_sub_epi32(_mm_castps_si128(_mm256_cvtpd_ps(v)), _mm_set1_epi32(ROUNDING_OFFSET_BITS));
}

// adj43asm[n] for the four values n: four plain loads (faster here than a
// gather, and without a branch on the values).
MUPA_AVX2_FUNCTION inline __m256d loaded_adjustments(__m128i n) {
    const uint64_t first = static_cast<uint64_t>(_mm_cvtsi128_si64(n));
    const uint64_t second = static_cast<uint64_t>(_mm_extract_epi64(n, 1));
    const __m128d low = _mm_loadh_pd(_mm_load_sd(adj43asm + static_cast<uint32_t>(first)), adj43asm + (first >> 32));
    const __m128d high = _mm_loadh_pd(_mm_load_sd(adj43asm + static_cast<uint32_t>(second)), adj43asm + (second >> 32));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

// Four lines from their values plus the float-magic addend m: first the
// nearest integers n, then the nearest integers of m + adj43asm[n].
MUPA_AVX2_FUNCTION inline __m128i quantized_four(__m256d m) {
    return round_magic4_wide(_mm256_add_pd(m, loaded_adjustments(round_magic4_wide(m))));
}

// No test for all-zero lines: the callers quantize only up to the last nonzero
// line, where such a test mispredicts more often than it saves.
MUPA_AVX2_FUNCTION void quantize_lines_wide(const double* mag34, int* ix, double istep,
                                            int lines) {
    const __m256d step = _mm256_set1_pd(istep);
    const __m256d magic = _mm256_set1_pd(ROUNDING_OFFSET);
    int i = 0;
    for (; i + 8 <= lines; i += 8) {
        const __m256d m0 = _mm256_add_pd(clamp_product4(_mm256_mul_pd(_mm256_loadu_pd(mag34 + i), step)), magic);
        const __m256d m1 = _mm256_add_pd(clamp_product4(_mm256_mul_pd(_mm256_loadu_pd(mag34 + i + 4), step)), magic);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), quantized_four(m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i + 4), quantized_four(m1));
    }
    if (i < lines) {
        const __m256d m = _mm256_add_pd(clamp_product4(_mm256_mul_pd(_mm256_loadu_pd(mag34 + i), step)), magic);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), quantized_four(m));
    }
}

MUPA_AVX2_FUNCTION void quantize_lines_ISO_wide(const double* mag34, int* ix, double istep,
                                                int lines) {
    const __m256d step = _mm256_set1_pd(istep);
    const __m256d magic = _mm256_set1_pd(ROUNDING_OFFSET_ISO);
    for (int i = 0; i < lines; i += 4) {
        const __m256d x = clamp_product4(_mm256_mul_pd(_mm256_loadu_pd(mag34 + i), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), round_magic4_wide(_mm256_add_pd(x, magic)));
    }
}
#endif

}  // namespace

void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        quantize_lines_wide(mag34, ix, istep, lines);
        return;
    }
#endif
    const __m128d step = _mm_set1_pd(istep);
    const __m128d magic = _mm_set1_pd(ROUNDING_OFFSET);
    alignas(16) int32_t n[4];
    for (int i = 0; i < lines; i += 4) {
        const __m128d x01 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i), step));
        const __m128d x23 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i + 2), step));
        const __m128d m01 = _mm_add_pd(x01, magic);
        const __m128d m23 = _mm_add_pd(x23, magic);
        // First the nearest integer n, then the nearest integer of x + adj43asm[n].
        const __m128i nearest = round_magic4(m01, m23);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(nearest, _mm_setzero_si128())) == 0xFFFF) {
            // adj43asm[0] is 0: m + 0 rounds to n = 0 again.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), nearest);
            continue;
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(n), nearest);
        const __m128d a01 = _mm_set_pd(adj43asm[n[1]], adj43asm[n[0]]);
        const __m128d a23 = _mm_set_pd(adj43asm[n[3]], adj43asm[n[2]]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i),
                         round_magic4(_mm_add_pd(m01, a01), _mm_add_pd(m23, a23)));
    }
}

void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        quantize_lines_ISO_wide(mag34, ix, istep, lines);
        return;
    }
#endif
    const __m128d step = _mm_set1_pd(istep);
    const __m128d magic = _mm_set1_pd(ROUNDING_OFFSET_ISO);
    for (int i = 0; i < lines; i += 4) {
        const __m128d x01 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i), step));
        const __m128d x23 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i + 2), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i),
                         round_magic4(_mm_add_pd(x01, magic), _mm_add_pd(x23, magic)));
    }
}

#else

void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    for (int i = 0; i < lines; ++i) ix[i] = quantize_value(clamp_product(mag34[i] * istep));
}

void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    for (int i = 0; i < lines; i += 4) {
        ix[i] = round_magic(clamp_product(mag34[i] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 1] = round_magic(clamp_product(mag34[i + 1] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 2] = round_magic(clamp_product(mag34[i + 2] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 3] = round_magic(clamp_product(mag34[i + 3] * istep) + ROUNDING_OFFSET_ISO);
    }
}

#endif

void quantize_xrpow(const double* mag34, int* ix, double istep) {
    quantize_xrpow_lines(mag34, ix, istep, 576);
}

void quantize_xrpow_ISO(const double* mag34, int* ix, double istep) {
    quantize_xrpow_ISO_lines(mag34, ix, istep, 576);
}
