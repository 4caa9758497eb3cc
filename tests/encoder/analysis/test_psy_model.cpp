// The default psychoacoustic model, called directly granule by granule as
// the frame driver calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/psymodel.h"
#include "analysis/psymodel_init.h"
#include "test_psy_support.h"

using psy_test::PI;

namespace {

// Outputs of one model call.
struct call_result {
    double ms_ratio = -1.0;
    double ms_ratio_next = -1.0;
    masking_ratio lr[2][2];
    masking_ratio ms[2][2];
    double pe[2] = {-1.0, -1.0};
    double pe_ms[2] = {-1.0, -1.0};
    double energy[4] = {-1.0, -1.0, -1.0, -1.0};
    int types[2] = {-1, -1};
    int rc = 0;
};

// Drives the model over continuous signals, one call per granule, with the
// sample pointers at 576 g + 304 as the frame driver places them.
struct model_run {
    psy_test::instance inst;
    std::vector<float> left, right;
    int granule = 0;

    model_run(int rate, int channels, channel_mode mode, int granules)
        : inst(rate, channels, mode),
          left(576 * (granules + 3), 0.0f),
          right(576 * (granules + 3), 0.0f) {}

    call_result step() {
        call_result r{};
        const int g = granule++;
        const sample_t* buffers[2] = {left.data() + 576 * g + 304, right.data() + 576 * g + 304};
        const int gr = g % inst.state->granules_per_frame;
        r.rc = L3psycho_anal(&inst.settings, buffers, gr, &r.ms_ratio, &r.ms_ratio_next, r.lr, r.ms, r.pe,
                             r.pe_ms, r.energy, r.types);
        last_gr = gr;
        return r;
    }
    int last_gr = 0;
};

bool valid_successor(int prev, int cur) {
    switch (prev) {
    case 0: return cur == 0 || cur == 1;
    case 1: return cur == 2;
    case 2: return cur == 2 || cur == 3;
    case 3: return cur == 0 || cur == 1;
    default: return false;
    }
}

void add_click(std::vector<float>& x, int at) {
    for (int i = 0; i < 8; ++i) x[at + i] = (i & 1) ? -30000.0f : 30000.0f;
}

bool finite_sfb(const sfb_values& v) {
    for (double x : v.l) {
        if (!std::isfinite(x) || x < 0.0) return false;
    }
    for (const auto& row : v.s) {
        for (double x : row) {
            if (!std::isfinite(x) || x < 0.0) return false;
        }
    }
    return true;
}

// A click train in silence: each click gives one start/short.../stop run
// near it, the handed-out types always form a valid sequence, and between
// clicks the blocks are normal.
TEST(PsyModel, ClickTrainSwitchesAroundEachClick) {
    const int granules = 80;
    model_run run(44100, 2, mode_stereo, granules);
    const int spacing = 10;
    std::vector<int> click_granules;
    for (int k = 1; k * spacing + 5 < granules; ++k) {
        add_click(run.left, 576 * k * spacing + 700);
        add_click(run.right, 576 * k * spacing + 700);
        click_granules.push_back(k * spacing);
    }
    std::vector<int> types[2];
    for (int g = 0; g < granules; ++g) {
        const call_result r = run.step();
        ASSERT_EQ(r.rc, 0);
        for (int ch = 0; ch < 2; ++ch) types[ch].push_back(r.types[ch]);
    }
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(types[ch][0], 2);  // the start values: short
        for (int g = 1; g < granules; ++g) {
            EXPECT_TRUE(valid_successor(types[ch][g - 1], types[ch][g]))
                << "channel " << ch << " granule " << g << ": " << types[ch][g - 1] << " -> " << types[ch][g];
        }
        // One run of start/short/stop per click, all within three granules of it.
        int runs = 0;
        for (int g = 1; g < granules; ++g) {
            if (types[ch][g] == 1) {
                ++runs;
                bool near = false;
                for (int c : click_granules) near = near || std::abs(g - c) <= 3;
                EXPECT_TRUE(near) << "start at granule " << g;
            }
        }
        EXPECT_EQ(runs, static_cast<int>(click_granules.size()));
        for (int c : click_granules) {
            EXPECT_EQ(types[ch][c - 4], 0) << "before click at " << c;
            bool short_near = false;
            for (int g = c - 2; g <= c + 2; ++g) short_near = short_near || types[ch][g] == 2;
            EXPECT_TRUE(short_near) << "click at " << c;
        }
    }
}

