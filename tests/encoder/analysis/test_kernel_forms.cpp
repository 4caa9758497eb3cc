// Every kernel of the analysis stage (Hartley transforms, filterbank and
// MDCT, both psychoacoustic models) at every instruction-set level this
// processor runs, against its plain form bit for bit: random values, zeros,
// huge and tiny values, every length where lengths vary and odd tails.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/fft_kernels.h"
#include "analysis/filterbank_kernels.h"
#include "analysis/psymodel_init.h"
#include "analysis/psymodel_kernels.h"
#include "analysis/psymodel_yb_kernels.h"
#include "cpu_level.h"
#include "test_psy_support.h"

namespace {

// The levels above plain that this processor runs (a level without a form of
// its own gives the next lower one's table).
std::vector<CpuLevel> vector_levels() {
    // Levels are added in ascending order. On a processor that runs none of the three the list is
    // empty, and the loops over it compare nothing.
    std::vector<CpuLevel> levels;
    for (CpuLevel level : {CpuLevel::sse2, CpuLevel::avx2, CpuLevel::avx512}) {
        if (cpu_level_runs(level)) levels.push_back(level);
    }
    return levels;
}

// The comparison is of bytes, not values: 0.0 and -0.0 count as different, while two NaNs with the
// same bits count as equal. An == would get both the other way round, and the huge inputs can lead
// to infinities and NaNs. count is in elements, and T must have no padding bytes.
template <class T>
bool same_bits(const T* a, const T* b, size_t count) {
    return std::memcmp(a, b, count * sizeof(T)) == 0;
}

// The sizes are compared first, so the memcmp cannot run past the end of the shorter vector.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}

// Values of many kinds: signed noise of several magnitudes, zeros of both
// signs, huge and subnormal values, magnitudes from 1e-12 to 1e12.
// non_negative for powers.
struct value_source {
    // Shared by the members below, by trial_floats and by tests that draw from it directly. An
    // added or removed draw shifts every later value of the same source, so it changes the inputs
    // of the rest of the test.
    std::mt19937 rng;
    // Each test passes its own constant seed, so a failing trial comes back with the same inputs
    // on the next run.
    explicit value_source(uint32_t seed) : rng(seed) {}

    // The range is half-open: 0 can occur, 1 is excluded.
    double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

    float next(bool non_negative = false) {
        float v;
        // Ten equally likely draws share eight outcomes: the wide magnitudes have two of them (5
        // and 6), the 16-bit noise three (7, 8 and 9), the others one each.
        switch (rng() % 10) {
            case 0: v = 0.0f; break;
            case 1: v = -0.0f; break;
            // Anything above about 1.8e19 has a square beyond the float range, so these values
            // also lead kernels that square in float into infinities.
            case 2: v = 1e30f * static_cast<float>(unit()); break;
            case 3: v = 1e-40f * static_cast<float>(unit()); break;  // subnormal
            case 4: v = static_cast<float>(unit()); break;
            case 5:
            case 6:  // magnitudes spread so wide that double sums of floats round
                // The exponent runs from -12 to 12: a draw of 0.5 gives 10^0 = 1, a draw of 0.75
                // gives 10^6. A second draw picks the sign.
                v = static_cast<float>(std::pow(10.0, 24.0 * unit() - 12.0) * (unit() < 0.5 ? -1.0 : 1.0));
                break;
            default: v = static_cast<float>(65536.0 * (unit() - 0.5)); break;
        }
        // This also turns -0.0 into 0.0, so a non-negative request never yields a set sign bit.
        if (non_negative) v = std::fabs(v);
        return v;
    }

    std::vector<float> floats(size_t n, bool non_negative = false) {
        std::vector<float> v(n);
        for (float& x : v) x = next(non_negative);
        return v;
    }

