// The AVX2 forms of the default psychoacoustic model's kernels: four or
// eight values side by side, each with the plain form's operations in its
// order. (Compiled with -mavx2: everything but the table stays in this file;
// the kernels without a form of their own take the SSE2 ones.)
#include <immintrin.h>

#include <cstring>

#include "analysis/psymodel_kernels.h"

namespace {

// Computes line power, mid/side channels, tonality, partition energies and masking thresholds in
// registers of eight floats or four doubles. The summing kernels give each lane its own running
// total, for instance one window or one channel's pair, and add terms one at a time so that
// rounding matches the scalar path. Short spectra are interleaved by window, summed into
// partitions, spread, limited and gathered into bands within one kernel. Limits carried between
// blocks live in the caller's prev and prev2, so blocks must arrive in order. Callers reach
// everything through the function table at the end.
constexpr float SQRT_HALF = 0.70710677f;

// Fills p[1] to p[half - 1] only, each from X[j] and its mirror X[n - j]. p[0] and everything from
// p[half] on stay untouched, so the ends are the caller's to set.
void half_power_avx2(const float* X, int n, int half, float* p) {
    const __m256 h = _mm256_set1_ps(0.5f);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int j = 1;
    for (; j + 8 <= half; j += 8) {
        const __m256 a = _mm256_loadu_ps(X + j);
        // The mirror index falls while j rises, so eight values are loaded from their lowest
        // address and turned round. With n = 1024 and j = 1 the load covers X[1016] to X[1023],
        // and the permute puts X[1023], the partner of X[1], into lane 0.
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(X + n - j - 7), reverse);
        _mm256_storeu_ps(p + j, _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)), h));
    }
    for (; j < half; ++j) p[j] = (X[j] * X[j] + X[n - j] * X[n - j]) * 0.5f;
}

// Works in place: l = r = 1 becomes about 1.414 and 0, so l * l + r * r is kept up to rounding.
// There is no scalar tail, so n has to be a multiple of 8; otherwise the last step would read and
// write beyond n.
void mid_side_avx2(float* l, float* r, int n) {
    const __m256 f = _mm256_set1_ps(SQRT_HALF);
    for (int j = 0; j < n; j += 8) {
        const __m256 a = _mm256_loadu_ps(l + j), b = _mm256_loadu_ps(r + j);
        _mm256_storeu_ps(l + j, _mm256_mul_ps(_mm256_add_ps(a, b), f));
        _mm256_storeu_ps(r + j, _mm256_mul_ps(_mm256_sub_ps(a, b), f));
    }
}

// Four floats from v in reverse order: v[3], v[2], v[1], v[0].
__m128 load_reversed(const float* v) {
    const __m128 x = _mm_loadu_ps(v);
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 1, 2, 3));
}

// Writes the tonality of lines j .. j + 15: each of the four values of c over four lines.
void store_four_each(float* t, __m128 c) {
    _mm_storeu_ps(t, _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0)));
    _mm_storeu_ps(t + 4, _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_ps(t + 8, _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_ps(t + 12, _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3)));
}