TEST(PsyModel, SteadyToneGivesNormalBlocks) {
    const int granules = 40;
    model_run run(44100, 1, mode_mono, granules);
    for (size_t n = 0; n < run.left.size(); ++n) {
        // 16-bit PCM: the rounding noise fills the upper spectrum evenly.
        run.left[n] = static_cast<float>(std::lround(12000.0 * std::sin(2.0 * PI * 1000.0 * n / 44100.0)));
    }
    for (int g = 0; g < granules; ++g) {
        const call_result r = run.step();
        ASSERT_EQ(r.rc, 0);
        const int expected = g == 0 ? 2 : g == 1 ? 3 : 0;
        EXPECT_EQ(r.types[0], expected) << "granule " << g;
        EXPECT_EQ(r.types[1], -1);  // mono: channel 1 is not written
        EXPECT_EQ(r.pe[1], -1.0);
        if (g >= 3) {
            EXPECT_GT(r.pe[0], 0.0);
        }
    }
}

// Coupled short blocks: a transient in one channel switches both; allowed
// (uncoupled) short blocks let the quiet channel stay long.
TEST(PsyModel, ChannelCouplingSwitchesBothChannels) {
    for (int policy : {short_blocks_coupled, short_blocks_allowed}) {
        const int granules = 30;
        model_run run(44100, 2, mode_stereo, granules);
        run.inst.settings.short_blocks = static_cast<short_block_policy>(policy);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
        for (size_t n = 0; n < run.left.size(); ++n) {
            run.left[n] = dist(rng);
            run.right[n] = dist(rng);
        }
        add_click(run.left, 576 * 15 + 500);
        bool left_switched = false, right_switched = false;
        for (int g = 0; g < granules; ++g) {
            const call_result r = run.step();
            if (g < 3) continue;
            if (policy == short_blocks_coupled) {
                EXPECT_EQ(r.types[0], r.types[1]) << "granule " << g;
            }
            left_switched = left_switched || r.types[0] == 2;
            right_switched = right_switched || r.types[1] == 2;
        }
        EXPECT_TRUE(left_switched);
        EXPECT_EQ(right_switched, policy == short_blocks_coupled);
    }
}

TEST(PsyModel, ForcedAndDispensedShortBlocks) {
    model_run forced(44100, 1, mode_mono, 10), dispensed(44100, 1, mode_mono, 10);
    forced.inst.settings.short_blocks = short_blocks_forced;
    dispensed.inst.settings.short_blocks = short_blocks_dispensed;
    add_click(dispensed.left, 576 * 5 + 300);
    for (int g = 0; g < 8; ++g) {
        EXPECT_EQ(forced.step().types[0], 2);
        EXPECT_EQ(dispensed.step().types[0], g == 0 ? 2 : g == 1 ? 3 : 0);
    }
}

// Results travel one call late: the first call hands out the start values,
// the second what the first measured.
TEST(PsyModel, HandsOutOneGranuleLate) {
    model_run run(44100, 2, mode_joint_stereo, 6);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-3000.0f, 3000.0f);
    for (size_t n = 0; n < run.left.size(); ++n) {
        run.left[n] = dist(rng);
        run.right[n] = 0.5f * run.left[n] + 0.5f * dist(rng);
    }
    const call_result first = run.step();
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(first.pe[c], 0.0);
        EXPECT_EQ(first.pe_ms[c], 0.0);
        EXPECT_EQ(first.lr[0][c].threshold.l[5], 1e20);
        EXPECT_EQ(first.ms[0][c].energy.s[3][1], 1e20);
        EXPECT_EQ(first.types[c], 2);
    }
    for (double e : first.energy) EXPECT_EQ(e, 0.0);
    EXPECT_EQ(first.ms_ratio, 0.0);
    // The state now holds the first block's results, which the next call hands out.
    const sfb_values saved_thr = run.inst.state->threshold[2];
    const double saved_pe = run.inst.state->saved_pe[1];
    const float saved_energy = run.inst.state->total_energy[3];
    const double first_ratio = first.ms_ratio_next;
    const call_result second = run.step();
    EXPECT_EQ(second.lr[0][0].threshold.l[0], 0.0);  // only the rows of gr 1 are written
    EXPECT_EQ(second.ms[1][0].threshold.l[7], saved_thr.l[7]);
    EXPECT_EQ(second.ms[1][0].threshold.s[10][2], saved_thr.s[10][2]);
    EXPECT_EQ(second.pe[1], saved_pe);
    EXPECT_EQ(second.energy[3], static_cast<double>(saved_energy));
    EXPECT_GT(second.energy[0], 0.0);
    EXPECT_EQ(second.ms_ratio, first_ratio);  // the first block was long in both channels
}

