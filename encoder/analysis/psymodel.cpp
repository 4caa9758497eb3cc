// The default psychoacoustic model (psychoacoustic model 2 on Hartley spectra).
#include "analysis/psymodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "wide_vectors.h"
#if MUPA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

#include "encoder_state.h"
#include "analysis/fft.h"
#include "analysis/psymodel_init.h"

namespace {

constexpr float SQRT_HALF = 0.70710677f;

// Block-type decision of one coded channel: the new type, and the pending
// type of the granule handed out, possibly changed (normal -> start, stop -> short).
int next_block_type(int use_long, int* pending) {
    // The value returned is the type of the granule just analysed, and *pending is the type of the
    // one before it. Take a pending 0 and then an attack: the pending granule turns into 1 and the
    // new one is 2. If the next granule is long, the 2 stays and the newcomer gets 3; if that one
    // is followed by another attack, the 3 is turned into 2. Type 1 is thus only ever written into
    // a granule that is about to be handed out.
    if (use_long) return *pending == 2 ? 3 : 0;
    if (*pending == 0) *pending = 1;
    if (*pending == 3) *pending = 2;
    return 2;
}

#if !defined(__SSE2__)
// Band value from partition values v: the two edge partitions weighted, the
// ones between in full.
double band_sum(const double* v, int lo, int hi, double wlo, double whi) {
    double sum = wlo * v[lo] + whi * v[hi];
    for (int b = lo + 1; b < hi; ++b) sum += v[b];
    return sum;
}
#endif

// Applies f(t0, t1, t2, t3, e0, e1, e2, e3, band factor, band ath) to every
// band value (22 long, 13 x 3 short) of the four analysis channels.
template <typename F>
void for_each_band_value(encoder_state* st, F f) {
    // The callback gets references into st, so assigning to its threshold arguments changes the
    // stored thresholds in place. All four analysis channels are touched, so the callers run it
    // only in joint stereo, once every channel's band values are complete.
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        f(st->threshold[0].l[sb], st->threshold[1].l[sb], st->threshold[2].l[sb], st->threshold[3].l[sb],
          st->energy[0].l[sb], st->energy[1].l[sb], st->energy[2].l[sb], st->energy[3].l[sb], true, sb);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        for (int w = 0; w < 3; ++w) {
            f(st->threshold[0].s[sb][w], st->threshold[1].s[sb][w], st->threshold[2].s[sb][w],
              st->threshold[3].s[sb][w], st->energy[0].s[sb][w], st->energy[1].s[sb][w],
              st->energy[2].s[sb][w], st->energy[3].s[sb][w], false, sb);
        }
    }
}

// Power of the Hartley lines j = 1 .. half - 1 of an n-point transform:
// (X[j]^2 + X[n - j]^2) / 2, eight (AVX2) or four (SSE2) lines at a time (the
// same single-precision operations in the same order).
#if MUPA_HAVE_AVX2_PATHS
MUPA_AVX2_FUNCTION int half_power_wide(const float* X, int n, int half, float* p) {
    // The mirrored lines X[n - j], X[n - j - 1], ... run downwards, so the eight floats ending at
    // X[n - j] are loaded and reversed to line up with X[j], X[j + 1], .... With n = 1024 and j =
    // 1 the load covers X[1016..1023], and after the reversal lane 0 holds X[1023].
    const __m256 h = _mm256_set1_ps(0.5f);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int j = 1;
    for (; j + 8 <= half; j += 8) {
        const __m256 a = _mm256_loadu_ps(X + j);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(X + n - j - 7), reverse);
        _mm256_storeu_ps(p + j, _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)), h));
    }
    // Returns the first line not done, from which half_power carries on with its narrower loops.
    return j;
}
#endif

void half_power(const float* X, int n, int half, float* p) {
    int j = 1;
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) j = half_power_wide(X, n, half, p);
#endif
#if defined(__SSE2__)
    const __m128 h = _mm_set1_ps(0.5f);
    for (; j + 4 <= half; j += 4) {
        const __m128 a = _mm_loadu_ps(X + j);
        __m128 b = _mm_loadu_ps(X + n - j - 3);
        b = _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_ps(p + j, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), h));
    }
#endif
    for (; j < half; ++j) p[j] = (X[j] * X[j] + X[n - j] * X[n - j]) * 0.5f;
}

#if MUPA_HAVE_AVX2_PATHS
// Has no loop for left-over values: it steps by eight until j reaches n, so an n that is not a
// multiple of 8 would read and write past the end of both arrays.
MUPA_AVX2_FUNCTION void mid_side_in_place_wide(float* l, float* r, int n) {
    const __m256 f = _mm256_set1_ps(SQRT_HALF);
    for (int j = 0; j < n; j += 8) {
        const __m256 a = _mm256_loadu_ps(l + j), b = _mm256_loadu_ps(r + j);
        _mm256_storeu_ps(l + j, _mm256_mul_ps(_mm256_add_ps(a, b), f));
        _mm256_storeu_ps(r + j, _mm256_mul_ps(_mm256_sub_ps(a, b), f));
    }
}
#endif

// Mid (l + r) / sqrt 2 into l and side (l - r) / sqrt 2 into r, n values (a multiple of 8).
void mid_side_in_place(float* l, float* r, int n) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        mid_side_in_place_wide(l, r, n);
        return;
    }
#endif
#if defined(__SSE2__)
    // The originals are overwritten, so a and b must both be loaded before either store. Applying
    // the function twice gives back left and right up to rounding, since the factor's square is
    // one half.
    const __m128 f = _mm_set1_ps(SQRT_HALF);
    for (int j = 0; j < n; j += 4) {
        const __m128 a = _mm_loadu_ps(l + j), b = _mm_loadu_ps(r + j);
        _mm_storeu_ps(l + j, _mm_mul_ps(_mm_add_ps(a, b), f));
        _mm_storeu_ps(r + j, _mm_mul_ps(_mm_sub_ps(a, b), f));
    }
#else
    for (int j = 0; j < n; ++j) {
        const float a = l[j], b = r[j];
        l[j] = (a + b) * SQRT_HALF;
        r[j] = (a - b) * SQRT_HALF;
    }
#endif
}

}  // namespace

namespace {

// The spectra of psy_channel_spectra without the energy and loudness.
void channel_spectra_only(encoder_state* st, int c, const sample_t* const buffers[2]) {
    // Channels 0 and 1 get their own transforms. For channel 2 the left and right spectra are
    // turned into mid and side in place, which gives channel 3 its spectrum as well. Channels must
    // therefore come in ascending order, and anything that needs the left or right spectrum has to
    // be finished before channel 2 starts. The short call treats the three windows of a channel as
    // one run of 3 x FFT_SHORT_SIZE values.
    if (c < 2) {
        fft_long(st, st->fft_out_long[c], c, buffers);
        fft_short(st, st->fft_out_short[c], c, buffers);
    } else if (c == 2) {
        mid_side_in_place(st->fft_out_long[0], st->fft_out_long[1], FFT_LONG_SIZE);
        mid_side_in_place(st->fft_out_short[0][0], st->fft_out_short[1][0], 3 * FFT_SHORT_SIZE);
    }
    // Slot 0 holds left and later mid, slot 1 right and later side, hence the c & 1.
    const float* X = st->fft_out_long[c & 1];
    const float(*Y)[FFT_SHORT_SIZE] = st->fft_out_short[c & 1];

    // power_long and power_short exist once in the state and are refilled for every channel. A
    // caller that needs one channel's power after the next channel's spectra are built has to copy
    // it first.
    float* pl = st->power_long;
    pl[0] = X[0] * X[0];
    half_power(X, FFT_LONG_SIZE, FFT_LONG_LINES, pl);
    for (int w = 0; w < 3; ++w) {
        float* ps = st->power_short[w];
        ps[0] = Y[w][0] * Y[w][0];
        half_power(Y[w], FFT_SHORT_SIZE, FFT_SHORT_LINES, ps);
    }
}

// Loudness is taken from the left and right channels only, so mid and side use the plain energy
// sum whatever the setting.
inline bool wants_loudness(const mupa_settings* settings, int c) { return settings->athaa_loudapprox == 2 && c < 2; }

// The energy above line 10 of channel c's long power spectrum pl, with the
// loudness (when wanted) in the same pass.
void channel_energy(const mupa_settings* settings, encoder_state* st, int gr, int c, const float* pl) {
    float total = 0.0f;
    if (wants_loudness(settings, c)) {
        // The loudness is handed out one call late, like the thresholds: the value of the previous
        // call moves into granule_loudness before the new one replaces it in next_loudness.
        // Swapping these two lines would pair a granule with its successor's loudness.
        st->granule_loudness[gr][c] = st->next_loudness[c];
        st->next_loudness[c] = psycho_loudness_and_energy(pl, st, &total);
    } else {
        // (One serial sum, four terms per step.)
        int j = 11;
        for (; j + 4 <= FFT_LONG_LINES; j += 4) {
            total += pl[j];
            total += pl[j + 1];
            total += pl[j + 2];
            total += pl[j + 3];
        }
        // Up to three lines remain after the unrolled loop. They are added in the same ascending
        // order, because single-precision sums depend on the order of their terms.
        for (; j < FFT_LONG_LINES; ++j) total += pl[j];
    }
    st->total_energy[c] = total;
}

// channel_energy of channels c and c + 1 (the same kind: both with loudness
// or both without), their sums side by side; pa and pb their spectra.
void channel_energy_two(const mupa_settings* settings, encoder_state* st, int gr, int c, const float* pa,
                        const float* pb) {
    // The test looks at channel c alone and applies the answer to both. That works for the pairs
    // (0, 1) and (2, 3) the analysis uses; a pair (1, 2) would mix the two kinds.
    if (wants_loudness(settings, c)) {
        float loudness[2], total[2];
        psycho_loudness_and_energy_two(pa, pb, st, loudness, total);
        for (int i = 0; i < 2; ++i) {
            st->granule_loudness[gr][c + i] = st->next_loudness[c + i];
            st->next_loudness[c + i] = loudness[i];
            st->total_energy[c + i] = total[i];
        }
        return;
    }
    float total_a = 0.0f, total_b = 0.0f;
    int j = 11;
#if defined(__SSE2__)
    // Lanes 0 and 1 the two sums, one line per step (lanes 2 and 3 zero).
    const __m128 zero = _mm_setzero_ps();
    __m128 sums = zero;
    for (; j + 4 <= FFT_LONG_LINES; j += 4) {
        const __m128 a = _mm_loadu_ps(pa + j), b = _mm_loadu_ps(pb + j);
        // Interleaving gives lo = {a0, b0, a1, b1} and hi = {a2, b2, a3, b3}. The four additions
        // that follow take one {a, b} couple each, so either sum adds its lines one by one in
        // ascending order and rounds exactly as the serial loop in channel_energy does. Adding
        // four lanes at once would be shorter but would change the last bits.
        const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b);
        sums = _mm_add_ps(sums, _mm_movelh_ps(lo, zero));
        sums = _mm_add_ps(sums, _mm_movehl_ps(zero, lo));
        sums = _mm_add_ps(sums, _mm_movelh_ps(hi, zero));
        sums = _mm_add_ps(sums, _mm_movehl_ps(zero, hi));
    }
    total_a = _mm_cvtss_f32(sums);
    total_b = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, _MM_SHUFFLE(1, 1, 1, 1)));
