// Every kernel of the quantization stage at every level this processor runs,
// against its plain form, bit for bit, on random and edge inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "mupa.h"
#include "quantization/quantizer.h"
#include "quantization/quantizer_kernels.h"
#include "kernel_forms_support.h"

namespace {

// At most one of these is planted per spectrum, in a fifth of the trials, to see that both forms
// carry it through alike.
const double NaN = std::numeric_limits<double>::quiet_NaN();

using kernelforms::levels_that_run;
using kernelforms::same_bits;

// Spectrum lines: zeros (both signs), tiny and ordinary values of both signs,
// and a zero top from a random line on.
std::vector<double> spectrum(std::mt19937& rng, bool with_nan) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> v(576 + 8, 0.0);
    // The range is 0..576, so an all-zero spectrum and a completely filled one can both come up.
    const int top = static_cast<int>(rng() % 577);
    for (int i = 0; i < top; ++i) {
        // Cases 0 to 3 take one draw in seven each, and the default takes the other three.
        switch (rng() % 7) {
            case 0: v[i] = 0.0; break;
            case 1: v[i] = -0.0; break;
            case 2: v[i] = 1e-21 * unit(rng); break;
            case 3: v[i] = 1e-20; break;
            // The product of two draws crowds towards zero, so small lines are more frequent than
            // ones near 3000.
            default: v[i] = 3000.0 * unit(rng) * unit(rng); break;
        }
    }
    // The test of top also keeps rng() % top from dividing by zero; an all-zero spectrum therefore
    // gets no NaN even when one is asked for.
    if (with_nan && top > 0) v[rng() % top] = NaN;
    return v;
}

// Magnitudes to the 3/4 power: zeros, values on and near the rounding points,
// and values up to the largest codable one at the step given.
std::vector<double> magnitudes(std::mt19937& rng, double istep, bool small) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(576);
    for (double& x : v) {
        if (small) {  // values up to 17, at and around the decisions too: mostly below 16
            // Dividing by istep makes x * istep the value aimed at. In the second form a floor of
            // 3 aims at 3.5946, moved by at most 5e-10 to either side, so that tiny rounding
            // differences between two forms would change the result.
            x = rng() % 2 ? 17.0 * unit(rng) / istep
                          : (std::floor(17.0 * unit(rng)) + 0.5946 + 1e-9 * (unit(rng) - 0.5)) / istep;
            continue;
        }
        switch (rng() % 5) {
            case 0: x = 0.0; break;
            case 1: x = (std::floor(40.0 * unit(rng)) + 0.5946 + 1e-9 * (unit(rng) - 0.5)) / istep; break;
            // This is the upper end of the range itself, which the random draws of the default
            // case stay below.
            case 2: x = MAX_QUANTIZED_VALUE / istep; break;
            default: x = MAX_QUANTIZED_VALUE * unit(rng) * unit(rng) / istep; break;
        }
    }
    return v;
}

// The power tables, through the quantizer's set-up of one encoder.
void build_quantizer_tables() {
    // The parentheses value-initialize the object, so a plain struct starts zeroed and only the
    // fields set below differ from that.
    std::unique_ptr<mupa_settings> settings(new mupa_settings());
    std::unique_ptr<encoder_state> state(new encoder_state());
    std::unique_ptr<ath_state> ath(new ath_state());
    // The raw pointers set here and for ath are borrowed: the three objects die when this function
    // returns, and the test goes on with the global tables only.
    settings->internal_state = state.get();
    settings->out_samplerate = 44100;
    settings->ATHtype = 2;
    settings->VBR = vbr_off;
    settings->quality = 5;
    state->ath = ath.get();
    state->ath->adjust_factor = 1.0;
    const scalefac_band_edges& r = sfBandIndex[3];
    // 23 edges bound 22 long bands, and the 14 edges below bound 13 short ones.
    for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
    for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
    init_log_table();
    iteration_init(settings.get());
}