    std::vector<double> doubles(size_t n, bool non_negative = false) {
        std::vector<double> v(n);
        // A widened float has 29 zero bits at the end of its mantissa, so many double sums and
        // products of such values would be exact and hide a different order of operations. The
        // factor of up to 1 + 1e-9 fills those low bits. Zeros stay zeros with their sign.
        for (double& x : v) x = static_cast<double>(next(non_negative)) * (1.0 + 1e-9 * unit());
        return v;
    }
};

// The input patterns of a trial: 0 and 5 values of every kind, 1 silence, 2
// with one huge value, 3 magnitudes from 1e-12 to 1e12 only (sums that
// depend on their order), 4 signed noise of 16-bit size only.
constexpr int TRIALS = 6;

// The vector is first filled with values of every kind and then overwritten as the trial asks. A
// trial number outside 1 to 4 overwrites nothing, so a caller may pass trial + 1 even for the last
// trial.
std::vector<float> trial_floats(value_source& src, int trial, size_t n, bool non_negative = false) {
    std::vector<float> v = src.floats(n, non_negative);
    if (trial == 1) std::fill(v.begin(), v.end(), 0.0f);
    // About 8.5e37: the value itself is finite and two of them still add up without overflow, but
    // its square does not fit a float. The test of n keeps the remainder from dividing by zero.
    if (trial == 2 && n > 0) v[src.rng() % n] = FLT_MAX / 4;
    for (float& x : v) {
        if (trial == 3) x = static_cast<float>(std::pow(10.0, 24.0 * src.unit() - 12.0) * (src.unit() < 0.5 ? -1.0 : 1.0));
        if (trial == 4) x = static_cast<float>(65536.0 * (src.unit() - 0.5));
        // This must come after the two lines above, because trials 3 and 4 redraw signed values
        // over the ones that floats() had already made non-negative.
        if (non_negative) x = std::fabs(x);
    }
    return v;
}

// ---- Hartley transforms ----

TEST(KernelForms, HartleyTransform) {
    const FftKernels& plain = fft_kernels_at(CpuLevel::plain);
    value_source src(1);
    for (CpuLevel level : vector_levels()) {
        const FftKernels& form = fft_kernels_at(level);
        // Ten sizes, each with a buffer of 2 * n floats: 2 floats for n = 1, up to 1024 for n =
        // 512.
        for (int n = 1; n <= 512; n *= 2) {
            for (int trial = 0; trial < TRIALS; ++trial) {
                std::vector<float> want = trial_floats(src, trial, static_cast<size_t>(2 * n));
                // The transform overwrites its input, so each form works on its own copy, taken
                // before either one runs.
                std::vector<float> got = want;
                plain.hartley(want.data(), n);
                form.hartley(got.data(), n);
                ASSERT_TRUE(same_bits(want, got)) << cpu_level_name(level) << " n " << n << " trial " << trial;
            }
        }
    }
}

TEST(KernelForms, WindowedTransforms) {
    const FftKernels& plain = fft_kernels_at(CpuLevel::plain);
    value_source src(2);
    for (CpuLevel level : vector_levels()) {
        const FftKernels& form = fft_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            const std::vector<float> x = trial_floats(src, trial, 1024);
            std::vector<float> window(1024);
            // Random weights in place of a real window: with no symmetry in them, a form that
            // pairs a sample with the wrong weight gives a different result.
            for (float& w : window) w = static_cast<float>(src.unit());
            // want starts at 0 and got at 1, so an output element that the form leaves unwritten
            // shows up as a difference instead of matching by chance. The short transform below
            // and the highpass test do the same.
            std::vector<float> want(1024), got(1024, 1.0f);
            plain.windowed_long(x.data(), window.data(), want.data());
            form.windowed_long(x.data(), window.data(), got.data());
            ASSERT_TRUE(same_bits(want, got)) << cpu_level_name(level) << " long, trial " << trial;
            std::vector<float> want_s(256), got_s(256, 1.0f);
            // The offset leaves 300 samples in front of the pointer and 724 from it onwards, so
            // reads on either side of it stay inside x within those limits.
            plain.windowed_short(x.data() + 300, window.data(), want_s.data());
            form.windowed_short(x.data() + 300, window.data(), got_s.data());
            ASSERT_TRUE(same_bits(want_s, got_s)) << cpu_level_name(level) << " short, trial " << trial;
        }
    }
}

// ---- Filterbank and MDCT ----