// Mid/side ratios: identical channels give 0 (equal thresholds), unrelated
// channels of very different level give the largest ratio 0.5; all lie in [0, 0.5].
TEST(PsyModel, MidSideRatiosSane) {
    struct variant {
        double right_gain;
        bool identical;
    };
    for (const variant v : {variant{1.0, true}, variant{0.001, false}, variant{0.7, false}}) {
        model_run run(44100, 2, mode_joint_stereo, 12);
        std::mt19937 rng(8);
        std::uniform_real_distribution<float> dist(-8000.0f, 8000.0f);
        for (size_t n = 0; n < run.left.size(); ++n) {
            run.left[n] = dist(rng);
            run.right[n] = v.identical ? run.left[n] : static_cast<float>(v.right_gain * dist(rng));
        }
        double last = -1.0;
        for (int g = 0; g < 12; ++g) {
            const call_result r = run.step();
            EXPECT_GE(r.ms_ratio_next, 0.0);
            EXPECT_LE(r.ms_ratio_next, 0.5);
            EXPECT_GE(r.ms_ratio, 0.0);
            EXPECT_LE(r.ms_ratio, 0.5);
            last = r.ms_ratio_next;
        }
        if (v.identical) {
            EXPECT_EQ(last, 0.0);
        } else if (v.right_gain < 0.01) {
            EXPECT_EQ(last, 0.5);
        } else {
            EXPECT_GT(last, 0.0);
            EXPECT_LT(last, 0.5);
        }
    }
}

// The ratios are 0.7 times the mean spread (the sum divided by the band count
// first): recomputed here from the thresholds the call left in the state, they
// match to the bit, in granules where the other grouping would round differently.
TEST(PsyModel, MidSideRatioIsSevenTenthsOfTheMeanSpread) {
    auto spread = [](double a, double b) {
        const double x1 = std::min(a, b), x2 = std::max(a, b);
        return x2 >= 1000.0 * x1 ? 3.0 : std::log10(x2 / x1);
    };
    model_run run(44100, 2, mode_joint_stereo, 40);
    std::mt19937 rng(26);
    std::uniform_real_distribution<float> dist(-8000.0f, 8000.0f);
    for (size_t n = 0; n < run.left.size(); ++n) {
        run.left[n] = dist(rng);
        run.right[n] = 0.6f * run.left[n] + 0.3f * dist(rng);
    }
    int long_differs = 0, short_differs = 0;
    for (int g = 0; g < 40; ++g) {
        const call_result r = run.step();
        if (g == 0) continue;  // the first call hands out start values
        const encoder_state& st = *run.inst.state;
        double sum_l = 0.0;
        for (int sb = 5; sb < 22; ++sb) sum_l += spread(st.threshold[0].l[sb], st.threshold[1].l[sb]);
        double sum_s = 0.0;
        for (int sb = 3; sb < 13; ++sb) {
            for (int w = 0; w < 3; ++w) sum_s += spread(st.threshold[0].s[sb][w], st.threshold[1].s[sb][w]);
        }
        const double mean_l = sum_l / 17, mean_s = sum_s / 30;
        EXPECT_EQ(r.ms_ratio_next, std::min(0.5, 0.7 * mean_l)) << "granule " << g;
        EXPECT_EQ(st.saved_ms_ratio_s, std::min(0.5, 0.7 * mean_s)) << "granule " << g;
        long_differs += 0.7 * mean_l < 0.5 && 0.7 * mean_l != 0.7 * sum_l / 17;
        short_differs += 0.7 * mean_s < 0.5 && 0.7 * mean_s != 0.7 * sum_s / 30;
    }
    EXPECT_GT(long_differs, 0) << "no granule tells the two groupings apart";
    EXPECT_GT(short_differs, 0) << "no granule tells the two groupings apart";
    EXPECT_EQ(psy_mid_side_ratio(5.1, 17), 0.7 * (5.1 / 17));
    EXPECT_NE(psy_mid_side_ratio(5.1, 17), 0.7 * 5.1 / 17);
    EXPECT_EQ(psy_mid_side_ratio(60.0, 17), 0.5);
}

