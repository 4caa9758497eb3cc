// The faster forms of the inner loops against the plain ones, bit for bit: the
// bit count and its shortcuts, whole streams at the recorded bytes (the CI runs
// these at every instruction-set level through MUPA_CPU), and the noise
// measurement that remembers unchanged bands against the one that measures
// every band. (The analysis stage's forms: KernelForms in tests/encoder/analysis.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "mp3_stream_check.h"
#include "mupa.h"
#include "analysis/psymodel_init.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"
#include "cpu_level.h"
#include "test_encode_support.h"

namespace {

// Spectra to the 3/4 power with values on and near the quantizer's rounding
// points, zeros, runs of small values and values up to the largest codable one.
std::vector<double> awkward_magnitudes(uint32_t seed) {
    // The seed is the only input, so a seed printed in a failure message is enough to build the
    // same spectrum again with the same standard library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(576);
    for (int i = 0; i < 576; ++i) {
        const int kind = static_cast<int>(rng() % 6);
        double x;
        switch (kind) {
            case 0: x = 0.0; break;
            case 1: x = unit(rng); break;                                 // around 0 and 1
            case 2: x = 8.0 * unit(rng); break;                           // small indices
            case 3: x = std::floor(40.0 * unit(rng)) + 0.5946 + 1e-9 * (unit(rng) - 0.5); break;
            // Lands within 5e-10 of k + 0.5946 for k from 0 to 39, for example 12.5946 for a draw
            // of 0.3. Values this close to one point show a difference in the last bits of the
            // arithmetic.
            case 4: x = 300.0 * unit(rng) * unit(rng); break;
            // Large values are confined to the first 64 lines. The later lines stay below 50, so a
            // spectrum has a loud bottom and a quiet top.
            default: x = (i < 64 ? 8000.0 : 50.0) * unit(rng); break;
        }
        v[static_cast<size_t>(i)] = x;
    }
    return v;
}

struct QuantizerTables : ::testing::Test {
    // The three unique_ptrs are the owners. The pointers set in SetUp from settings to state and
    // from state to ath only borrow, and no library call releases them here.
    std::unique_ptr<mupa_settings> settings{new mupa_settings()};
    std::unique_ptr<encoder_state> state{new encoder_state()};
    std::unique_ptr<ath_state> ath{new ath_state()};

