// The quantization stage's kernels in AVX2: four double lanes, each the plain
// form's operations in the same order. Everything here but the table stays in
// this file (no inline code shared with files built for other processors).
#include <immintrin.h>
#include <math.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "quantization/quantizer_kernels.h"

namespace {

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

// Noise of the lines from..n-1 against dequantized values at the given step,
// added in order to the noise so far.
inline double band_noise_from(double noise, const double* xr, const int* ix, int from, int n, double step) {
    for (int l = from; l < n; ++l) {
        assert(ix[l] >= 0 && ix[l] <= MAX_QUANTIZED_VALUE + 1);
        unsigned q = static_cast<unsigned>(ix[l]);
        q = q < static_cast<unsigned>(POW43_TABLE_SIZE) ? q : static_cast<unsigned>(POW43_TABLE_SIZE - 1);
        const double temp = __builtin_fabs(xr[l]) - pow43[q] * step;
        noise += temp * temp;
    }
    return noise;
}

// table[n] for the four values n (pow43 or adj43asm): four plain loads
// (faster here than a gather, and without a branch on the values).
inline __m256d loaded_entries(const double* table, __m128i n) {
    const uint64_t first = static_cast<uint64_t>(_mm_cvtsi128_si64(n));
    const uint64_t second = static_cast<uint64_t>(_mm_extract_epi64(n, 1));
    const __m128d low = _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(first)), table + (first >> 32));
    const __m128d high = _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(second)), table + (second >> 32));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

// Squares of the noise of four lines, as band_noise_from forms them.
inline __m256d line_squares_wide(const double* xr, const int* ix, __m256d steps) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128i top = _mm_set1_epi32(POW43_TABLE_SIZE - 1);
    const __m128i q = _mm_min_epu32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ix)), top);
    const __m256d p = loaded_entries(pow43, q);
    const __m256d d = _mm256_sub_pd(_mm256_and_pd(_mm256_loadu_pd(xr), magnitude), _mm256_mul_pd(p, steps));
    return _mm256_mul_pd(d, d);
}