TEST(KernelForms, FilterbankStep) {
    const FilterbankKernels& plain = filterbank_kernels_at(CpuLevel::plain);
    value_source src(3);
    for (CpuLevel level : vector_levels()) {
        const FilterbankKernels& form = filterbank_kernels_at(level);
        // Noise and silence, then a click on every tap in turn.
        for (int trial = 0; trial < TRIALS + 512; ++trial) {
            // Each trial past the first six is silence with a single click, which isolates one tap
            // and so pins down its coefficient and sign.
            std::vector<float> buf = trial < TRIALS ? trial_floats(src, trial, 600) : std::vector<float>(600, 0.0f);
            // Tap t reads x[225 - t], with x at buf[300]. Tap 0 is therefore buf[525] and tap 511
            // is buf[14], both inside the 600 samples.
            if (trial >= TRIALS) buf[300 + 225 - (trial - TRIALS)] = 1000.0f;
            const float* x = buf.data() + 300;
            // Both settings are needed here: the comparison with the plain order in the filterbank
            // tests passes false only.
            for (bool negate_odd : {false, true}) {
                double want[32], got[32];
                plain.subband_step(x, want, negate_odd);
                form.subband_step(x, got, negate_odd);
                ASSERT_TRUE(same_bits(want, got, 32)) << cpu_level_name(level) << " trial " << trial;
            }
        }
    }
}

TEST(KernelForms, MdctAndAliasReduction) {
    const FilterbankKernels& plain = filterbank_kernels_at(CpuLevel::plain);
    value_source src(4);
    for (CpuLevel level : vector_levels()) {
        const FilterbankKernels& form = filterbank_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            // Two granules of subband samples, 18 x 32 each, read with stride 32 or 1.
            std::vector<double> older = src.doubles(18 * 32), newer = src.doubles(18 * 32);
            // Only the newer granule is silenced. The older one keeps its values, so this trial
            // covers a signal that stops between the two.
            if (trial == 1) std::fill(newer.begin(), newer.end(), 0.0);
            // With stride 32 the 18 samples of one subband lie a row apart: from offset 5 they end
            // at 5 + 17 * 32 = 549, inside the 576 values. With stride 1 they are adjacent, which
            // a vector form may load in a different way.
            for (int stride : {1, 32}) {
                for (int row = 0; row < 3; ++row) {
                    double want[18], got[18];
                    plain.mdct_long(older.data() + 5, newer.data() + 5, stride, row, want);
                    form.mdct_long(older.data() + 5, newer.data() + 5, stride, row, got);
                    ASSERT_TRUE(same_bits(want, got, 18))
                        << cpu_level_name(level) << " long row " << row << " stride " << stride;
                }
                double want[18], got[18];
                plain.mdct_short(older.data() + 7, newer.data() + 7, stride, want);
                form.mdct_short(older.data() + 7, newer.data() + 7, stride, got);
                ASSERT_TRUE(same_bits(want, got, 18)) << cpu_level_name(level) << " short stride " << stride;
            }
            // The alias reduction works in place on one whole granule of 32 * 18 lines, so the two
            // forms need separate copies of it.
            std::vector<double> want = src.doubles(576);
            std::vector<double> got = want;
            // The loop covers the 31 boundaries between neighbouring subbands, starting at 1
            // because band 0 has none below it. The arrays are not refilled between calls, so each
            // band starts from the results of the earlier ones. Comparing all 576 lines after each
            // call also catches a write outside the band and names the first band that differs.
            for (int b = 1; b < 32; ++b) {
                plain.alias_reduce_band(want.data(), b);
                form.alias_reduce_band(got.data(), b);
                ASSERT_TRUE(same_bits(want, got)) << cpu_level_name(level) << " alias band " << b;
            }
        }
    }
}

// ---- Default psychoacoustic model ----

