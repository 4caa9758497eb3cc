// The SSE2 forms of the default psychoacoustic model's kernels: two or four
// values side by side, each with the plain form's operations in its order.
#include <emmintrin.h>

#include <cmath>

#include "analysis/psymodel.h"
#include "analysis/psymodel_kernels.h"

namespace {

// Runs the psychoacoustic steps on pairs of doubles or groups of four floats, from line power
// through tonality and partition sums to spread values and thresholds. Sums that belong together,
// such as energy and weighted energy, share a register, and terms enter one line at a time to keep
// scalar rounding. Functions outside the anonymous namespaces are also used by the AVX2 kernels,
// either as table entries or to finish what a wider loop left over, so changing one affects both
// tables. History and earlier thresholds are updated in place in the caller's rows.
constexpr float SQRT_HALF = 0.70710677f;
constexpr float LOUDNESS_SCALE = 8.974871e-12f;

void half_power_sse2(const float* X, int n, int half, float* p) {
    int j = 1;
    const __m128 h = _mm_set1_ps(0.5f);
    for (; j + 4 <= half; j += 4) {
        const __m128 a = _mm_loadu_ps(X + j);
        // Loads the four mirror values from their lowest address; with n = 256 and j = 1 these are
        // X[252] to X[255]. The shuffle below then puts X[255] opposite X[1].
        __m128 b = _mm_loadu_ps(X + n - j - 3);
        b = _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_ps(p + j, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), h));
    }
    for (; j < half; ++j) p[j] = (X[j] * X[j] + X[n - j] * X[n - j]) * 0.5f;
}

// Overwrites left with the scaled sum and right with the scaled difference. No tail loop follows,
// so n has to be a multiple of 4.
void mid_side_sse2(float* l, float* r, int n) {
    const __m128 f = _mm_set1_ps(SQRT_HALF);
    for (int j = 0; j < n; j += 4) {
        const __m128 a = _mm_loadu_ps(l + j), b = _mm_loadu_ps(r + j);
        _mm_storeu_ps(l + j, _mm_mul_ps(_mm_add_ps(a, b), f));
        _mm_storeu_ps(r + j, _mm_mul_ps(_mm_sub_ps(a, b), f));
    }
}

// psy_unpredictability of two values side by side: the same double operations
// lane by lane, the branches as selections.
inline __m128d select_pd(__m128d mask, __m128d yes, __m128d no) {
    // Works bit by bit, so mask lanes must be all ones or all zeros, as the compare instructions
    // deliver them. SSE2 has no blend instruction for this.
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// Predicts the current value from two earlier ones and returns the distance from it, divided by
// the magnitudes. Both sides of each branch are computed in every lane and the masks pick one, so
// a zero r1 or r2 needs no jump.
inline __m128d unpredictability_pair(__m128d a, __m128d b, __m128d r, __m128d a1, __m128d b1, __m128d r1,
                                     __m128d a2, __m128d b2, __m128d r2) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d sign = _mm_set1_pd(-0.0);
    // A zero r1 gives no usable direction, so p = 1, q = 0 and d = 1 take its place. Without them
    // d would be 0 and the division for f would yield NaN or infinity.
    const __m128d has1 = _mm_cmpneq_pd(r1, zero);
    __m128d p = select_pd(has1, _mm_mul_pd(a1, b1), one);
    __m128d q = select_pd(has1, _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(a1, a1), _mm_mul_pd(b1, b1)), half), zero);
    __m128d d = select_pd(has1, _mm_mul_pd(r1, r1), one);
    const __m128d has2 = _mm_cmpneq_pd(r2, zero);
    // With a1, b1, a2, b2, r1 and r2 all 1, p = 1 and q = 0 give u = 1, then pn = 1 and qn = 0: a
    // steady input keeps its state. Lanes with r2 = 0 ignore these results.
    const __m128d u = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(q, p), _mm_add_pd(a2, b2)), half);
    const __m128d pn = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(b2, sign), q), u);
    const __m128d qn = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(a2, sign), p), u);
    p = select_pd(has2, pn, p);
    q = select_pd(has2, qn, q);
    d = select_pd(has2, _mm_mul_pd(d, r2), d);
    // Continues the two earlier magnitudes in a straight line: r1 = 3 and r2 = 2 give 4. r1 = 1
    // and r2 = 3 give -1, so the denominator clears the sign bit to add the absolute value.
    const __m128d extrapolated = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), r1), r2);
    const __m128d f = _mm_div_pd(extrapolated, d);
    p = _mm_mul_pd(p, f);
    q = _mm_mul_pd(q, f);
    const __m128d denom = _mm_add_pd(r, _mm_andnot_pd(sign, extrapolated));
    const __m128d x = _mm_sub_pd(_mm_mul_pd(_mm_add_pd(a, b), half), p);
    const __m128d y = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(a, b), half), q);
    // Continuing the steady case with r = 1, a = b = 1 gives x = y = 0 and a result of 0, fully
    // predicted. With a = b = -1, x is -2, y is 0 and denom is 2, so the result is 1.
    const __m128d v = _mm_div_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y))), denom);
    // Where denom is 0 the quotient is meaningless and is cleared to 0. A NaN denom does not
    // compare equal, so that NaN stays in the result.
    return _mm_andnot_pd(_mm_cmpeq_pd(denom, zero), v);
}