// band_noise_from for one band: the squares of four lines at a time,
// each added to the sum in line order.
double band_noise_from_wide(double noise, const double* xr, const int* ix, int from,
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
void two_bands_noise_wide(const double* xr, const int* ix, const noise_band& a,
                                             const noise_band& b, int from, double sum_a, double sum_b,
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
// that each register holds one line of all four; the table read by plain loads.
void four_bands_noise_wide(const double* xr, const int* ix, const noise_band* t,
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
    __m256d sum = _mm256_setzero_pd();
#define ADD_LINES(x, q) \
    do { \
        const __m256d p = loaded_entries(pow43, _mm_min_epu32((q), top)); \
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

// Whether n values at a and b are the same, eight at a time (the last eight
// overlapping those before where n is no multiple of 8; fewer than eight by
// four or two, the first and the last ones).
bool same_values_wide(const int* a, const int* b, int n) {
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
void copy_values_wide(int* to, const int* from, int n) {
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


// The long bands four at a time from band 0 on, while their gains are inside
// the step table; returns the number of bands done.
int long_bands_vector(const int* edges, const int* scalefactors, const int32_t* pre, int shift, int gain,
                      int used, const double* allowed_in, int count, noise_band* tasks, double* allowed) {
    static_assert(sizeof(noise_band) == 16 && offsetof(noise_band, lines) == 4 && offsetof(noise_band, step) == 8,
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
        // Gains outside 0..329 take the computed step: left to the loop after this one.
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

// Four lines in one register: the operations of the plain form lane by lane.
inline __m256d clamp_product4(__m256d v) {
    return _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()),
                         _mm256_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

inline __m128i round_magic4_wide(__m256d v) {
    return _mm_sub_epi32(_mm_castps_si128(_mm256_cvtpd_ps(v)), _mm_set1_epi32(ROUNDING_OFFSET_BITS));
}

// Four lines from their values plus the float-magic addend m: first the
// nearest integers n, then the nearest integers of m + adj43asm[n].
inline __m128i quantized_four(__m256d m) {
    return round_magic4_wide(_mm256_add_pd(m, loaded_entries(adj43asm, round_magic4_wide(m))));
}

// No test for all-zero lines: the callers quantize only up to the last nonzero
// line, where such a test mispredicts more often than it saves.
void quantize_lines_wide(const double* mag34, int* ix, double istep,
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

void quantize_lines_ISO_wide(const double* mag34, int* ix, double istep,
                                                int lines) {
    const __m256d step = _mm256_set1_pd(istep);
    const __m256d magic = _mm256_set1_pd(ROUNDING_OFFSET_ISO);
    for (int i = 0; i < lines; i += 4) {
        const __m256d x = clamp_product4(_mm256_mul_pd(_mm256_loadu_pd(mag34 + i), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), round_magic4_wide(_mm256_add_pd(x, magic)));
    }
}

// mag34 of the lines four at a time; lines above the last block of four with
// a non-zero line are zero (their mag34 is +0, as the square roots give). Sets
// *large when a magnitude exceeds 1e-20 and *nan when one is not a number.
void mag34_wide(const double* xr, double* mag34, bool* large, bool* nan) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d zero = _mm256_setzero_pd();
    int end = 576;
    while (end > 0) {
        const __m256d a = _mm256_and_pd(_mm256_loadu_pd(xr + end - 4), magnitude);
        if (_mm256_movemask_pd(_mm256_cmp_pd(a, zero, _CMP_NEQ_UQ)) != 0) break;
        end -= 4;
    }
    for (int i = end; i < 576; i += 4) _mm256_storeu_pd(mag34 + i, zero);
    const __m256d tiny = _mm256_set1_pd(1e-20);
    __m256d above = zero, unordered = zero;
    for (int i = 0; i < end; i += 4) {
        const __m256d a = _mm256_and_pd(_mm256_loadu_pd(xr + i), magnitude);
        _mm256_storeu_pd(mag34 + i, _mm256_sqrt_pd(_mm256_mul_pd(a, _mm256_sqrt_pd(a))));
        above = _mm256_or_pd(above, _mm256_cmp_pd(a, tiny, _CMP_GT_OQ));
        unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
    }
    *large = _mm256_movemask_pd(above) != 0;
    *nan = _mm256_movemask_pd(unordered) != 0;
}

void bands_noise(const double* xr, const int* ix, const noise_band* bands, int count, double* noise) {
    int k = 0;
    for (; k + 4 <= count; k += 4) four_bands_noise_wide(xr, ix, bands + k, noise + k);
    if (k + 2 <= count) {
        two_bands_noise_wide(xr, ix, bands[k], bands[k + 1], 0, 0.0, 0.0, noise + k);
        k += 2;
    }
    if (k < count)
        noise[k] = band_noise_from_wide(0.0, xr + bands[k].start, ix + bands[k].start, 0, bands[k].lines,
                                        bands[k].step);
}

void long_bands(const long_band_inputs* in, noise_band* bands, double* allowed) {
    const int* edges = in->edges;
    int sfb = long_bands_vector(edges, in->scalefactors, in->pre, in->shift, in->gain, in->used, in->allowed_in,
                                in->count, bands, allowed);
    for (; sfb < in->count; ++sfb) {
        const int amp = (in->scalefactors[sfb] + in->pre[sfb]) * (1 << in->shift);
        const int start = edges[sfb] - edges[0];
        const int width = edges[sfb + 1] - edges[sfb];
        const int left = in->used - start;
        const int g = in->gain - amp;
        const double step = static_cast<unsigned>(g) < static_cast<unsigned>(GAIN_TABLE_SIZE)
                                ? pow20[g]
                                : pow(2.0, (g - 210) * 0.25);
        bands[sfb] = {start, left >= width ? width : (left > 0 ? left : 0), step};
        allowed[sfb] = in->allowed_in[sfb];
    }
}

}  // namespace

const QuantizerKernels quantizer_kernels_avx2 = {
    quantizer_sse2::band_energies, bands_noise,
    quantizer_sse2::nonzero_end,   quantizer_sse2::zero_from,
    same_values_wide,              copy_values_wide,
    long_bands,                    quantize_lines_wide,
    quantize_lines_ISO_wide,       mag34_wide,
    quantizer_sse2::scale_lines,   quantizer_sse2::at_or_above,
    quantizer_sse2::largest_ratio,
};

// The same kernels but for the line quantizers, which take eight lanes.
const QuantizerKernels quantizer_kernels_avx512 = {
    quantizer_sse2::band_energies, bands_noise,
    quantizer_sse2::nonzero_end,   quantizer_sse2::zero_from,
    same_values_wide,              copy_values_wide,
    long_bands,                    quantizer_avx512::quantize_lines,
    quantizer_avx512::quantize_lines_ISO, mag34_wide,
    quantizer_sse2::scale_lines,   quantizer_sse2::at_or_above,
    quantizer_sse2::largest_ratio,
};