TEST(KernelForms, PowerSpectraAndMidSide) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(5);
    // The two large sizes belong to transforms of 256 and 1024 values. The sizes 2 to 40 added
    // below give a vector loop every possible remainder.
    std::vector<int> halves = {129, 513};
    for (int half = 2; half <= 40; ++half) halves.push_back(half);
    for (CpuLevel level : vector_levels()) {
        const PsyKernels& form = psy_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            for (int half : halves) {
                // A real transform of n values has n / 2 + 1 distinct power lines, so half = 129
                // gives n = 256 and half = 2 gives n = 2.
                const int n = 2 * half - 2;
                const std::vector<float> X = trial_floats(src, trial, static_cast<size_t>(n));
                // Both outputs start at -1, which no power can equal, so a line that only one of
                // the forms writes is found.
                std::vector<float> want(static_cast<size_t>(half), -1.0f), got = want;
                plain.half_power(X.data(), n, half, want.data());
                form.half_power(X.data(), n, half, got.data());
                ASSERT_TRUE(same_bits(want, got)) << cpu_level_name(level) << " half " << half;
            }
            // Only multiples of 8 are compared, so this test says nothing about a tail of fewer
            // than 8 lines.
            for (int n = 8; n <= 1024; n += 8) {
                // Left and right are both input and output of the call, so each form gets its own
                // pair and both arrays are compared afterwards.
                std::vector<float> l_want = trial_floats(src, trial, static_cast<size_t>(n)), l_got = l_want;
                std::vector<float> r_want = trial_floats(src, trial, static_cast<size_t>(n)), r_got = r_want;
                plain.mid_side(l_want.data(), r_want.data(), n);
                form.mid_side(l_got.data(), r_got.data(), n);
                ASSERT_TRUE(same_bits(l_want, l_got) && same_bits(r_want, r_got)) << cpu_level_name(level) << " n " << n;
            }
        }
    }
}

TEST(KernelForms, EnergyAndLoudnessSums) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(6);
    for (CpuLevel level : vector_levels()) {
        const PsyKernels& form = psy_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            const std::vector<float> pa = trial_floats(src, trial, FFT_LONG_LINES, true);
            // The second channel takes the pattern of the next trial, so the two differ in kind:
            // in trial 1 the first is silent while the second holds one huge value. A form that
            // mixes up the channels then gives different sums.
            const std::vector<float> pb = trial_floats(src, trial + 1, FFT_LONG_LINES, true);
            std::vector<float> w(FFT_LONG_LINES);
            for (float& v : w) v = static_cast<float>(src.unit());
            for (int from : {0, 1, 11}) {
                // The upper end starts equal to the lower one, moves by single lines for the first
                // 12 and then by 61. For from = 0 that is 0, 1, ... 12, 73, 134 and so on: every
                // short length, then a sample of long ones.
                for (int to = from; to <= FFT_LONG_LINES; to += to < from + 12 ? 1 : 61) {
                    float want[2], got[2];
                    plain.energy_sums_two(pa.data(), pb.data(), from, to, want);
                    form.energy_sums_two(pa.data(), pb.data(), from, to, got);
                    ASSERT_TRUE(same_bits(want, got, 2)) << cpu_level_name(level) << " " << from << ".." << to;
                }
            }
            // The different start values make an energy that the form does not store show up as a
            // difference.
            float want_energy = 0.0f, got_energy = 1.0f;
            const float want = plain.loudness_and_energy(pa.data(), w.data(), &want_energy);
            const float got = form.loudness_and_energy(pa.data(), w.data(), &got_energy);
            ASSERT_TRUE(same_bits(&want, &got, 1) && same_bits(&want_energy, &got_energy, 1)) << cpu_level_name(level);
            float want_l[2], want_e[2], got_l[2], got_e[2];
            plain.loudness_and_energy_two(pa.data(), pb.data(), w.data(), want_l, want_e);
            form.loudness_and_energy_two(pa.data(), pb.data(), w.data(), got_l, got_e);
            ASSERT_TRUE(same_bits(want_l, got_l, 2) && same_bits(want_e, got_e, 2)) << cpu_level_name(level);
        }
    }
}

// Spectra of three granules' worth for the tonality: silent windows, repeats
// (perfect predictions) and noise.
struct tonality_inputs {
    // Vectors rather than pointers, so copying the struct copies all the data. The tonality test
    // relies on this when it gives each form its own set.
    std::vector<float> X, power, tonality;
    // Indexed by kind and then by age. The third kind is filled without negative values, unlike
    // the first two.
    std::vector<float> history[3][2];
    float Y[3][FFT_SHORT_SIZE];
    float short_power[3][FFT_SHORT_LINES];