#endif
    // Takes the lines the vector loop left over, or all lines from 11 on when there is no SSE2.
    for (; j < FFT_LONG_LINES; ++j) {
        total_a += pa[j];
        total_b += pb[j];
    }
    st->total_energy[c] = total_a;
    st->total_energy[c + 1] = total_b;
}

}  // namespace

// Does for one channel what L3psycho_anal spreads over its channel loop, where energies are taken
// in pairs. The same order applies: channels 0 and 1 first, then 2, then 3. On return st holds the
// channel's long and short power spectra, its total energy and, where wanted, its loudness.
void psy_channel_spectra(const mupa_settings* settings, encoder_state* st, int gr, int c,
                         const sample_t* const buffers[2]) {
    channel_spectra_only(st, c, buffers);
    channel_energy(settings, st, gr, c, st->power_long);
}

// Measures how far a line lies from a prediction made from two earlier values, as distance over
// the sum of the magnitudes: about 0 for a steady line, about 1 for one that appears from nothing.
// A Hartley pair (a, b) stands for the complex value ((a + b) / 2, (a - b) / 2), whose magnitude
// is r. The prediction has magnitude 2 r1 - r2 and twice the first phase minus the second.
float psy_unpredictability(float a, float b, float r, float a1, float b1, float r1, float a2, float b2,
                           float r2) {
    // Intermediates in double: a product of three small magnitudes never
    // underflows to a zero divisor.
    double p, q, d;
    // (p, q) becomes the square of the first earlier value, which doubles its phase: the real part
    // is a1 b1, the imaginary part (a1^2 - b1^2) / 2, and the length r1^2 goes to d. A zero r1 has
    // no phase, so the unit vector (1, 0) is used instead and d stays nonzero.
    if (r1 != 0.0f) {
        p = static_cast<double>(a1) * b1;
        q = (static_cast<double>(a1) * a1 - static_cast<double>(b1) * b1) * 0.5;
        d = static_cast<double>(r1) * r1;
    } else {
        p = 1.0;
        q = 0.0;
        d = 1.0;
    }
    if (r2 != 0.0f) {
        // Multiplies (p, q) by the conjugate of the second earlier value, which subtracts its
        // phase. The shared term u saves multiplications: pn works out as p (a2 + b2) / 2 + q (a2
        // - b2) / 2. The new values go through pn and qn because both formulas need the old p and
        // q.
        const double u = (q + p) * (static_cast<double>(a2) + b2) * 0.5;
        const double pn = -static_cast<double>(b2) * q + u;
        const double qn = -static_cast<double>(a2) * p + u;
        p = pn;
        q = qn;
        d *= r2;
    }
    // Dividing by d brings (p, q) to unit length, and the extrapolated magnitude then scales it.
    // With all nine arguments equal to 1 the prediction is (1, 0), the same as the new value, and
    // the result is 0. With r1 = r2 = 0 the prediction is zero and the result is 1 for any nonzero
    // r.
    const double extrapolated = 2.0 * r1 - static_cast<double>(r2);
    const double f = extrapolated / d;
    p *= f;
    q *= f;
    const double denom = r + std::fabs(extrapolated);
    // The divisor is zero only when the new magnitude and the extrapolated one are both zero.
    // Silence is thus reported as perfectly predictable instead of as 0 / 0.
    if (denom == 0.0) return 0.0f;
    const double x = (static_cast<double>(a) + b) * 0.5 - p;
    const double y = (static_cast<double>(a) - b) * 0.5 - q;
    return static_cast<float>(std::sqrt(x * x + y * y) / denom);
}

namespace {

// Turns a tonality of 0..1 into a power factor: 0.2302585093 is ln(10) / 10, so the result is
// 10^(-dB / 10) with dB running linearly from 6 at tau = 0 to 18 at tau = 1. The ends are about
// 0.251 and 0.0158, so a tonal masker hides less than a noisy one.
double weight_of_tau(double tau) { return std::exp(-0.2302585093 * (18.0 * tau + 6.0 * (1.0 - tau))); }

// rho at or above this gives tau < 0, at or below (and above 0) tau > 1, with
// margins far beyond the logarithm's rounding (the exact ends are
// e^(-0.299/0.43) = 0.498900 and e^(-1.299/0.43) = 0.048756).
constexpr double RHO_TAU0 = 0.4994;
constexpr double RHO_TAU1 = 0.0487;

// The weights at the ends, by the same expression.
const double WEIGHT_TAU0 = weight_of_tau(0.0);
const double WEIGHT_TAU1 = weight_of_tau(1.0);

// ctb / ecb is the mean unpredictability weighted by energy. For a ratio of 0.2, tau = -0.299 +
// 0.692 = 0.393, which means 10.7 dB and a weight of about 0.085. Zero energy returns 0 before the
// division.
inline double tonality_weight(double ecb, double ctb) {
    if (ecb == 0.0) return 0.0;
    const double rho = ctb / ecb;
    // tau = -0.299 - 0.43 ln(rho), clamped to [0, 1]; rho <= 0 is the tonal end.
    // Where the clamp surely applies, the logarithm and exponential are skipped.
    // (A NaN ratio takes the tonal end.)
    if (rho >= RHO_TAU0) return WEIGHT_TAU0;
    // Written as a negated comparison so that a NaN, for which every ordered comparison is false,
    // also lands here and not in the logarithm.
    if (!(rho > RHO_TAU1)) return WEIGHT_TAU1;
    double tau = -0.299 - 0.43 * std::log(rho);
    if (tau < 0.0) tau = 0.0;
    if (tau > 1.0) tau = 1.0;
    return weight_of_tau(tau);
}

}  // namespace

double psy_mid_side_ratio(double spread_sum, int band_count) {
    // The mean first, then the factor: the other grouping differs in the last bit.
    const double mean = spread_sum / band_count;
    // The cap of 0.5 is reached at a mean of about 0.714. A mean of 0.5 gives 0.35, a mean of 1
    // gives 0.5. band_count must not be zero.
    return std::min(0.5, 0.7 * mean);
}

double psy_tonality_weight(double ecb, double ctb) { return tonality_weight(ecb, ctb); }

namespace {

#if defined(__SSE2__)
// psy_unpredictability of two values side by side: the same double operations
// lane by lane, the branches as selections.
inline __m128d select_pd(__m128d mask, __m128d yes, __m128d no) {
    // Works bit by bit, so the mask lanes must be all ones or all zeros, as the compare
    // instructions produce them.
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// Both sides of every branch are computed and the masks choose between them. The sign constant
// serves two purposes: xor with it negates, andnot with it takes the absolute value.
inline __m128d unpredictability_pair(__m128d a, __m128d b, __m128d r, __m128d a1, __m128d b1, __m128d r1,
                                     __m128d a2, __m128d b2, __m128d r2) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d has1 = _mm_cmpneq_pd(r1, zero);
    __m128d p = select_pd(has1, _mm_mul_pd(a1, b1), one);
    __m128d q = select_pd(has1, _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(a1, a1), _mm_mul_pd(b1, b1)), half), zero);
    __m128d d = select_pd(has1, _mm_mul_pd(r1, r1), one);
    const __m128d has2 = _mm_cmpneq_pd(r2, zero);
    const __m128d u = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(q, p), _mm_add_pd(a2, b2)), half);
    const __m128d pn = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(b2, sign), q), u);
    const __m128d qn = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(a2, sign), p), u);
    p = select_pd(has2, pn, p);
    q = select_pd(has2, qn, q);
    d = select_pd(has2, _mm_mul_pd(d, r2), d);
    const __m128d extrapolated = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), r1), r2);
    const __m128d f = _mm_div_pd(extrapolated, d);
    p = _mm_mul_pd(p, f);
    q = _mm_mul_pd(q, f);
    const __m128d denom = _mm_add_pd(r, _mm_andnot_pd(sign, extrapolated));
    const __m128d x = _mm_sub_pd(_mm_mul_pd(_mm_add_pd(a, b), half), p);
    const __m128d y = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(a, b), half), q);
    const __m128d v = _mm_div_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y))), denom);
    // Lanes whose divisor is zero hold the NaN of 0 / 0 at this point; clearing them gives the 0
    // that the scalar form returns early.
    return _mm_andnot_pd(_mm_cmpeq_pd(denom, zero), v);
}

// Four floats from v in reverse order: v[3], v[2], v[1], v[0].
inline __m128 load_reversed(const float* v) {
    const __m128 x = _mm_loadu_ps(v);
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 1, 2, 3));
}

// Writes the tonality of lines j .. j + 15: each of the four values of c over four lines.
inline void store_four_each(float* t, __m128 c) {
    _mm_storeu_ps(t, _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0)));
    _mm_storeu_ps(t + 4, _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_ps(t + 8, _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_ps(t + 12, _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3)));
}