// psy_unpredictability of four values side by side: the same double
// operations lane by lane, the branches as blends.
__m256d unpredictability_four(__m256d a, __m256d b, __m256d r, __m256d a1, __m256d b1,
                                                        __m256d r1, __m256d a2, __m256d b2, __m256d r2) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d sign = _mm256_set1_pd(-0.0);
    // Lanes with r1 = 0 start from p = 1, q = 0, d = 1, which keeps d from becoming 0 before the
    // division. The unordered compare sends a NaN down the nonzero side, as a C++ != does.
    const __m256d has1 = _mm256_cmp_pd(r1, zero, _CMP_NEQ_UQ);
    __m256d p = _mm256_blendv_pd(one, _mm256_mul_pd(a1, b1), has1);
    __m256d q = _mm256_blendv_pd(
        zero, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(a1, a1), _mm256_mul_pd(b1, b1)), half), has1);
    __m256d d = _mm256_blendv_pd(one, _mm256_mul_pd(r1, r1), has1);
    const __m256d has2 = _mm256_cmp_pd(r2, zero, _CMP_NEQ_UQ);
    // pn needs the old q and qn the old p, so both are finished before either blend replaces them.
    const __m256d u = _mm256_mul_pd(_mm256_mul_pd(_mm256_add_pd(q, p), _mm256_add_pd(a2, b2)), half);
    const __m256d pn = _mm256_add_pd(_mm256_mul_pd(_mm256_xor_pd(b2, sign), q), u);
    const __m256d qn = _mm256_add_pd(_mm256_mul_pd(_mm256_xor_pd(a2, sign), p), u);
    p = _mm256_blendv_pd(p, pn, has2);
    q = _mm256_blendv_pd(q, qn, has2);
    d = _mm256_blendv_pd(d, _mm256_mul_pd(d, r2), has2);
    const __m256d extrapolated = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), r1), r2);
    const __m256d f = _mm256_div_pd(extrapolated, d);
    p = _mm256_mul_pd(p, f);
    q = _mm256_mul_pd(q, f);
    const __m256d denom = _mm256_add_pd(r, _mm256_andnot_pd(sign, extrapolated));
    const __m256d x = _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(a, b), half), p);
    const __m256d y = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(a, b), half), q);
    const __m256d v =
        _mm256_div_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y))), denom);
    // A lane with denom = 0 may hold infinity or NaN after the division, and the and-not turns it
    // into 0.
    return _mm256_andnot_pd(_mm256_cmp_pd(denom, zero, _CMP_EQ_OQ), v);
}

// Four values (16 lines) at a time while all four lie below last.
void short_tonality_avx2(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int j, int last,
                         float* tonality) {
    // Tests the start of the fourth group, j + 12, so no group starts at or beyond last. The
    // stores still reach line j + 15, so tonality needs room for up to three lines from last on.
    for (; j + 12 < last; j += 16) {
        const int k = (j + 2) / 4;
        __m256d v[3][3];
        for (int w = 0; w < 3; ++w) {
            v[w][0] = _mm256_cvtps_pd(_mm_loadu_ps(Y[w] + k));
            v[w][1] = _mm256_cvtps_pd(load_reversed(Y[w] + FFT_SHORT_SIZE - k - 3));
            v[w][2] = _mm256_cvtps_pd(_mm_sqrt_ps(_mm_loadu_ps(power[w] + k)));
        }
        const __m256d c = unpredictability_four(v[1][0], v[1][1], v[1][2], v[0][0], v[0][1], v[0][2], v[2][0],
                                                v[2][1], v[2][2]);
        store_four_each(tonality + j, _mm256_cvtpd_ps(c));
    }
    psy_short_tonality_rest_sse2(Y, power, j, last, tonality);
}

// The long power lines in double (below long_tonal_end the pairs
// {p, p * tonality}, from there p alone), then the partition sums.
void long_partition_energies_avx2(const psy_partitions& parts, const float* pl, const float* tonality,
                                  double* energy_pairs) {
    // Lines below tonal_end go to pairs and the rest to power; the other part of each array stays
    // uninitialised. The line counts of the tonal partitions must therefore add up to
    // long_tonal_end, or the sums would read values that were never written.
    const int tonal_end = parts.long_tonal_end;
    alignas(32) double pairs[FFT_LONG_LINES][2];
    alignas(32) double power[FFT_LONG_LINES];
    int i = 0;
    for (; i + 4 <= tonal_end; i += 4) {
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(pl + i));
        const __m256d pt = _mm256_mul_pd(p, _mm256_cvtps_pd(_mm_loadu_ps(tonality + i)));
        // Unpacking works inside 128-bit halves, so even gets lines i and i + 2, and odd gets i +
        // 1 and i + 3. The permutes restore line order: 0x20 joins the low halves, 0x31 the high
        // ones.
        const __m256d even = _mm256_unpacklo_pd(p, pt), odd = _mm256_unpackhi_pd(p, pt);
        _mm256_storeu_pd(pairs[i], _mm256_permute2f128_pd(even, odd, 0x20));
        _mm256_storeu_pd(pairs[i + 2], _mm256_permute2f128_pd(even, odd, 0x31));
    }
    for (; i < tonal_end; ++i) {
        pairs[i][0] = pl[i];
        pairs[i][1] = static_cast<double>(pl[i]) * tonality[i];
    }
    for (; i + 4 <= FFT_LONG_LINES; i += 4) _mm256_storeu_pd(power + i, _mm256_cvtps_pd(_mm_loadu_ps(pl + i)));
    for (; i < FFT_LONG_LINES; ++i) power[i] = pl[i];
    psy_long_partition_sums_sse2(parts, pairs, power, energy_pairs);
}

