// Analysis filterbank and MDCT with precomputed tables: the windowing and
// the 32-band cosine matrixing of each filterbank step, and the windowed
// MDCT kernels of the four block types, are table products only, run through
// the kernel table of the instruction-set level in use.
#include "analysis/filterbank_mdct.h"

#include "analysis/filterbank_kernels.h"
#include "encoder_state.h"

const int order[32] = {0, 1, 16, 17, 8, 9, 24, 25, 4, 5, 20, 21, 12, 13, 28, 29,
                       2, 3, 18, 19, 10, 11, 26, 27, 6, 7, 22, 23, 14, 15, 30, 31};

namespace {

const FilterbankKernels* const filterbank_forms[CPU_LEVEL_COUNT] = {
    &filterbank_kernels_plain, MUPA_X86_FORM(filterbank_kernels_sse2), MUPA_X86_FORM(filterbank_kernels_avx2),
    nullptr};

// Kernel row of a long block type.
int long_row(int block_type) { return block_type == 1 ? 1 : block_type == 3 ? 2 : 0; }

}  // namespace

const FilterbankKernels& filterbank_kernels() {
    static const FilterbankKernels& kernels = pick_kernels(filterbank_forms);
    return kernels;
}

const FilterbankKernels& filterbank_kernels_at(CpuLevel level) { return pick_kernels(filterbank_forms, level); }

void window_subband(const sample_t* x, double out[32]) { filterbank_kernels().subband_step(x, out, false); }

void mdct_long(const double y[36], int block_type, double xr[18]) {
    filterbank_kernels().mdct_long(y, y + 18, 1, long_row(block_type), xr);
}

void mdct_short(const double y[36], double xr[18]) { filterbank_kernels().mdct_short(y, y + 18, 1, xr); }

void alias_reduce_band(double* xr, int b) { filterbank_kernels().alias_reduce_band(xr, b); }

void mdct_sub48(encoder_state* state, const sample_t* w0, const sample_t* w1) {
    const FilterbankKernels& kernels = filterbank_kernels();
    const int granules = state->granules_per_frame < 2 ? 1 : 2;
    const int channels = state->out_channels < 2 ? 1 : 2;
    for (int ch = 0; ch < channels; ++ch) {
        const sample_t* w = ch == 0 ? w0 : w1;
        for (int gr = 0; gr < granules; ++gr) {
            double(*fresh)[32] = state->subband_samples[ch][1 - gr];
            const double(*old)[32] = state->subband_samples[ch][gr];
            granule_coding* gi = &state->l3_side.gr[gr][ch];
            double* xr = gi->xr;

            // Eighteen filterbank steps; odd bands of every odd slot are
            // negated (the standard's frequency inversion).
            for (int s = 0; s < 18; s += 2) {
                kernels.subband_step(w + 286 + 576 * gr + 32 * s, fresh[s], false);
                kernels.subband_step(w + 286 + 576 * gr + 32 * (s + 1), fresh[s + 1], true);
            }

            // Subband gains of the polyphase highpass and lowpass.
            for (int b = state->highpass_start_band; b <= state->highpass_end_band; ++b) {
                if (b < 0 || b > 31) continue;
                for (int s = 0; s < 18; ++s) fresh[s][order[b]] *= state->highpass_gain[b];
            }
            for (int b = state->lowpass_start_band; b <= state->lowpass_end_band; ++b) {
                if (b < 0 || b > 31) continue;
                for (int s = 0; s < 18; ++s) fresh[s][order[b]] *= state->lowpass_gain[b];
            }

            for (int b = 0; b < 32; ++b) {
                int type = gi->block_type;
                if (gi->mixed_block_flag && b < 2) type = 0;
                double* line = xr + 18 * b;
                if (b >= state->lowpass_band || b <= state->highpass_band) {
                    for (int k = 0; k < 18; ++k) line[k] = 0.0;
                } else {
                    // The band's 36 subband samples: column order[b] of the
                    // previous and of this granule's filterbank output.
                    const int pos = order[b];
                    if (type == 2) {
                        kernels.mdct_short(&old[0][pos], &fresh[0][pos], 32, line);
                    } else {
                        kernels.mdct_long(&old[0][pos], &fresh[0][pos], 32, long_row(type), line);
                    }
                }
                if (type != 2 && b > 0) kernels.alias_reduce_band(xr, b);
            }
        }
        if (granules == 1) {
            for (int s = 0; s < 18; ++s) {
                for (int pos = 0; pos < 32; ++pos) {
                    state->subband_samples[ch][0][s][pos] = state->subband_samples[ch][1][s][pos];
                }
            }
        }
    }
}
