// Every form of the VBR search kernel gives the plain form's answer, and the
// plain form the answer of the three full sums, on random bands, bands of small
// values (the quantize-to-zero shortcut), mixed groups, maxima and allowances
// set exactly at, just below and just above the sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "cpu_level.h"
#include "encoder_state.h"
#include "mupa.h"
#include "quantization/quantizer.h"
#include "quantization/vbr_scalefactor_search.h"
#include "quantization/vbr_search_kernels.h"

namespace {

struct Band {
    std::vector<double> abs_xr, mag34;
    double isteps[3], steps[3];
};

// The three sums in line order, as the search defines them.
void full_sums(const Band& b, double sums[3]) {
    for (int k = 0; k < 3; ++k) {
        double s = 0.0;
        for (size_t j = 0; j < b.abs_xr.size(); ++j) {
            const double e = b.abs_xr[j] - pow43[quantize_value(b.mag34[j] * b.isteps[k])] * b.steps[k];
            s += e * e;
        }
        sums[k] = s;
    }
}

// A band of `lines` lines at step index sf, magnitudes drawn by `kind`: 0 any
// size that stays codable, 1 all below the zero threshold, 2 mixed groups of
// small and large, 3 at the largest codable product, 4 zeros.
Band make_band(std::mt19937& rng, int lines, int sf, int kind) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Band b;
    const double step = pow20[sf], istep = ipow20[sf];
    b.isteps[0] = istep * fac34m1;
    b.isteps[1] = istep;
    b.isteps[2] = istep * fac34p1;
    b.steps[0] = step * facm1;
    b.steps[1] = step;
    b.steps[2] = step * facp1;
    const double largest_m34 = MAX_QUANTIZED_VALUE / b.isteps[0];
    for (int j = 0; j < lines; ++j) {
        double m = 0.0;
        switch (kind) {
        case 0: m = largest_m34 * std::pow(u(rng), 6.0); break;
        case 1: m = 0.49 / b.isteps[0] * u(rng); break;
        case 2: m = (j / 4) % 2 ? 0.4 / b.isteps[0] * u(rng) : 40.0 / b.isteps[0] * u(rng); break;
        case 3: m = u(rng) < 0.5 ? largest_m34 : 0.5 / b.isteps[0]; break;
        default: m = 0.0; break;
        }
        // Products at exactly one half, and lines a little off their 3/4 power.
        if (kind != 4 && u(rng) < 0.05) m = 0.5 / b.isteps[0];
        b.mag34.push_back(m);
        b.abs_xr.push_back(std::pow(m, 4.0 / 3.0) * (0.9 + 0.2 * u(rng)));
    }
    return b;
}

TEST(KernelForms, VbrThreeStepWithinMatchesThePlainFormAndTheFullSums) {
    std::unique_ptr<mupa_settings> settings(new mupa_settings());
    std::unique_ptr<encoder_state> state(new encoder_state());
    std::unique_ptr<ath_state> ath(new ath_state());
    settings->internal_state = state.get();
    settings->out_samplerate = 44100;
    state->ath = ath.get();
    state->ath->adjust_factor = 1.0;
    const scalefac_band_edges& rate = sfBandIndex[3];
    for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = rate.l[i];
    for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = rate.s[i];
    iteration_init(settings.get());  // builds the power tables

    const VbrSearchKernels& plain = vbr_search_kernels_at(CpuLevel::plain);
    std::mt19937 rng(7);
    int within = 0, over = 0, compared_levels = 0;
    for (int level = 0; level < CPU_LEVEL_COUNT; ++level) {
        const CpuLevel l = static_cast<CpuLevel>(level);
        if (!cpu_level_runs(l)) continue;
        ++compared_levels;
        const VbrSearchKernels& form = vbr_search_kernels_at(l);
        for (int lines = 0; lines <= 200; lines += 4) {
            for (int kind = 0; kind < 5; ++kind) {
                const int sf = 20 + static_cast<int>(rng() % 230);
                const Band b = make_band(rng, lines, sf, kind);
                double s[3];
                full_sums(b, s);
                const double top = std::max({s[0], s[1], s[2]});
                const double inf = std::numeric_limits<double>::infinity();
                const double allowances[] = {top, std::nextafter(top, -inf), std::nextafter(top, inf),
                                             s[0], s[1], s[2], 0.0, -1.0, 0.5 * top, inf,
                                             std::numeric_limits<double>::quiet_NaN()};
                for (double xmin : allowances) {
                    const bool expected = s[0] <= xmin && s[1] <= xmin && s[2] <= xmin;
                    const bool got_plain = plain.three_step_within(b.abs_xr.data(), b.mag34.data(), lines,
                                                                   b.isteps, b.steps, xmin);
                    const bool got = form.three_step_within(b.abs_xr.data(), b.mag34.data(), lines,
                                                            b.isteps, b.steps, xmin);
                    ASSERT_EQ(got_plain, expected) << "lines " << lines << " kind " << kind << " xmin " << xmin;
                    ASSERT_EQ(got, got_plain) << cpu_level_name(l) << " lines " << lines << " kind " << kind
                                              << " xmin " << xmin;
                    (expected ? within : over) += 1;
                }
            }
        }
    }
    EXPECT_GT(compared_levels, 0);
    EXPECT_GT(within, 1000);
    EXPECT_GT(over, 1000);
}

}  // namespace