// The three short power spectra line by line side by side, {window 0, 1, 2,
// 0}, eight lines at a time.
void short_lines_side_by_side(const float (*power)[FFT_SHORT_LINES], float (*lines)[4]) {
    // The zero row fills the fourth column, so lane 3 adds nothing to later sums. lines must start
    // on a 32-byte boundary: rows are 16 bytes, so the even row numbers stored to below stay
    // aligned.
    const __m256 zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= FFT_SHORT_LINES; i += 8) {
        const __m256 r0 = _mm256_loadu_ps(power[0] + i);
        const __m256 r1 = _mm256_loadu_ps(power[1] + i);
        const __m256 r2 = _mm256_loadu_ps(power[2] + i);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, zero), t3 = _mm256_unpackhi_ps(r2, zero);
        // Lines i and i + 4, i + 1 and i + 5, ... in the two halves.
        const __m256 l04 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 l15 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 l26 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 l37 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        // l04 holds line i in its low half and line i + 4 in its high half, and l15 lines i + 1
        // and i + 5. Selector 0x20 therefore yields lines i and i + 1, and 0x31 lines i + 4 and i
        // + 5.
        _mm256_store_ps(lines[i], _mm256_permute2f128_ps(l04, l15, 0x20));
        _mm256_store_ps(lines[i + 2], _mm256_permute2f128_ps(l26, l37, 0x20));
        _mm256_store_ps(lines[i + 4], _mm256_permute2f128_ps(l04, l15, 0x31));
        _mm256_store_ps(lines[i + 6], _mm256_permute2f128_ps(l26, l37, 0x31));
    }
    for (; i < FFT_SHORT_LINES; ++i) _mm_store_ps(lines[i], _mm_setr_ps(power[0][i], power[1][i], power[2][i], 0.0f));
}