// Four floats from v in reverse order: v[3], v[2], v[1], v[0].
inline __m128 load_reversed(const float* v) {
    const __m128 x = _mm_loadu_ps(v);
    // _MM_SHUFFLE names the source lanes from the highest target down, so (0, 1, 2, 3) moves lane
    // 3 into lane 0.
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 1, 2, 3));
}

// Writes the tonality of lines j .. j + 15: each of the four values of c over four lines.
inline void store_four_each(float* t, __m128 c) {
    // All sixteen floats are written whatever the caller's limit, so t needs room for them.
    _mm_storeu_ps(t, _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0)));
    _mm_storeu_ps(t + 4, _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_ps(t + 8, _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_ps(t + 12, _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3)));
}

// Two floats from v into the low lanes (the high lanes 0), and back.
inline __m128 load_two(const float* v) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v)); }
// Writes two floats and leaves v[2] alone, which lets the pair loops update history rows without
// touching later lines.
inline void store_two(float* v, __m128 x) { _mm_storel_pi(reinterpret_cast<__m64*>(v), x); }

}  // namespace

// Adds lines from to to - 1 of two spectra. An empty range gives 0 for both totals.
void psy_energy_sums_two_sse2(const float* pa, const float* pb, int from, int to, float totals[2]) {
    int j = from;
    // Lanes 0 and 1 the two sums, one line per step (lanes 2 and 3 zero).
    const __m128 zero = _mm_setzero_ps();
    __m128 sums = zero;
    for (; j + 4 <= to; j += 4) {
        const __m128 a = _mm_loadu_ps(pa + j), b = _mm_loadu_ps(pb + j);
        const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b);
        // lo holds {a0, b0, a1, b1} and hi {a2, b2, a3, b3}. Each addition brings in one line of
        // both spectra; adding a0 + a1 first would be shorter but would round differently from the
        // serial sum.
        sums = _mm_add_ps(sums, _mm_movelh_ps(lo, zero));
        sums = _mm_add_ps(sums, _mm_movehl_ps(zero, lo));
        sums = _mm_add_ps(sums, _mm_movelh_ps(hi, zero));
        sums = _mm_add_ps(sums, _mm_movehl_ps(zero, hi));
    }
    float total_a = _mm_cvtss_f32(sums);
    float total_b = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, _MM_SHUFFLE(1, 1, 1, 1)));
    // Continues on the totals taken from the register, so the leftover lines are added last, in
    // line order.
    for (; j < to; ++j) {
        total_a += pa[j];
        total_b += pb[j];
    }
    totals[0] = total_a;
    totals[1] = total_b;
}

float psy_loudness_and_energy_sse2(const float* power_long, const float* w, float* energy_above_10) {
    float loudness = 0.0f, energy = 0.0f;
    int i = 0;
    for (; i < 11; ++i) loudness += power_long[i] * w[i];
    // Lane 0 the loudness, lane 1 the energy (lanes 2 and 3 unused).
    __m128 sums = _mm_setr_ps(loudness, 0.0f, 0.0f, 0.0f);
    for (; i + 4 <= 512; i += 4) {
        const __m128 p = _mm_loadu_ps(power_long + i);
        const __m128 weighted = _mm_mul_ps(p, _mm_loadu_ps(w + i));
        // Interleaving sets each weighted power next to its plain power, so one addition serves
        // both sums. movehl then brings the second line of each register down into lanes 0 and 1.
        const __m128 first = _mm_unpacklo_ps(weighted, p), second = _mm_unpackhi_ps(weighted, p);
        sums = _mm_add_ps(sums, first);
        sums = _mm_add_ps(sums, _mm_movehl_ps(first, first));
        sums = _mm_add_ps(sums, second);
        sums = _mm_add_ps(sums, _mm_movehl_ps(second, second));
    }
    loudness = _mm_cvtss_f32(sums);
    energy = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, _MM_SHUFFLE(1, 1, 1, 1)));
    for (; i < 512; ++i) {
        loudness += power_long[i] * w[i];
        energy += power_long[i];
    }
    *energy_above_10 = energy + power_long[512];
    return loudness * LOUDNESS_SCALE;
}

