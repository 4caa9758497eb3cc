// The quantization stage's kernels in SSE2: two double lanes, each the plain
// form's operations in the same order.
#include <emmintrin.h>

#include <cassert>
#include <cstdint>

#include "quantization/quantizer_kernels.h"

namespace {

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

// Noise of the lines from..n-1 added in order to the noise so far.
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

// Two bands at once, one in each double lane, with the operations of
// band_noise_from: line l of both bands added to their sums.
struct band_pair {
    const double* xa;
    const double* xb;
    const int* ia;
    const int* ib;
    __m128d step;
    __m128d sum;

    band_pair(const double* xr, const int* ix, const noise_band& a, const noise_band& b)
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

    // Both lanes up to the shorter band's end, then each lane alone to its band's end.
    void finish(int from, const noise_band& a, const noise_band& b, double out[2]) {
        const int both = a.lines < b.lines ? a.lines : b.lines;
        for (int l = from; l < both; ++l) add_line(l);
        double sums[2];
        _mm_storeu_pd(sums, sum);
        out[0] = band_noise_from(sums[0], xa, ia, both, a.lines, a.step);
        out[1] = band_noise_from(sums[1], xb, ib, both, b.lines, b.step);
    }
};

// Four bands at once: two pairs side by side while all four have lines left.
void four_bands_noise(const double* xr, const int* ix, const noise_band* t, double out[4]) {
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

void bands_noise(const double* xr, const int* ix, const noise_band* bands, int count, double* noise) {
    int k = 0;
    for (; k + 4 <= count; k += 4) four_bands_noise(xr, ix, bands + k, noise + k);
    if (k + 2 <= count) {
        band_pair(xr, ix, bands[k], bands[k + 1]).finish(0, bands[k], bands[k + 1], noise + k);
        k += 2;
    }
    if (k < count)
        noise[k] = band_noise_from(0.0, xr + bands[k].start, ix + bands[k].start, 0, bands[k].lines, bands[k].step);
}

bool same_values(const int* a, const int* b, int n) {
    int l = 0;
    __m128i differ = _mm_setzero_si128();
    for (; l + 4 <= n; l += 4)
        differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l))));
    if (l + 2 <= n) {
        differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + l)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + l))));
        l += 2;
    }
    const int rest = l < n ? a[l] ^ b[l] : 0;
    return rest == 0 && _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
}

// Four lines at a time: the plain form's operations in the same order and
// precision (max/min give exactly the clamp's results, NaN included; the float
// conversion rounds to nearest as the cast does), without its branches.
inline __m128i round_magic4(__m128d lo, __m128d hi) {
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    return _mm_sub_epi32(_mm_castps_si128(f), _mm_set1_epi32(ROUNDING_OFFSET_BITS));
}

inline __m128d clamp_product2(__m128d v) {
    return _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

void quantize_lines(const double* mag34, int* ix, double istep, int lines) {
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

void quantize_lines_ISO(const double* mag34, int* ix, double istep, int lines) {
    const __m128d step = _mm_set1_pd(istep);
    const __m128d magic = _mm_set1_pd(ROUNDING_OFFSET_ISO);
    for (int i = 0; i < lines; i += 4) {
        const __m128d x01 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i), step));
        const __m128d x23 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i + 2), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i),
                         round_magic4(_mm_add_pd(x01, magic), _mm_add_pd(x23, magic)));
    }
}

// Lines above the last pair with a non-zero line give +0, as the square roots do.
void mag34(const double* xr, double* mag34, bool* large, bool* nan) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128d zero = _mm_setzero_pd();
    int end = 576;
    while (end > 0 && _mm_movemask_pd(_mm_cmpneq_pd(_mm_and_pd(_mm_loadu_pd(xr + end - 2), magnitude), zero)) == 0)
        end -= 2;
    for (int i = end; i < 576; i += 2) _mm_storeu_pd(mag34 + i, zero);
    const __m128d tiny = _mm_set1_pd(1e-20);
    __m128d above = zero, unordered = zero;
    for (int i = 0; i < end; i += 2) {
        const __m128d a = _mm_and_pd(_mm_loadu_pd(xr + i), magnitude);
        _mm_storeu_pd(mag34 + i, _mm_sqrt_pd(_mm_mul_pd(a, _mm_sqrt_pd(a))));
        above = _mm_or_pd(above, _mm_cmpgt_pd(a, tiny));
        unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(a, a));
    }
    *large = _mm_movemask_pd(above) != 0;
    *nan = _mm_movemask_pd(unordered) != 0;
}

}  // namespace

namespace quantizer_sse2 {

// Two bands at a time side by side in the lanes over their common width (each
// lane the same serial sum, the float rounding of every step included), then
// the wider one goes on alone: the two dependency chains overlap.
void band_energies(const double* xr, const int* widths, int count, float* energies) {
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const double* first = xr;
        const double* second = xr + widths[k];
        const int common = widths[k] < widths[k + 1] ? widths[k] : widths[k + 1];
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
    if (k < count) {
        float e = 0.0f;
        for (int l = 0; l < widths[k]; ++l) e = static_cast<float>(e + xr[l] * xr[l]);
        energies[k] = e;
    }
}

int nonzero_end(const double* xr, const int* ix) {
    int used = 576;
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
    return used;
}

bool zero_from(const int* ix, int from) {
    int l = from;
    __m128i any = _mm_setzero_si128();
    for (; l + 8 <= 576; l += 8)
        any = _mm_or_si128(any, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l + 4))));
    if (l < 576) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + l)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF;
}

// Each line its own product: two at a time.
void scale_lines(double* v, int n, double factor) {
    int l = 0;
    const __m128d f = _mm_set1_pd(factor);
    for (; l + 2 <= n; l += 2) _mm_storeu_pd(v + l, _mm_mul_pd(_mm_loadu_pd(v + l), f));
    for (; l < n; ++l) v[l] *= factor;
}

uint64_t at_or_above(const double* v, int n, double trigger) {
    uint64_t bits = 0;
    int i = 0;
    const __m128d t = _mm_set1_pd(trigger);
    for (; i + 2 <= n; i += 2)
        bits |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmpge_pd(_mm_loadu_pd(v + i), t))) << i;
    for (; i < n; ++i)
        if (v[i] >= trigger) bits |= uint64_t{1} << i;
    return bits;
}

// Each lane keeps the largest of its values.
double largest_ratio(double largest, const double* v, int n) {
    int i = 0;
    __m128d lanes = _mm_set1_pd(largest);
    for (; i + 2 <= n; i += 2) lanes = _mm_max_pd(_mm_loadu_pd(v + i), lanes);
    double two[2];
    _mm_storeu_pd(two, lanes);
    largest = two[0] < two[1] ? two[1] : two[0];
    for (; i < n; ++i) largest = largest < v[i] ? v[i] : largest;
    return largest;
}

}  // namespace quantizer_sse2

const QuantizerKernels quantizer_kernels_sse2 = {
    quantizer_sse2::band_energies, bands_noise,
    quantizer_sse2::nonzero_end,   quantizer_sse2::zero_from,
    same_values,                   quantizer_plain::copy_values,
    quantizer_plain::long_bands,   quantize_lines,
    quantize_lines_ISO,            mag34,
    quantizer_sse2::scale_lines,   quantizer_sse2::at_or_above,
    quantizer_sse2::largest_ratio,
};