// Two floats from v into the low lanes (the high lanes 0), and back.
inline __m128 load_two(const float* v) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v)); }
inline void store_two(float* v, __m128 x) { _mm_storel_pi(reinterpret_cast<__m64*>(v), x); }

// The short-window tonality of lines j, j + 4, ... two values (eight lines)
// at a time while both lie below last. Returns the first line not done.
int short_window_tonality_pairs(encoder_state* st, const float (*Y)[FFT_SHORT_SIZE], int j, int last) {
    for (; j + 4 < last; j += 8) {
        const int k = (j + 2) / 4;
        __m128d v[3][3];
        for (int w = 0; w < 3; ++w) {
            const __m128 b = load_two(Y[w] + FFT_SHORT_SIZE - k - 1);
            v[w][0] = _mm_cvtps_pd(load_two(Y[w] + k));
            // load_two fetches the mirrored samples in memory order, Y[N - k - 1] and then Y[N -
            // k], with N for FFT_SHORT_SIZE. The shuffle swaps them so that lane 0 belongs to line
            // k and lane 1 to line k + 1.
            v[w][1] = _mm_cvtps_pd(_mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 0, 0, 1)));
            v[w][2] = _mm_cvtps_pd(_mm_sqrt_ps(load_two(st->power_short[w] + k)));
        }
        const __m128 c = _mm_cvtpd_ps(
            unpredictability_pair(v[1][0], v[1][1], v[1][2], v[0][0], v[0][1], v[0][2], v[2][0], v[2][1], v[2][2]));
        _mm_storeu_ps(st->tonality + j, _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0)));
        _mm_storeu_ps(st->tonality + j + 4, _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1)));
    }
    return j;
}

#if MUPA_HAVE_AVX2_PATHS
// The four-lane twin of unpredictability_pair. blendv takes its second operand where the mask is
// set, so the operands stand in the opposite order to select_pd. The compare predicates are chosen
// to treat NaN as the SSE2 compares do: not-equal is true, equal is false. A change to the formula
// has to be made here, in the pair form and in the scalar form, or results will depend on the
// processor.
MUPA_AVX2_FUNCTION inline __m256d unpredictability_four(__m256d a, __m256d b, __m256d r, __m256d a1, __m256d b1,
                                                        __m256d r1, __m256d a2, __m256d b2, __m256d r2) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d has1 = _mm256_cmp_pd(r1, zero, _CMP_NEQ_UQ);
    __m256d p = _mm256_blendv_pd(one, _mm256_mul_pd(a1, b1), has1);
    __m256d q = _mm256_blendv_pd(
        zero, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(a1, a1), _mm256_mul_pd(b1, b1)), half), has1);
    __m256d d = _mm256_blendv_pd(one, _mm256_mul_pd(r1, r1), has1);
    const __m256d has2 = _mm256_cmp_pd(r2, zero, _CMP_NEQ_UQ);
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
    return _mm256_andnot_pd(_mm256_cmp_pd(denom, zero, _CMP_EQ_OQ), v);
}

MUPA_AVX2_FUNCTION int short_window_tonality_wide(encoder_state* st, const float (*Y)[FFT_SHORT_SIZE], int j,
                                                  int last) {
    // Four groups start at j, j + 4, j + 8 and j + 12, so the loop runs while the last of these is
    // below the limit. The pair loop then takes two more groups if they fit.
    for (; j + 12 < last; j += 16) {
        const int k = (j + 2) / 4;
        __m256d v[3][3];
        for (int w = 0; w < 3; ++w) {
            v[w][0] = _mm256_cvtps_pd(_mm_loadu_ps(Y[w] + k));
            v[w][1] = _mm256_cvtps_pd(load_reversed(Y[w] + FFT_SHORT_SIZE - k - 3));
            v[w][2] = _mm256_cvtps_pd(_mm_sqrt_ps(_mm_loadu_ps(st->power_short[w] + k)));
        }
        const __m256d c = unpredictability_four(v[1][0], v[1][1], v[1][2], v[0][0], v[0][1], v[0][2], v[2][0],
                                                v[2][1], v[2][2]);
        store_four_each(st->tonality + j, _mm256_cvtpd_ps(c));
    }
    return short_window_tonality_pairs(st, Y, j, last);
}
#endif

// Tonality of the lines j, j + 4, ... below last, four lines per short-window
// value, from the three short spectra; four values (16 lines) at a time while
// all four lie below last. Returns the first line not done.
int short_window_tonality(encoder_state* st, const float (*Y)[FFT_SHORT_SIZE], int j, int last) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) return short_window_tonality_wide(st, Y, j, last);
#endif
    // Same grouping as the AVX2 loop, with the four short lines split into two halves of two
    // doubles: h = 0 takes lines k and k + 1, h = 1 takes k + 2 and k + 3. c[0] and c[1] are
    // joined again for the sixteen stores.
    for (; j + 12 < last; j += 16) {
        const int k = (j + 2) / 4;
        __m128d v[3][3][2];
        for (int w = 0; w < 3; ++w) {
            const __m128 a = _mm_loadu_ps(Y[w] + k);
            const __m128 b = load_reversed(Y[w] + FFT_SHORT_SIZE - k - 3);
            const __m128 r = _mm_sqrt_ps(_mm_loadu_ps(st->power_short[w] + k));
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
        store_four_each(st->tonality + j, _mm_movelh_ps(c[0], c[1]));
    }
    return short_window_tonality_pairs(st, Y, j, last);
}

// The long spectra's tonality of lines 0 .. first - 1 (predicted from the
// last two long spectra of analysis channel c, whose values they then
// replace), two lines at a time while both lie below first. Returns the
// first line not done.
int long_tonality_pairs(encoder_state* st, int c, const float* X, const float* pl, int first) {
    // The first index of the history picks the quantity (0 the line, 1 its mirrored partner, 2 the
    // magnitude), the second the analysis channel, the third the age, with 0 the newer of the two
    // spectra. Mid and side keep histories of their own, separate from left and right.
    float(*ha)[FFT_LONG_LINES] = st->tonality_history[0][c];
    float(*hb)[FFT_LONG_LINES] = st->tonality_history[1][c];
    float(*hr)[FFT_LONG_LINES] = st->tonality_history[2][c];
    int j = 0;
    for (; j + 2 <= first; j += 2) {
        const __m128 a = load_two(X + j);
        // Line 0 pairs X[0] with itself.
        const __m128 b = j == 0 ? _mm_setr_ps(X[0], X[FFT_LONG_SIZE - 1], 0.0f, 0.0f)
                                : _mm_shuffle_ps(load_two(X + FFT_LONG_SIZE - j - 1), _mm_setzero_ps(), _MM_SHUFFLE(0, 0, 0, 1));
        const __m128 r = _mm_sqrt_ps(load_two(pl + j));
        const __m128d v = unpredictability_pair(
            _mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(r), _mm_cvtps_pd(load_two(ha[0] + j)),
            _mm_cvtps_pd(load_two(hb[0] + j)), _mm_cvtps_pd(load_two(hr[0] + j)), _mm_cvtps_pd(load_two(ha[1] + j)),
            _mm_cvtps_pd(load_two(hb[1] + j)), _mm_cvtps_pd(load_two(hr[1] + j)));
        store_two(st->tonality + j, _mm_cvtpd_ps(v));
        // The newer spectrum moves to the older place before the current one takes its own place,
        // and both happen after v was computed from them. In any other order a line would be
        // predicted from itself or lose a step of its past.
        store_two(ha[1] + j, load_two(ha[0] + j));
        store_two(hb[1] + j, load_two(hb[0] + j));
        store_two(hr[1] + j, load_two(hr[0] + j));
        store_two(ha[0] + j, a);
        store_two(hb[0] + j, b);
        store_two(hr[0] + j, r);
    }
    return j;
}
#endif

#if defined(__SSE2__)
// The three short power spectra line by line side by side: {window 0, 1, 2, 0}.
void short_lines_side_by_side(const float (*power)[FFT_SHORT_LINES], float (*lines)[4]) {
    // Transposing puts the same line of all three windows into one vector, so later sums handle
    // the windows in parallel while still adding lines in ascending order. The stores are aligned
    // ones: lines must start on a 16-byte boundary.
    int i = 0;
    for (; i + 4 <= FFT_SHORT_LINES; i += 4) {
        __m128 r0 = _mm_loadu_ps(power[0] + i);
        __m128 r1 = _mm_loadu_ps(power[1] + i);
        __m128 r2 = _mm_loadu_ps(power[2] + i);
        __m128 r3 = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_store_ps(lines[i], r0);
        _mm_store_ps(lines[i + 1], r1);
        _mm_store_ps(lines[i + 2], r2);
        _mm_store_ps(lines[i + 3], r3);
    }
    for (; i < FFT_SHORT_LINES; ++i) _mm_store_ps(lines[i], _mm_setr_ps(power[0][i], power[1][i], power[2][i], 0.0f));
}

#if MUPA_HAVE_AVX2_PATHS
// short_lines_side_by_side eight lines at a time.
MUPA_AVX2_FUNCTION void short_lines_side_by_side_wide(const float (*power)[FFT_SHORT_LINES], float (*lines)[4]) {
    const __m256 zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= FFT_SHORT_LINES; i += 8) {
        const __m256 r0 = _mm256_loadu_ps(power[0] + i);
        const __m256 r1 = _mm256_loadu_ps(power[1] + i);
        const __m256 r2 = _mm256_loadu_ps(power[2] + i);
        // The AVX2 unpack and shuffle work inside each 128-bit half, so every intermediate result
        // pairs line i + m with line i + m + 4. The final permutes gather the low halves (0x20)
        // into lines i to i + 3 and the high halves (0x31) into lines i + 4 to i + 7. The 32-byte
        // stores need lines aligned to 32.
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, zero), t3 = _mm256_unpackhi_ps(r2, zero);
        // Lines i and i + 4, i + 1 and i + 5, ... in the two halves.
        const __m256 l04 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 l15 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 l26 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 l37 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_store_ps(lines[i], _mm256_permute2f128_ps(l04, l15, 0x20));
        _mm256_store_ps(lines[i + 2], _mm256_permute2f128_ps(l26, l37, 0x20));
        _mm256_store_ps(lines[i + 4], _mm256_permute2f128_ps(l04, l15, 0x31));
        _mm256_store_ps(lines[i + 6], _mm256_permute2f128_ps(l26, l37, 0x31));
    }
    for (; i < FFT_SHORT_LINES; ++i) _mm_store_ps(lines[i], _mm_setr_ps(power[0][i], power[1][i], power[2][i], 0.0f));
}