// The short windows, their three sums side by side in four lanes.
void short_window_masking_avx2(const psy_partitions& parts, const double* short_spread,
                               const float (*power)[FFT_SHORT_LINES], double* prev, double* prev2,
                               bool pending_short, double attack[3], double (*energy_s)[3],
                               double (*threshold_s)[3]) {
    alignas(32) float lines[FFT_SHORT_LINES][4];
    short_lines_side_by_side(power, lines);
    // Lanes 0 to 2 are the windows; lane 3 is padding that never reaches an output. thr is filled
    // only below short_parts_used, so the partitions that the bands name must stay below that
    // count.
    alignas(32) double energy[PSY_MAX_PARTS][4];
    alignas(32) double thr[PSY_MAX_PARTS][4];
    {
        // Partitions of one line: 0 plus that line.
        int b = 0;
        for (; b < parts.short_single_line_parts; ++b)
            _mm256_store_pd(energy[b], _mm256_add_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm_load_ps(lines[b]))));
        int i = b;
        for (; b < parts.short_parts; ++b) {
            __m256d e = _mm256_setzero_pd();
            const int end = i + parts.short_part_lines[b];
            for (; i + 2 <= end; i += 2) {
                e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i])));
                e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i + 1])));
            }
            // An odd partition has one line left. The increment matters, because the next
            // partition starts at i.
            if (i < end) e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i++])));
            _mm256_store_pd(energy[b], e);
        }
    }
    {
        __m256d sum = _mm256_setzero_pd();
        // Pairs stop before the last line, which is added on its own below. This relies on
        // FFT_SHORT_LINES being odd: with an even count the pairs would already contain the last
        // line and it would count twice.
        for (int j = 64; j < FFT_SHORT_LINES - 1; j += 2) {
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[j])));
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[j + 1])));
        }
        sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[FFT_SHORT_LINES - 1])));
        alignas(32) double m[4];
        _mm256_store_pd(m, sum);
        for (int w = 0; w < 3; ++w) attack[w] = m[w];
    }
    const double* s = short_spread;
    const __m256d two = _mm256_set1_pd(2.0), sixteen = _mm256_set1_pd(16.0), tiny = _mm256_set1_pd(1e-37);
    for (int b = 0; b < parts.short_parts_used; ++b) {
        __m256d ecb = _mm256_setzero_pd();
        int k = parts.short_spread_range[b][0];
        const int k1 = parts.short_spread_range[b][1];
        // k + 2 < k1 means that k + 3 still lies in the inclusive range. A range of 3 to 9 takes 3
        // to 6 here, 7 and 8 in the next step and 9 in the last, using seven coefficients.
        for (; k + 2 < k1; k += 4, s += 4) {
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[0]), _mm256_load_pd(energy[k])));
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[1]), _mm256_load_pd(energy[k + 1])));
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[2]), _mm256_load_pd(energy[k + 2])));
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[3]), _mm256_load_pd(energy[k + 3])));
        }
        if (k < k1) {
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[0]), _mm256_load_pd(energy[k])));
            ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(s[1]), _mm256_load_pd(energy[k + 1])));
            k += 2;
            s += 2;
        }
        if (k == k1) ecb = _mm256_add_pd(ecb, _mm256_mul_pd(_mm256_set1_pd(*s++), _mm256_load_pd(energy[k])));
        ecb = _mm256_mul_pd(ecb, _mm256_set1_pd(parts.snr_s[b]));
        // Window w is limited by window w - 1 and w - 2, window 0 by the last block's.
        const __m256d one_back =
            _mm256_blend_pd(_mm256_permute4x64_pd(ecb, _MM_SHUFFLE(2, 1, 0, 0)), _mm256_set1_pd(prev[b]), 0x1);
        // With prev = 1 and ecb = {10, 3, 50} in the window lanes, one_back is {1, 10, 3} and t
        // becomes {2, 3, 6}: each window is held to twice its predecessor.
        __m256d t = _mm256_min_pd(_mm256_mul_pd(two, one_back), ecb);
        if (pending_short) {
            const __m256d two_back = _mm256_blend_pd(_mm256_permute4x64_pd(ecb, _MM_SHUFFLE(1, 0, 0, 0)),
                                                     _mm256_setr_pd(prev2[b], prev[b], 0.0, 0.0), 0x3);
            t = _mm256_min_pd(_mm256_mul_pd(sixteen, two_back), t);
        }
        _mm256_store_pd(thr[b], _mm256_max_pd(tiny, t));
        alignas(32) double e[4];
        _mm256_store_pd(e, ecb);
        // The spread value before limiting is saved, and only after prev and prev2 have been read
        // above. For the next block, window 2 is then one step back and window 1 two steps back.
        prev2[b] = e[1];
        prev[b] = e[2];
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
        const __m256d wlo = _mm256_set1_pd(parts.band_low_weight_s[sb]);
        const __m256d whi = _mm256_set1_pd(parts.band_high_weight_s[sb]);
        __m256d es = _mm256_add_pd(_mm256_mul_pd(wlo, _mm256_load_pd(energy[lo])),
                                   _mm256_mul_pd(whi, _mm256_load_pd(energy[hi])));
        __m256d ts = _mm256_add_pd(_mm256_mul_pd(wlo, _mm256_load_pd(thr[lo])),
                                   _mm256_mul_pd(whi, _mm256_load_pd(thr[hi])));
        for (int b = lo + 1; b < hi; ++b) {
            es = _mm256_add_pd(es, _mm256_load_pd(energy[b]));
            ts = _mm256_add_pd(ts, _mm256_load_pd(thr[b]));
        }
        double* eo = energy_s[sb];
        double* to = threshold_s[sb];
        // Rows hold three doubles, so two are stored and then one; a four-lane store would spill
        // into the next band's row.
        _mm_storeu_pd(eo, _mm256_castpd256_pd128(es));
        _mm_store_sd(eo + 2, _mm256_extractf128_pd(es, 1));
        _mm_storeu_pd(to, _mm256_castpd256_pd128(ts));
        _mm_store_sd(to + 2, _mm256_extractf128_pd(ts, 1));
    }
}