// Digital silence and full-scale square waves, through every optional path
// (joint stereo, mid/side limit, inter-channel masking, VBR limits, the
// tonality patch): every output stays finite.
TEST(PsyModel, SilenceAndFullScaleSquareStayFinite) {
    for (int signal = 0; signal < 3; ++signal) {
        for (int vbr : {vbr_off, vbr_zq}) {
            model_run run(48000, 2, mode_joint_stereo, 16);
            run.inst.settings.VBR = static_cast<vbr_mode>(vbr);
            run.inst.settings.msfix = 1.5f;
            run.inst.settings.interChRatio = 0.2f;
            run.inst.state->psy->tonality_patch = 1;
            for (size_t n = 0; n < run.left.size(); ++n) {
                const float square = ((n / 50) & 1) ? 32767.0f : -32768.0f;
                if (signal == 1) {
                    run.left[n] = square;
                    run.right[n] = square;
                } else if (signal == 2) {
                    run.left[n] = square;
                    run.right[n] = n > 5000 ? -square : 0.0f;  // silence, then the opposite square
                }
            }
            for (int g = 0; g < 16; ++g) {
                const call_result r = run.step();
                ASSERT_EQ(r.rc, 0);
                const std::string where = "signal " + std::to_string(signal) + " granule " + std::to_string(g);
                EXPECT_TRUE(std::isfinite(r.ms_ratio)) << where;
                EXPECT_TRUE(std::isfinite(r.ms_ratio_next)) << where;
                for (int c = 0; c < 2; ++c) {
                    EXPECT_TRUE(std::isfinite(r.pe[c]) && r.pe[c] >= 0.0) << where;
                    EXPECT_TRUE(std::isfinite(r.pe_ms[c]) && r.pe_ms[c] >= 0.0) << where;
                    EXPECT_TRUE(finite_sfb(r.lr[run.last_gr][c].threshold)) << where;
                    EXPECT_TRUE(finite_sfb(r.lr[run.last_gr][c].energy)) << where;
                    EXPECT_TRUE(finite_sfb(r.ms[run.last_gr][c].threshold)) << where;
                    EXPECT_TRUE(finite_sfb(r.ms[run.last_gr][c].energy)) << where;
                }
                for (double e : r.energy) EXPECT_TRUE(std::isfinite(e)) << where;
                for (float t : run.inst.state->tonality) EXPECT_TRUE(std::isfinite(t)) << where;
                for (int b = 0; b < 64; ++b) EXPECT_TRUE(std::isfinite(run.inst.state->psy->partition_values[b])) << where;
            }
            if (signal == 0) {
                // Silence: zero energies, tonality 0 below the tonality limit.
                EXPECT_EQ(run.inst.state->total_energy[0], 0.0f);
                for (int j = 0; j < run.inst.state->tonality_last_line; ++j) EXPECT_EQ(run.inst.state->tonality[j], 0.0f);
            }
        }
    }
}

