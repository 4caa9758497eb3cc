// SSE2 form of the sample intake's kernels: four or eight samples at a time,
// each converted exactly as the plain loop converts it.
#include <emmintrin.h>

#include "driver/intake_kernels.h"

namespace {

void int16_to_samples_sse2(const int16_t* in, sample_t* out, int n) {
    int i = 0;
    // Only whole blocks of eight enter this loop, so no load or store passes n; the scalar loop
    // below takes the remaining 0 to 7 samples.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Unpacking v with itself puts each sample in the upper half of a 32-bit lane, and the
        // arithmetic shift brings it down with its sign: -2 becomes 0xFFFEFFFE, then 0xFFFFFFFE,
        // which is -2 again.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(lo));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(hi));
    }
    for (; i < n; ++i) out[i] = static_cast<sample_t>(in[i]);
}

void int32_to_samples_sse2(const int32_t* in, sample_t* out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    for (; i < n; ++i) out[i] = static_cast<sample_t>(in[i]);
}

void int32_scaled_to_samples_sse2(const int32_t* in, sample_t* out, int n) {
    int i = 0;
    const __m128d f = _mm_set1_pd(FULL_SCALE_32_TO_16);
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // The conversion to double reads just the two low integers of v, so a block of four is
        // done in two halves.
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(v), f));
        // Shifting right by 8 bytes moves integers 2 and 3 into the low half, where the conversion
        // reads them.
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(v, 8)), f));
        _mm_storeu_ps(out + i, _mm_movelh_ps(lo, hi));
    }
    for (; i < n; ++i) out[i] = static_cast<sample_t>(in[i] * FULL_SCALE_32_TO_16);
}

void interleaved_int16_to_samples_sse2(const int16_t* pairs, sample_t* left, sample_t* right, int n) {
    int i = 0;
    // Four pairs at a time: the low halves of the 32-bit lanes are the left
    // samples, the high halves the right.
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * i));
        // The left shift drops the right sample and puts the left one's sign bit on top, so the
        // shift back extends it: the pair (-3, 5) is 0x0005FFFD, then 0xFFFD0000, then -3.
        const __m128i l = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
        const __m128i r = _mm_srai_epi32(v, 16);
        _mm_storeu_ps(left + i, _mm_cvtepi32_ps(l));
        _mm_storeu_ps(right + i, _mm_cvtepi32_ps(r));
    }
    for (; i < n; ++i) {
        left[i] = static_cast<sample_t>(pairs[2 * i]);
        right[i] = static_cast<sample_t>(pairs[2 * i + 1]);
    }
}

void mix_to_mono_sse2(sample_t* left, const sample_t* right, int n) {
    int i = 0;
    const __m128d half = _mm_set1_pd(0.5);
    for (; i + 4 <= n; i += 4) {
        // The addition stays in single precision, as in the scalar loop, and only the halving is
        // done in double. Both inputs are loaded before left is overwritten.
        const __m128 sum = _mm_add_ps(_mm_loadu_ps(left + i), _mm_loadu_ps(right + i));
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(sum), half));
        // The upper two sums are moved down first because the widening reads only the low two
        // floats.
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(sum, sum)), half));
        _mm_storeu_ps(left + i, _mm_movelh_ps(lo, hi));
    }
    for (; i < n; ++i) left[i] = static_cast<sample_t>((left[i] + right[i]) * 0.5);
}

}  // namespace

// Same positional order as the plain table, since callers reach either one through the same
// fields.
const IntakeKernels intake_kernels_sse2 = {int16_to_samples_sse2, int32_to_samples_sse2,
                                           int32_scaled_to_samples_sse2,
                                           interleaved_int16_to_samples_sse2, mix_to_mono_sse2};
