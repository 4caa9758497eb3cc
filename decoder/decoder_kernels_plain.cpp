// The decoder's kernels in plain C++ (every processor), and the choice of the table for the
// level in use.
#include <cstring>

#include "decoder_kernels.h"
#include "decoder_state.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

// Rounds halves away from zero, as the cast drops the fraction: 2.5 gives 3 and -2.5 gives -3. The
// range is tested before rounding, so 32767.2 counts as a clip although it would round to 32767.
// The counter is only added to here, never reset.
int16_t synth_round_clip(double sum, int* clip)
{
    if (sum > 32767.0) {
        (*clip)++;
        return 32767;
    }
    if (sum < -32768.0) {
        (*clip)++;
        return -32768;
    }
    return static_cast<int16_t>(sum > 0.0 ? sum + 0.5 : sum - 0.5);
}

namespace {

// Has to be declared ahead of the include below: a plain double brings no argument-dependent
// lookup, so the template finds only what precedes it.
__attribute__((always_inline)) inline double scaled(double v, int stage, int k)
{
    return v * synth_tables.cos_factors[stage][k];
}

#include "decoder_kernels_fast_dct.h"

void synth_matrix_plain(double* out0, double* out1, const double* samples)
{
    // X[m] for m = 0..31; the synthesis needs V[16 + i] = X[16 + i] and -V[32 + r] = X[16 - r].
    double X[32];
    fast_dct<32, double>::run(samples, X, 0);
    // out0 receives 17 values and out1 16, with X[16] first in both. No value is negated here; the
    // window sums carry the signs instead.
    for (int r = 0; r <= 16; r++)
        out0[r] = X[16 - r];
    for (int r = 0; r < 16; r++)
        out1[r] = X[16 + r];
}

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// Four outputs side by side, each sum in its own order: their chains of additions overlap.
void synth_window_plain(const double* h, int q, double* s)
{
    const double* w = synth_tables.window + 16 - q;
    // Neighbouring outputs lie 32 window values apart, so four outputs move w by 128. After the
    // last pass w stands 512 further on, where output 16 needs it.
    for (int j = 0; j < 16; j += 4, w += 128) {
        double sum[4];
        #pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            sum[i] = w[32 * i] * HIST(0, j + i);
        #pragma GCC unroll 8
        for (int k = 1; k < 16; k += 2) {
            #pragma GCC unroll 4
            for (int i = 0; i < 4; i++)
                sum[i] -= w[32 * i + k] * HIST(k, j + i);
            // Odd columns are subtracted and even ones added in pairs; column 15 has no even
            // partner, and going on would read a column 16.
            if (k == 15)
                break;
            #pragma GCC unroll 4
            for (int i = 0; i < 4; i++)
                sum[i] += w[32 * i + k + 1] * HIST(k + 1, j + i);
        }
        for (int i = 0; i < 4; i++)
            s[j + i] = sum[i];
    }
    {
        double sum = w[0] * HIST(0, 16);
        for (int k = 2; k < 16; k += 2)
            sum += w[k] * HIST(k, 16);
        s[16] = sum;
    }
    // Outputs 17-31 read rows 15 down to 1 and the window backwards (output j's window at
    // window + 496 + q - 32 (j - 17)); 17-28 four at a time, 29-31 one at a time.
    w = synth_tables.window + 496 + q;
    int j = 17;
    // Runs for j = 17, 21 and 25, leaving w in place for output 29.
    for (; j + 4 <= 29; j += 4, w -= 128) {
        double sum[4];
        for (int i = 0; i < 4; i++)
            sum[i] = -w[-32 * i - 1] * HIST(0, 32 - j - i);
        #pragma GCC unroll 15
        for (int k = 1; k < 16; k++) {
            // Columns 0 to 14 read w[-1] down to w[-15], and column 15 takes w[0] rather than
            // w[-16]. Every term is subtracted here, unlike in outputs 0-15.
            const int offset = k == 15 ? 0 : -1 - k;
            #pragma GCC unroll 4
            for (int i = 0; i < 4; i++)
                sum[i] -= w[-32 * i + offset] * HIST(k, 32 - j - i);
        }
        for (int i = 0; i < 4; i++)
            s[j + i] = sum[i];
    }
    for (; j < 32; j++, w -= 32) {
        const int r = 32 - j;
        double sum = -w[-1] * HIST(0, r);
        for (int k = 1; k < 15; k++)
            sum -= w[-1 - k] * HIST(k, r);
        sum -= w[0] * HIST(15, r);
        s[j] = sum;
    }
}

#undef HIST

void synth_matrix_two_plain(double* left0, double* left1, double* right0, double* right1, const double* left,
                            const double* right)
{
    synth_matrix_plain(left0, left1, left);
    synth_matrix_plain(right0, right1, right);
}

void synth_round_plain(const double* sums, int16_t* pcm, int* clip)
{
    for (int j = 0; j < 32; j++)
        pcm[j] = synth_round_clip(sums[j], clip);
}

// Each pair takes four bytes, left sample first. Copying by memcpy lets the byte buffer have any
// alignment.
void synth_round_two_plain(const double* left, const double* right, unsigned char* pairs, int* clip)
{
    for (int j = 0; j < 32; j++) {
        const int16_t l = synth_round_clip(left[j], clip);
        const int16_t r = synth_round_clip(right[j], clip);
        std::memcpy(pairs + 4 * j, &l, 2);
        std::memcpy(pairs + 4 * j + 2, &r, 2);
    }
}

// Only the chosen channel's two bytes of each pair are written, so one call per channel can fill
// the same buffer.
void synth_round_channel_plain(const double* sums, int channel, unsigned char* pairs, int* clip)
{
    unsigned char* o = pairs + (channel & 1) * 2;
    for (int j = 0; j < 32; j++, o += 4) {
        const int16_t v = synth_round_clip(sums[j], clip);
        std::memcpy(o, &v, 2);
    }
}

void split_channels_plain(const unsigned char* pairs, int count, int16_t* left, int16_t* right)
{
    for (int i = 0; i < count; i++) {
        std::memcpy(left + i, pairs + 4 * i, 2);
        std::memcpy(right + i, pairs + 4 * i + 2, 2);
    }
}

void alias_reduce_plain(double* xr, int boundaries)
{
    for (int sb = 1; sb <= boundaries; sb++) {
        double* b = xr + 18 * sb;
        for (int i = 0; i < 8; i++) {
            // Both values are read before either is stored, since each result needs both.
            const double u = b[-1 - i];
            const double d = b[i];
            b[-1 - i] = u * aa_cs[i] - d * aa_ca[i];
            b[i] = d * aa_cs[i] + u * aa_ca[i];
        }
    }
}

// Input lines lie 18 to a subband, while prev, next and out hold one subband per column with rows
// 32 apart. Odd subbands take their window from win1; parity counts from the pointers passed, so a
// partial run must start at an even subband.
void imdct_long_plain(const double* in, const double* prev, double* next, int block_type, int count, double* out)
{
    const int bt = block_type & 3;
    for (int sb = 0; sb < count; sb++)
        dct36(in + 18 * sb, prev + sb, next + sb, (sb & 1) ? win1[bt] : win[bt], out + sb);
}

void imdct_short_plain(const double* in, const double* prev, double* next, int count, double* out)
{
    for (int sb = 0; sb < count; sb++)
        dct12(in + 18 * sb, prev + sb, next + sb, (sb & 1) ? win1[2] : win[2], out + sb);
}

// Serves subbands without input: the saved overlap becomes the output and the next overlap is
// cleared.
void overlap_only_plain(const double* prev, double* next, int count, double* out)
{
    for (int sb = 0; sb < count; sb++)
        for (int t = 0; t < 18; t++) {
            out[32 * t + sb] = prev[32 * t + sb];
            next[32 * t + sb] = 0.0;
        }
}

// Plain sum and difference in place, with no scaling: 3 and 1 become 4 and 2.
void mid_side_plain(double* left, double* right, int count)
{
    for (int i = 0; i < count; i++) {
        const double a = left[i];
        const double b = right[i];
        left[i] = a + b;
        right[i] = a - b;
    }
}

}  // namespace

// The entries are matched by position, so their order must follow the members of DecoderKernels.
const DecoderKernels decoder_kernels_plain = {
    synth_matrix_plain, synth_matrix_two_plain, synth_window_plain, synth_round_plain, synth_round_two_plain,
    synth_round_channel_plain,
    split_channels_plain, alias_reduce_plain, imdct_long_plain, imdct_short_plain,
    overlap_only_plain, mid_side_plain,
};

const DecoderKernels& decoder_kernels_at(CpuLevel level)
{
    static const DecoderKernels* const forms[CPU_LEVEL_COUNT] = {
        &decoder_kernels_plain, MUPA_X86_FORM(decoder_kernels_sse2), MUPA_X86_FORM(decoder_kernels_avx2),
        MUPA_X86_FORM(decoder_kernels_avx512)};
    return pick_kernels(forms, level);
}

const DecoderKernels& decoder_kernels()
{
    // Chosen on the first call and kept for the life of the program; a later change of the active
    // level has no effect here.
    static const DecoderKernels& kernels = decoder_kernels_at(active_cpu_level());
    return kernels;
}