    tonality_inputs(value_source& src, int trial) {
        X = trial_floats(src, trial, FFT_LONG_SIZE);
        power = trial_floats(src, trial, FFT_LONG_LINES, true);
        // Filled with values rather than zeros, so a line that a kernel should leave alone has
        // something in it to be damaged.
        tonality = src.floats(FFT_LONG_LINES);
        // In the silent trial the history still gets mixed values, so a silent spectrum meets a
        // past that is not silent. The address comparison is true for the third kind only and
        // makes that one non-negative.
        for (auto& kind : history) {
            for (auto& age : kind) age = trial_floats(src, trial == 1 ? 0 : trial, FFT_LONG_LINES, &kind == &history[2]);
        }
        for (int w = 0; w < 3; ++w) {
            for (float& v : Y[w]) v = src.next();
            // In trial 3 the first window has no power at all while the other two do, which covers
            // a zero power beside non-zero ones.
            for (float& v : short_power[w]) v = trial == 3 && w == 0 ? 0.0f : src.next(true);
        }
        // Windows 0 and 1 become identical, so differences between their spectra are exactly zero.
        // Their powers remain separate draws.
        if (trial == 4) std::memcpy(Y[0], Y[1], sizeof Y[0]);
    }
    // The rows point into the vectors of this very object. They must be taken from each copy
    // separately, and they are valid only while that copy lives.
    tonality_history_rows rows() {
        return {{history[0][0].data(), history[0][1].data()},
                {history[1][0].data(), history[1][1].data()},
                {history[2][0].data(), history[2][1].data()}};
    }
};

TEST(KernelForms, Tonality) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(7);
    for (CpuLevel level : vector_levels()) {
        const PsyKernels& form = psy_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            // Starting at each of 41 consecutive lines moves the start through every position
            // within a vector and changes the length of the tail.
            for (int first = 0; first <= 40; ++first) {
                tonality_inputs want(src, trial);
                tonality_inputs got = want;
                plain.long_tonality(want.X.data(), want.power.data(), first, want.tonality.data(), want.rows());
                form.long_tonality(got.X.data(), got.power.data(), first, got.tonality.data(), got.rows());
                ASSERT_TRUE(same_bits(want.tonality, got.tonality)) << cpu_level_name(level) << " first " << first;
                // The history is compared too, so a form that leaves different rows behind for the
                // next call fails here even when its tonality agrees.
                for (int k = 0; k < 3; ++k)
                    for (int a = 0; a < 2; ++a)
                        ASSERT_TRUE(same_bits(want.history[k][a], got.history[k][a])) << cpu_level_name(level);
            }
            tonality_inputs in(src, trial);
            // The spectra and powers of one set serve every range, and only the tonality is copied
            // afresh for each. The last line moves singly for 40 steps and then by 37, so for
            // first = 5 it takes 5 to 45, then 82, 119 and so on.
            for (int first : {5, 6, 7, 8, 9, 206}) {
                for (int last = first; last <= FFT_LONG_LINES; last += last < first + 40 ? 1 : 37) {
                    std::vector<float> want = in.tonality, got = in.tonality;
                    plain.short_tonality(in.Y, in.short_power, first, last, want.data());
                    form.short_tonality(in.Y, in.short_power, first, last, got.data());
                    ASSERT_TRUE(same_bits(want, got)) << cpu_level_name(level) << " " << first << ".." << last;
                }
            }
        }
    }
}

// The partition layouts of several output rates.
struct layout {
    psy_test::instance inst;
    // A fatal ASSERT cannot be used in a constructor, because it returns from the function. A
    // failed initialisation is therefore only recorded, and the test carries on.
    explicit layout(int rate) : inst(rate) { EXPECT_EQ(psymodel_init(&inst.settings), 0); }
    // The reference points into the state held by inst, so the layout must outlive every use of
    // it.
    const psy_partitions& parts() const { return inst.state->partitions; }
};

const int LAYOUT_RATES[] = {8000, 22050, 32000, 44100, 48000};