// Gives the same values as two calls of the single form, since each lane sees the same terms in
// the same order, but loads the weights once for both spectra.
void psy_loudness_and_energy_two_sse2(const float* power_a, const float* power_b, const float* w,
                                      float loudness[2], float energy_above_10[2]) {
    float loud_a = 0.0f, loud_b = 0.0f, energy_a = 0.0f, energy_b = 0.0f;
    int i = 0;
    for (; i < 11; ++i) {
        loud_a += power_a[i] * w[i];
        loud_b += power_b[i] * w[i];
    }
    // Lanes: loudness a, energy a, loudness b, energy b; one line per step.
    __m128 sums = _mm_setr_ps(loud_a, 0.0f, loud_b, 0.0f);
    for (; i + 4 <= 512; i += 4) {
        const __m128 w4 = _mm_loadu_ps(w + i);
        const __m128 pa = _mm_loadu_ps(power_a + i), pb = _mm_loadu_ps(power_b + i);
        const __m128 wa = _mm_mul_ps(pa, w4), wb = _mm_mul_ps(pb, w4);
        const __m128 a01 = _mm_unpacklo_ps(wa, pa), b01 = _mm_unpacklo_ps(wb, pb);  // lines i, i + 1
        const __m128 a23 = _mm_unpackhi_ps(wa, pa), b23 = _mm_unpackhi_ps(wb, pb);  // lines i + 2, i + 3
        sums = _mm_add_ps(sums, _mm_movelh_ps(a01, b01));
        // movehl takes its low half from the second operand, so a01 has to stand second to keep
        // spectrum a in lanes 0 and 1.
        sums = _mm_add_ps(sums, _mm_movehl_ps(b01, a01));
        sums = _mm_add_ps(sums, _mm_movelh_ps(a23, b23));
        sums = _mm_add_ps(sums, _mm_movehl_ps(b23, a23));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sums);
    loud_a = lanes[0];
    energy_a = lanes[1];
    loud_b = lanes[2];
    energy_b = lanes[3];
    for (; i < 512; ++i) {
        loud_a += power_a[i] * w[i];
        energy_a += power_a[i];
        loud_b += power_b[i] * w[i];
        energy_b += power_b[i];
    }
    energy_above_10[0] = energy_a + power_a[512];
    energy_above_10[1] = energy_b + power_b[512];
    loudness[0] = loud_a * LOUDNESS_SCALE;
    loudness[1] = loud_b * LOUDNESS_SCALE;
}

// The lines j, j + 4, ... below last: two values (eight lines) at a time
// while both lie below last, then one by one.
void psy_short_tonality_rest_sse2(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int j,
                                  int last, float* tonality) {
    // j is where the wider loop of the SSE2 or AVX2 kernel stopped, and it may already be at or
    // past last, in which case nothing is done. j + 4 is the start of the second group.
    for (; j + 4 < last; j += 8) {
        const int k = (j + 2) / 4;
        __m128d v[3][3];
        for (int w = 0; w < 3; ++w) {
            const __m128 b = load_two(Y[w] + FFT_SHORT_SIZE - k - 1);
            v[w][0] = _mm_cvtps_pd(load_two(Y[w] + k));
            // load_two brought in Y at FFT_SHORT_SIZE - k - 1 and FFT_SHORT_SIZE - k; the swap
            // puts the second, which belongs to k, into lane 0.
            v[w][1] = _mm_cvtps_pd(_mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 0, 0, 1)));
            v[w][2] = _mm_cvtps_pd(_mm_sqrt_ps(load_two(power[w] + k)));
        }
        const __m128 c = _mm_cvtpd_ps(
            unpredictability_pair(v[1][0], v[1][1], v[1][2], v[0][0], v[0][1], v[0][2], v[2][0], v[2][1], v[2][2]));
        _mm_storeu_ps(tonality + j, _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0)));
        _mm_storeu_ps(tonality + j + 4, _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1)));
    }
    // At most one group is left here. Its store loop stops at FFT_LONG_LINES, as the group may
    // reach past the end of the long spectrum.
    for (; j < last; j += 4) {
        const int k = (j + 2) / 4;
        const float c_k = psy_unpredictability(Y[1][k], Y[1][FFT_SHORT_SIZE - k], std::sqrt(power[1][k]), Y[0][k],
                                               Y[0][FFT_SHORT_SIZE - k], std::sqrt(power[0][k]), Y[2][k],
                                               Y[2][FFT_SHORT_SIZE - k], std::sqrt(power[2][k]));
        for (int i = 0; i < 4 && j + i < FFT_LONG_LINES; ++i) tonality[j + i] = c_k;
    }
}

