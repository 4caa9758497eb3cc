// The plain forms of the experimental psychoacoustic model's kernels.
#include "analysis/psymodel_yb.h"
#include "analysis/psymodel_yb_kernels.h"

namespace {

void highpass_plain(const sample_t* s, float* out) {
    for (int i = 0; i < YB_FILTERED_LINES; ++i) {
        float sum = 0.0f;
        // The order of additions defines the result: float sums depend on it, so the vector forms
        // must start from zero and add tap 0 first as well.
        for (int j = 0; j < 21; ++j) sum += yb_fircoef[j] * s[i + j];
        out[i] = sum;
    }
}

void subblock_energies_plain(const float* h, double sums[YB_SUBBLOCKS]) { yb_subblock_energies_from(h, sums, 0); }

void short_energies_plain(const float (*power)[FFT_SHORT_LINES], const int* lines, int parts, double (*es)[4]) {
    int j = 0;
    for (int b = 0; b < parts; ++b) {
        const int end = j + lines[b] < FFT_SHORT_LINES ? j + lines[b] : FFT_SHORT_LINES;
        for (int w = 0; w < 3; ++w) {
            double e = 0.0;
            for (int i = j; i < end; ++i) e += power[w][i];
            es[b][w] = e;
        }
        es[b][3] = 0.0;
        // Advances by the full partition width even when end was clamped, so later partitions stay
        // empty.
        j += lines[b];
    }
}

void short_spread_row_plain(const double* spread, const double (*es)[4], int k0, int k_end, double ecb[4]) {
    for (int w = 0; w < 4; ++w) {
        double sum = 0.0;
        for (int k = k0; k <= k_end; ++k) sum += spread[k - k0] * es[k][w];
        ecb[w] = sum;
    }
}

}  // namespace

// Outside the unnamed namespace because the vector forms call it for the ninth sub-block. Entries
// of sums below from are left untouched.
void yb_subblock_energies_from(const float* h, double sums[YB_SUBBLOCKS], int from) {
    for (int s = from; s < YB_SUBBLOCKS; ++s) {
        double sum = 0.0;
        for (int i = YB_SUBBLOCK_LINES * s; i < YB_SUBBLOCK_LINES * s + YB_SUBBLOCK_LINES; ++i) {
            // Widening before the multiplication makes the square of a float exact in double, so
            // only the addition rounds. A float product would lose bits first.
            sum += static_cast<double>(h[i]) * h[i];
        }
        sums[s] = sum;
    }
}

const YbKernels yb_kernels_plain = {highpass_plain, subblock_energies_plain, short_energies_plain,
                                    short_spread_row_plain};
