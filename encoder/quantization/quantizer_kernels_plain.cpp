// The quantization stage's kernels in plain C++ (every processor), and the
// choice of the table for the level in use.
#include "quantization/quantizer_kernels.h"

#include <cmath>
#include <cstring>

namespace {

// Single-precision energy of n lines starting at xr.
inline float band_energy(const double* xr, int n) {
    // The square and the sum are taken in double, then rounded to float at every line, so both the
    // order of the lines and the cast affect the result.
    float en0 = 0.0f;
    for (int l = 0; l < n; ++l) en0 = static_cast<float>(en0 + xr[l] * xr[l]);
    return en0;
}

void band_energies(const double* xr, const int* widths, int count, float* energies) {
    for (int k = 0; k < count; ++k) {
        energies[k] = band_energy(xr, widths[k]);
        // Bands lie back to back: each starts where the previous width ended.
        xr += widths[k];
    }
}

inline double band_noise(const double* xr, const int* ix, int n, double step) {
    double noise = 0.0;
    for (int l = 0; l < n; ++l) {
        assert(ix[l] >= 0 && ix[l] <= MAX_QUANTIZED_VALUE + 1);
        unsigned q = static_cast<unsigned>(ix[l]);
        // Seen as unsigned, a negative value is huge, so this one compare keeps both ends inside
        // pow43: -1 reads the last entry.
        q = q < static_cast<unsigned>(POW43_TABLE_SIZE) ? q : static_cast<unsigned>(POW43_TABLE_SIZE - 1);
        const double temp = std::fabs(xr[l]) - pow43[q] * step;
        noise += temp * temp;
    }
    return noise;
}

void bands_noise(const double* xr, const int* ix, const noise_band* bands, int count, double* noise) {
    for (int k = 0; k < count; ++k)
        noise[k] = band_noise(xr + bands[k].start, ix + bands[k].start, bands[k].lines, bands[k].step);
}

int nonzero_end(const double* xr, const int* ix) {
    int used = 576;
    while (used > 0 && (ix[used - 1] | ix[used - 2] | ix[used - 3] | ix[used - 4]) == 0 &&
           xr[used - 1] == 0.0 && xr[used - 2] == 0.0 && xr[used - 3] == 0.0 && xr[used - 4] == 0.0)
        used -= 4;
    return used;
}

// True as well when from is 576 or more, as no line is read.
bool zero_from(const int* ix, int from) {
    int any = 0;
    for (int l = from; l < 576; ++l) any |= ix[l];
    return any == 0;
}

bool same_values(const int* a, const int* b, int n) {
    int differ = 0;
    for (int l = 0; l < n; ++l) differ |= a[l] ^ b[l];
    return differ == 0;
}

// Product of a scaled magnitude and the step multiplier, kept inside the tables'
// range even for values the caller should have refused (NaN included).
inline double clamp_product(double v) {
    assert(v >= 0.0 && v <= MAX_QUANTIZED_VALUE + 0.5);
    // NaN fails this comparison and becomes 0, so this must come before the upper limit.
    v = v > 0.0 ? v : 0.0;
    return v < MAX_QUANTIZED_VALUE ? v : static_cast<double>(MAX_QUANTIZED_VALUE);
}

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

void quantize_lines(const double* mag34, int* ix, double istep, int lines) {
    for (int i = 0; i < lines; ++i) ix[i] = quantize_value(clamp_product(mag34[i] * istep));
}

void quantize_lines_ISO(const double* mag34, int* ix, double istep, int lines) {
    // Near 2^23 floats are 1 apart, so the conversion to float rounds to an integer: 2.59 gives 2,
    // 2.6 gives 3.
    for (int i = 0; i < lines; ++i) ix[i] = round_magic(clamp_product(mag34[i] * istep) + ROUNDING_OFFSET_ISO);
}

void mag34(const double* xr, double* mag34, bool* large, bool* nan) {
    bool above = false, unordered = false;
    for (int i = 0; i < 576; ++i) {
        const double a = std::fabs(xr[i]);
        // The power 3/4 from two square roots: for 16, sqrt(16 * 4) = 8.
        mag34[i] = std::sqrt(a * std::sqrt(a));
        above = above || a > 1e-20;
        // NaN is never above the threshold, so it needs its own test; only NaN differs from
        // itself.
        unordered = unordered || a != a;
    }
    *large = above;
    *nan = unordered;
}

void scale_lines(double* v, int n, double factor) {
    for (int l = 0; l < n; ++l) v[l] *= factor;
}

// Bit i stands for v[i], so n may be at most 64. Values 1, 3, 2 with trigger 2 give 6; NaN leaves
// its bit clear.
uint64_t at_or_above(const double* v, int n, double trigger) {
    uint64_t bits = 0;
    for (int i = 0; i < n; ++i)
        if (v[i] >= trigger) bits |= uint64_t{1} << i;
    return bits;
}

// Two running maxima, even and odd values (as the vector forms keep them),
// then the last odd one.
double largest_ratio(double largest, const double* v, int n) {
    double even = largest, odd = largest;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        // A NaN value fails the comparison and leaves the maximum as it was.
        even = v[i] > even ? v[i] : even;
        odd = v[i + 1] > odd ? v[i + 1] : odd;
    }
    largest = even < odd ? odd : even;
    for (; i < n; ++i) largest = largest < v[i] ? v[i] : largest;
    return largest;
}

}  // namespace