// Lane w of every vector belongs to window w, and lane 3 carries zeros that are not stored in the
// end. The energies are summed per partition, spread, limited and folded into bands in that order;
// c selects the pre-echo history and the place of the results. The steps must stay equal to those
// of short_window_masking below, which serves processors without AVX2.
MUPA_AVX2_FUNCTION void short_window_masking_wide(encoder_state* st, int c, bool pending_short, double attack[3]) {
    const psy_partitions& parts = st->partitions;
    alignas(32) float lines[FFT_SHORT_LINES][4];
    short_lines_side_by_side_wide(st->power_short, lines);
    alignas(32) double energy[PSY_MAX_PARTS][4];
    alignas(32) double thr[PSY_MAX_PARTS][4];
    {
        // Partitions of one line: 0 plus that line.
        int b = 0;
        for (; b < parts.short_single_line_parts; ++b)
            _mm256_store_pd(energy[b], _mm256_add_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm_load_ps(lines[b]))));
        // Each partition so far held one line, so the partition number is also the next line
        // number.
        int i = b;
        for (; b < parts.short_parts; ++b) {
            __m256d e = _mm256_setzero_pd();
            const int end = i + parts.short_part_lines[b];
            for (; i + 2 <= end; i += 2) {
                e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i])));
                e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i + 1])));
            }
            if (i < end) e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_load_ps(lines[i++])));
            _mm256_store_pd(energy[b], e);
        }
    }
    {
        __m256d sum = _mm256_setzero_pd();
        for (int j = 64; j < FFT_SHORT_LINES - 1; j += 2) {
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[j])));
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[j + 1])));
        }
        sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_load_ps(lines[FFT_SHORT_LINES - 1])));
        alignas(32) double m[4];
        _mm256_store_pd(m, sum);
        for (int w = 0; w < 3; ++w) attack[w] = m[w];
    }
    // The spread values lie in one run, partition after partition, each with its entries for k0 to
    // k1 inclusive. s is not reset between partitions, so the terms consumed must match the range
    // exactly; one too many or too few would shift every later partition.
    const double* s = parts.short_spread.data();
    const __m256d two = _mm256_set1_pd(2.0), sixteen = _mm256_set1_pd(16.0), tiny = _mm256_set1_pd(1e-37);
    double* prev = st->thr_short_prev[c];
    double* prev2 = st->thr_short_prev2[c];
    for (int b = 0; b < parts.short_parts_used; ++b) {
        __m256d ecb = _mm256_setzero_pd();
        int k = parts.short_spread_range[b][0];
        const int k1 = parts.short_spread_range[b][1];
        // k1 is inclusive, so k + 2 < k1 means that four terms are left. For a range of 0 to 6
        // this step takes terms 0 to 3, the next takes 4 and 5, and the last takes 6.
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
        // The limits use the spread values before limiting, so a lowered threshold does not drag
        // its successors down. With a previous value of 3 and window values {8, 20, 1}, the
        // doubled predecessors are {6, 16, 40} and the thresholds become {6, 16, 1}.
        __m256d t = _mm256_min_pd(_mm256_mul_pd(two, one_back), ecb);
        // The looser limit of sixteen times the value two windows back applies only when the
        // granule before this one is short. Lanes 0 and 1 look back into the last block, lane 2 at
        // this block's window 0.
        if (pending_short) {
            const __m256d two_back = _mm256_blend_pd(_mm256_permute4x64_pd(ecb, _MM_SHUFFLE(1, 0, 0, 0)),
                                                     _mm256_setr_pd(prev2[b], prev[b], 0.0, 0.0), 0x3);
            t = _mm256_min_pd(_mm256_mul_pd(sixteen, two_back), t);
        }
        // The floor of 1e-37 keeps a threshold above zero even after silence, when the limits from
        // the previous windows are 0.
        _mm256_store_pd(thr[b], _mm256_max_pd(tiny, t));
        alignas(32) double e[4];
        _mm256_store_pd(e, ecb);
        // For the next block, window 2 is one step back and window 1 two steps back. The unlimited
        // values are stored, and this has to happen after the limits above have read the old ones.
        prev2[b] = e[1];
        prev[b] = e[2];
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
        const __m256d wlo = _mm256_set1_pd(parts.band_low_weight_s[sb]);
        const __m256d whi = _mm256_set1_pd(parts.band_high_weight_s[sb]);
        // A band's edge partitions count by weight and those between them in full. When lo and hi
        // are the same partition, the inner loop does not run and that partition counts with the
        // sum of both weights.
        __m256d es = _mm256_add_pd(_mm256_mul_pd(wlo, _mm256_load_pd(energy[lo])),
                                   _mm256_mul_pd(whi, _mm256_load_pd(energy[hi])));
        __m256d ts = _mm256_add_pd(_mm256_mul_pd(wlo, _mm256_load_pd(thr[lo])),
                                   _mm256_mul_pd(whi, _mm256_load_pd(thr[hi])));
        for (int b = lo + 1; b < hi; ++b) {
            es = _mm256_add_pd(es, _mm256_load_pd(energy[b]));
            ts = _mm256_add_pd(ts, _mm256_load_pd(thr[b]));
        }
        double* eo = st->energy[c].s[sb];
        double* to = st->threshold[c].s[sb];
        // The band arrays have three values per band, so two are stored and then one; a full
        // four-lane store would run into the next band.
        _mm_storeu_pd(eo, _mm256_castpd256_pd128(es));
        _mm_store_sd(eo + 2, _mm256_extractf128_pd(es, 1));
        _mm_storeu_pd(to, _mm256_castpd256_pd128(ts));
        _mm_store_sd(to + 2, _mm256_extractf128_pd(ts, 1));
    }
}
#endif

// Short-window part of analysis channel c: the partition energies of the
// three windows, their spread thresholds with the pre-echo limits against the
// window before (window 0 against the last block's window 2) and the band
// values; attack[w] gets the energy of lines 64..128 of window w. The three
// windows' sums run side by side in vector lanes, each in its own order.
void short_window_masking(encoder_state* st, int c, bool pending_short, double attack[3]) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        short_window_masking_wide(st, c, pending_short, attack);
        return;
    }
#endif
    // The SSE2 form splits each set of windows over two registers, windows 0 and 1 in one and
    // window 2, with the idle lane, in the other. This is why most statements below come in twos.
    const psy_partitions& parts = st->partitions;
    alignas(16) float lines[FFT_SHORT_LINES][4];
    short_lines_side_by_side(st->power_short, lines);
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
        for (int j = 64; j < FFT_SHORT_LINES; ++j) {
            const __m128 v = _mm_load_ps(lines[j]);
            m01 = _mm_add_pd(m01, _mm_cvtps_pd(v));
            m2 = _mm_add_pd(m2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        }
        attack[0] = _mm_cvtsd_f64(m01);
        attack[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(m01, m01));
        attack[2] = _mm_cvtsd_f64(m2);
    }
    const double* s = parts.short_spread.data();
    const __m128d two = _mm_set1_pd(2.0), sixteen = _mm_set1_pd(16.0), tiny = _mm_set1_pd(1e-37);
    double* prev = st->thr_short_prev[c];
    double* prev2 = st->thr_short_prev2[c];
    for (int b = 0; b < parts.short_parts_used; ++b) {
        __m128d ecb01 = zero, ecb2 = zero;
        int k = parts.short_spread_range[b][0];
        const int k1 = parts.short_spread_range[b][1];
        // Takes two terms per step; an odd count leaves k equal to k1 and one last term for the
        // line after the loop.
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
        // Window 2 is limited by twice window 1, the upper lane of ecb01. Its limit from two
        // windows back, in the branch below, is sixteen times window 0, the lower lane.
        __m128d t2 = _mm_min_pd(_mm_mul_pd(two, _mm_unpackhi_pd(ecb01, ecb01)), ecb2);
        if (pending_short) {
            t01 = _mm_min_pd(_mm_mul_pd(sixteen, _mm_set_pd(prev[b], prev2[b])), t01);
            t2 = _mm_min_pd(_mm_mul_pd(sixteen, ecb01), t2);
        }
        _mm_store_pd(thr[b], _mm_max_pd(tiny, t01));
        _mm_store_pd(thr[b] + 2, _mm_max_pd(tiny, t2));
        prev2[b] = _mm_cvtsd_f64(_mm_unpackhi_pd(ecb01, ecb01));
        prev[b] = _mm_cvtsd_f64(ecb2);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
        const __m128d wlo = _mm_set1_pd(parts.band_low_weight_s[sb]);
        const __m128d whi = _mm_set1_pd(parts.band_high_weight_s[sb]);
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
        double* eo = st->energy[c].s[sb];
        double* to = st->threshold[c].s[sb];
        _mm_storeu_pd(eo, es01);
        _mm_store_sd(eo + 2, es2);
        _mm_storeu_pd(to, ts01);
        _mm_store_sd(to + 2, ts2);
    }
}
#endif