// The spread sums of two channels in the four lanes of a register.
void spread_channels_avx2(const psy_partitions& parts, const double* long_spread,
                          const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                          double (*spread)[PSY_MAX_PARTS][2]) {
    // channels has to be 1, 2 or 4: the last branch below loads and stores four channels without
    // looking at the count again.
    if (channels == 1) {
        psy_spread_channels_sse2(parts, long_spread, energy, channels, spread);
        return;
    }
    const double* s = long_spread;
    const int used = parts.long_parts_used;
    for (int b = 0; b < used; ++b) {
        const int k0 = parts.long_spread_range[b][0], k1 = parts.long_spread_range[b][1];
        __m256d sum01 = _mm256_setzero_pd(), sum23 = _mm256_setzero_pd();
        if (channels == 2) {
            for (int k = k0; k <= k1; ++k, ++s) {
                // The first argument fills the upper half, so the lanes are channel 0's energy and
                // weighted energy, then channel 1's.
                const __m256d e01 = _mm256_loadu2_m128d(energy[1] + 2 * k, energy[0] + 2 * k);
                sum01 = _mm256_add_pd(sum01, _mm256_mul_pd(_mm256_broadcast_sd(s), e01));
            }
        } else {
            for (int k = k0; k <= k1; ++k, ++s) {
                const __m256d v = _mm256_broadcast_sd(s);
                const __m256d e01 = _mm256_loadu2_m128d(energy[1] + 2 * k, energy[0] + 2 * k);
                const __m256d e23 = _mm256_loadu2_m128d(energy[3] + 2 * k, energy[2] + 2 * k);
                sum01 = _mm256_add_pd(sum01, _mm256_mul_pd(v, e01));
                sum23 = _mm256_add_pd(sum23, _mm256_mul_pd(v, e23));
            }
            _mm256_storeu2_m128d(spread[3][b], spread[2][b], sum23);
        }
        _mm256_storeu2_m128d(spread[1][b], spread[0][b], sum01);
    }
}