TEST(PsyModel, UnpredictabilityEdges) {
    // All magnitudes zero: the defined value 0.
    EXPECT_EQ(psy_unpredictability(0, 0, 0, 0, 0, 0, 0, 0, 0), 0.0f);
    // A value out of nothing: distance r over r.
    EXPECT_FLOAT_EQ(psy_unpredictability(3, 3, 3, 0, 0, 0, 0, 0, 0), 1.0f);
    // Tiny magnitudes (products underflow in single precision) stay finite.
    const float t = 1e-20f;
    const float u = psy_unpredictability(t, -t, t, t, t, t, -t, t, t);
    EXPECT_TRUE(std::isfinite(u));
    EXPECT_GE(u, 0.0f);
    // A steady magnitude and phase step is predicted well: small measure;
    // a sudden change is not.
    auto hartley = [](double mag, double phase, float* a, float* b) {
        *a = static_cast<float>(mag * (std::cos(phase) + std::sin(phase)));
        *b = static_cast<float>(mag * (std::cos(phase) - std::sin(phase)));
    };
    float a2, b2, a1, b1, a0, b0;
    hartley(100, 0.3, &a2, &b2);
    hartley(100, 0.8, &a1, &b1);
    hartley(100, 1.3, &a0, &b0);
    // r = sqrt((a^2 + b^2) / 2), the magnitude.
    const float r = 100.0f;
    EXPECT_NEAR(psy_unpredictability(a0, b0, r, a1, b1, r, a2, b2, r), 0.0f, 1e-5f);
    // Off by 1.6 radians from the prediction: |e^(2.9i) - e^(1.3i)| / 2 = sin(0.8).
    hartley(100, 2.9, &a0, &b0);
    EXPECT_NEAR(psy_unpredictability(a0, b0, r, a1, b1, r, a2, b2, r), std::sin(0.8), 1e-5);
    // A magnitude rising linearly is predicted too (2 r1 - r2).
    hartley(80, 0.3, &a2, &b2);
    hartley(90, 0.8, &a1, &b1);
    hartley(100, 1.3, &a0, &b0);
    EXPECT_NEAR(psy_unpredictability(a0, b0, 100.0f, a1, b1, 90.0f, a2, b2, 80.0f), 0.0f, 1e-5f);
}

// Joint stereo with the mid/side limit, through silence (zero thresholds),
// alike and differing channels and loud bursts: the limit changes the
// mid/side thresholds in most granules and never the left and right ones.
// (Its forms agree bit for bit: KernelForms.MidSideLimit.)
TEST(PsyModel, MidSideLimitChangesTheMidSideThresholds) {
    const int granules = 30;
    auto fill = [](model_run& run) {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (size_t n = 0; n < run.left.size(); ++n) {
            const size_t part = (n / 1500) % 4;
            const float tone = static_cast<float>(6000.0 * std::sin(0.05 * n) + 2000.0 * std::sin(0.9 * n));
            if (part == 0) continue;  // silence
            run.left[n] = tone + 3000.0f * noise(rng);
            run.right[n] = part == 1 ? run.left[n] : part == 2 ? 0.5f * tone + 9000.0f * noise(rng) : -tone;
            if (n % 5000 < 40) run.left[n] = 30000.0f;  // bursts
        }
    };
    call_result results[2][granules];
    const float fixes[2] = {1.5f, 0.0f};
    for (int v = 0; v < 2; ++v) {
        model_run run(44100, 2, mode_joint_stereo, granules);
        run.inst.settings.msfix = fixes[v];
        fill(run);
        for (int g = 0; g < granules; ++g) results[v][g] = run.step();
    }
    int limited = 0;
    for (int g = 0; g < granules; ++g) {
        ASSERT_EQ(std::memcmp(results[0][g].lr, results[1][g].lr, sizeof results[0][g].lr), 0) << "granule " << g;
        if (std::memcmp(results[0][g].ms, results[1][g].ms, sizeof results[0][g].ms) != 0) ++limited;
    }
    EXPECT_GT(limited, granules / 2);
}