    void SetUp() override {
        settings->internal_state = state.get();
        settings->out_samplerate = 44100;
        settings->ATHtype = 2;
        settings->VBR = vbr_off;
        settings->quality = 5;
        state->ath = ath.get();
        state->ath->adjust_factor = 1.0;
        state->masking_factor = 1.0;
        // Copied by hand because mupa_init_params never runs in this fixture. The arrays hold
        // edges, not widths: 23 long edges bound 22 bands and 14 short edges bound 13.
        const scalefac_band_edges& r = sfBandIndex[3];
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
        init_log_table();
        iteration_init(settings.get());
    }
};

// What a count leaves: its bits, the quantized values and the Huffman fields.
struct count_outcome {
    int bits;
    std::vector<int> ix;
    int fields[9];
    bool operator==(const count_outcome& o) const {
        return bits == o.bits && ix == o.ix && std::memcmp(fields, o.fields, sizeof fields) == 0;
    }
};

// Callers write the count_bits call as the first argument. Since ix and gi arrive by pointer and
// by reference, they are read only in this body, after the count has filled them, whatever order
// the arguments are evaluated in. The 576 values are copied, so the caller may overwrite ix
// afterwards.
count_outcome outcome_of(int bits, const int* ix, const granule_coding& gi) {
    count_outcome r{bits, std::vector<int>(ix, ix + 576), {}};
    // The number and order of these fields must match count_outcome::fields, which is compared as
    // one block of memory. Comparing them catches two counts that reach the same bits through
    // different regions or tables.
    const int f[9] = {gi.big_values,      gi.count1,        gi.count1bits,
                      gi.count1table_select, gi.region0_count, gi.region1_count,
                      gi.table_select[0], gi.table_select[1], gi.table_select[2]};
    std::memcpy(r.fields, f, sizeof f);
    return r;
}

// Spectra with zero tops at many heights: count_bits plain and with the
// spectrum announced to a gain search, and the count after a change of some
// bands against a fresh count, all alike.
TEST_F(QuantizerTables, CountingShortcutsAgree) {
    std::mt19937 rng(29);
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::vector<double> mag34 = awkward_magnitudes(seed);
        // Zero from a random line on (a multiple of two, not always of four or eight).
        const int top = 2 * static_cast<int>(rng() % 289);
        for (int i = top; i < 576; ++i) mag34[static_cast<size_t>(i)] = 0.0;
        double largest = 0.0;
        for (double x : mag34) largest = std::max(largest, x);
        for (int quantization : {0, 1}) {
            state->quantization = quantization;
            for (int gain = 120; gain < GAIN_TABLE_SIZE; gain += 7) {
                granule_coding gi{};
                gi.block_type = seed % 3 == 0 ? 2 : 0;
                gi.global_gain = gain;
                gi.long_band_end = gi.block_type == 2 ? 0 : LONG_SCALEFAC_BANDS;
                gi.short_band_start = gi.block_type == 2 ? 0 : SHORT_SCALEFAC_BANDS;
                int ix[576];
                std::memset(ix, 0x55, sizeof ix);
                const count_outcome plain = outcome_of(count_bits(state.get(), ix, mag34.data(), &gi), ix, gi);
                if (largest * ipow20[gain] > MAX_QUANTIZED_VALUE) {
                    EXPECT_EQ(UNCODABLE_BITS, plain.bits);
                    continue;
                }
                {
                    std::memset(ix, 0x55, sizeof ix);
                    EXPECT_TRUE(plain == outcome_of(count_bits(state.get(), ix, mag34.data(), &gi), ix, gi))
                        << "seed " << seed << " gain " << gain;

                    const double* before = announce_counted_spectrum(state.get(), mag34.data());
                    std::memset(ix, 0x55, sizeof ix);
                    EXPECT_TRUE(plain == outcome_of(count_bits(state.get(), ix, mag34.data(), &gi), ix, gi))
                        << "announced, seed " << seed << " gain " << gain;
                    forget_counted_spectrum(state.get(), before);
                    EXPECT_EQ(nullptr, state->counted_spectrum.mag34);

                    // Some bands amplified, others not: only those quantized again.
                    // Some bands amplified, others not, twice in a row (the second
                    // time from the memo that the first count brought up to date).
                    quantized_memo memo;
                    memo.current = false;
                    remember_quantization(mag34.data(), &gi, &memo);
                    std::vector<double> changed = mag34;
                    for (int round = 0; round < 2; ++round) {
                        for (int band = 0; band < 21; ++band) {
                            if (rng() % 3 != 0) continue;
                            for (int i = state->band_bounds.l[band]; i < state->band_bounds.l[band + 1]; ++i)
                                changed[static_cast<size_t>(i)] *= 1.2968395546510096;
                        }
                        double changed_largest = 0.0;
                        for (double x : changed) changed_largest = std::max(changed_largest, x);
                        int fresh_ix[576];
                        granule_coding fresh_gi = gi;
                        const count_outcome fresh = outcome_of(
                            count_bits(state.get(), fresh_ix, changed.data(), &fresh_gi), fresh_ix, fresh_gi);
                        granule_coding after_gi = gi;
                        const int after_bits =
                            count_bits_after_change(state.get(), ix, changed.data(), &after_gi, &memo);
                        if (changed_largest * ipow20[gain] > MAX_QUANTIZED_VALUE) {
                            EXPECT_EQ(UNCODABLE_BITS, after_bits);
                            EXPECT_EQ(UNCODABLE_BITS, fresh.bits);
                            break;
                        }
                        EXPECT_TRUE(fresh == outcome_of(after_bits, ix, after_gi))
                            << "after change " << round << ", seed " << seed << " gain " << gain;
                        remember_quantization(changed.data(), &after_gi, &memo);
                    }
                }
            }
        }
    }
}