// Two lines at a time while both lie below first, then one by one.
void psy_long_tonality_sse2(const float* X, const float* pl, int first, float* tonality,
                            const tonality_history_rows& h) {
    int j = 0;
    for (; j + 2 <= first; j += 2) {
        const __m128 a = load_two(X + j);
        // Line 0 pairs X[0] with itself.
        const __m128 b = j == 0 ? _mm_setr_ps(X[0], X[FFT_LONG_SIZE - 1], 0.0f, 0.0f)
                                : _mm_shuffle_ps(load_two(X + FFT_LONG_SIZE - j - 1), _mm_setzero_ps(), _MM_SHUFFLE(0, 0, 0, 1));
        // The root is taken in float and widened afterwards, as the scalar tail does; a double
        // root would round differently.
        const __m128 r = _mm_sqrt_ps(load_two(pl + j));
        const __m128d v = unpredictability_pair(
            _mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(r), _mm_cvtps_pd(load_two(h.a[0] + j)),
            _mm_cvtps_pd(load_two(h.b[0] + j)), _mm_cvtps_pd(load_two(h.r[0] + j)), _mm_cvtps_pd(load_two(h.a[1] + j)),
            _mm_cvtps_pd(load_two(h.b[1] + j)), _mm_cvtps_pd(load_two(h.r[1] + j)));
        store_two(tonality + j, _mm_cvtpd_ps(v));
        // Row 1 must receive row 0 before row 0 gets the current values, otherwise both rows would
        // hold the same block. The tonality above already used the old rows.
        store_two(h.a[1] + j, load_two(h.a[0] + j));
        store_two(h.b[1] + j, load_two(h.b[0] + j));
        store_two(h.r[1] + j, load_two(h.r[0] + j));
        store_two(h.a[0] + j, a);
        store_two(h.b[0] + j, b);
        store_two(h.r[0] + j, r);
    }
    // Handles the last line of an odd first, with the same order of predicting, shifting and
    // storing.
    for (; j < first; ++j) {
        const float a = X[j];
        const float b = j == 0 ? X[0] : X[FFT_LONG_SIZE - j];
        const float r = std::sqrt(pl[j]);
        tonality[j] = psy_unpredictability(a, b, r, h.a[0][j], h.b[0][j], h.r[0][j], h.a[1][j], h.b[1][j], h.r[1][j]);
        h.a[1][j] = h.a[0][j];
        h.b[1][j] = h.b[0][j];
        h.r[1][j] = h.r[0][j];
        h.a[0][j] = a;
        h.b[0][j] = b;
        h.r[0][j] = r;
    }
}

// The partition sums from the lines as doubles: below long_tonal_end the
// pairs {p, p * tonality}, from there p alone. The energy and the
// tonality-weighted energy of a partition share a register.
void psy_long_partition_sums_sse2(const psy_partitions& parts, const double (*line_pairs)[2],
                                  const double* line_power, double* energy_pairs) {
    // Both the pair rows and energy_pairs must lie on 16-byte boundaries, because the loads and
    // stores are aligned ones. Lines are indexed absolutely: line_power[j] is line j, and its
    // entries below the tonal partitions are not read.
    int j = 0, b = 0;
    // Partitions of one line: 0 plus that line's pair.
    for (; b < parts.long_single_line_parts; ++b)
        _mm_store_pd(energy_pairs + 2 * b, _mm_add_pd(_mm_setzero_pd(), _mm_load_pd(line_pairs[b])));
    j = b;
    for (; b < parts.long_tonal_parts; ++b) {
        const int end = j + parts.long_part_lines[b];
        __m128d sums = _mm_setzero_pd();
        for (; j + 2 <= end; j += 2) {
            sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j]));
            sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j + 1]));
        }
        // Takes the odd line and moves j past it, so that the next partition starts at the right
        // line.
        if (j < end) sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j++]));
        _mm_store_pd(energy_pairs + 2 * b, sums);
    }
    for (; b < parts.long_parts; ++b) {
        const int end = j + parts.long_part_lines[b];
        double e = 0.0;
        // Unrolled only: the four additions stay serial, and e rounds as in a plain loop.
        for (; j + 4 <= end; j += 4) {
            e += line_power[j];
            e += line_power[j + 1];
            e += line_power[j + 2];
            e += line_power[j + 3];
        }
        for (; j < end; ++j) e += line_power[j];
        energy_pairs[2 * b] = e;
        energy_pairs[2 * b + 1] = 0.4 * e;
    }
}