#if defined(__SSE2__)
// The spread sums of one channel, four terms per step.
inline void spread_one_channel(const psy_partitions& parts, const double* energy_pairs, double (*spread_pairs)[2]) {
    // Energies come interleaved, so partition k sits at energy_pairs + 2 k with its
    // tonality-weighted energy beside it. One multiplication by the spread value serves both, and
    // the ratio of the two sums later gives the tonality. The results stay in pairs for the same
    // reason.
    const double* s = parts.long_spread.data();
    for (int b = 0; b < parts.long_parts_used; ++b) {
        __m128d spread_pair = _mm_setzero_pd();
        int k = parts.long_spread_range[b][0];
        const int k1 = parts.long_spread_range[b][1];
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

// Spread sums of the long partitions for channels 0 .. channels - 1 (1, 2 or
// 4): for each partition b, the sum over k of spread(b, k) times the pair
// {eb, cb} of partition k, added in the order of k. The channels' sums run
// side by side (two channels in four lanes with AVX2), sharing the spread
// value of each term.
#if MUPA_HAVE_AVX2_PATHS
MUPA_AVX2_FUNCTION void spread_channels_wide(const psy_partitions& parts, const double (*energy)[2 * PSY_MAX_PARTS],
                                             int channels, double (*spread)[PSY_MAX_PARTS][2]) {
    const double* s = parts.long_spread.data();
    const int used = parts.long_parts_used;
    // A single channel would leave half of each vector empty, so it goes to the two-lane loop. Any
    // count other than 1 or 2 takes the four-channel branch below, which reads and writes all
    // four.
    if (channels == 1) {
        spread_one_channel(parts, energy[0], spread[0]);
        return;
    }
    for (int b = 0; b < used; ++b) {
        const int k0 = parts.long_spread_range[b][0], k1 = parts.long_spread_range[b][1];
        __m256d sum01 = _mm256_setzero_pd(), sum23 = _mm256_setzero_pd();
        if (channels == 2) {
            for (int k = k0; k <= k1; ++k, ++s) {
                // The intrinsic takes the upper half first: channel 1 goes to lanes 2 and 3,
                // channel 0 to lanes 0 and 1. The stores below follow the same order.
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
#endif

void spread_channels(const psy_partitions& parts, const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                     double (*spread)[PSY_MAX_PARTS][2]) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        spread_channels_wide(parts, energy, channels, spread);
        return;
    }
#endif
    if (channels == 1) {
        spread_one_channel(parts, energy[0], spread[0]);
        return;
    }
    // As for the short partitions, s runs through the whole table without a reset, so each
    // partition has to consume exactly k1 - k0 + 1 values.
    const double* s = parts.long_spread.data();
    const int used = parts.long_parts_used;
    for (int b = 0; b < used; ++b) {
        const int k0 = parts.long_spread_range[b][0], k1 = parts.long_spread_range[b][1];
        __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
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
        for (int c = 0; c < channels; ++c) _mm_store_pd(spread[c][b], sum[c]);
    }
}

#if MUPA_HAVE_AVX2_PATHS
// Unpacking inside the 128-bit halves gives the pairs of lines i and i + 2 in even, and of i + 1
// and i + 3 in odd; the permutes put them back into ascending order. Both outputs are indexed by
// the line number itself, so power below tonal_end and pairs from tonal_end on are left unwritten.
MUPA_AVX2_FUNCTION int long_lines_as_doubles_wide(const float* pl, const float* tonality, int tonal_end,
                                                  double (*pairs)[2], double* power) {
    int i = 0;
    for (; i + 4 <= tonal_end; i += 4) {
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(pl + i));
        const __m256d pt = _mm256_mul_pd(p, _mm256_cvtps_pd(_mm_loadu_ps(tonality + i)));
        const __m256d even = _mm256_unpacklo_pd(p, pt), odd = _mm256_unpackhi_pd(p, pt);
        _mm256_storeu_pd(pairs[i], _mm256_permute2f128_pd(even, odd, 0x20));
        _mm256_storeu_pd(pairs[i + 2], _mm256_permute2f128_pd(even, odd, 0x31));
    }
    for (; i < tonal_end; ++i) {
        pairs[i][0] = pl[i];
        pairs[i][1] = static_cast<double>(pl[i]) * tonality[i];
    }
    for (; i + 4 <= FFT_LONG_LINES; i += 4) _mm256_storeu_pd(power + i, _mm256_cvtps_pd(_mm_loadu_ps(pl + i)));
    return i;
}
#endif

// The long power lines in double: below tonal_end the pairs {p, p * tonality},
// from there p alone.
void long_lines_as_doubles(const float* pl, const float* tonality, int tonal_end, double (*pairs)[2],
                           double* power) {
    int i = 0;
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) i = long_lines_as_doubles_wide(pl, tonality, tonal_end, pairs, power);
#endif
    // An i of 0 means that the wide version did not run. When it did, fewer than four lines at the
    // top remain for the last loop.
    if (i == 0) {
        for (; i + 4 <= tonal_end; i += 4) {
            const __m128 p4 = _mm_loadu_ps(pl + i), t4 = _mm_loadu_ps(tonality + i);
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
        for (; i + 4 <= FFT_LONG_LINES; i += 4) {
            const __m128 p4 = _mm_loadu_ps(pl + i);
            _mm_storeu_pd(power + i, _mm_cvtps_pd(p4));
            _mm_storeu_pd(power + i + 2, _mm_cvtps_pd(_mm_movehl_ps(p4, p4)));
        }
    }
    for (; i < FFT_LONG_LINES; ++i) power[i] = pl[i];
}
#endif

#if MUPA_HAVE_AVX2_PATHS
// The mid/side limit against left and right of every band value, four values
// at a time: the operations of the scalar form, each scaling kept (blended)
// only where its condition holds.
MUPA_AVX2_FUNCTION void mid_side_limit_wide(encoder_state* st, double msfix, double ath_scale) {
    // With 22 long and 13 x 3 short values there are 61, padded to 64 so that the loop needs no
    // tail. The padding is filled with zero thresholds and a zero ATH, which makes half zero
    // there, so those lanes are not scaled.
    constexpr int values = LONG_BANDS + 3 * SHORT_BANDS;
    constexpr int padded = (values + 3) / 4 * 4;
    const psy_partitions& parts = st->partitions;
    alignas(32) double t[4][padded];
    alignas(32) double ath[padded];
    for (int c = 0; c < 4; ++c) {
        std::memcpy(t[c], st->threshold[c].l, sizeof st->threshold[c].l);
        std::memcpy(t[c] + LONG_BANDS, st->threshold[c].s, sizeof st->threshold[c].s);
        for (int i = values; i < padded; ++i) t[c][i] = 0.0;
    }
    // Short bands index the long partitions' ATH by their short partition numbers.
    for (int sb = 0; sb < LONG_BANDS; ++sb)
        ath[sb] = st->ath->partition_ath[(parts.band_low_part_l[sb] + parts.band_high_part_l[sb]) / 2] * ath_scale;
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const double a = st->ath->partition_ath[(parts.band_low_part_s[sb] + parts.band_high_part_s[sb]) / 2] * ath_scale;
        for (int w = 0; w < 3; ++w) ath[LONG_BANDS + 3 * sb + w] = a;
    }
    for (int i = values; i < padded; ++i) ath[i] = 0.0;
    const __m256d fix = _mm256_set1_pd(msfix), zero = _mm256_setzero_pd(), one_half = _mm256_set1_pd(0.5);
    for (int i = 0; i < padded; i += 4) {
        // (std::max(x, a) is max_pd(a, x) and std::min(x, y) is min_pd(y, x), ties and NaNs alike.)
        const __m256d a = _mm256_load_pd(ath + i);
        const __m256d t2 = _mm256_load_pd(t[2] + i), t3 = _mm256_load_pd(t[3] + i);
        const __m256d L = _mm256_max_pd(a, _mm256_load_pd(t[0] + i)), R = _mm256_max_pd(a, _mm256_load_pd(t[1] + i));
        __m256d M = _mm256_max_pd(a, t2), S = _mm256_max_pd(a, t3);
        __m256d half = _mm256_mul_pd(_mm256_add_pd(M, S), one_half);
        const __m256d lf = _mm256_mul_pd(L, fix);
        // A lane is scaled where the mean of mid and side exceeds the left threshold times msfix.
        // Lanes with a zero mean are excluded here, since the division below runs on all four
        // lanes and its result counts only where the mask is set.
        const __m256d by_left = _mm256_and_pd(_mm256_cmp_pd(half, zero, _CMP_GT_OQ), _mm256_cmp_pd(lf, half, _CMP_LT_OQ));
        if (_mm256_movemask_pd(by_left) != 0) {
            const __m256d f = _mm256_div_pd(lf, half);
            M = _mm256_blendv_pd(M, _mm256_mul_pd(M, f), by_left);
            S = _mm256_blendv_pd(S, _mm256_mul_pd(S, f), by_left);
            // The right channel's limit has to be tested against the mean after the left one's
            // scaling, as in the scalar form; the old mean would scale the pair too far.
            half = _mm256_blendv_pd(half, _mm256_mul_pd(_mm256_add_pd(M, S), one_half), by_left);
        }
        const __m256d rf = _mm256_mul_pd(R, fix);
        const __m256d by_right = _mm256_and_pd(_mm256_cmp_pd(half, zero, _CMP_GT_OQ), _mm256_cmp_pd(rf, half, _CMP_LT_OQ));
        if (_mm256_movemask_pd(by_right) != 0) {
            const __m256d f = _mm256_div_pd(rf, half);
            M = _mm256_blendv_pd(M, _mm256_mul_pd(M, f), by_right);
            S = _mm256_blendv_pd(S, _mm256_mul_pd(S, f), by_right);
        }
        _mm256_store_pd(t[2] + i, _mm256_min_pd(t2, M));
        _mm256_store_pd(t[3] + i, _mm256_min_pd(t3, S));
    }
    // Left and right were inputs only, so just mid and side are copied back.
    for (int c = 2; c < 4; ++c) {
        std::memcpy(st->threshold[c].l, t[c], sizeof st->threshold[c].l);
        std::memcpy(st->threshold[c].s, t[c] + LONG_BANDS, sizeof st->threshold[c].s);
    }
}
#endif

}  // namespace

// Analyses one granule but hands out the results of the call before: thresholds, energies,
// entropies and block types lag by one call, which lets an attack still turn the granule before it
// into a start block. A first loop builds each channel's spectra, tonality, partition energies and
// short bands; a second derives long thresholds, entropy and the attack decision. Adjustments
// between channels and the block types come last. Returns 0, or -1 when the initialisation on
// first use fails, which leaves it to be tried again at the next call.
int L3psycho_anal(mupa_settings* settings, const sample_t* const buffers[2], int gr,
                  double* ms_ratio, double* ms_ratio_next, masking_ratio masking_lr[2][2],
                  masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2],
                  double granule_energy[4], int block_types[2]) {
    encoder_state* st = settings->internal_state;
    if (!st->psy_init_done) {
        if (psymodel_init(settings) != 0) return -1;
        init_fft(st);
        st->psy_init_done = 1;
    }
    const psy_partitions& parts = st->partitions;
    const int coded = std::min(st->out_channels, 2);
    const bool joint = settings->mode == mode_joint_stereo && coded == 2;
    // Joint stereo analyses mid and side as channels 2 and 3 next to left and right. The count is
    // thus 1, 2 or 4, which are the cases spread_channels handles.
    const int numchn = joint ? 4 : coded;
    const bool vbr_limit = settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;

    // Has to come before the channel loop, which writes the new energies into total_energy.
    // Entries from numchn on are not set.
    for (int c = 0; c < numchn; ++c) granule_energy[c] = st->total_energy[c];

    int use_long[2] = {1, 1};
#if !defined(__SSE2__)
    double thr[PSY_MAX_PARTS];
#endif

    // The channels in two passes: up to the partition energies and the short
    // windows (which use the channel's spectra, rebuilt for every channel),
    // then the long thresholds. Between them the spread sums of all channels
    // side by side, each sum in its own order.
#if defined(__SSE2__)
    alignas(32) double energy_all[4][2 * PSY_MAX_PARTS];  // per channel, {eb, cb} of each partition
    alignas(32) double spread_all[4][PSY_MAX_PARTS][2];   // per channel, the spread {eb, cb}
#else
    double eb_all[4][PSY_MAX_PARTS], cb_all[4][PSY_MAX_PARTS];
#endif
    double attack_all[4][3];
    // Keeps the first channel's long power while the second's is built in the shared buffer, so
    // that both energies can be summed together.
    alignas(16) float first_power_long[FFT_LONG_LINES];
    for (int c = 0; c < numchn; ++c) {
        // ---- Hand out the previous call's results ----
        if (c < 2) {
            // The copies are taken before anything below touches this channel: its short bands are
            // overwritten later in this loop, its long bands and saved_pe in the second loop. They
            // already contain the changes between channels made at the end of the previous call.
            pe[c] = st->saved_pe[c];
            masking_lr[gr][c].threshold = st->threshold[c];
            masking_lr[gr][c].energy = st->energy[c];
        } else {
            pe_ms[c - 2] = st->saved_pe[c];
            masking_ms[gr][c - 2].threshold = st->threshold[c];
            masking_ms[gr][c - 2].energy = st->energy[c];
        }
        const int chn = c < 2 ? c : c - 2;  // coded channel whose block type applies

        // ---- Spectra ----
        // (The energies of channels 0 and 1, and of 2 and 3, side by side once
        // the second's spectrum is there; the first's long spectrum is kept.)
        channel_spectra_only(st, c, buffers);
        // An even channel with a partner only saves its power spectrum, and the odd one then
        // computes the energies of both. A lone channel, as in mono, falls through to the single
        // form.
        if (c + 1 < numchn && c % 2 == 0) {
            std::memcpy(first_power_long, st->power_long, sizeof first_power_long);
        } else if (c % 2 == 1) {
            channel_energy_two(settings, st, gr, c - 1, first_power_long, st->power_long);
        } else {
            channel_energy(settings, st, gr, c, st->power_long);
        }
        const float* X = st->fft_out_long[c & 1];
        const float(*Y)[FFT_SHORT_SIZE] = st->fft_out_short[c & 1];
        const float* pl = st->power_long;

        // ---- Tonality of the lowest lines, predicted from the last two long spectra ----
        float(*ha)[FFT_LONG_LINES] = st->tonality_history[0][c];
        float(*hb)[FFT_LONG_LINES] = st->tonality_history[1][c];
        float(*hr)[FFT_LONG_LINES] = st->tonality_history[2][c];
        int j_long = 0;
#if defined(__SSE2__)
        j_long = long_tonality_pairs(st, c, X, pl, st->tonality_first_line);
#endif
        for (int j = j_long; j < st->tonality_first_line; ++j) {
            const float a = X[j];
            const float b = j == 0 ? X[0] : X[FFT_LONG_SIZE - j];
            const float r = std::sqrt(pl[j]);
            st->tonality[j] = psy_unpredictability(a, b, r, ha[0][j], hb[0][j], hr[0][j], ha[1][j], hb[1][j], hr[1][j]);
            // Ages the history by one spectrum: the older entry is replaced first, from the newer
            // one, which then takes the current line.
            ha[1][j] = ha[0][j];
            hb[1][j] = hb[0][j];
            hr[1][j] = hr[0][j];
            ha[0][j] = a;
            hb[0][j] = b;
            hr[0][j] = r;
        }
        // ---- Higher lines: across the three short windows (window 0 one
        // back, window 2 two back, window 1 the new value) ----
        int j_short = st->tonality_first_line;
#if defined(__SSE2__)
        j_short = short_window_tonality(st, Y, j_short, st->tonality_last_line);
#endif
        for (int j = j_short; j < st->tonality_last_line; j += 4) {
            const int k = (j + 2) / 4;
            const float c_k = psy_unpredictability(
                Y[1][k], Y[1][FFT_SHORT_SIZE - k], std::sqrt(st->power_short[1][k]), Y[0][k], Y[0][FFT_SHORT_SIZE - k],
                std::sqrt(st->power_short[0][k]), Y[2][k], Y[2][FFT_SHORT_SIZE - k], std::sqrt(st->power_short[2][k]));
            // One short line covers four long ones. The bound on j + i stops the last group at the
            // end of the spectrum.
            for (int i = 0; i < 4 && j + i < FFT_LONG_LINES; ++i) st->tonality[j + i] = c_k;
        }

        // ---- Partition energies ----
        // (With SSE2 the energy and the tonality-weighted energy of a partition
        // share a register, the energy's term multiplied by an exact 1.0 (left
        // out); the pair is kept side by side for the spreading below.)
#if defined(__SSE2__)
        double* const energy_pairs = energy_all[c];
        {
            // Partitions come in three runs: those of a single line, those with measured tonality,
            // and those above tonal_end, which need no pairs. The line counter j passes from one
            // run to the next.
            const int tonal_parts = parts.long_tonal_parts, tonal_end = parts.long_tonal_end;
            alignas(32) double line_pairs[FFT_LONG_LINES][2];
            alignas(32) double line_power[FFT_LONG_LINES];
            long_lines_as_doubles(pl, st->tonality, tonal_end, line_pairs, line_power);
            int j = 0, b = 0;
            // Partitions of one line: 0 plus that line's pair.
            for (; b < parts.long_single_line_parts; ++b)
                _mm_store_pd(energy_pairs + 2 * b, _mm_add_pd(_mm_setzero_pd(), _mm_load_pd(line_pairs[b])));
            j = b;
            for (; b < tonal_parts; ++b) {
                const int end = j + parts.long_part_lines[b];
                __m128d sums = _mm_setzero_pd();
                for (; j + 2 <= end; j += 2) {
                    sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j]));
                    sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j + 1]));
                }
                if (j < end) sums = _mm_add_pd(sums, _mm_load_pd(line_pairs[j++]));
                _mm_store_pd(energy_pairs + 2 * b, sums);
            }
            for (; b < parts.long_parts; ++b) {
                const int end = j + parts.long_part_lines[b];
                double e = 0.0;
                for (; j + 4 <= end; j += 4) {
                    e += line_power[j];
                    e += line_power[j + 1];
                    e += line_power[j + 2];
                    e += line_power[j + 3];
                }
                for (; j < end; ++j) e += line_power[j];
                energy_pairs[2 * b] = e;
                // Lines up here have no measured unpredictability, so a fixed 0.4 takes its place.
                // If a whole spread sum came from such partitions its ratio would be 0.4, giving a
                // tau of about 0.095, close to the noisy end.
                energy_pairs[2 * b + 1] = 0.4 * e;
            }
        }