// ---- Whole streams through both paths ----

struct stream_case {
    const char* name;
    int rate;
    int channels;
    // Called by make_encoder after the rate and channel count are set and before mupa_init_params,
    // so a case can still change any setting that the set-up evaluates.
    std::function<void(mupa_settings*)> configure;
};

std::vector<stream_case> stream_cases() {
    return {
        {"default", 44100, 2, [](mupa_settings*) {}},
        {"quality0", 44100, 2, [](mupa_settings* s) { mupa_set_quality(s, 0); }},
        {"quality7", 44100, 2, [](mupa_settings* s) { mupa_set_quality(s, 7); }},
        {"vbr_old_q2", 44100, 2, [](mupa_settings* s) { mupa_set_VBR(s, vbr_zq); mupa_set_VBR_q(s, 2); }},
        {"preset_standard", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, preset_standard); }},
        {"vbr_new_q4", 44100, 2, [](mupa_settings* s) { mupa_set_VBR(s, vbr_kvzq); mupa_set_VBR_q(s, 4); }},
        {"abr160", 44100, 2, [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_abr);
             mupa_set_VBR_mean_bitrate_kbps(s, 160);
         }},
        {"mpeg2_22050", 22050, 2, [](mupa_settings*) {}},
        {"mono", 44100, 1, [](mupa_settings*) {}},
    };
}