namespace {

// Widens the lines to doubles and leaves the summing to the shared function. Products are formed
// after widening, where the product of two floats is exact.
void long_partition_energies_sse2(const psy_partitions& parts, const float* pl, const float* tonality,
                                  double* energy_pairs) {
    const int tonal_end = parts.long_tonal_end;
    alignas(32) double pairs[FFT_LONG_LINES][2];
    alignas(32) double power[FFT_LONG_LINES];
    int i = 0;
    for (; i + 4 <= tonal_end; i += 4) {
        const __m128 p4 = _mm_loadu_ps(pl + i), t4 = _mm_loadu_ps(tonality + i);
        // Each pass converts two lines, the low half of p4 and t4 first and then the high half, as
        // a register holds only two doubles.
        for (int h = 0; h < 2; ++h) {
            const __m128d p = _mm_cvtps_pd(h == 0 ? p4 : _mm_movehl_ps(p4, p4));
            const __m128d pt = _mm_mul_pd(p, _mm_cvtps_pd(h == 0 ? t4 : _mm_movehl_ps(t4, t4)));
            _mm_store_pd(pairs[i + 2 * h], _mm_unpacklo_pd(p, pt));
            _mm_store_pd(pairs[i + 2 * h + 1], _mm_unpackhi_pd(p, pt));
        }
    }
    for (; i < tonal_end; ++i) {
        pairs[i][0] = pl[i];
        pairs[i][1] = static_cast<double>(pl[i]) * tonality[i];
    }
    // i continues from tonal_end, which need not be even, so the stores into power are unaligned.
    for (; i + 4 <= FFT_LONG_LINES; i += 4) {
        const __m128 p4 = _mm_loadu_ps(pl + i);
        _mm_storeu_pd(power + i, _mm_cvtps_pd(p4));
        _mm_storeu_pd(power + i + 2, _mm_cvtps_pd(_mm_movehl_ps(p4, p4)));
    }
    for (; i < FFT_LONG_LINES; ++i) power[i] = pl[i];
    psy_long_partition_sums_sse2(parts, pairs, power, energy_pairs);
}

// Four values (16 lines) at a time while all four lie below last.
void short_tonality_sse2(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int j, int last,
                         float* tonality) {
    // j + 12 starts the fourth group. The loop stops once that is not below last and leaves up to
    // three groups to the shared tail function.
    for (; j + 12 < last; j += 16) {
        // The four values are short lines k to k + 3. k must be at least 1, since for k = 0 the
        // mirror load would reach one value past the window.
        const int k = (j + 2) / 4;
        __m128d v[3][3][2];
        for (int w = 0; w < 3; ++w) {
            const __m128 a = _mm_loadu_ps(Y[w] + k);
            const __m128 b = load_reversed(Y[w] + FFT_SHORT_SIZE - k - 3);
            const __m128 r = _mm_sqrt_ps(_mm_loadu_ps(power[w] + k));
            v[w][0][0] = _mm_cvtps_pd(a);
            v[w][0][1] = _mm_cvtps_pd(_mm_movehl_ps(a, a));
            v[w][1][0] = _mm_cvtps_pd(b);
            v[w][1][1] = _mm_cvtps_pd(_mm_movehl_ps(b, b));
            v[w][2][0] = _mm_cvtps_pd(r);
            v[w][2][1] = _mm_cvtps_pd(_mm_movehl_ps(r, r));
        }
        __m128 c[2];
        for (int h = 0; h < 2; ++h) {
            c[h] = _mm_cvtpd_ps(unpredictability_pair(v[1][0][h], v[1][1][h], v[1][2][h], v[0][0][h], v[0][1][h],
                                                      v[0][2][h], v[2][0][h], v[2][1][h], v[2][2][h]));
        }
        // Joins the two pairs into one register, low pair first, so that value 0 goes to lines j
        // to j + 3 and value 3 to j + 12 to j + 15.
        store_four_each(tonality + j, _mm_movelh_ps(c[0], c[1]));
    }
    psy_short_tonality_rest_sse2(Y, power, j, last, tonality);
}

// The three short power spectra line by line side by side: {window 0, 1, 2, 0}.
void short_lines_side_by_side(const float (*power)[FFT_SHORT_LINES], float (*lines)[4]) {
    int i = 0;
    for (; i + 4 <= FFT_SHORT_LINES; i += 4) {
        __m128 r0 = _mm_loadu_ps(power[0] + i);
        __m128 r1 = _mm_loadu_ps(power[1] + i);
        __m128 r2 = _mm_loadu_ps(power[2] + i);
        __m128 r3 = _mm_setzero_ps();
        // Turns rows into columns: afterwards r0 holds line i of windows 0, 1 and 2 and a zero.
        // The stores below need lines on a 16-byte boundary.
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_store_ps(lines[i], r0);
        _mm_store_ps(lines[i + 1], r1);
        _mm_store_ps(lines[i + 2], r2);
        _mm_store_ps(lines[i + 3], r3);
    }
    for (; i < FFT_SHORT_LINES; ++i) _mm_store_ps(lines[i], _mm_setr_ps(power[0][i], power[1][i], power[2][i], 0.0f));
}

// Sums lines into partitions, spreads them over their neighbours, limits each window by earlier
// ones and gathers partitions into bands. Windows 0 and 1 share one register and window 2 has its
// own, whose upper lane is not written to any output.
void short_window_masking_sse2(const psy_partitions& parts, const double* short_spread,
                               const float (*power)[FFT_SHORT_LINES], double* prev, double* prev2,
                               bool pending_short, double attack[3], double (*energy_s)[3],
                               double (*threshold_s)[3]) {
    alignas(16) float lines[FFT_SHORT_LINES][4];
    short_lines_side_by_side(power, lines);
    alignas(16) double energy[PSY_MAX_PARTS][4];
    alignas(16) double thr[PSY_MAX_PARTS][4];
    const __m128d zero = _mm_setzero_pd();
    int i = 0;
    for (int b = 0; b < parts.short_parts; ++b) {
        __m128d e01 = zero, e2 = zero;
        const int end = i + parts.short_part_lines[b];
        for (; i < end; ++i) {
            const __m128 v = _mm_load_ps(lines[i]);
            e01 = _mm_add_pd(e01, _mm_cvtps_pd(v));
            e2 = _mm_add_pd(e2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        }
        _mm_store_pd(energy[b], e01);
        _mm_store_pd(energy[b] + 2, e2);
    }
    {
        __m128d m01 = zero, m2 = zero;
        // Covers the lines from 64 up; the lower ones do not count towards attack.
        for (int j = 64; j < FFT_SHORT_LINES; ++j) {
            const __m128 v = _mm_load_ps(lines[j]);
            m01 = _mm_add_pd(m01, _mm_cvtps_pd(v));
            m2 = _mm_add_pd(m2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        }
        attack[0] = _mm_cvtsd_f64(m01);
        attack[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(m01, m01));
        attack[2] = _mm_cvtsd_f64(m2);
    }
    const double* s = short_spread;
    const __m128d two = _mm_set1_pd(2.0), sixteen = _mm_set1_pd(16.0), tiny = _mm_set1_pd(1e-37);
    for (int b = 0; b < parts.short_parts_used; ++b) {
        __m128d ecb01 = zero, ecb2 = zero;
        int k = parts.short_spread_range[b][0];
        const int k1 = parts.short_spread_range[b][1];
        // Two coefficients per step, with an odd one handled below: a range of 3 to 7 takes 3 and
        // 4, then 5 and 6, then 7 alone.
        for (; k < k1; k += 2, s += 2) {
            const __m128d f0 = _mm_set1_pd(s[0]), f1 = _mm_set1_pd(s[1]);
            ecb01 = _mm_add_pd(ecb01, _mm_mul_pd(f0, _mm_load_pd(energy[k])));
            ecb2 = _mm_add_pd(ecb2, _mm_mul_pd(f0, _mm_load_pd(energy[k] + 2)));
            ecb01 = _mm_add_pd(ecb01, _mm_mul_pd(f1, _mm_load_pd(energy[k + 1])));
            ecb2 = _mm_add_pd(ecb2, _mm_mul_pd(f1, _mm_load_pd(energy[k + 1] + 2)));
        }
        if (k == k1) {
            const __m128d f = _mm_set1_pd(*s++);
            ecb01 = _mm_add_pd(ecb01, _mm_mul_pd(f, _mm_load_pd(energy[k])));
            ecb2 = _mm_add_pd(ecb2, _mm_mul_pd(f, _mm_load_pd(energy[k] + 2)));
        }
        const __m128d snr = _mm_set1_pd(parts.snr_s[b]);
        ecb01 = _mm_mul_pd(ecb01, snr);
        ecb2 = _mm_mul_pd(ecb2, snr);
        // Window w is limited by window w - 1 and w - 2, window 0 by the last block's.
        __m128d t01 = _mm_min_pd(_mm_mul_pd(two, _mm_unpacklo_pd(_mm_set_sd(prev[b]), ecb01)), ecb01);
        // Window 2 follows window 1, whose value sits in the upper lane of ecb01. With ecb01 =
        // {10, 3} and ecb2 = 50, the limit is 6 and t2 becomes 6.
        __m128d t2 = _mm_min_pd(_mm_mul_pd(two, _mm_unpackhi_pd(ecb01, ecb01)), ecb2);
        if (pending_short) {
            // _mm_set_pd takes the upper lane first, so window 0 is limited by prev2 and window 1
            // by prev, each two windows back.
            t01 = _mm_min_pd(_mm_mul_pd(sixteen, _mm_set_pd(prev[b], prev2[b])), t01);
            t2 = _mm_min_pd(_mm_mul_pd(sixteen, ecb01), t2);
        }
        // Keeps thresholds above zero. max_pd returns its second operand when one is NaN, so a NaN
        // threshold is passed on.
        _mm_store_pd(thr[b], _mm_max_pd(tiny, t01));
        _mm_store_pd(thr[b] + 2, _mm_max_pd(tiny, t2));
        // Replaces the history only after the limits above have read it, and stores the spread
        // values before limiting.
        prev2[b] = _mm_cvtsd_f64(_mm_unpackhi_pd(ecb01, ecb01));
        prev[b] = _mm_cvtsd_f64(ecb2);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
        const __m128d wlo = _mm_set1_pd(parts.band_low_weight_s[sb]);
        const __m128d whi = _mm_set1_pd(parts.band_high_weight_s[sb]);
        // The two end partitions enter by weight and those strictly between in full. If lo and hi
        // are the same partition, it gets both weights and the inner loop does not run.
        __m128d es01 = _mm_add_pd(_mm_mul_pd(wlo, _mm_load_pd(energy[lo])), _mm_mul_pd(whi, _mm_load_pd(energy[hi])));
        __m128d es2 =
            _mm_add_pd(_mm_mul_pd(wlo, _mm_load_pd(energy[lo] + 2)), _mm_mul_pd(whi, _mm_load_pd(energy[hi] + 2)));
        __m128d ts01 = _mm_add_pd(_mm_mul_pd(wlo, _mm_load_pd(thr[lo])), _mm_mul_pd(whi, _mm_load_pd(thr[hi])));
        __m128d ts2 = _mm_add_pd(_mm_mul_pd(wlo, _mm_load_pd(thr[lo] + 2)), _mm_mul_pd(whi, _mm_load_pd(thr[hi] + 2)));
        for (int b = lo + 1; b < hi; ++b) {
            es01 = _mm_add_pd(es01, _mm_load_pd(energy[b]));
            es2 = _mm_add_pd(es2, _mm_load_pd(energy[b] + 2));
            ts01 = _mm_add_pd(ts01, _mm_load_pd(thr[b]));
            ts2 = _mm_add_pd(ts2, _mm_load_pd(thr[b] + 2));
        }
        double* eo = energy_s[sb];
        double* to = threshold_s[sb];
        _mm_storeu_pd(eo, es01);
        // Writes one double, since the rows of energy_s and threshold_s have only three.
        _mm_store_sd(eo + 2, es2);
        _mm_storeu_pd(to, ts01);
        _mm_store_sd(to + 2, ts2);
    }
}

// The spread sums of one channel, four terms per step.
void spread_one_channel(const psy_partitions& parts, const double* long_spread, const double* energy_pairs,
                        double (*spread_pairs)[2]) {
    // s runs through the whole table without a reset, so each partition must use up one
    // coefficient for each k in its range.
    const double* s = long_spread;
    for (int b = 0; b < parts.long_parts_used; ++b) {
        __m128d spread_pair = _mm_setzero_pd();
        int k = parts.long_spread_range[b][0];
        const int k1 = parts.long_spread_range[b][1];
        // Goes on while k + 3 is in range. What remains is at most three terms, taken as a pair
        // and a single one, in ascending k.
        for (; k + 2 < k1; k += 4, s += 4) {
            const double* e = energy_pairs + 2 * k;
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[0]), _mm_load_pd(e)));
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[1]), _mm_load_pd(e + 2)));
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[2]), _mm_load_pd(e + 4)));
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[3]), _mm_load_pd(e + 6)));
        }
        if (k < k1) {
            const double* e = energy_pairs + 2 * k;
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[0]), _mm_load_pd(e)));
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(s[1]), _mm_load_pd(e + 2)));
            k += 2;
            s += 2;
        }
        if (k == k1) {
            spread_pair = _mm_add_pd(spread_pair, _mm_mul_pd(_mm_set1_pd(*s), _mm_load_pd(energy_pairs + 2 * k)));
            ++s;
        }
        _mm_store_pd(spread_pairs[b], spread_pair);
    }
}

}  // namespace