#else
        {
            int j = 0;
            for (int b = 0; b < parts.long_parts; ++b) {
                const int n = parts.long_part_lines[b];
                double e = 0.0, t = 0.0;
                // The first line decides for the whole partition whether measured tonality or the
                // fixed 0.4 is used.
                if (j < st->tonality_last_line) {
                    for (int i = j; i < j + n; ++i) {
                        e += pl[i];
                        t += static_cast<double>(pl[i]) * st->tonality[i];
                    }
                } else {
                    for (int i = j; i < j + n; ++i) e += pl[i];
                    t = 0.4 * e;
                }
                eb_all[c][b] = e;
                cb_all[c][b] = t;
                j += n;
            }
        }
#endif


        // ---- Short windows, and the attack sums ----
        {
            double* m = attack_all[c];
#if defined(__SSE2__)
            // The pending type is that of the granule before the one analysed here. It is not
            // updated until the end of the call, so both channel loops see the same value.
            short_window_masking(st, c, st->pending_block_type[chn] == 2, m);
#else
            for (int w = 0; w < 3; ++w) {
                double sum = 0.0;
                for (int j = 64; j < FFT_SHORT_LINES; ++j) sum += st->power_short[w][j];
                m[w] = sum;
            }
#endif
        }
#if !defined(__SSE2__)
        // ---- Short windows ----
        // The partition energies and spread sums of the three windows first
        // (each sum in its own order; with SSE2 windows 0 and 1 side by side),
        // then the thresholds window by window.
        double short_energy[3][PSY_MAX_PARTS];
        double short_spread_sum[3][PSY_MAX_PARTS];
        for (int w = 0; w < 3; ++w) {
            int j = 0;
            for (int b = 0; b < parts.short_parts; ++b) {
                double e = 0.0;
                for (int i = j; i < j + parts.short_part_lines[b]; ++i) e += st->power_short[w][i];
                short_energy[w][b] = e;
                j += parts.short_part_lines[b];
            }
        }
        {
            const double* s = parts.short_spread.data();
            for (int b = 0; b < parts.short_parts_used; ++b) {
                const int k0 = parts.short_spread_range[b][0], k1 = parts.short_spread_range[b][1];
#if defined(__SSE2__)
                __m128d first_two = _mm_setzero_pd();
                double third = 0.0;
                for (int k = k0; k <= k1; ++k, ++s) {
                    const __m128d e01 = _mm_set_pd(short_energy[1][k], short_energy[0][k]);
                    first_two = _mm_add_pd(first_two, _mm_mul_pd(_mm_set1_pd(*s), e01));
                    third += *s * short_energy[2][k];
                }
                short_spread_sum[0][b] = _mm_cvtsd_f64(first_two);
                short_spread_sum[1][b] = _mm_cvtsd_f64(_mm_unpackhi_pd(first_two, first_two));
                short_spread_sum[2][b] = third;
#else
                double sums[3] = {0.0, 0.0, 0.0};
                for (int k = k0; k <= k1; ++k, ++s)
                    for (int w = 0; w < 3; ++w) sums[w] += *s * short_energy[w][k];
                for (int w = 0; w < 3; ++w) short_spread_sum[w][b] = sums[w];
#endif
            }
        }
        for (int w = 0; w < 3; ++w) {
            const double* es = short_energy[w];
            double ts[PSY_MAX_PARTS];
            // Partitions from short_parts_used on keep a zero threshold and add nothing to a band
            // that reaches into them.
            for (int b = 0; b < parts.short_parts; ++b) ts[b] = 0.0;
            const bool pending_short = st->pending_block_type[chn] == 2;
            for (int b = 0; b < parts.short_parts_used; ++b) {
                double ecb = short_spread_sum[w][b];
                ecb *= parts.snr_s[b];
                // Because the windows are the outer loop and the history moves on after each one,
                // window 1 is limited by window 0 and window 2 by window 1 without special cases.
                // Window 0 still finds the last block's window 2 in thr_short_prev.
                double t = std::min(ecb, 2.0 * st->thr_short_prev[c][b]);
                if (pending_short) t = std::min(t, 16.0 * st->thr_short_prev2[c][b]);
                ts[b] = std::max(t, 1e-37);
                st->thr_short_prev2[c][b] = st->thr_short_prev[c][b];
                st->thr_short_prev[c][b] = ecb;
            }
            for (int sb = 0; sb < SHORT_BANDS; ++sb) {
                const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
                const double wlo = parts.band_low_weight_s[sb], whi = parts.band_high_weight_s[sb];
                st->energy[c].s[sb][w] = band_sum(es, lo, hi, wlo, whi);
                st->threshold[c].s[sb][w] = band_sum(ts, lo, hi, wlo, whi);
            }
        }