namespace quantizer_plain {

// The two ranges must not overlap.
void copy_values(int* to, const int* from, int n) {
    std::memcpy(to, from, sizeof(int) * static_cast<size_t>(n));
}

void long_bands(const long_band_inputs* in, noise_band* bands, double* allowed) {
    const int* edges = in->edges;
    for (int sfb = 0; sfb < in->count; ++sfb) {
        const int amp = (in->scalefactors[sfb] + in->pre[sfb]) * (1 << in->shift);
        // Starts count from the first edge, so bands[0] starts at 0 whatever edges[0] is.
        const int start = edges[sfb] - edges[0];
        const int width = edges[sfb + 1] - edges[sfb];
        const int left = in->used - start;
        const int g = in->gain - amp;
        // The unsigned compare sends both negative and too large g to the formula, where g = 214
        // gives 2.0.
        const double step = static_cast<unsigned>(g) < static_cast<unsigned>(GAIN_TABLE_SIZE)
                                ? pow20[g]
                                : std::pow(2.0, (g - 210) * 0.25);
        // Lines stop at used: start 20, width 8 and used 24 leave 4 lines, and a band starting
        // past used gets 0.
        bands[sfb] = {start, left >= width ? width : (left > 0 ? left : 0), step};
        allowed[sfb] = in->allowed_in[sfb];
    }
}

}  // namespace quantizer_plain

// Filled by position: quantize_lines and quantize_lines_ISO have the same signature, so swapping
// them would still compile.
const QuantizerKernels quantizer_kernels_plain = {
    band_energies, bands_noise,     nonzero_end,
    zero_from,     same_values,     quantizer_plain::copy_values,
    quantizer_plain::long_bands,    quantize_lines, quantize_lines_ISO,
    mag34,         scale_lines,     at_or_above,
    largest_ratio,
};

namespace {

constexpr const QuantizerKernels* quantizer_forms[CPU_LEVEL_COUNT] = {
    &quantizer_kernels_plain, MUPA_X86_FORM(quantizer_kernels_sse2), MUPA_X86_FORM(quantizer_kernels_avx2),
    MUPA_X86_FORM(quantizer_kernels_avx512)};

}  // namespace

const QuantizerKernels& quantizer_kernels() {
    // Chosen on the first call and kept for all later ones; the initialization is thread-safe.
    static const QuantizerKernels& chosen = pick_kernels(quantizer_forms);
    return chosen;
}

// Picks anew at each call and leaves the choice kept by quantizer_kernels() alone.
const QuantizerKernels& quantizer_kernels_at(CpuLevel level) { return pick_kernels(quantizer_forms, level); }
