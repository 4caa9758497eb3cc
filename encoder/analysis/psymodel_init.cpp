// Psychoacoustic set-up: threshold of hearing, Bark scale, partition layout,
// spreading functions and equal-loudness weights.
#include "analysis/psymodel_init.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "analysis/psymodel_kernels.h"
#include "encoder_state.h"

// Prepares the tables with which the psychoacoustic models turn FFT spectra into masking
// thresholds, and provides the hearing and loudness formulas behind them. psymodel_init resets the
// analysis history in the encoder state, then lets L3para_read group FFT lines into partitions of
// about a third of a Bark and fill two full spreading matrices. It then trims every matrix row to
// its non-zero span and packs the rows into the partition record, after which the matrices are
// dropped. The order matters: ranges determine the array sizes, and both must exist before
// packing. The loudness functions at the end read the weights that L3para_read left in the state.
double ma_max_i1 = 0.0;
double ma_min_i1 = 0.0;
double ma_max_i2 = 0.0;
double ma_min_i2 = 0.0;
double ma_max_m = 0.0;

namespace {

constexpr double PI = 3.14159265358979323846;

// Shared by all encoder instances in the process, so that instances set up at the same time on
// different threads write the limits above once and without a race.
std::once_flag mask_addition_limits_once;

// The first four limits form two reciprocal pairs, about 3.65 and 0.274, then 36.5 and 0.0274.
// They are energy ratios of plus or minus 5.625 dB and 15.625 dB. The last is 15 dB, about 31.6.
void set_mask_addition_limits() {
    ma_max_i1 = std::pow(10.0, 9.0 / 16.0);
    ma_min_i1 = std::pow(10.0, -9.0 / 16.0);
    ma_max_i2 = std::pow(10.0, 25.0 / 16.0);
    ma_min_i2 = std::pow(10.0, -25.0 / 16.0);
    ma_max_m = std::pow(10.0, 1.5);
}

// Splits lines 0..last into partitions of at least 0.34 Bark (line k at
// k * line_hz). Returns the number of partitions; lines[i] gets their sizes.
int split_partitions(double line_hz, int last, int lines[PSY_MAX_PARTS]) {
    int count = 0;
    int j = 0;
    while (count < PSY_MAX_PARTS) {
        const double bark_j = freq2bark(j * line_hz);
        int e = (j < last ? j : last) + 1;
        for (; e < last + 1; ++e) {
            if (freq2bark(e * line_hz) - bark_j >= 0.34) break;
        }
        lines[count++] = e - j;
        j = e;
        if (j >= last + 1) break;
    }
    return count;
}

// Partition index of every line, for a layout of `parts` partitions.
void map_lines(const int lines[], int parts, int line_count, int* part_of_line) {
    // The check against line_count keeps the writes inside part_of_line even if the sizes add up
    // to more.
    int line = 0;
    for (int i = 0; i < parts; ++i) {
        for (int k = 0; k < lines[i] && line < line_count; ++k) part_of_line[line++] = i;
    }
    // A layout cut at 64 partitions leaves the top lines in the last one.
    while (line < line_count) part_of_line[line++] = parts - 1;
}

// Centre and width in Bark of each partition.
void partition_barks(const int lines[], int parts, double line_hz, double centre[], double width[]) {
    int j = 0;
    for (int i = 0; i < parts; ++i) {
        const int n = lines[i];
        centre[i] = (freq2bark(j * line_hz) + freq2bark((j + n - 1) * line_hz)) / 2.0;
        // The width reaches half a line beyond the outer lines, so neighbouring partitions meet
        // without gap or overlap. For the first partition the lower edge is negative, and
        // freq2bark counts it as 0.
        width[i] = freq2bark((j + n - 1 + 0.5) * line_hz) - freq2bark((j - 0.5) * line_hz);
        j += n;
    }
}

// Packs the non-zero span of every row of s3 (rows < rows_used, columns < cols).
void find_spread_ranges(const double s3[PSY_MAX_PARTS][PSY_MAX_PARTS], int rows_used, int cols,
                        int range[PSY_MAX_PARTS][2]) {
    for (int i = 0; i < rows_used; ++i) {
        // A row of zeros keeps first = cols and last = 0, an empty range that packed_size and
        // pack_rows both skip.
        int first = cols;
        for (int j = 0; j < cols; ++j) {
            if (s3[i][j] != 0.0) {
                first = j;
                break;
            }
        }
        int last = 0;
        // Column 0 need not be tested, because last already is 0 when nothing higher is non-zero.
        for (int j = cols - 1; j >= 1; --j) {
            if (s3[i][j] != 0.0) {
                last = j;
                break;
            }
        }
        range[i][0] = first;
        range[i][1] = last;
    }
}

int packed_size(const int range[PSY_MAX_PARTS][2], int rows_used) {
    int total = 0;
    for (int i = 0; i < rows_used; ++i) {
        // A range of 3 to 7 counts 5 values. An empty row gives 1 - cols, which must not be
        // subtracted from the total.
        const int n = range[i][1] - range[i][0] + 1;
        if (n > 0) total += n;
    }
    return total;
}

// Writes are unchecked, so packed must already have the size packed_size gives for these ranges.
// Rows follow one another directly, with no stored row offsets.
void pack_rows(const double s3[PSY_MAX_PARTS][PSY_MAX_PARTS], int rows_used,
               const int range[PSY_MAX_PARTS][2], std::vector<double>& packed) {
    size_t k = 0;
    for (int i = 0; i < rows_used; ++i) {
        for (int j = range[i][0]; j <= range[i][1]; ++j) packed[k++] = s3[i][j];
    }
}

// One allocation step of psymodel_init; false when it fails (or the state's
// test hook says it fails).
bool allocation_allowed(encoder_state* state, int* counter) {
    // Counted before the test, so the first step is number 1 and a psy_alloc_fail_at of 0 refuses
    // nothing. In psymodel_init step 1 is the matrices, 2 the long array and 3 the short array.
    ++*counter;
    return state->psy_alloc_fail_at == 0 || state->psy_alloc_fail_at != *counter;
}

bool resize_packed(std::vector<double>& v, int n) {
    try {
        // The new array is built before v is touched, so v keeps its contents if the allocation
        // throws.
        std::vector<double> fresh(static_cast<size_t>(n));
        v.swap(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void release_packed(psy_partitions* parts) {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<double>().swap(parts->long_spread);
    std::vector<double>().swap(parts->short_spread);
}

}  // namespace

double ATHformula_vorl(double f, double v) {
    // An argument below -0.3 asks for the threshold at 3410 Hz. Values from there up to 10 Hz are
    // raised to 10 Hz below, which keeps pow away from zero: f = 0 yields about 145 dB, not
    // infinity.
    if (f < -0.3) f = 3410.0;
    double x = f / 1000.0;
    if (x < 0.01) x = 0.01;
    // Above 18 kHz the curve stays flat instead of climbing with the fourth power. The parameter v
    // acts mostly up here, where one unit adds about 4.2 dB.
    if (x > 18.0) x = 18.0;
    return 3.64 * std::pow(x, -0.8) - 6.8 * std::exp(-0.6 * (x - 3.4) * (x - 3.4)) +
           6.0 * std::exp(-0.15 * (x - 8.7) * (x - 8.7)) + (0.6 + 0.04 * v) * 0.001 * x * x * x * x;
}

double ATHformula(double f, const mupa_settings* settings) {
    switch (settings->ATHtype) {
    case 0:
        return ATHformula_vorl(f, 9.0);
    case 1:
        return ATHformula_vorl(f, -1.0);
    case 2:
        return ATHformula_vorl(f, 0.0);
    case 3:
        return ATHformula_vorl(f, 1.0) + 6.0;
    case 4:
        // Only these VBR modes let the quality setting shape the curve. In other modes type 4
        // equals type 2.
        if (settings->VBR == vbr_kv || settings->VBR == vbr_zq || settings->VBR == vbr_kvzq) {
            return ATHformula_vorl(f, settings->VBR_q);
        }
        return ATHformula_vorl(f, 0.0);
    // Unlisted types, -1 among them, still get a usable curve, which L3para_read needs for
    // partition_ath in every case.
    default:
        return ATHformula_vorl(f, 0.0);
    }
}

double freq2bark(double f) {
    if (f < 0.0) f = 0.0;
    const double x = f / 1000.0;
    return 13.0 * std::atan(0.76 * x) + 3.5 * std::atan(x * x / 56.25);
}

double s3_func(double bark) {
    // The two factors make the function lopsided: far from the masker it falls by about 30 dB per
    // Bark towards higher partitions and 37.5 dB per Bark towards lower ones.
    const double t = bark >= 0.0 ? 3.0 * bark : 1.5 * bark;
    double a = 0.0;
    if (t >= 0.5 && t <= 2.5) {
        // A dip in dB that joins the curve smoothly: 0 at t = 0.5, -8 at t = 1.5 (half a Bark
        // above the masker) and 0 again at t = 2.5.
        const double u = t - 0.5;
        a = 8.0 * (u * u - 2.0 * u);
    }
    const double tp = t + 0.474;
    const double y = 15.811389 + 7.5 * tp - 17.5 * std::sqrt(1.0 + tp * tp);
    // The exact zero matters, since find_spread_ranges compares with 0.0 to find where a row
    // starts and ends.
    if (y <= -60.0) return 0.0;
    return std::exp((a + y) * 0.2302585093) / 0.6609193;
}

// Needs band_bounds, ath and psy of the state in place beforehand. The partition layouts come
// first, since the band maps, Bark centres and spreading values are all derived from them.
int L3para_read(mupa_settings* settings, double sfreq, psy_spreading_matrices* spread) {
    encoder_state* state = settings->internal_state;
    psy_partitions* p = &state->partitions;
    const int* band_l = state->band_bounds.l;
    const int* band_s = state->band_bounds.s;

    // ---- Long spectrum ----
    const double line_l = sfreq / 1024.0;
    p->long_parts = split_partitions(line_l, 512, p->long_part_lines);
    int part_of_line_l[PSY_LONG_LINES];
    map_lines(p->long_part_lines, p->long_parts, PSY_LONG_LINES, part_of_line_l);

    for (int b = 0; b < 22; ++b) {
        // Converts a band edge from the 576-line scale to FFT lines, counted from half a line
        // below the edge and rounded. An edge at 576 becomes 511.56 + 0.5, floored to 512, the
        // last valid index; the clamps keep any other table inside the map.
        int lo = static_cast<int>(std::floor((band_l[b] - 0.5) * 1024.0 / 1152.0 + 0.5));
        int hi = static_cast<int>(std::floor((band_l[b + 1] - 0.5) * 1024.0 / 1152.0 + 0.5));
        if (lo < 0) lo = 0;
        if (hi > 512) hi = 512;
        p->band_low_part_l[b] = part_of_line_l[lo];
        p->band_high_part_l[b] = part_of_line_l[hi];
        // A band's upper edge and the next band's lower edge come from the same bound, so both
        // bands name the same partition and each takes half of it.
        p->band_low_weight_l[b] = 0.5;
        p->band_high_weight_l[b] = 0.5;
    }
    // The outermost edges have no neighbouring band to share with, so their partitions count in
    // full.
    p->band_low_weight_l[0] = 1.0;
    p->band_high_weight_l[21] = 1.0;

    double centre_l[PSY_MAX_PARTS], width_l[PSY_MAX_PARTS];
    partition_barks(p->long_part_lines, p->long_parts, line_l, centre_l, width_l);
    {
        int j = 0;
        for (int i = 0; i < p->long_parts; ++i) {
            const int n = p->long_part_lines[i];
            // Replaced by the first line, as no partition is empty. The partition takes its most
            // sensitive line's threshold times its line count: three lines whose lowest threshold
            // is 20 dB give 3 * 10^0 = 3.
            double ath = 1e37;
            for (int k = j; k < j + n; ++k) {
                const double e = n * std::pow(10.0, (ATHformula(k * line_l, settings) - 20.0) / 10.0);
                if (e < ath) ath = e;
            }
            state->ath->partition_ath[i] = ath;
            // Rises by 2 dB per Bark from -20 dB: 0.01 at 0 Bark, 0.1 at 5, and 1 at 10, where it
            // meets the constant part.
            p->long_min_ratio[i] =
                centre_l[i] <= 10.0 ? std::pow(10.0, (2.0 * centre_l[i] - 20.0) / 10.0) : 1.0;
            state->psy->partition_values[i] = p->long_min_ratio[i];
            j += n;
        }
    }

    // ---- Short spectrum ----
    const double line_s = sfreq / 256.0;
    p->short_parts = split_partitions(line_s, 128, p->short_part_lines);
    int part_of_line_s[PSY_SHORT_LINES];
    map_lines(p->short_part_lines, p->short_parts, PSY_SHORT_LINES, part_of_line_s);

    for (int b = 0; b < 13; ++b) {
        // The same conversion for 192 short lines against 128 FFT lines: an edge at 192 becomes
        // 127.67 + 0.5, floored to 128.
        int lo = static_cast<int>(std::floor((band_s[b] - 0.5) * 256.0 / 384.0 + 0.5));
        int hi = static_cast<int>(std::floor((band_s[b + 1] - 0.5) * 256.0 / 384.0 + 0.5));
        if (lo < 0) lo = 0;
        if (hi > 128) hi = 128;
        p->band_low_part_s[b] = part_of_line_s[lo];
        p->band_high_part_s[b] = part_of_line_s[hi];
        p->band_low_weight_s[b] = 0.5;
        p->band_high_weight_s[b] = 0.5;
    }
    p->band_low_weight_s[0] = 1.0;
    p->band_high_weight_s[12] = 1.0;

    double centre_s[PSY_MAX_PARTS], width_s[PSY_MAX_PARTS];
    partition_barks(p->short_part_lines, p->short_parts, line_s, centre_s, width_s);
    for (int i = 0; i < p->short_parts; ++i) {
        const double z = centre_s[i];
        // In dB: -8.25 up to 13 Bark, then a straight line to -4.5 at 24 Bark, without a jump at
        // 13. As factors that is about 0.15 and 0.35.
        const double x = z < 13.0 ? -8.25 : (8.25 * (z - 24.0) - 4.5 * (z - 13.0)) / 11.0;
        p->snr_s[i] = std::pow(10.0, x / 10.0);
    }

    // ---- Spreading ----
    for (int i = 0; i < PSY_MAX_PARTS; ++i) {
        // The matrices arrive uninitialised from new, so entries outside the partition counts have
        // to be cleared too.
        for (int j = 0; j < PSY_MAX_PARTS; ++j) {
            spread->long_s3[i][j] = 0.0;
            spread->short_s3[i][j] = 0.0;
        }
    }
    for (int i = 0; i < p->long_parts; ++i) {
        for (int j = 0; j < p->long_parts; ++j) {
            // Row i is masked by column j. The factor is the masker's width, so a wide masker
            // partition weighs more in a row's sum.
            spread->long_s3[i][j] = s3_func(centre_l[i] - centre_l[j]) * width_l[j];
        }
    }
    for (int i = 0; i < p->short_parts; ++i) {
        for (int j = 0; j < p->short_parts; ++j) {
            spread->short_s3[i][j] = s3_func(centre_s[i] - centre_s[j]) * width_s[j];
        }
    }

    // Partitions above the top band need no threshold of their own, yet remain columns of the
    // matrices because they still mask lower ones.
    p->long_parts_used = p->band_high_part_l[21] + 1;
    p->short_parts_used = p->band_high_part_s[12] + 1;

    // ---- Stereo demasking ----
    for (int b = 0; b < 13; ++b) {
        double z = freq2bark(band_s[b] * sfreq / 384.0);
        // Without the cap the cosine would turn back and the factor fall again. It grows from
        // 10^-2.5 at 0 Bark to 10^-1.25 at 7.75 and to 1 from 15.5 Bark upwards.
        if (z > 15.5) z = 15.5;
        p->demask_s[b] = std::pow(10.0, 1.25 * (1.0 - std::cos(PI * z / 15.5)) - 2.5);
    }
    for (int b = 0; b < 22; ++b) {
        double z = freq2bark(band_l[b] * sfreq / 1152.0);
        if (z > 15.5) z = 15.5;
        p->demask_l[b] = std::pow(10.0, 1.25 * (1.0 - std::cos(PI * z / 15.5)) - 2.5);
    }

    // Decay per step of 192 samples, chosen so that 10 ms lowers the value to a tenth. At 48000 Hz
    // 10 ms is 2.5 steps, which gives 10^-0.4, about 0.4.
    p->temporal_decay = std::exp(-1.0 * 2.302585092994046 / (0.01 * sfreq / 192.0));

    // ---- Equal-loudness weights ----
    if (settings->ATHtype != -1) {
        // Integer division, so 44100 Hz gives steps of 43 Hz. With ATHtype -1 the weights are left
        // as they were.
        const int step = settings->out_samplerate / 1024;
        float* w = state->ath->equal_loudness;
        double sum = 0.0;
        for (int i = 0; i < 512; ++i) {
            const double f = static_cast<double>(step) * (i + 1);
            w[i] = static_cast<float>(std::pow(10.0, -ATHformula(f, settings) / 10.0));
            sum += w[i];
        }
        // Scales the weights to a sum of 1, which makes the loudness a weighted mean of the
        // spectrum and independent of the curve's overall level.
        const double scale = 1.0 / sum;
        for (int i = 0; i < 512; ++i) w[i] = static_cast<float>(w[i] * scale);
    }
    return 0;
}

int psymodel_init(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    psy_partitions* p = &state->partitions;

    // Runs ahead of the rate check, so even a call that returns -1 leaves the limits set.
    std::call_once(mask_addition_limits_once, set_mask_addition_limits);
    if (settings->out_samplerate <= 0) return -1;  // no layout without an output rate

    state->pending_block_type[0] = 2;
    state->pending_block_type[1] = 2;
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < PSY_MAX_PARTS; ++i) {
            // The long and short histories start from different values, 1e20 and 1.0, and so
            // cannot share one fill.
            state->thr_long_prev[c][i] = 1e20;
            state->thr_long_prev2[c][i] = 1e20;
            state->thr_short_prev[c][i] = 1.0;
            state->thr_short_prev2[c][i] = 1.0;
        }
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            state->threshold[c].l[sb] = 1e20;
            state->energy[c].l[sb] = 1e20;
        }
        for (int sb = 0; sb < SHORT_BANDS; ++sb) {
            for (int w = 0; w < 3; ++w) {
                state->threshold[c].s[sb][w] = 1e20;
                state->energy[c].s[sb][w] = 1e20;
                state->yb_psy.prev_short_thr[c][sb][w] = 1e20f;
            }
        }
        for (int k = 0; k < 9; ++k) state->yb_psy.prev_subblock_energy[c][k] = 100.0f;
        for (int k = 0; k < 3; ++k) state->yb_psy.prev_attacks[c][k] = 0;
        state->yb_psy.pe_long[c] = 0.0f;
        state->yb_psy.pe_short[c] = 0.0f;
    }