#endif
    }

#if defined(__SSE2__)
    // Needs the partition energies of all channels, which is why the channel loop is split in two
    // around it.
    spread_channels(parts, energy_all, numchn, spread_all);
#endif

    for (int c = 0; c < numchn; ++c) {
        const int chn = c < 2 ? c : c - 2;  // coded channel whose block type applies
#if !defined(__SSE2__)
        const double* eb = eb_all[c];
        const double* cb = cb_all[c];
#endif
        // ---- Long thresholds and perceptual entropy ----
        double pe_c = 0.0;
#if defined(__SSE2__)
        // In four passes: the spread sums; the tonality weights (partition by
        // partition, they may call log and exp); the thresholds and pre-echo
        // limits of two partitions side by side; the entropy terms in order.
        alignas(16) double energy_threshold[PSY_MAX_PARTS][2];  // {eb, thr} for the band values
        {
            const int used = parts.long_parts_used;
            const double(*spread_pairs)[2] = spread_all[c];
            const double* const energy_pairs = energy_all[c];
            alignas(16) double weight[PSY_MAX_PARTS + 1];
            {
                const bool tonality_patch = st->psy->tonality_patch != 0;
                for (int b = 0; b < used; ++b) {
                    double tb = tonality_weight(spread_pairs[b][0], spread_pairs[b][1]);
                    // long_min_ratio is an upper bound on the weight: whatever the measured
                    // tonality, the threshold stays at least that far below the spread energy.
                    tb = std::min(tb, parts.long_min_ratio[b]);
                    if (tonality_patch) {
                        // Compares with a partition at half the index, which this same pass has
                        // already written, as b / 2 is below b. The partitions must therefore be
                        // handled in ascending order. The array is shared by the channels, and
                        // each one overwrites an entry before reading it from partition 6 on.
                        if (b > 5) tb = std::min(tb, 1.8699422 * st->psy->partition_values[b / 2]);
                        st->psy->partition_values[b] = tb;
                    }
                    weight[b] = tb;
                }
            }
            // (min_pd(a, b) is a < b ? a : b, max_pd(a, b) is a > b ? a : b: the
            // operands stand so that ties and NaNs give what std::min and std::max give.)
            alignas(16) double pe_floor[PSY_MAX_PARTS + 1];     // max(thr, ath)
            alignas(16) double floor_ratio[PSY_MAX_PARTS + 1];  // pe_floor / eb
            {
                const bool pending_short = st->pending_block_type[chn] == 2;
                const __m128d two = _mm_set1_pd(2.0), sixteen = _mm_set1_pd(16.0), tiny = _mm_set1_pd(1e-37);
                double* prev = st->thr_long_prev[c];
                double* prev2 = st->thr_long_prev2[c];
                for (int b = 0; b < used; b += 2) {
                    // (The last partition of an odd count alone, lane 1 zero.)
                    const bool both = b + 1 < used;
                    const __m128d p1 = both ? _mm_loadu_pd(prev + b) : _mm_load_sd(prev + b);
                    const __m128d p2 = both ? _mm_loadu_pd(prev2 + b) : _mm_load_sd(prev2 + b);
                    const __m128d e = _mm_unpacklo_pd(_mm_load_sd(energy_pairs + 2 * b),
                                                      both ? _mm_load_sd(energy_pairs + 2 * b + 2) : _mm_setzero_pd());
                    const __m128d spread = _mm_unpacklo_pd(_mm_load_sd(spread_pairs[b]),
                                                           both ? _mm_load_sd(spread_pairs[b + 1]) : _mm_setzero_pd());
                    const __m128d tb = both ? _mm_load_pd(weight + b) : _mm_load_sd(weight + b);
                    const __m128d ath = both ? _mm_loadu_pd(st->ath->partition_ath + b) : _mm_load_sd(st->ath->partition_ath + b);
                    const __m128d ecb = _mm_mul_pd(spread, tb);
                    const __m128d twice = _mm_mul_pd(two, p1), sixteen_times = _mm_mul_pd(sixteen, p2);
                    // The threshold may be at most twice the last one and sixteen times the one
                    // before it, so that masking does not appear suddenly ahead of an attack. With
                    // ecb = 5, a last value of 1 and 0.05 before that, the limits are 2 and 0.8
                    // and the result is 0.8.
                    const __m128d limited = _mm_min_pd(_mm_min_pd(sixteen_times, twice), ecb);
                    // After a short granule the long threshold is taken without the limits.
                    __m128d thr2 = pending_short ? ecb : limited;
                    const __m128d x = _mm_max_pd(ath, thr2);
                    _mm_store_pd(pe_floor + b, x);
                    // The division runs for every partition, silent ones included; the entropy
                    // loop uses the ratio only where the energy exceeds the floor.
                    _mm_store_pd(floor_ratio + b, _mm_div_pd(x, e));
                    // In these two VBR modes the band thresholds keep the limit of twice the last
                    // value even after a short granule. The entropy is based on the threshold from
                    // before this step, so pe_floor has to be stored first.
                    if (vbr_limit) {
                        __m128d t = _mm_min_pd(twice, ecb);
                        if (!pending_short) t = _mm_min_pd(sixteen_times, t);
                        thr2 = _mm_max_pd(t, tiny);
                    }
                    _mm_store_pd(energy_threshold[b], _mm_unpacklo_pd(e, thr2));
                    if (both) {
                        _mm_store_pd(energy_threshold[b + 1], _mm_unpackhi_pd(e, thr2));
                        // p1 was loaded before, so the history can shift in place. The value
                        // stored is ecb, the threshold before limiting, so that one low limit does
                        // not hold down all later blocks.
                        _mm_storeu_pd(prev2 + b, p1);
                        _mm_storeu_pd(prev + b, ecb);
                    } else {
                        _mm_store_sd(prev2 + b, p1);
                        _mm_store_sd(prev + b, ecb);
                    }
                }
            }
            for (int b = 0; b < used; ++b) {
                // Each partition adds its line count times the natural logarithm of energy over
                // floor. Four lines with an energy of 100 over a floor of 1 add 4 x 4.605 = 18.4.
                // Partitions at or below the floor add nothing, so no term is negative.
                if (energy_pairs[2 * b] > pe_floor[b]) pe_c -= parts.long_part_lines[b] * std::log(floor_ratio[b]);
            }
        }
#else
        {
            const double* s = parts.long_spread.data();
            const bool pending_short = st->pending_block_type[chn] == 2;
            const bool tonality_patch = st->psy->tonality_patch != 0;
            for (int b = 0; b < parts.long_parts_used; ++b) {
                double ecb = 0.0, ctb = 0.0;
                for (int k = parts.long_spread_range[b][0]; k <= parts.long_spread_range[b][1]; ++k, ++s) {
                    ecb += *s * eb[k];
                    ctb += *s * cb[k];
                }
                double tb = tonality_weight(ecb, ctb);
                tb = std::min(tb, parts.long_min_ratio[b]);
                if (tonality_patch) {
                    if (b > 5) tb = std::min(tb, 1.8699422 * st->psy->partition_values[b / 2]);
                    st->psy->partition_values[b] = tb;
                }
                ecb *= tb;

                const double limited =
                    std::min(ecb, std::min(2.0 * st->thr_long_prev[c][b], 16.0 * st->thr_long_prev2[c][b]));
                // Same rule as in the vector form. The entropy below uses this value, and the VBR
                // branch may then replace it for the band sums.
                thr[b] = pending_short ? ecb : limited;

                const double x = std::max(thr[b], st->ath->partition_ath[b]);
                if (eb[b] > x) pe_c -= parts.long_part_lines[b] * std::log(x / eb[b]);

                if (vbr_limit) {
                    double t = std::min(ecb, 2.0 * st->thr_long_prev[c][b]);
                    if (!pending_short) t = std::min(t, 16.0 * st->thr_long_prev2[c][b]);
                    thr[b] = std::max(1e-37, t);
                }
                st->thr_long_prev2[c][b] = st->thr_long_prev[c][b];
                st->thr_long_prev[c][b] = ecb;
            }
        }
#endif
        // Stored for the next call to hand out; the attack detection below may still raise it.
        st->saved_pe[c] = pe_c;


        // ---- Attack detection ----
        {
            const double* m = attack_all[c];
            const double mn = std::min(m[0], std::min(m[1], m[2]));
            const double mx = static_cast<float>(std::max(m[0], std::max(m[1], m[2])));
            // An uneven spread of high-frequency energy over the three windows sets a lower bound
            // for the entropy: 400 times the logarithm of the largest over the smallest sum, or
            // 921 for a ratio of 10. The 1e-12 avoids a division by zero when one window is
            // silent.
            if (mx > mn) st->saved_pe[c] = std::max(st->saved_pe[c], 400.0 * std::log(mx / (1e-12 + mn)));
            // Only left and right decide on the block type; for mid and side the detection ends
            // with the raised entropy.
            if (c < 2) {
                int ul = 1;
                if (st->saved_pe[c] > 3000.0) ul = 0;
                // A ratio above 30 selects short blocks by itself, and one between 10 and 30 needs
                // an entropy above 1000 too. The bound set above already exceeds 1000 from a ratio
                // of about 12.2 (e^2.5), so the entropy matters mainly between 10 and 12.2.
                if (mx > 30.0 * mn) {
                    ul = 0;
                } else if (mx > 10.0 * mn && st->saved_pe[c] > 1000.0) {
                    ul = 0;
                }
                // The user's settings come after the measurements and override them in both
                // directions.
                if (settings->short_blocks == short_blocks_dispensed) ul = 1;
                if (settings->short_blocks == short_blocks_forced) ul = 0;
                use_long[c] = ul;
            }
        }

        // ---- Long band values ----
        // (With SSE2 the energy and threshold sums of a band side by side.)
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            // The same weighting as for the short bands: edge partitions by weight, inner ones in
            // full. Energy and threshold use the same weights, which keeps their ratio meaningful
            // for a band that shares a partition with its neighbour.
            const int lo = parts.band_low_part_l[sb], hi = parts.band_high_part_l[sb];
#if defined(__SSE2__)
            __m128d sum = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(parts.band_low_weight_l[sb]), _mm_load_pd(energy_threshold[lo])),
                                     _mm_mul_pd(_mm_set1_pd(parts.band_high_weight_l[sb]), _mm_load_pd(energy_threshold[hi])));
            for (int b = lo + 1; b < hi; ++b) sum = _mm_add_pd(sum, _mm_load_pd(energy_threshold[b]));
            st->energy[c].l[sb] = _mm_cvtsd_f64(sum);
            st->threshold[c].l[sb] = _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
