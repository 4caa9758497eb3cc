// The newer VBR step search's kernel: the noise test of one band at three
// neighbouring steps. One table per instruction-set level, each in a file of
// its own; every form gives the same answer as the plain one.
#ifndef MUPA_VBR_SEARCH_KERNELS_H
#define MUPA_VBR_SEARCH_KERNELS_H

#include "cpu_level.h"

struct VbrSearchKernels {
    // True when, for each of the three steps k (multiplier isteps[k] on the 3/4
    // powers, step steps[k] on the magnitudes), the sum over lines 0, 1, ... in
    // that order of (abs_xr[j] - pow43[q] steps[k])^2, q the quantized value of
    // mag34[j] isteps[k], stays within xmin. `lines` is a multiple of 4 (zero
    // lines add exact zeros, so a band is padded with them); abs_xr holds no
    // NaN, and every product mag34[j] isteps[k] lies in [0, MAX_QUANTIZED_VALUE].
    bool (*three_step_within)(const double* abs_xr, const double* mag34, int lines,
                              const double* isteps, const double* steps, double xmin);
};

// The kernels of the level in use, and of a given level (for the tests).
const VbrSearchKernels& vbr_search_kernels();
const VbrSearchKernels& vbr_search_kernels_at(CpuLevel level);

// Each level's table (the x86 ones exist on x86 builds only).
extern const VbrSearchKernels vbr_search_kernels_plain;
extern const VbrSearchKernels vbr_search_kernels_sse2;
extern const VbrSearchKernels vbr_search_kernels_avx2;

#endif
