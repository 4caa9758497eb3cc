// The quantization stage's kernels: the loops over lines and bands of the
// quantizer, the noise measurement, the amplification and mag34. One table per
// instruction-set level, each in a file of its own; every form gives the same
// bits as the plain one (the same operations in the same order per element).
#ifndef MUPA_QUANTIZER_KERNELS_H
#define MUPA_QUANTIZER_KERNELS_H

#include <cstdint>

#include "cpu_level.h"
#include "quantization/quantizer.h"

// What the steps of the long bands of a noise measurement are made of.
struct long_band_inputs {
    const int* edges;          // band bounds l[0..count]
    const int* scalefactors;   // scalefactor of each band
    const int32_t* pre;        // pre-emphasis of each band (all 0 without preflag)
    int shift;                 // scalefac_scale + 1
    int gain;                  // global gain
    int used;                  // lines from here on are 0 in spectrum and values
    const double* allowed_in;  // allowed distortion of each band
    int count;                 // long bands measured
};

struct QuantizerKernels {
    // Single-precision energies of `count` consecutive bands of the given widths
    // from xr on, each one line after another (the float rounding of every step).
    void (*band_energies)(const double* xr, const int* widths, int count, float* energies);
    // Noise of each listed band: the squares of |xr| - pow43[ix] * step added in line order.
    void (*bands_noise)(const double* xr, const int* ix, const noise_band* bands, int count, double* noise);
    // The first line (a multiple of 4) from which on spectrum and values are all 0.
    int (*nonzero_end)(const double* xr, const int* ix);
    // Whether the values from line `from` (a multiple of 4) to 576 are all 0.
    bool (*zero_from)(const int* ix, int from);
    // Whether n values at a and b are the same.
    bool (*same_values)(const int* a, const int* b, int n);
    // n values from `from` to `to`.
    void (*copy_values)(int* to, const int* from, int n);
    // First line, lines, step and allowed distortion of every long band.
    void (*long_bands)(const long_band_inputs* in, noise_band* bands, double* allowed);
    // Quantized values of mag34[i] * istep for the first `lines` lines (a multiple
    // of 4): nearest-level rounding, and the ISO rounding.
    void (*quantize_lines)(const double* mag34, int* ix, double istep, int lines);
    void (*quantize_lines_ISO)(const double* mag34, int* ix, double istep, int lines);
    // mag34 = |xr|^(3/4) of the 576 lines; *large when a magnitude exceeds 1e-20,
    // *nan when one is not a number.
    void (*mag34)(const double* xr, double* mag34, bool* large, bool* nan);
    // Each of n values times factor.
    void (*scale_lines)(double* v, int n, double factor);
    // Bit i set for each of the n values v[i] at or above the trigger (n <= 64).
    uint64_t (*at_or_above)(const double* v, int n, double trigger);
    // Largest of `largest` and the n values that compare (NaN never does).
    double (*largest_ratio)(double largest, const double* v, int n);
};

extern const QuantizerKernels quantizer_kernels_plain;
extern const QuantizerKernels quantizer_kernels_sse2;
extern const QuantizerKernels quantizer_kernels_avx2;
// The AVX2 kernels with the AVX-512 line quantizers (defined beside the AVX2 table).
extern const QuantizerKernels quantizer_kernels_avx512;

// The table for the level in use (chosen once).
const QuantizerKernels& quantizer_kernels();
// The table a level gets (for the tests).
const QuantizerKernels& quantizer_kernels_at(CpuLevel level);

// Forms one level's table shares with a lower level's.
namespace quantizer_plain {
void copy_values(int* to, const int* from, int n);
void long_bands(const long_band_inputs* in, noise_band* bands, double* allowed);
}  // namespace quantizer_plain
namespace quantizer_sse2 {
void band_energies(const double* xr, const int* widths, int count, float* energies);
int nonzero_end(const double* xr, const int* ix);
bool zero_from(const int* ix, int from);
void scale_lines(double* v, int n, double factor);
uint64_t at_or_above(const double* v, int n, double trigger);
double largest_ratio(double largest, const double* v, int n);
}  // namespace quantizer_sse2
namespace quantizer_avx512 {
void quantize_lines(const double* mag34, int* ix, double istep, int lines);
void quantize_lines_ISO(const double* mag34, int* ix, double istep, int lines);
}  // namespace quantizer_avx512

#endif