#else
            const double wlo = parts.band_low_weight_l[sb], whi = parts.band_high_weight_l[sb];
            st->energy[c].l[sb] = band_sum(eb, lo, hi, wlo, whi);
            st->threshold[c].l[sb] = band_sum(thr, lo, hi, wlo, whi);
#endif
        }

    }

    // ---- Inter-channel masking ----
    const double r = settings->interChRatio;
    if (r != 0.0 && coded == 2) {
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            // Both old values are read first, so that neither channel receives part of its own
            // threshold back. With r = 0.1 and thresholds of 10 and 2 the result is 10.2 and 3.
            const double t0 = st->threshold[0].l[sb], t1 = st->threshold[1].l[sb];
            st->threshold[0].l[sb] = t0 + r * t1;
            st->threshold[1].l[sb] = t1 + r * t0;
        }
        for (int sb = 0; sb < SHORT_BANDS; ++sb) {
            for (int w = 0; w < 3; ++w) {
                const double t0 = st->threshold[0].s[sb][w], t1 = st->threshold[1].s[sb][w];
                st->threshold[0].s[sb][w] = t0 + r * t1;
                st->threshold[1].s[sb][w] = t1 + r * t0;
            }
        }
    }

    double ratio_l = 0.0, ratio_s = 0.0;
    if (joint) {
        // ---- Mid/side demasking where left and right thresholds are alike ----
        for_each_band_value(st, [&](double& t0, double& t1, double& t2, double& t3, double&, double&,
                                    double& e2, double& e3, bool is_long, int sb) {
            // A factor of 1.58 is about 2 dB. Within that, mid and side may each be raised to the
            // other's threshold, but not beyond the demasking factor times the other's energy.
            // With thresholds of 1 and 4, a side energy of 100 and a factor of 0.02, mid rises to
            // 2. The outer max means that neither is lowered.
            if (t0 <= 1.58 * t1 && t1 <= 1.58 * t0) {
                const double m = is_long ? parts.demask_l[sb] : parts.demask_s[sb];
                // Copies, because t2 is changed before the side threshold is computed from the
                // original mid.
                const double mid = t2, side = t3;
                t2 = std::max(mid, std::min(side, m * e3));
                t3 = std::max(side, std::min(mid, m * e2));
            }
        });

        // ---- Mid/side limit against left and right ----
        if (settings->msfix != 0.0f) {
            const double msfix = settings->msfix;
            // ATHlower is in decibels: a value of 10 scales the hearing threshold by 0.1 for this
            // comparison.
            const double ath_scale = std::pow(10.0, -settings->ATHlower / 10.0);
#if MUPA_HAVE_AVX2_PATHS
            if (wide_vectors_in_use()) {
                mid_side_limit_wide(st, msfix, ath_scale);
            } else
#endif
            {
                for_each_band_value(st, [&](double& t0, double& t1, double& t2, double& t3, double&, double&,
                                            double&, double&, bool is_long, int sb) {
                    // Short bands index the long partitions' ATH by their short partition numbers.
                    const int part = is_long ? (parts.band_low_part_l[sb] + parts.band_high_part_l[sb]) / 2
                                             : (parts.band_low_part_s[sb] + parts.band_high_part_s[sb]) / 2;
                    const double a = st->ath->partition_ath[part] * ath_scale;
                    // All four thresholds are lifted to the hearing threshold for the comparison,
                    // so that inaudibly small left or right values do not press mid and side down.
                    const double L = std::max(t0, a), R = std::max(t1, a);
                    double M = std::max(t2, a), S = std::max(t3, a);
                    double half = (M + S) * 0.5;
                    // (With M = S = 0 the scaling changes nothing; it is skipped
                    // rather than divided by zero.)
                    if (half > 0.0 && L * msfix < half) {
                        const double f = L * msfix / half;
                        M *= f;
                        S *= f;
                        half = (M + S) * 0.5;
                    }
                    if (half > 0.0 && R * msfix < half) {
                        const double f = R * msfix / half;
                        M *= f;
                        S *= f;
                    }
                    // M and S may have been lifted to the hearing threshold above, so the minimum
                    // with the original makes sure that the limit can lower a threshold but not
                    // raise it.
                    t2 = std::min(M, t2);
                    t3 = std::min(S, t3);
                });
            }
        }

        // ---- Mid/side ratios of this block ----
        auto spread_db = [](double a, double b) {
            const double x1 = std::min(a, b), x2 = std::max(a, b);
            // Powers that differ by a factor of 1000 or more count as 3, which also keeps a zero
            // x1 out of the division. A ratio of 10 gives 1.
            return x2 >= 1000.0 * x1 ? 3.0 : std::log10(x2 / x1);
        };
        double sum = 0.0;
        // Leaves out the lowest five long bands, and below the lowest three short ones, and the
        // divisors match. If the two channels differ by a factor of 2 in every band counted, the
        // mean is 0.301 and the ratio 0.21.
        for (int sb = 5; sb < LONG_BANDS; ++sb) sum += spread_db(st->threshold[0].l[sb], st->threshold[1].l[sb]);
        ratio_l = psy_mid_side_ratio(sum, LONG_BANDS - 5);
        sum = 0.0;
        for (int sb = 3; sb < SHORT_BANDS; ++sb) {
            for (int w = 0; w < 3; ++w) sum += spread_db(st->threshold[0].s[sb][w], st->threshold[1].s[sb][w]);
        }
        ratio_s = psy_mid_side_ratio(sum, (SHORT_BANDS - 3) * 3);
    }

    // ---- Block types ----
    if (settings->short_blocks == short_blocks_coupled && coded == 2) {
        // With coupled blocks an attack in either channel makes both short, before the types are
        // worked out.
        if (use_long[0] == 0 || use_long[1] == 0) use_long[0] = use_long[1] = 0;
    }
    bool all_short = true;
    for (int ch = 0; ch < coded; ++ch) {
        // The call may still change the pending type through the pointer, so it has to precede the
        // copy to block_types. The new type replaces the pending one only after that copy.
        const int fresh = next_block_type(use_long[ch], &st->pending_block_type[ch]);
        block_types[ch] = st->pending_block_type[ch];
        if (block_types[ch] != 2) all_short = false;
        st->pending_block_type[ch] = fresh;
    }

    *ms_ratio = all_short ? st->saved_ms_ratio_s : st->saved_ms_ratio_l;
    // The ratios handed out belong to the same granule as the block types, so the saved ones are
    // read before these lines store the new ones. Without joint stereo both are 0.
    st->saved_ms_ratio_s = ratio_s;
    st->saved_ms_ratio_l = ratio_l;
    *ms_ratio_next = ratio_l;
    return 0;
}
