// Kernels of the experimental psychoacoustic model, one table per
// instruction-set level (psymodel_yb_kernels_plain.cpp, _sse2.cpp, _avx2.cpp);
// every form gives the same bits as the plain one.
#ifndef MUPA_PSYMODEL_YB_KERNELS_H
#define MUPA_PSYMODEL_YB_KERNELS_H

#include "cpu_level.h"
#include "encoder_state.h"
#include "mupa.h"

constexpr int YB_FILTERED_LINES = 576;  // high-pass filtered samples per granule
constexpr int YB_SUBBLOCKS = 9;         // energies of 64 filtered samples each
constexpr int YB_SUBBLOCK_LINES = 64;

struct YbKernels {
    // High-pass filter of the attack detector over one granule: out[i] is the
    // float sum of the 21 taps of yb_fircoef on s[i .. i + 20], added from the
    // first tap on (i = 0 .. 575).
    void (*highpass)(const sample_t* s, float* out);
    // Serial sums of squares (in double) of the nine sub-blocks of 64 filtered samples.
    void (*subblock_energies)(const float* h, double sums[YB_SUBBLOCKS]);
    // Short partition energies of the three windows: es[b][w] is the serial
    // sum of window w's power over partition b (lines below 129 only),
    // es[b][3] = 0, for b < parts.
    void (*short_energies)(const float (*power)[FFT_SHORT_LINES], const int* lines, int parts,
                           double (*es)[4]);
    // Spread energy of maskee row [k0, k_end] of the four lanes: the serial
    // sum of spread[k - k0] * es[k][w] in k order, into ecb[w].
    void (*short_spread_row)(const double* spread, const double (*es)[4], int k0, int k_end, double ecb[4]);
};

extern const YbKernels yb_kernels_plain;
extern const YbKernels yb_kernels_sse2;
extern const YbKernels yb_kernels_avx2;

// The table of the level in use, and of a given level (for the tests).
const YbKernels& yb_kernels();
const YbKernels& yb_kernels_at(CpuLevel level);

// The plain sub-block energies from sub-block `from` on (the vector forms' last one).
void yb_subblock_energies_from(const float* h, double sums[YB_SUBBLOCKS], int from);

#endif