// The tonality (computed several values at a time in vector lanes) is, bit for
// bit, the single-value measure: of each line's short-window values, and for
// the lowest lines of the long spectrum and its two predecessors, which it then
// replaces; at the level in use (the CI runs it at every level). The signal
// has silent windows (zero magnitudes) and bursts (sudden changes).
TEST(PsyModel, TonalityIsTheSingleValueMeasure) {
    {
        model_run run(44100, 1, mode_mono, 24);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-8000.0f, 8000.0f);
        for (size_t n = 0; n < run.left.size(); ++n) {
            const size_t block = n / 700;
            if (block % 3 == 1) continue;  // silent stretches
            run.left[n] = static_cast<float>(3000.0 * std::sin(0.31 * n)) + (block % 2 == 0 ? noise(rng) : 0.0f);
        }
        encoder_state* st = run.inst.state;
        int checked = 0, zero_windows = 0;
        for (int g = 0; g < 24; ++g) {
            float history[3][2][FFT_LONG_LINES];
            for (int v = 0; v < 3; ++v)
                for (int age = 0; age < 2; ++age)
                    for (int j = 0; j < FFT_LONG_LINES; ++j) history[v][age][j] = st->tonality_history[v][0][age][j];
            run.step();
            // The lowest lines: from the long spectrum and the last two.
            const float* X = st->fft_out_long[0];
            for (int j = 0; j < st->tonality_first_line; ++j) {
                const float a = X[j], b = j == 0 ? X[0] : X[FFT_LONG_SIZE - j], r = std::sqrt(st->power_long[j]);
                const float want = psy_unpredictability(a, b, r, history[0][0][j], history[1][0][j], history[2][0][j],
                                                        history[0][1][j], history[1][1][j], history[2][1][j]);
                ASSERT_EQ(st->tonality[j], want) << "granule " << g << " line " << j;
                const float now[3] = {a, b, r};
                for (int v = 0; v < 3; ++v) {
                    ASSERT_EQ(st->tonality_history[v][0][0][j], now[v]) << j;
                    ASSERT_EQ(st->tonality_history[v][0][1][j], history[v][0][j]) << j;
                }
            }
            const float(*Y)[FFT_SHORT_SIZE] = st->fft_out_short[0];
            for (int j = st->tonality_first_line; j < st->tonality_last_line; j += 4) {
                const int k = (j + 2) / 4;
                float v[3][3];
                for (int w = 0; w < 3; ++w) {
                    v[w][0] = Y[w][k];
                    v[w][1] = Y[w][FFT_SHORT_SIZE - k];
                    v[w][2] = std::sqrt(st->power_short[w][k]);
                }
                if (v[0][2] == 0.0f || v[2][2] == 0.0f) ++zero_windows;
                const float want = psy_unpredictability(v[1][0], v[1][1], v[1][2], v[0][0], v[0][1], v[0][2],
                                                        v[2][0], v[2][1], v[2][2]);
                for (int i = 0; i < 4 && j + i < FFT_LONG_LINES; ++i) {
                    ASSERT_EQ(st->tonality[j + i], want) << "granule " << g << " line " << j + i;
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 1000);
        EXPECT_GT(zero_windows, 0);
    }
}

// The tonality-weighted long partitions are exactly those starting below
// tonality_last_line, and the leading long and short partitions of a single
// line are counted, at every output rate.
TEST(PsyModel, TonalPartitionsStartBelowTheTonalityLimit) {
    for (const int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        model_run run(rate, 1, mode_mono, 1);
        run.step();
        const encoder_state* st = run.inst.state;
        const psy_partitions& p = st->partitions;
        int start = 0, parts = 0;
        for (int b = 0; b < p.long_parts; ++b) {
            if (start < st->tonality_last_line) parts = b + 1;
            start += p.long_part_lines[b];
        }
        int end = 0;
        for (int b = 0; b < parts; ++b) end += p.long_part_lines[b];
        EXPECT_EQ(p.long_tonal_parts, parts) << rate;
        EXPECT_EQ(p.long_tonal_end, end) << rate;
        EXPECT_GE(p.long_tonal_end, st->tonality_last_line) << rate;
        int singles = 0;
        while (singles < parts && p.long_part_lines[singles] == 1) ++singles;
        EXPECT_EQ(p.long_single_line_parts, singles) << rate;
        if (rate == 44100) {
            EXPECT_GT(singles, 0);
        }
        int short_singles = 0;
        while (short_singles < p.short_parts && p.short_part_lines[short_singles] == 1) ++short_singles;
        EXPECT_EQ(p.short_single_line_parts, short_singles) << rate;
    }
}

// The loudness and the energy above line 10 from one pass are, bit for bit,
// the loudness alone and the plain serial sum of lines 11..512.
TEST(PsyModel, LoudnessAndEnergyInOnePass) {
    model_run run(44100, 1, mode_mono, 1);
    run.step();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<float> power(FFT_LONG_LINES);
    for (int trial = 0; trial < 50; ++trial) {
        for (float& p : power) p = std::ldexp(unit(rng), exponent(rng));
        float energy = -1.0f;
        const float loudness = psycho_loudness_and_energy(power.data(), run.inst.state, &energy);
        float want = 0.0f;
        for (int j = 11; j < FFT_LONG_LINES; ++j) want += power[j];
        ASSERT_EQ(energy, want) << trial;
        ASSERT_EQ(loudness, psycho_loudness_approx(power.data(), run.inst.state)) << trial;
    }
}

// Two spectra at once give, bit for bit, what each gives alone, whichever
// of the pair holds the larger values.
TEST(PsyModel, LoudnessAndEnergyOfTwoSpectra) {
    model_run run(44100, 1, mode_mono, 1);
    run.step();
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<float> a(FFT_LONG_LINES), b(FFT_LONG_LINES);
    for (int trial = 0; trial < 50; ++trial) {
        for (float& p : a) p = std::ldexp(unit(rng), exponent(rng));
        for (float& p : b) p = std::ldexp(unit(rng), exponent(rng) + (trial % 2 ? 20 : -20));
        float loudness[2] = {-1.0f, -1.0f}, energy[2] = {-1.0f, -1.0f};
        psycho_loudness_and_energy_two(a.data(), b.data(), run.inst.state, loudness, energy);
        float want_energy = -1.0f;
        ASSERT_EQ(loudness[0], psycho_loudness_and_energy(a.data(), run.inst.state, &want_energy)) << trial;
        ASSERT_EQ(energy[0], want_energy) << trial;
        ASSERT_EQ(loudness[1], psycho_loudness_and_energy(b.data(), run.inst.state, &want_energy)) << trial;
        ASSERT_EQ(energy[1], want_energy) << trial;
    }
}

TEST(PsyModel, TonalityWeightEdges) {
    EXPECT_EQ(psy_tonality_weight(0.0, 0.0), 0.0);
    const double tone = std::exp(-0.2302585093 * 18.0);
    const double noise = std::exp(-0.2302585093 * 6.0);
    EXPECT_DOUBLE_EQ(psy_tonality_weight(1.0, 0.0), tone);
    EXPECT_DOUBLE_EQ(psy_tonality_weight(1.0, 0.048), tone);
    EXPECT_DOUBLE_EQ(psy_tonality_weight(1.0, 0.5), noise);
    EXPECT_DOUBLE_EQ(psy_tonality_weight(2.0, 1.6), noise);
    EXPECT_NEAR(psy_tonality_weight(1.0, 0.4), std::pow(10.0, -0.714), 1e-3 * std::pow(10.0, -0.714));
}

// A failed set-up returns -1, hands nothing out and is retried on the next call.
TEST(PsyModel, SetUpFailureHandsOutNothing) {
    model_run run(44100, 2, mode_stereo, 4);
    run.inst.state->psy_alloc_fail_at = 2;
    call_result r = run.step();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(run.inst.state->psy_init_done, 0);
    EXPECT_EQ(r.types[0], -1);
    EXPECT_EQ(r.pe[0], -1.0);
    EXPECT_EQ(r.energy[0], -1.0);
    EXPECT_EQ(r.ms_ratio, -1.0);
    run.inst.state->psy_alloc_fail_at = 0;
    r = run.step();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(run.inst.state->psy_init_done, 1);
    EXPECT_EQ(r.types[0], 2);
}

// The loudness of each analysed granule is handed out one call late.
TEST(PsyModel, LoudnessHandedOutLate) {
    model_run run(44100, 1, mode_mono, 6);
    for (size_t n = 0; n < run.left.size(); ++n) run.left[n] = static_cast<float>(5000.0 * std::sin(0.05 * n));
    run.step();
    const float first = run.inst.state->next_loudness[0];
    EXPECT_GT(first, 0.0f);
    EXPECT_EQ(run.inst.state->granule_loudness[0][0], 0.0f);
    run.step();
    EXPECT_EQ(run.inst.state->granule_loudness[1][0], first);
}

}  // namespace