    state->tonality_first_line = 6;
    int last = static_cast<int>(1024.0 * state->psy->tonality_limit / settings->out_samplerate);
    if (last < 6) last = 6;
    if (last > 509) last = 509;
    state->tonality_last_line = last;
    // Lines to which no tonality is written later keep this value.
    for (int i = 0; i < FFT_LONG_LINES; ++i) state->tonality[i] = 0.4f;

    // The packed arrays of an earlier, failed attempt are released before
    // anything new is allocated, so a retry never leaks and a failure leaves
    // both arrays empty.
    release_packed(p);
    int allocations = 0;
    std::unique_ptr<psy_spreading_matrices> spread;
    if (allocation_allowed(state, &allocations)) {
        // The two matrices take 64 KiB, hence the heap. A refused step and a failed new both leave
        // spread null, so one check serves both, and the pointer frees the memory on every return.
        spread.reset(new (std::nothrow) psy_spreading_matrices);
    }
    if (!spread) return -1;

    if (L3para_read(settings, settings->out_samplerate, spread.get()) != 0) return -1;
    p->long_tonal_parts = 0;
    p->long_tonal_end = 0;
    // The last partition counted may reach past the limit. Sizes 1, 1, 2, 3 with a last line of 3
    // give three partitions and an end of 4.
    while (p->long_tonal_parts < p->long_parts && p->long_tonal_end < state->tonality_last_line)
        p->long_tonal_end += p->long_part_lines[p->long_tonal_parts++];
    p->long_single_line_parts = 0;
    while (p->long_single_line_parts < p->long_tonal_parts && p->long_part_lines[p->long_single_line_parts] == 1)
        ++p->long_single_line_parts;
    p->short_single_line_parts = 0;
    while (p->short_single_line_parts < p->short_parts && p->short_part_lines[p->short_single_line_parts] == 1)
        ++p->short_single_line_parts;