void psy_spread_channels_sse2(const psy_partitions& parts, const double* long_spread,
                              const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                              double (*spread)[PSY_MAX_PARTS][2]) {
    // With a single channel there is nothing to set side by side, so the sums go to the unrolled
    // loop.
    if (channels == 1) {
        spread_one_channel(parts, long_spread, energy[0], spread[0]);
        return;
    }
    const double* s = long_spread;
    const int used = parts.long_parts_used;
    for (int b = 0; b < used; ++b) {
        const int k0 = parts.long_spread_range[b][0], k1 = parts.long_spread_range[b][1];
        __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        // Counts other than 1 and 2 are treated as four channels, so energy must then have four
        // rows.
        if (channels == 2) {
            for (int k = k0; k <= k1; ++k, ++s) {
                const __m128d v = _mm_set1_pd(*s);
                sum[0] = _mm_add_pd(sum[0], _mm_mul_pd(v, _mm_load_pd(energy[0] + 2 * k)));
                sum[1] = _mm_add_pd(sum[1], _mm_mul_pd(v, _mm_load_pd(energy[1] + 2 * k)));
            }
        } else {
            for (int k = k0; k <= k1; ++k, ++s) {
                const __m128d v = _mm_set1_pd(*s);
                sum[0] = _mm_add_pd(sum[0], _mm_mul_pd(v, _mm_load_pd(energy[0] + 2 * k)));
                sum[1] = _mm_add_pd(sum[1], _mm_mul_pd(v, _mm_load_pd(energy[1] + 2 * k)));
                sum[2] = _mm_add_pd(sum[2], _mm_mul_pd(v, _mm_load_pd(energy[2] + 2 * k)));
                sum[3] = _mm_add_pd(sum[3], _mm_mul_pd(v, _mm_load_pd(energy[3] + 2 * k)));
            }
        }
        // Only as many sums are written as there are channels; the unused registers still hold
        // zero.
        for (int c = 0; c < channels; ++c) _mm_store_pd(spread[c][b], sum[c]);
    }
}