TEST(KernelForms, PartitionEnergiesSpreadingAndShortWindows) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(8);
    for (int rate : LAYOUT_RATES) {
        layout lay(rate);
        const psy_partitions& parts = lay.parts();
        for (CpuLevel level : vector_levels()) {
            const PsyKernels& form = psy_kernels_at(level);
            for (int trial = 0; trial < TRIALS; ++trial) {
                // The trace is added to every failure until the end of this scope, so the
                // assertions below need to print only their own inner parameter.
                SCOPED_TRACE(std::string(cpu_level_name(level)) + " rate " + std::to_string(rate) + " trial " +
                             std::to_string(trial));
                const std::vector<float> power = trial_floats(src, trial, FFT_LONG_LINES, true);
                std::vector<float> tonality(FFT_LONG_LINES);
                for (float& t : tonality) t = static_cast<float>(src.unit());
                // Zero filling gives the entries past the last partition in use a known value, so
                // the whole array can be compared and a stray write beyond the partitions is seen.
                // Double arrays are not guaranteed 32-byte alignment by themselves, hence the
                // alignas here and on the spread arrays.
                alignas(32) double want_e[4][2 * PSY_MAX_PARTS] = {}, got_e[4][2 * PSY_MAX_PARTS] = {};
                plain.long_partition_energies(parts, power.data(), tonality.data(), want_e[0]);
                form.long_partition_energies(parts, power.data(), tonality.data(), got_e[0]);
                ASSERT_TRUE(same_bits(want_e[0], got_e[0], 2 * PSY_MAX_PARTS));

                // Channel 0 keeps the energies just computed from the layout, and channels 1 to 3
                // get random ones, so that the spreading has four distinct inputs.
                for (int c = 1; c < 4; ++c) {
                    const std::vector<double> e = src.doubles(2 * PSY_MAX_PARTS, true);
                    std::memcpy(want_e[c], e.data(), sizeof want_e[c]);
                }
                for (int channels : {1, 2, 4}) {
                    alignas(32) double want_s[4][PSY_MAX_PARTS][2] = {}, got_s[4][PSY_MAX_PARTS][2] = {};
                    plain.spread_channels(parts, parts.long_spread.data(), want_e, channels, want_s);
                    // Both forms spread want_e, so a difference found here comes from the
                    // spreading alone. All four channels are compared whatever the count, which
                    // also covers the ones that were not asked for.
                    form.spread_channels(parts, parts.long_spread.data(), want_e, channels, got_s);
                    ASSERT_TRUE(same_bits(&want_s[0][0][0], &got_s[0][0][0], 4 * PSY_MAX_PARTS * 2)) << channels;
                }

                float short_power[3][FFT_SHORT_LINES];
                for (auto& w : short_power) {
                    const std::vector<float> v = trial_floats(src, trial, FFT_SHORT_LINES, true);
                    std::memcpy(w, v.data(), sizeof w);
                }
                const std::vector<double> prev = src.doubles(PSY_MAX_PARTS, true);
                const std::vector<double> prev2 = src.doubles(PSY_MAX_PARTS, true);
                for (bool pending_short : {false, true}) {
                    // Fresh copies for each setting of the flag: the call receives these arrays as
                    // writable state, and without the copies the second round would start from the
                    // results of the first.
                    std::vector<double> p_want = prev, p_got = prev, p2_want = prev2, p2_got = prev2;
                    double attack_want[3], attack_got[3];
                    // Only the short-block part is handed to the kernel. The zero start gives
                    // every compared entry a defined value on both sides.
                    sfb_values e_want{}, e_got{}, t_want{}, t_got{};
                    plain.short_window_masking(parts, parts.short_spread.data(), short_power, p_want.data(),
                                               p2_want.data(), pending_short, attack_want, e_want.s, t_want.s);
                    form.short_window_masking(parts, parts.short_spread.data(), short_power, p_got.data(),
                                              p2_got.data(), pending_short, attack_got, e_got.s, t_got.s);
                    ASSERT_TRUE(same_bits(p_want, p_got) && same_bits(p2_want, p2_got)) << pending_short;
                    ASSERT_TRUE(same_bits(attack_want, attack_got, 3)) << pending_short;
                    ASSERT_TRUE(same_bits(&e_want.s[0][0], &e_got.s[0][0], 3 * SHORT_BANDS)) << pending_short;
                    ASSERT_TRUE(same_bits(&t_want.s[0][0], &t_got.s[0][0], 3 * SHORT_BANDS)) << pending_short;
                }
            }
        }
    }
}