    const bool experimental = state->yb_psy.enabled != 0;

    // Rows stop at the used partitions, but columns cover the full layout so that maskers above
    // the top band are kept.
    find_spread_ranges(spread->long_s3, p->long_parts_used, p->long_parts, p->long_spread_range);
    // The step is asked for first, so a refused one never reaches the allocation.
    if (!allocation_allowed(state, &allocations) ||
        !resize_packed(p->long_spread, packed_size(p->long_spread_range, p->long_parts_used))) {
        release_packed(p);
        return -1;
    }
    pack_rows(spread->long_s3, p->long_parts_used, p->long_spread_range, p->long_spread);

    find_spread_ranges(spread->short_s3, p->short_parts_used, p->short_parts, p->short_spread_range);
    if (!allocation_allowed(state, &allocations) ||
        !resize_packed(p->short_spread, packed_size(p->short_spread_range, p->short_parts_used))) {
        // Also frees the long array that was already filled, so that a failure leaves neither
        // behind.
        release_packed(p);
        return -1;
    }

    if (experimental) {
        // Folds the signal-to-mask factor into the short rows. It is positive, so the spans and
        // the array size found above still hold, but it has to happen before the rows are packed.
        // Without the experimental model short_spread holds plain spreading values.
        for (int i = 0; i < p->short_parts_used; ++i) {
            for (int j = p->short_spread_range[i][0]; j <= p->short_spread_range[i][1]; ++j) {
                spread->short_s3[i][j] *= p->snr_s[i];
            }
        }
        for (int i = 0; i < p->long_parts_used; ++i) {
            if (p->long_spread_range[i][1] > p->long_parts_used - 1) {
                p->long_spread_range[i][1] = p->long_parts_used - 1;
            }
        }
    }
    pack_rows(spread->short_s3, p->short_parts_used, p->short_spread_range, p->short_spread);

    state->next_loudness[0] = 0.0f;
    state->next_loudness[1] = 0.0f;

    // An active preset keeps its own attack thresholds; otherwise these defaults apply, twice as
    // high for the side channel.
    if (experimental && state->preset_tune.active <= 0) {
        state->preset_tune.attack_threshold = 150;
        state->preset_tune.attack_threshold_side = 300;
    }
    return 0;
}

float psycho_loudness_approx(const float* power_long, const encoder_state* state) {
    const float* w = state->ath->equal_loudness;
    float loudness = 0.0f;
    for (int i = 0; i < 512; ++i) loudness += power_long[i] * w[i];
    return loudness * 8.974871e-12f;
}

float psycho_loudness_and_energy(const float* power_long, const encoder_state* state, float* energy_above_10) {
    // The weights must have been filled by L3para_read first, as the kernel takes them straight
    // from the state.
    return psy_kernels().loudness_and_energy(power_long, state->ath->equal_loudness, energy_above_10);
}

void psycho_loudness_and_energy_two(const float* power_a, const float* power_b, const encoder_state* state,
                                    float loudness[2], float energy_above_10[2]) {
    psy_kernels().loudness_and_energy_two(power_a, power_b, state->ath->equal_loudness, loudness, energy_above_10);
}
