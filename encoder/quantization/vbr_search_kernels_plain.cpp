// Plain C++ form of the VBR search kernel.
#include "quantization/quantizer.h"
#include "quantization/vbr_search_kernels.h"

namespace {

// The sums never decrease (every term is a square and none is NaN), so a sum
// that has passed xmin stays above it: testing every four lines gives the same
// answer as testing every line.
bool three_step_within_plain(const double* abs_xr, const double* mag34, int lines,
                             const double* isteps, const double* steps, double xmin) {
    const double istep0 = isteps[0], istep1 = isteps[1], istep2 = isteps[2];
    const double step0 = steps[0], step1 = steps[1], step2 = steps[2];
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0;
    for (int j = 0; j < lines; j += 4) {
        for (int i = j; i < j + 4; ++i) {
            const double a = abs_xr[i], m = mag34[i];
            if (m * istep0 < 0.5) {
                // Below one half the value quantizes to 0 at every step (the
                // finest has the largest product): the error is a itself.
                sum0 += a * a;
                sum1 += a * a;
                sum2 += a * a;
                continue;
            }
            const double e0 = a - pow43[quantize_value(m * istep0)] * step0;
            const double e1 = a - pow43[quantize_value(m * istep1)] * step1;
            const double e2 = a - pow43[quantize_value(m * istep2)] * step2;
            sum0 += e0 * e0;
            sum1 += e1 * e1;
            sum2 += e2 * e2;
        }
        if (sum0 > xmin || sum1 > xmin || sum2 > xmin) return false;
    }
    return sum0 <= xmin && sum1 <= xmin && sum2 <= xmin;
}

}  // namespace

const VbrSearchKernels vbr_search_kernels_plain = {three_step_within_plain};

const VbrSearchKernels& vbr_search_kernels_at(CpuLevel level) {
    static const VbrSearchKernels* const forms[CPU_LEVEL_COUNT] = {
        &vbr_search_kernels_plain, MUPA_X86_FORM(vbr_search_kernels_sse2),
        MUPA_X86_FORM(vbr_search_kernels_avx2), nullptr};
    return pick_kernels(forms, level);
}

const VbrSearchKernels& vbr_search_kernels() {
    static const VbrSearchKernels& kernels = vbr_search_kernels_at(active_cpu_level());
    return kernels;
}