// Tones, then noise, then clicks: long and short blocks, quiet and loud bands.
std::vector<int16_t> mixed_signal(int rate, int channel) {
    std::vector<int16_t> out;
    for (enctest::sig_kind kind : {enctest::sig_kind::tone, enctest::sig_kind::noise,
                                   enctest::sig_kind::clicks}) {
        // Each part lasts half a second, so 44100 Hz gives 3 * 22050 = 66150 samples. The click
        // part has a click every 4411 samples, five in all. Channel 1 differs in the pitch of the
        // tone and the seed of the noise, while the clicks are the same in both channels.
        const std::vector<int16_t> part = enctest::make_signal(kind, rate / 2, rate, channel);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The stream of one case; without the tag frame (left blank by the encode
// calls) when it goes to the checker.
std::vector<uint8_t> encode_case(const stream_case& c, bool tag_frame = true) {
    mupa_settings* s = enctest::make_encoder(c.rate, c.channels, [&](mupa_settings* st) {
        // The case's settings come first, so that switching the tag off has the last word even
        // after a preset.
        c.configure(st);
        if (!tag_frame) mupa_set_bWriteVbrTag(st, 0);
    });
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty stream is returned to the caller.
    EXPECT_NE(s, nullptr) << c.name;
    if (s == nullptr) return {};
    const std::vector<int16_t> left = mixed_signal(c.rate, 0);
    // An empty vector makes encode_all pass a null right channel, which is how the mono case is
    // fed.
    const std::vector<int16_t> right = c.channels == 2 ? mixed_signal(c.rate, 1) : std::vector<int16_t>();
    const enctest::encode_result r = enctest::encode_all(s, left, right);
    // Closed before the status is judged, so the encoder is released on a failed encode too. The
    // bytes are already held by r.
    mupa_close(s);
    EXPECT_EQ(r.status, 0) << c.name;
    return r.bytes;
}

// FNV-1a of a stream: its fingerprint.
uint64_t fingerprint(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The bytes every instruction-set level writes (the CI runs this under each
// MUPA_CPU level): fingerprints of the streams the plain forms give.
TEST(SameStreams, EveryCaseWritesTheRecordedBytes) {
    const std::vector<std::pair<const char*, uint64_t>> recorded = {
        {"default", 0x8c7c1d0521e99023ull},
        {"quality0", 0xa688b7716ff92f1full},
        {"quality7", 0x6b39536a5b40dd8aull},
        {"vbr_old_q2", 0x63a4ac455e491a24ull},
        {"preset_standard", 0x699ec703c5cb2034ull},
        {"vbr_new_q4", 0xf1de8ca566cec546ull},
        {"abr160", 0x0717319692aeb2daull},
        {"mpeg2_22050", 0xffcdbc98d5e787beull},
        {"mono", 0xf6aeb4350ad22badull},
    };
    const std::vector<stream_case> cases = stream_cases();
    ASSERT_EQ(cases.size(), recorded.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::vector<uint8_t> bytes = encode_case(cases[k]);
        ASSERT_FALSE(bytes.empty()) << cases[k].name;
        EXPECT_EQ(recorded[k].second, fingerprint(bytes))
            << cases[k].name << " at " << cpu_level_name(active_cpu_level()) << ", " << bytes.size() << " bytes";
    }
}

TEST(SameStreams, StreamsPassTheChecker) {
    if (!streamcheck::mp3check_available()) GTEST_SKIP() << "the shared stream checker is absent";
    for (const stream_case& c : stream_cases()) {
        const std::vector<uint8_t> bytes = encode_case(c, false);
        const std::string path = streamcheck::write_temp(std::string("level_") + c.name + ".mp3", bytes);
        ASSERT_FALSE(path.empty());
        const streamcheck::check_result r = streamcheck::run_mp3check(path);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.output;
    }
}

// ---- The remembering noise measurement ----

struct NoiseMemo : QuantizerTables {};

// A long or short granule with a random spectrum and quantization.
void random_granule(std::mt19937& rng, granule_coding* gi, int ix[576], bool short_block) {
    // Clears all that is not set below, such as the scalefactors, the subblock gains, preflag and,
    // for a long granule, the block type. What an earlier granule left behind cannot leak into the
    // new one.
    std::memset(gi, 0, sizeof(granule_coding));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 576; ++i) {
        gi->xr[i] = i < 500 ? 3000.0 * unit(rng) * std::fabs(unit(rng)) : 0.0;
        ix[i] = i < 500 ? static_cast<int>(rng() % 40) : 0;
    }
    gi->global_gain = 180;
    if (short_block) {
        gi->block_type = 2;
        gi->noise_lmax = 0;
        gi->noise_smax = 13;
        gi->short_band_start = 0;
    } else {
        gi->noise_lmax = 22;
        gi->short_band_start = 12;
        gi->noise_smax = 0;
    }
}

TEST_F(NoiseMemo, RememberedNoiseEqualsFreshNoiseThroughChangingTrials) {
    std::mt19937 rng(2024);
    auto gi = std::unique_ptr<granule_coding>(new granule_coding());
    int ix[576];
    sfb_values xmin;
    for (double& e : xmin.l) e = 50.0;
    for (auto& row : xmin.s)
        for (double& e : row) e = 20.0;
    noise_memo memo;
    // Zero bands means an empty memo; the first measurement has nothing to take over.
    memo.bands = 0;
    for (int trial = 0; trial < 400; ++trial) {
        // Every fiftieth trial a new spectrum (and a new memo); halfway the
        // same spectrum measured in the other block layout, with the memo
        // kept (entries of the other layout must not be used); otherwise
        // small changes.
        if (trial % 50 == 0) {
            // New granules alternate between long at trials 0, 100, 200 and short at 50, 150, 250.
            // The switch 25 trials later turns each into the other layout, so both directions of
            // the change are covered.
            random_granule(rng, gi.get(), ix, (trial / 50) % 2 == 1);
            memo.bands = 0;
        } else if (trial % 50 == 25) {
            const bool to_short = gi->block_type != 2;
            gi->block_type = to_short ? 2 : 0;
            gi->noise_lmax = to_short ? 0 : 22;
            gi->noise_smax = to_short ? 13 : 0;
            gi->short_band_start = to_short ? 0 : 12;
        }
        switch (rng() % 5) {
            // The cast comes before the subtraction, so the step is -1, 0 or 1 and does not wrap
            // around as an unsigned number. A step of 0 leaves a trial without a gain change.
            case 0: gi->global_gain += static_cast<int>(rng() % 3) - 1; break;
            case 1: gi->scalefac.l[rng() % 21] += 1; break;
            case 2: gi->scalefac.s[rng() % 12][rng() % 3] += 1; break;
            case 3: ix[rng() % 500] = static_cast<int>(rng() % 60); break;
            default: gi->scalefac_scale = 1 - gi->scalefac_scale; break;
        }
        if (rng() % 7 == 0) gi->subblock_gain[rng() % 3] = static_cast<int>(rng() % 3);
        if (rng() % 11 == 0) gi->preflag = 1 - gi->preflag;
        // Clears the top from a multiple of four between 400 and 476, for example from 420 for a
        // draw of 5. Several bands can change at once this way.
        if (rng() % 13 == 0) std::fill(ix + 400 + 4 * static_cast<int>(rng() % 20), ix + 576, 0);

        sfb_values fresh_distort, kept_distort;
        // Both records are cleared so that entries the current layout does not fill hold the same
        // bytes; otherwise the memory comparison below would read leftovers.
        std::memset(&fresh_distort, 0, sizeof fresh_distort);
        std::memset(&kept_distort, 0, sizeof kept_distort);
        noise_result fresh{}, kept{};
        const bool with_penalty = trial % 3 == 0;
        const int a = calc_noise_with(state.get(), ix, gi.get(), &xmin, &gi->scalefac, &fresh_distort,
                                      &fresh, with_penalty);
        const int b = calc_noise_remembered(state.get(), ix, gi.get(), &xmin, &gi->scalefac,
                                            &kept_distort, &kept, with_penalty, &memo);
        ASSERT_EQ(a, b) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(&fresh_distort, &kept_distort, sizeof fresh_distort)) << "trial " << trial;
        ASSERT_EQ(fresh.bands_over, kept.bands_over);
        ASSERT_EQ(fresh.noise_over_sum, kept.noise_over_sum) << "trial " << trial;
        ASSERT_EQ(fresh.noise_sum, kept.noise_sum) << "trial " << trial;
        ASSERT_EQ(fresh.noise_max, kept.noise_max) << "trial " << trial;
        ASSERT_EQ(fresh.penalty_sum, kept.penalty_sum) << "trial " << trial;
    }
}


// Trials whose changes the caller describes to the memo (the bands it
// amplified: their scalefactors and values, or only their values as a turned
// half step leaves them; now and then a new gain, where the memo must not
// trust the description): the same figures as a fresh measurement, also when
// the values' zero top moves with a changed band.
TEST_F(NoiseMemo, DescribedTrialsGiveTheFreshNoise) {
    std::mt19937 rng(8128);
    auto gi = std::unique_ptr<granule_coding>(new granule_coding());
    int ix[576];
    sfb_values xmin;
    for (double& e : xmin.l) e = 50.0;
    for (auto& row : xmin.s)
        for (double& e : row) e = 20.0;
    noise_memo memo;
    for (int trial = 0; trial < 600; ++trial) {
        if (trial % 60 == 0) {
            random_granule(rng, gi.get(), ix, (trial / 60) % 2 == 1);
            // A spectrum zero from a line inside a band, so that the top moves.
            const int top = 300 + static_cast<int>(rng() % 200);
            for (int i = top; i < 576; ++i) gi->xr[i] = 0.0, ix[i] = 0;
            memo.bands = 0;
        } else {
            uint64_t changed = 0;
            const int windows = gi->noise_smax > gi->short_band_start ? 3 * (gi->noise_smax - gi->short_band_start) : 0;
            const int bands = gi->noise_lmax + windows;
            for (int n = static_cast<int>(rng() % 3); n >= 0; --n) {
                const int k = static_cast<int>(rng() % static_cast<unsigned>(bands));
                changed |= uint64_t{1} << k;
                const int amplified = rng() % 3 == 0 ? 0 : 1;
                int start, width;
                if (k < gi->noise_lmax) {
                    gi->scalefac.l[k] += amplified;
                    start = state->band_bounds.l[k];
                    width = state->band_bounds.l[k + 1] - start;
                } else {
                    const int i = k - gi->noise_lmax;
                    const int sfb = gi->short_band_start + i / 3;
                    gi->scalefac.s[sfb][i % 3] += amplified;
                    width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
                    start = 3 * state->band_bounds.s[sfb] + width * (i % 3);
                }
                // Its values change, zero lines of it included.
                for (int l = start; l < start + width; ++l)
                    if (rng() % 2) ix[l] = static_cast<int>(rng() % 40);
            }
            if (rng() % 8 == 0) gi->global_gain += 1;
            memo.values_kept = true;
            memo.changed = changed;
        }
        sfb_values fresh_distort{}, kept_distort{};
        noise_result fresh{}, kept{};
        const bool with_penalty = trial % 3 == 0;
        const int a = calc_noise_with(state.get(), ix, gi.get(), &xmin, &gi->scalefac, &fresh_distort,
                                      &fresh, with_penalty);
        const int b = calc_noise_remembered(state.get(), ix, gi.get(), &xmin, &gi->scalefac,
                                            &kept_distort, &kept, with_penalty, &memo);
        ASSERT_EQ(a, b) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(&fresh_distort, &kept_distort, sizeof fresh_distort)) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(&fresh.noise_sum, &kept.noise_sum, sizeof(double))) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(&fresh.noise_over_sum, &kept.noise_over_sum, sizeof(double)));
        ASSERT_EQ(0, std::memcmp(&fresh.noise_max, &kept.noise_max, sizeof(double)));
        ASSERT_EQ(fresh.penalty_sum, kept.penalty_sum) << "trial " << trial;
    }
}

