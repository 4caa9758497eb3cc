// Kernels of the analysis filterbank and the MDCT, one table per
// instruction-set level (filterbank_kernels_plain.cpp, _sse2.cpp, _avx2.cpp);
// every form gives the same bits as the plain one.
#ifndef MUPA_FILTERBANK_KERNELS_H
#define MUPA_FILTERBANK_KERNELS_H

#include "cpu_level.h"
#include "mupa.h"

// The precomputed tables of the filterbank and MDCT, built on the first call
// of filterbank_table().
struct filterbank_tables {
    // Prototype lowpass h[n] = D[n] / 32 (smooth form), times 1/2.384e-6,
    // with the sign (-1)^(n div 64) of cos((2b + 1)(n - 16) pi / 64) over
    // its blocks of 64 folded in, so that plain partial sums suffice.
    double window[512];
    // The window reversed within each block of 64: window_reversed[64k + 63 - j]
    // = window[64k + j].
    double window_reversed[512];
    // cos((2b + 1) p pi / 64): band b from the folded partial sums V[p].
    double matrix[32][32];
    // The same, transposed: matrix_t[p][b] = matrix[b][p].
    double matrix_t[32][32];
    // Windowed long MDCT kernels of block types 0, 1, 3 (rows 0, 1, 2), scaled.
    double long_kernel[3][18][36];
    // The long kernels transposed: long_kernel_t[t][i][k] = long_kernel[t][k][i].
    double long_kernel_t[3][36][18];
    // Windowed short MDCT kernel, scaled.
    double short_kernel[6][12];
    // Transposed: short_kernel_t[i][k] = short_kernel[k][i].
    double short_kernel_t[12][6];
    // Alias-reduction butterflies: cs = 1 / sqrt(1 + c^2), ca = c / sqrt(1 + c^2).
    double cs[8];
    double ca[8];
};

const filterbank_tables& filterbank_table();

struct FilterbankKernels {
    // One filterbank step as window_subband, with the odd bands negated when
    // negate_odd is set.
    void (*subband_step)(const sample_t* x, double out[32], bool negate_odd);
    // The long MDCT of one band with kernel row `row` (block type 0, 1, 3 for
    // rows 0, 1, 2), whose 36 inputs are older[0], older[stride], ... (the
    // first 18) and newer[0], newer[stride], ... (the last 18); stride 1 or 32.
    void (*mdct_long)(const double* older, const double* newer, int stride, int row, double xr[18]);
    // The three short MDCTs of one band (inputs as for mdct_long), stored
    // xr[3k + window].
    void (*mdct_short)(const double* older, const double* newer, int stride, double xr[18]);
    // Alias reduction between band b - 1 and band b of xr (b = 1..31).
    void (*alias_reduce_band)(double* xr, int b);
};

extern const FilterbankKernels filterbank_kernels_plain;
extern const FilterbankKernels filterbank_kernels_sse2;
extern const FilterbankKernels filterbank_kernels_avx2;

// The table of the level in use, and of a given level (for the tests).
const FilterbankKernels& filterbank_kernels();
const FilterbankKernels& filterbank_kernels_at(CpuLevel level);

// The SSE2 short MDCT, which the AVX2 table shares.
void filterbank_mdct_short_sse2(const double* older, const double* newer, int stride, double xr[18]);

#endif