// Each block draws one input, runs the plain kernel and the level's kernel on it into separate
// outputs, and compares the two. All draws come from one generator with a fixed seed, so a failure
// repeats from run to run, but adding or removing a draw anywhere shifts every input after it.
TEST(KernelForms, QuantizerKernelsGiveThePlainFormsBits) {
    // With no level to compare, the loop below would pass without checking anything, so the test
    // reports a skip instead.
    if (levels_that_run().empty()) GTEST_SKIP() << "this processor runs only the plain forms";
    // This has to come before the trials, which take their steps from pow20 and ipow20.
    build_quantizer_tables();
    const QuantizerKernels& plain = quantizer_kernels_at(CpuLevel::plain);
    const int* long_edges = sfBandIndex[3].l;
    // The generator is not seeded again per level, so each level sees different inputs.
    std::mt19937 rng(20270104);
    for (CpuLevel level : levels_that_run()) {
        SCOPED_TRACE(cpu_level_name(level));
        const QuantizerKernels& k = quantizer_kernels_at(level);
        for (int trial = 0; trial < 300; ++trial) {
            SCOPED_TRACE(trial);
            const std::vector<double> xr = spectrum(rng, trial % 5 == 0);
            // Quantized values of 0..8207, mostly small, 0 above a random line.
            std::vector<int> ix(576 + 8, 0);
            const int ix_top = static_cast<int>(rng() % 577);
            // On average a quarter of these lines are 0, about 1.5 in a hundred are drawn from the
            // full range, and the others lie in 0..19.
            for (int i = 0; i < ix_top; ++i)
                ix[i] = rng() % 4 == 0 ? 0 : (rng() % 50 == 0 ? static_cast<int>(rng() % (MAX_QUANTIZED_VALUE + 2))
                                                              : static_cast<int>(rng() % 20));

            {  // band_energies: widths of 1..40 lines (odd ones too), 0..22 bands
                int widths[22];
                int count = static_cast<int>(rng() % 23), total = 0;
                for (int b = 0; b < count; ++b) {
                    widths[b] = 1 + static_cast<int>(rng() % 40);
                    if (total + widths[b] > 576) count = b;
                    else total += widths[b];
                }
                // Zeroed and compared over all 22 entries, so a write past count by only one form
                // shows up too.
                float a[22] = {}, b[22] = {};
                plain.band_energies(xr.data(), widths, count, a);
                k.band_energies(xr.data(), widths, count, b);
                // Comparing bits treats equal NaN results as equal and tells -0.0 from 0.0; the ==
                // operator would do neither.
                ASSERT_TRUE(same_bits(a, b, sizeof a)) << "band_energies";
            }
            {  // bands_noise: 0..39 bands of 0..40 lines at random places and steps
                noise_band bands[39];
                const int count = static_cast<int>(rng() % 40);
                for (int b = 0; b < count; ++b) {
                    const int lines = static_cast<int>(rng() % 41);
                    bands[b] = {static_cast<int>(rng() % (577 - lines)), lines, pow20[rng() % GAIN_TABLE_SIZE]};
                }
                double a[39] = {}, b[39] = {};
                plain.bands_noise(xr.data(), ix.data(), bands, count, a);
                k.bands_noise(xr.data(), ix.data(), bands, count, b);
                ASSERT_TRUE(same_bits(a, b, sizeof a)) << "bands_noise";
            }
            ASSERT_EQ(plain.nonzero_end(xr.data(), ix.data()), k.nonzero_end(xr.data(), ix.data()));
            // The last start, 576, is the first of the padding zeros.
            for (int from = 0; from <= 576; from += 4)
                ASSERT_EQ(plain.zero_from(ix.data(), from), k.zero_from(ix.data(), from)) << "from " << from;
            {  // same_values and copy_values at every length, a difference anywhere
                const int n = static_cast<int>(rng() % 41);
                std::vector<int> other(ix.begin(), ix.begin() + 48);
                // Flipping one bit is certain to change the value, and always at an index below n.
                // Bits 0..13 keep it non-negative; n > 0 guards the remainder.
                if (n > 0 && rng() % 2) other[rng() % n] ^= 1 << (rng() % 14);
                ASSERT_EQ(plain.same_values(ix.data(), other.data(), n), k.same_values(ix.data(), other.data(), n))
                    << "same_values " << n;
                // No copied value is negative, so -7 marks untouched entries. The copy starts at
                // entry 4 and ends by entry 44, which leaves a margin on both sides where a stray
                // write would show.
                std::vector<int> to_a(48, -7), to_b(48, -7);
                plain.copy_values(to_a.data() + 4, other.data(), n);
                k.copy_values(to_b.data() + 4, other.data(), n);
                ASSERT_EQ(to_a, to_b) << "copy_values " << n;
            }
            {  // long_bands: gains inside and outside the step table, any used line
                int scalefactors[LONG_BANDS];
                int32_t pre[LONG_BANDS];
                double allowed_in[LONG_BANDS];
                for (int b = 0; b < LONG_BANDS; ++b) {
                    // Every third trial draws up to 79 instead of 15, which moves the band gains
                    // much further from the global one.
                    scalefactors[b] = static_cast<int>(rng() % (trial % 3 == 0 ? 80 : 16));
                    pre[b] = static_cast<int32_t>(rng() % 4);
                    allowed_in[b] = std::ldexp(1.0, static_cast<int>(rng() % 60) - 30);
                }
                // The fields are filled by position, so their order must follow the struct. Braced
                // initializers are evaluated left to right, which also fixes the order of the
                // draws.
                const long_band_inputs in = {long_edges, scalefactors, pre,
                                             1 + static_cast<int>(rng() % 2), static_cast<int>(rng() % 256),
                                             static_cast<int>(rng() % 577), allowed_in,
                                             static_cast<int>(rng() % (LONG_BANDS + 1))};
                noise_band a[LONG_BANDS] = {}, b[LONG_BANDS] = {};
                double aa[LONG_BANDS] = {}, ab[LONG_BANDS] = {};
                plain.long_bands(&in, a, aa);
                k.long_bands(&in, b, ab);
                ASSERT_TRUE(same_bits(a, b, sizeof a)) << "long_bands";
                ASSERT_TRUE(same_bits(aa, ab, sizeof aa)) << "long_bands allowed";
            }
            {  // quantize_lines, both roundings, every length
                const int gain = static_cast<int>(rng() % GAIN_TABLE_SIZE);
                const double istep = ipow20[gain];
                const std::vector<double> mag34 = magnitudes(rng, istep, trial % 2 == 1);
                // Lengths are multiples of four from 0 to 576.
                const int lines = 4 * static_cast<int>(rng() % 145);
                int a[576], b[576];
                // The same filler in both arrays lets the full comparison below cover the entries
                // from lines on, where both forms must agree as well.
                std::memset(a, 0x55, sizeof a);
                std::memset(b, 0x55, sizeof b);
                plain.quantize_lines(mag34.data(), a, istep, lines);
                k.quantize_lines(mag34.data(), b, istep, lines);
                ASSERT_TRUE(same_bits(a, b, sizeof a)) << "quantize_lines gain " << gain << " lines " << lines;
                // The arrays need no new filler here, since the assertion above has just shown
                // them equal.
                plain.quantize_lines_ISO(mag34.data(), a, istep, lines);
                k.quantize_lines_ISO(mag34.data(), b, istep, lines);
                ASSERT_TRUE(same_bits(a, b, sizeof a)) << "quantize_lines_ISO gain " << gain << " lines " << lines;
            }
            {  // mag34 with zero tops, tiny values and NaN
                double a[576], b[576];
                bool large_a, nan_a, large_b, nan_b;
                plain.mag34(xr.data(), a, &large_a, &nan_a);
                k.mag34(xr.data(), b, &large_b, &nan_b);
                EXPECT_EQ(large_a, large_b);
                EXPECT_EQ(nan_a, nan_b);
                // When a NaN was seen only the two flags have to agree; the magnitudes are then
                // not compared.
                if (!nan_a) {
                    ASSERT_TRUE(same_bits(a, b, sizeof a)) << "mag34";
                }
            }
            {  // scale_lines, at_or_above and largest_ratio at every length
                const int n = static_cast<int>(rng() % 577);
                // The kernel works in place, so each form gets its own copy of the lines.
                std::vector<double> a(xr.begin(), xr.begin() + 576), b = a;
                // Factors run from 1.0 to 1 + 999/512, about 2.95, and are exact in binary.
                const double factor = 1.0 + std::ldexp(static_cast<double>(rng() % 1000), -9);
                plain.scale_lines(a.data(), n, factor);
                k.scale_lines(b.data(), n, factor);
                // All 576 lines are compared, so a form that scaled past line n would be caught.
                ASSERT_TRUE(same_bits(a.data(), b.data(), 576 * sizeof(double))) << "scale_lines " << n;
                const int m = static_cast<int>(rng() % 65);
                // Half of the time the trigger is one of the values searched, which tests the case
                // of equality.
                const double trigger = m > 0 && rng() % 2 ? xr[rng() % m] : 0.5;
                ASSERT_EQ(plain.at_or_above(xr.data(), m, trigger), k.at_or_above(xr.data(), m, trigger))
                    << "at_or_above " << m;
                // 1e-20 is also a value spectrum() writes, so the start can tie with a line.
                const double start = rng() % 2 ? 1e-20 : 0.0;
                const double la = plain.largest_ratio(start, xr.data(), m);
                const double lb = k.largest_ratio(start, xr.data(), m);
                ASSERT_TRUE(same_bits(&la, &lb, sizeof la)) << "largest_ratio " << m;
            }
        }
    }
}

}  // namespace