// One measurement's figures, compared bit for bit.
struct noise_figures {
    int over;
    sfb_values distort;
    noise_result res;
};

bool same_figures(const noise_figures& a, const noise_figures& b) {
    // The result is compared member by member rather than as one block, so padding bytes cannot
    // cause a false difference. Comparing the bytes of each figure also tells 0.0 from -0.0, which
    // == would treat as equal.
    return a.over == b.over && std::memcmp(&a.distort, &b.distort, sizeof a.distort) == 0 &&
           a.res.bands_over == b.res.bands_over &&
           std::memcmp(&a.res.noise_over_sum, &b.res.noise_over_sum, sizeof(double)) == 0 &&
           std::memcmp(&a.res.noise_sum, &b.res.noise_sum, sizeof(double)) == 0 &&
           std::memcmp(&a.res.noise_max, &b.res.noise_max, sizeof(double)) == 0 &&
           std::memcmp(&a.res.penalty_sum, &b.res.penalty_sum, sizeof(float)) == 0;
}

// Spectra of three band tables in long, short and mixed layouts, each zero
// from a random line on (sometimes with quantized values above it), measured
// through a granule's worth of changing trials: fresh and remembering give the
// same figures (at every level through MUPA_CPU in the CI; the kernels of the
// levels are compared in KernelForms).
TEST_F(NoiseMemo, FreshAndRememberedGiveTheSameNoiseOnOddBands) {
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto gi = std::unique_ptr<granule_coding>(new granule_coding());
    int ix[576];
    sfb_values xmin;
    noise_memo memo;
    const int rows[3] = {3, 0, 6};
    for (int granule = 0; granule < 120; ++granule) {
        const int table = granule % 4;
        if (table < 3) {
            const scalefac_band_edges& r = sfBandIndex[rows[table]];
            for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
            for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
        } else {
            // Bands of odd widths as well, beginning on any line.
            state->band_bounds.l[0] = state->band_bounds.s[0] = 0;
            for (int i = 0; i < 21; ++i) state->band_bounds.l[i + 1] = state->band_bounds.l[i] + 3 + 2 * i + i % 3;
            state->band_bounds.l[22] = 576;
            for (int i = 0; i < 12; ++i) state->band_bounds.s[i + 1] = state->band_bounds.s[i] + 3 + i + i % 2;
            state->band_bounds.s[13] = 192;
        }

        std::memset(gi.get(), 0, sizeof(granule_coding));
        const int top = 4 * static_cast<int>(rng() % 145);
        const double scale = std::pow(10.0, static_cast<double>(rng() % 7) - 2.0);
        for (int i = 0; i < 576; ++i) {
            gi->xr[i] = i < top ? scale * unit(rng) * std::fabs(unit(rng)) : 0.0;
            const int range = rng() % 9 == 0 ? 8207 : 30;
            ix[i] = i < top ? static_cast<int>(rng() % static_cast<unsigned>(range + 1)) : 0;
        }
        if (granule % 4 == 1 && top < 576) ix[top + static_cast<int>(rng() % static_cast<unsigned>(576 - top))] = 3;
        // Now and then a gain so low that some steps fall outside the step table.
        gi->global_gain = granule % 5 == 4 ? 2 + static_cast<int>(rng() % 6) : 150 + static_cast<int>(rng() % 60);
        const int layout = (granule / 4) % 3;
        if (layout == 0) {
            gi->noise_lmax = 21 + static_cast<int>(rng() % 2);
            gi->short_band_start = 12;
        } else {
            gi->block_type = 2;
            const bool mixed = layout == 2 && table == 0;
            gi->mixed_block_flag = mixed ? 1 : 0;
            gi->short_band_start = mixed ? 3 : 0;
            gi->noise_lmax = mixed ? 8 : 0;
            gi->noise_smax = 12 + static_cast<int>(rng() % 2);
        }
        for (double& e : xmin.l) e = scale * scale * (0.5 + unit(rng) + 1.0);
        for (auto& row : xmin.s)
            for (double& e : row) e = scale * scale * (0.5 + unit(rng) + 1.0);
        memo.bands = 0;

        for (int trial = 0; trial < 12; ++trial) {
            if (trial > 0) {
                switch (rng() % 7) {
                    case 0: gi->global_gain += static_cast<int>(rng() % 3) - 1; break;
                    case 1: gi->scalefac.l[rng() % 21] += 1; break;
                    case 2: gi->scalefac.s[rng() % 12][rng() % 3] += 1; break;
                    case 3:
                    case 5: {
                        // The last line of one of a few long bands, changed and changed back.
                        const int line = state->band_bounds.l[2 + 2 * static_cast<int>(rng() % 6)] - 1;
                        if (line < top) ix[line] ^= 1;
                        break;
                    }
                    case 4: if (top < 576) ix[top + static_cast<int>(rng() % static_cast<unsigned>(576 - top))] ^= 1; break;
                    default: gi->preflag = 1 - gi->preflag; break;
                }
                if (rng() % 5 == 0) xmin.l[rng() % 22] *= 2.0;
            }
            const bool with_penalty = trial % 2 == 0;
            {
                noise_figures fresh{}, kept{};
                fresh.over = calc_noise_with(state.get(), ix, gi.get(), &xmin, &gi->scalefac, &fresh.distort,
                                             &fresh.res, with_penalty);
                kept.over = calc_noise_remembered(state.get(), ix, gi.get(), &xmin, &gi->scalefac,
                                                  &kept.distort, &kept.res, with_penalty, &memo);
                ASSERT_TRUE(same_figures(fresh, kept)) << "granule " << granule << " trial " << trial;
            }
        }
    }
}

}  // namespace