// The mid/side limit against left and right of every band value, four values
// at a time: the operations of the plain form, each scaling kept (blended)
// only where its condition holds.
void mid_side_limit_avx2(sfb_values* threshold, const psy_partitions& parts, const double* partition_ath,
                         double msfix, double ath_scale) {
    // Long and short values form one run so that a single loop covers both. The padding rounds up
    // to a multiple of 4, so 61 values would take 64 places; it is zeroed, which triggers no
    // scaling, and is not copied back.
    constexpr int values = LONG_BANDS + 3 * SHORT_BANDS;
    constexpr int padded = (values + 3) / 4 * 4;
    alignas(32) double t[4][padded];
    alignas(32) double ath[padded];
    for (int c = 0; c < 4; ++c) {
        std::memcpy(t[c], threshold[c].l, sizeof threshold[c].l);
        std::memcpy(t[c] + LONG_BANDS, threshold[c].s, sizeof threshold[c].s);
        for (int i = values; i < padded; ++i) t[c][i] = 0.0;
    }
    // Short bands index the long partitions' ATH by their short partition numbers.
    for (int sb = 0; sb < LONG_BANDS; ++sb)
        ath[sb] = partition_ath[(parts.band_low_part_l[sb] + parts.band_high_part_l[sb]) / 2] * ath_scale;
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const double a = partition_ath[(parts.band_low_part_s[sb] + parts.band_high_part_s[sb]) / 2] * ath_scale;
        for (int w = 0; w < 3; ++w) ath[LONG_BANDS + 3 * sb + w] = a;
    }
    for (int i = values; i < padded; ++i) ath[i] = 0.0;
    const __m256d fix = _mm256_set1_pd(msfix), zero = _mm256_setzero_pd(), one_half = _mm256_set1_pd(0.5);
    for (int i = 0; i < padded; i += 4) {
        // (std::max(x, a) is max_pd(a, x) and std::min(x, y) is min_pd(y, x), ties and NaNs alike.)
        const __m256d a = _mm256_load_pd(ath + i);
        const __m256d t2 = _mm256_load_pd(t[2] + i), t3 = _mm256_load_pd(t[3] + i);
        const __m256d L = _mm256_max_pd(a, _mm256_load_pd(t[0] + i)), R = _mm256_max_pd(a, _mm256_load_pd(t[1] + i));
        // One lane with a small ATH, L = 1, R = 0.5, fix = 2, M = 6 and S = 2: the mean 4 exceeds
        // 2, so both halve to 3 and 1. The new mean 2 exceeds 1, so they halve again to 1.5 and
        // 0.5.
        __m256d M = _mm256_max_pd(a, t2), S = _mm256_max_pd(a, t3);
        __m256d half = _mm256_mul_pd(_mm256_add_pd(M, S), one_half);
        const __m256d lf = _mm256_mul_pd(L, fix);
        const __m256d by_left = _mm256_and_pd(_mm256_cmp_pd(half, zero, _CMP_GT_OQ), _mm256_cmp_pd(lf, half, _CMP_LT_OQ));
        // Saves the division when no lane needs it; the blends would leave M, S and half unchanged
        // anyway.
        if (_mm256_movemask_pd(by_left) != 0) {
            const __m256d f = _mm256_div_pd(lf, half);
            M = _mm256_blendv_pd(M, _mm256_mul_pd(M, f), by_left);
            S = _mm256_blendv_pd(S, _mm256_mul_pd(S, f), by_left);
            half = _mm256_blendv_pd(half, _mm256_mul_pd(_mm256_add_pd(M, S), one_half), by_left);
        }
        const __m256d rf = _mm256_mul_pd(R, fix);
        const __m256d by_right = _mm256_and_pd(_mm256_cmp_pd(half, zero, _CMP_GT_OQ), _mm256_cmp_pd(rf, half, _CMP_LT_OQ));
        if (_mm256_movemask_pd(by_right) != 0) {
            const __m256d f = _mm256_div_pd(rf, half);
            M = _mm256_blendv_pd(M, _mm256_mul_pd(M, f), by_right);
            S = _mm256_blendv_pd(S, _mm256_mul_pd(S, f), by_right);
        }
        // M and S may have been raised to the ATH. The minimum with the values as loaded makes
        // sure that the limit can lower a threshold but not raise it.
        _mm256_store_pd(t[2] + i, _mm256_min_pd(t2, M));
        _mm256_store_pd(t[3] + i, _mm256_min_pd(t3, S));
    }
    for (int c = 2; c < 4; ++c) {
        std::memcpy(threshold[c].l, t[c], sizeof threshold[c].l);
        std::memcpy(threshold[c].s, t[c] + LONG_BANDS, sizeof threshold[c].s);
    }
}

}  // namespace

// Entries are matched to the members of PsyKernels by position, so the order here has to follow
// the struct.
const PsyKernels psy_kernels_avx2 = {half_power_avx2,
                                     mid_side_avx2,
                                     psy_energy_sums_two_sse2,
                                     psy_loudness_and_energy_sse2,
                                     psy_loudness_and_energy_two_sse2,
                                     psy_long_tonality_sse2,
                                     short_tonality_avx2,
                                     long_partition_energies_avx2,
                                     short_window_masking_avx2,
                                     spread_channels_avx2,
                                     psy_long_thresholds_sse2,
                                     mid_side_limit_avx2};