TEST(KernelForms, LongThresholds) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(9);
    for (CpuLevel level : vector_levels()) {
        const PsyKernels& form = psy_kernels_at(level);
        // Every partition count is run once per level, so the trial comes from the count: the
        // silent spread falls on 1, 7, 13 and so on.
        for (int used = 1; used <= PSY_MAX_PARTS; ++used) {
            const int trial = used % TRIALS;
            const std::vector<double> energy = src.doubles(2 * PSY_MAX_PARTS, true);
            std::vector<double> spread_flat = src.doubles(2 * PSY_MAX_PARTS, true);
            if (trial == 1) std::fill(spread_flat.begin(), spread_flat.end(), 0.0);
            const std::vector<double> weight = src.doubles(PSY_MAX_PARTS + 1, true);
            const std::vector<double> ath = src.doubles(PSY_MAX_PARTS, true);
            const std::vector<double> prev = src.doubles(PSY_MAX_PARTS, true);
            const std::vector<double> prev2 = src.doubles(PSY_MAX_PARTS, true);
            // The two low bits select the two boolean inputs, giving all four combinations: flags
            // = 2 means false for the first and true for the second.
            for (int flags = 0; flags < 4; ++flags) {
                struct outcome {
                    std::vector<double> prev, prev2, floor = std::vector<double>(PSY_MAX_PARTS + 1, 0.0),
                                                     ratio = std::vector<double>(PSY_MAX_PARTS + 1, 0.0),
                                                     et = std::vector<double>(2 * PSY_MAX_PARTS, 0.0);
                };
                // The braces set only the first two members, and the other three take their
                // zero-filled defaults. Both outcomes thus start from the same history, untouched
                // by the other form or by earlier flags.
                outcome want{prev, prev2}, got{prev, prev2};
                for (outcome* o : {&want, &got}) {
                    // The flat vectors are viewed as rows of two doubles, so entry [p][1] is
                    // element 2 * p + 1 of the vector.
                    const long_threshold_rows rows = {used,
                                                      energy.data(),
                                                      reinterpret_cast<const double(*)[2]>(spread_flat.data()),
                                                      weight.data(),
                                                      ath.data(),
                                                      o->prev.data(),
                                                      o->prev2.data(),
                                                      (flags & 1) != 0,
                                                      (flags & 2) != 0,
                                                      o->floor.data(),
                                                      o->ratio.data(),
                                                      reinterpret_cast<double(*)[2]>(o->et.data())};
                    (o == &want ? plain : form).long_thresholds(rows);
                }
                const size_t n = static_cast<size_t>(used);
                ASSERT_TRUE(same_bits(want.prev, got.prev) && same_bits(want.prev2, got.prev2))
                    << cpu_level_name(level) << " used " << used << " flags " << flags;
                // The floor and the ratio must agree only for the partitions in use, and whatever
                // a form leaves beyond them is ignored. The history and the energy-threshold pairs
                // are compared over their full length.
                ASSERT_TRUE(same_bits(want.floor.data(), got.floor.data(), n) &&
                            same_bits(want.ratio.data(), got.ratio.data(), n) && same_bits(want.et, got.et))
                    << cpu_level_name(level) << " used " << used << " flags " << flags;
            }
        }
    }
}

TEST(KernelForms, MidSideLimit) {
    const PsyKernels& plain = psy_kernels_at(CpuLevel::plain);
    value_source src(10);
    layout lay(44100);
    for (CpuLevel level : vector_levels()) {
        const PsyKernels& form = psy_kernels_at(level);
        // The case repeats every 4 trials and the factor every 3, so 12 trials meet each pairing
        // and 24 meet it twice. Trial 5 is silence with factor 3.5. The scale follows the parity,
        // so silence always comes with 1e-3 and alike channels with 1.0.
        for (int trial = 0; trial < 4 * TRIALS; ++trial) {
            sfb_values want[4];
            for (sfb_values& t : want) {
                const std::vector<double> v = src.doubles(LONG_BANDS + 3 * SHORT_BANDS, true);
                std::memcpy(t.l, v.data(), sizeof t.l);
                std::memcpy(t.s, v.data() + LONG_BANDS, sizeof t.s);
            }
            if (trial % 4 == 1) std::memset(want, 0, sizeof want);                  // silence
            if (trial % 4 == 2) std::memcpy(&want[1], &want[0], sizeof want[0]);   // alike channels
            sfb_values got[4];
            // A copy of all the bytes, padding included, which is what lets the memcmp below
            // compare the four structs whole.
            std::memcpy(got, want, sizeof want);
            const double msfix = trial % 3 == 0 ? 1.5 : trial % 3 == 1 ? 0.7 : 3.5;
            const double ath_scale = trial % 2 == 0 ? 1.0 : 1e-3;
            plain.mid_side_limit(want, lay.parts(), lay.inst.state->ath->partition_ath, msfix, ath_scale);
            form.mid_side_limit(got, lay.parts(), lay.inst.state->ath->partition_ath, msfix, ath_scale);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << cpu_level_name(level) << " trial " << trial;
        }
    }
}