// Two partitions side by side (the last of an odd count alone, lane 1 zero).
// (min_pd(a, b) is a < b ? a : b, max_pd(a, b) is a > b ? a : b: the operands
// stand so that ties and NaNs give what the plain form's choices give.)
void psy_long_thresholds_sse2(const long_threshold_rows& rows) {
    const int used = rows.used;
    const double* energy_pairs = rows.energy_pairs;
    const double(*spread_pairs)[2] = rows.spread_pairs;
    const double* weight = rows.weight;
    const double* partition_ath = rows.partition_ath;
    double* prev = rows.prev;
    double* prev2 = rows.prev2;
    const bool pending_short = rows.pending_short;
    const __m128d two = _mm_set1_pd(2.0), sixteen = _mm_set1_pd(16.0), tiny = _mm_set1_pd(1e-37);
    for (int b = 0; b < used; b += 2) {
        // For used = 5 the steps are partitions 0 and 1, 2 and 3, then 4 alone. Single loads then
        // leave lane 1 zero and nothing beyond the rows is read.
        const bool both = b + 1 < used;
        const __m128d p1 = both ? _mm_loadu_pd(prev + b) : _mm_load_sd(prev + b);
        const __m128d p2 = both ? _mm_loadu_pd(prev2 + b) : _mm_load_sd(prev2 + b);
        const __m128d e = _mm_unpacklo_pd(_mm_load_sd(energy_pairs + 2 * b),
                                          both ? _mm_load_sd(energy_pairs + 2 * b + 2) : _mm_setzero_pd());
        const __m128d spread = _mm_unpacklo_pd(_mm_load_sd(spread_pairs[b]),
                                               both ? _mm_load_sd(spread_pairs[b + 1]) : _mm_setzero_pd());
        const __m128d tb = both ? _mm_loadu_pd(weight + b) : _mm_load_sd(weight + b);
        const __m128d ath = both ? _mm_loadu_pd(partition_ath + b) : _mm_load_sd(partition_ath + b);
        const __m128d ecb = _mm_mul_pd(spread, tb);
        const __m128d twice = _mm_mul_pd(two, p1), sixteen_times = _mm_mul_pd(sixteen, p2);
        const __m128d limited = _mm_min_pd(_mm_min_pd(sixteen_times, twice), ecb);
        // pending_short drops both earlier-block limits here, so the floor x is taken from the
        // full spread value or the ATH, whichever is larger.
        __m128d thr2 = pending_short ? ecb : limited;
        const __m128d x = _mm_max_pd(ath, thr2);
        if (both) {
            _mm_storeu_pd(rows.pe_floor + b, x);
            _mm_storeu_pd(rows.floor_ratio + b, _mm_div_pd(x, e));
        } else {
            _mm_store_sd(rows.pe_floor + b, x);
            // In the single case lane 1 divides 0 by 0; only lane 0 is stored, so that result goes
            // nowhere.
            _mm_store_sd(rows.floor_ratio + b, _mm_div_pd(x, e));
        }
        // Replaces the stored threshold after x has been written, so pe_floor and floor_ratio are
        // unaffected. The factor 2 applies here even with pending_short, and the factor 16 only
        // without it.
        if (rows.vbr_limit) {
            __m128d t = _mm_min_pd(twice, ecb);
            if (!pending_short) t = _mm_min_pd(sixteen_times, t);
            thr2 = _mm_max_pd(t, tiny);
        }
        // e and thr2 hold one quantity for two partitions; unpacking regroups them into the
        // {energy, threshold} pair of partition b, and below into that of b + 1.
        _mm_storeu_pd(rows.energy_threshold[b], _mm_unpacklo_pd(e, thr2));
        if (both) {
            _mm_storeu_pd(rows.energy_threshold[b + 1], _mm_unpackhi_pd(e, thr2));
            // p1 still holds the old prev, so prev2 gets the right values although prev is
            // rewritten next.
            _mm_storeu_pd(prev2 + b, p1);
            _mm_storeu_pd(prev + b, ecb);
        } else {
            _mm_store_sd(prev2 + b, p1);
            _mm_store_sd(prev + b, ecb);
        }
    }
}

// The last entry is the scalar mid/side limit, as there is no two-lane form of it. Position alone
// ties an entry to its member of PsyKernels.
const PsyKernels psy_kernels_sse2 = {half_power_sse2,
                                     mid_side_sse2,
                                     psy_energy_sums_two_sse2,
                                     psy_loudness_and_energy_sse2,
                                     psy_loudness_and_energy_two_sse2,
                                     psy_long_tonality_sse2,
                                     short_tonality_sse2,
                                     long_partition_energies_sse2,
                                     short_window_masking_sse2,
                                     psy_spread_channels_sse2,
                                     psy_long_thresholds_sse2,
                                     psy_mid_side_limit_plain};