// ---- Experimental psychoacoustic model ----

TEST(KernelForms, ExperimentalModelKernels) {
    const YbKernels& plain = yb_kernels_at(CpuLevel::plain);
    value_source src(11);
    for (CpuLevel level : vector_levels()) {
        const YbKernels& form = yb_kernels_at(level);
        for (int trial = 0; trial < TRIALS; ++trial) {
            SCOPED_TRACE(std::string(cpu_level_name(level)) + " trial " + std::to_string(trial));
            // The filter gets 20 samples more than it has outputs, as room for the reads of its
            // later taps.
            const std::vector<float> samples = trial_floats(src, trial, YB_FILTERED_LINES + 20);
            std::vector<float> want_h(YB_FILTERED_LINES), got_h(YB_FILTERED_LINES, 1.0f);
            plain.highpass(samples.data(), want_h.data());
            form.highpass(samples.data(), got_h.data());
            ASSERT_TRUE(same_bits(want_h, got_h));

            // Drawn afresh rather than taken from the filter above, so the energies also meet
            // silence and huge values directly.
            const std::vector<float> h = trial_floats(src, trial, YB_FILTERED_LINES);
            double want_e[YB_SUBBLOCKS], got_e[YB_SUBBLOCKS];
            plain.subblock_energies(h.data(), want_e);
            form.subblock_energies(h.data(), got_e);
            ASSERT_TRUE(same_bits(want_e, got_e, YB_SUBBLOCKS));

            float power[3][FFT_SHORT_LINES];
            for (auto& w : power) {
                const std::vector<float> v = trial_floats(src, trial, FFT_SHORT_LINES, true);
                std::memcpy(w, v.data(), sizeof w);
            }
            // Partition widths of 1 to 6 lines, their sum running past the spectrum's end.
            int lines[PSY_MAX_PARTS];
            for (int& n : lines) n = 1 + static_cast<int>(src.rng() % 6);
            // Counts of 0 to 8 are all tried, then every seventh: 15, 22 and so on. The entries
            // beyond the count are compared as well, and they start at zero on both sides.
            for (int parts = 0; parts <= PSY_MAX_PARTS; parts += parts < 8 ? 1 : 7) {
                double want_s[PSY_MAX_PARTS][4] = {}, got_s[PSY_MAX_PARTS][4] = {};
                plain.short_energies(power, lines, parts, want_s);
                form.short_energies(power, lines, parts, got_s);
                ASSERT_TRUE(same_bits(&want_s[0][0], &got_s[0][0], 4 * PSY_MAX_PARTS)) << parts;
            }

            double es[PSY_MAX_PARTS][4];
            for (auto& row : es) {
                for (int w = 0; w < 3; ++w) row[w] = src.doubles(1, true)[0];
                // The rows are four wide but there are only three windows, so the fourth column is
                // a zero filler.
                row[3] = 0.0;
            }
            const std::vector<double> spread = src.doubles(PSY_MAX_PARTS, true);
            for (int k0 = 0; k0 < PSY_MAX_PARTS; k0 += 5) {
                // Starting one below k0 covers the empty range: k0 = 0 begins with k_end = -1.
                // Steps of 3 give lengths of 0, 3, 6, 9 and so on, which pass through every
                // remainder of a division by 4 or 8.
                for (int k_end = k0 - 1; k_end < PSY_MAX_PARTS; k_end += 3) {
                    // The start of -1 is the same on both sides and cannot come from a sum of
                    // non-negative terms, so a column written by only one form is noticed.
                    double want_r[4] = {-1.0, -1.0, -1.0, -1.0}, got_r[4] = {-1.0, -1.0, -1.0, -1.0};
                    plain.short_spread_row(spread.data(), es, k0, k_end, want_r);
                    form.short_spread_row(spread.data(), es, k0, k_end, got_r);
                    ASSERT_TRUE(same_bits(want_r, got_r, 4)) << k0 << ".." << k_end;
                }
            }
        }
    }
}

}  // namespace
