// The experimental psychoacoustic model, driven granule by granule as the
// frame driver calls it, and its building blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/psymodel_init.h"
#include "analysis/psymodel_yb.h"
#include "quantization/quantizer.h"
#include "test_psy_support.h"

using psy_test::PI;

namespace {

struct call_result {
    double ms_ratio = -7.0;
    double ms_ratio_next = -7.0;
    masking_ratio lr[2][2];
    masking_ratio ms[2][2];
    double pe[2] = {-1.0, -1.0};
    double pe_ms[2] = {-1.0, -1.0};
    double energy[4] = {-1.0, -1.0, -1.0, -1.0};
    int types[2] = {-1, -1};
    int rc = 0;
};

// An encoder instance with the experimental tuning on, and two continuous
// input signals read with the frame driver's pointers at 576 g + 304.
struct yb_run {
    psy_test::instance inst;
    std::vector<float> left, right;
    int granule = 0;

    yb_run(int rate, int channels, channel_mode mode, int granules)
        : inst(rate, channels, mode), left(576 * (granules + 3), 0.0f), right(576 * (granules + 3), 0.0f) {
        init_log_table();
        inst.state->yb_psy.enabled = 1;
        inst.state->masking_factor = 1.0;
    }
    encoder_state* st() { return inst.state; }

    call_result step() {
        call_result r{};
        const int g = granule++;
        const sample_t* buffers[2] = {left.data() + 576 * g + 304, right.data() + 576 * g + 304};
        const int gr = g % inst.state->granules_per_frame;
        r.rc = L3psycho_anal_yb(&inst.settings, buffers, gr, &r.ms_ratio, &r.ms_ratio_next, r.lr, r.ms, r.pe,
                                r.pe_ms, r.energy, r.types);
        return r;
    }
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

void add_click(std::vector<float>& x, int at, float amp = 30000.0f) {
    for (int i = 0; i < 8; ++i) x[at + i] = (i & 1) ? -amp : amp;
}

void fill_noise(std::vector<float>& x, unsigned seed, float amp) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    for (float& v : x) v = d(gen);
}

void fill_tone(std::vector<float>& x, double freq, double rate, float amp) {
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amp * std::sin(2.0 * PI * freq * i / rate));
}

// A scratch file holding text, opened for reading as the front end opens it.
struct text_file {
    FILE* f = nullptr;
    explicit text_file(const std::string& text, const char* name) {
        const std::string path = std::string(MUPA_TEST_TMPDIR) + "/" + name;
        FILE* w = std::fopen(path.c_str(), "wb");
        if (w != nullptr) {
            std::fwrite(text.data(), 1, text.size(), w);
            std::fclose(w);
        }
        f = std::fopen(path.c_str(), "r");
    }
    ~text_file() {
        if (f != nullptr) std::fclose(f);
    }
    bool at_end() { return f != nullptr && std::fgetc(f) == EOF; }
};

// One record: the letter, then n factors, with no separator after the last.
std::string record(char letter, int n, const char* value = "1") {
    std::string s(1, letter);
    for (int i = 0; i < n; ++i) s += std::string(" ") + value;
    return s;
}

}  // namespace

// ---- Building blocks ----

TEST(YbTables, TablesHaveTheirShapes) {
    // The attack filter is a symmetric high-pass: no gain at DC, full gain at half the rate.
    double dc = 0.0, nyquist = 0.0;
    for (int j = 0; j < 21; ++j) {
        EXPECT_EQ(yb_fircoef[j], yb_fircoef[20 - j]) << j;
        dc += yb_fircoef[j];
        nyquist += (j & 1 ? -1.0 : 1.0) * yb_fircoef[j];
    }
    EXPECT_NEAR(dc, 0.0, 0.01);
    EXPECT_NEAR(nyquist, 1.0, 0.01);
    // Gains are squares of amplitude factors, computed in double, and fall with the distance.
    EXPECT_EQ(yb_table2[0], 1.33352 * 1.33352);
    EXPECT_EQ(yb_table1[24], 1.0);
    EXPECT_EQ(yb_table3[13], 1.03826 * 1.03826);
    for (int i = 1; i < 25; ++i) EXPECT_LT(yb_table1[i], yb_table1[i - 1]) << i;
    for (int i = 1; i < 14; ++i) EXPECT_LT(yb_table3[i], yb_table3[i - 1]) << i;
    for (int i = 1; i < 20; ++i) EXPECT_LE(yb_tab[i], yb_tab[i - 1]) << i;
}

TEST(YbInterp, EndsAndDegenerateValuesStayFinite) {
    struct row {
        double x, y, r, expect;
    };
    const double big = 1e300, tiny = 1e-300;
    const row rows[] = {
        {4.0, 1.0, 1.0, 4.0},          // r = 1: the history value
        {4.0, 1.0, 0.0, 1.0},          // r = 0: the current value
        {4.0, 1.0, 0.5, 2.0},          // geometric mean
        {4.0, 0.0, 0.5, 0.0},          // y = 0: 0, not 0 * inf
        {0.0, 0.0, 0.0, 0.0},          // 0 / 0
        {0.0, 0.0, 0.3, 0.0},
        {0.0, 5.0, 0.3, 0.0},          // x = 0 pulls to 0
        {big, tiny, 0.5, 1.0},         // quotient beyond a double
        {std::numeric_limits<double>::max(), 1e-310, 0.5, std::sqrt(std::numeric_limits<double>::max() * 1e-310)},
    };
    for (const row& c : rows) {
        const double v = YB_INTERP(c.x, c.y, c.r);
        EXPECT_TRUE(std::isfinite(v)) << c.x << " " << c.y << " " << c.r;
        EXPECT_NEAR(v, c.expect, 1e-12 * std::max(1.0, std::fabs(c.expect))) << c.x << " " << c.y << " " << c.r;
    }
}

TEST(YbPreEcho, ExponentFollowsTheRateControlAndStaysInRange) {
    psy_test::instance inst(44100);
    struct row {
        vbr_mode vbr;
        int q, resv, resv_max;
        float expect;
    };
    const row rows[] = {
        {vbr_off, 4, 0, 1000, 0.0f},     {vbr_off, 4, 500, 1000, 0.25f}, {vbr_off, 4, 1000, 1000, 0.5f},
        {vbr_off, 4, -800, 1000, 0.0f},  // a reservoir below 0 counts as empty
        {vbr_off, 4, 100, 0, 0.0f},      // no reservoir
        {vbr_off, 4, 5000, 1000, 1.0f},  // held at 1
        {vbr_abr, 4, 0, 0, 1.0f},        {vbr_zq, 0, 0, 0, 1.0f},        {vbr_zq, 9, 0, 0, 0.1f},
        {vbr_kvzq, 5, 0, 0, 0.5f},       {vbr_kvzq, -3, 0, 0, 1.0f},     // never below entry 0
        {vbr_kv, 42, 0, 0, 0.1f},        // never past entry 9
    };
    for (const row& c : rows) {
        inst.settings.VBR = c.vbr;
        inst.settings.VBR_q = c.q;
        inst.state->ResvSize = c.resv;
        inst.state->reservoir_max = c.resv_max;
        EXPECT_FLOAT_EQ(yb_pre_echo_exponent(&inst.settings, inst.state), c.expect)
            << c.vbr << " q " << c.q << " resv " << c.resv << "/" << c.resv_max;
    }
}

TEST(YbMaskAdd, NonlinearAdditionByDistanceAndLevel) {
    init_log_table();
    {
        psy_test::instance inst(44100);  // any set-up fills the process-wide limits
        ASSERT_EQ(psymodel_init(&inst.settings), 0);
    }
    // Empty sum: the term alone.
    EXPECT_EQ(yb_mask_add(0.0, 3.0, 10, 11, 1.0), 3.0);
    // Two equal near contributions: boosted by the first near gain.
    EXPECT_DOUBLE_EQ(yb_mask_add(1.0, 1.0, 10, 12, 1.0), 2.0 * yb_table2[0]);
    // Distant, well above the ATH: first distant gain; at or below it: the near-ATH gain.
    EXPECT_DOUBLE_EQ(yb_mask_add(1.0, 1.0, 10, 20, 1e-6), 2.0 * yb_table1[0]);
    EXPECT_DOUBLE_EQ(yb_mask_add(1.0, 1.0, 10, 20, 2.0), 2.0 * yb_table3[0]);
    EXPECT_DOUBLE_EQ(yb_mask_add(1.0, 1.0, 10, 20, 10.0), 2.0 * yb_table3[0]);
    // Between the ATH and 15 dB above it: a blend, 1/15 of the way at 1 dB.
    const double ath = 2.0 / std::pow(10.0, 0.1);
    const double f = 10.0 * fast_log2(static_cast<float>(2.0 / ath)) * 0.30102999566398114 / 15.0;
    EXPECT_NEAR(f, 1.0 / 15.0, 1e-4);
    EXPECT_DOUBLE_EQ(yb_mask_add(1.0, 1.0, 10, 20, ath), 2.0 * (yb_table1[0] * f + yb_table3[0] * (1.0 - f)));
    // The near limits are strict: a ratio just inside boosts, one just outside adds plainly.
    const double in = std::pow(10.0, 9.0 / 16.0) * 0.999, out = std::pow(10.0, 9.0 / 16.0) * 1.001;
    EXPECT_GT(yb_mask_add(1.0, in, 10, 11, 1.0), 1.0 + in);
    EXPECT_EQ(yb_mask_add(1.0, out, 10, 11, 1.0), 1.0 + out);
    // A far-distant ratio outside the distant limits adds plainly above the ATH.
    const double far = std::pow(10.0, 25.0 / 16.0) * 1.01;
    EXPECT_EQ(yb_mask_add(1.0, far, 10, 20, 1e-9), 1.0 + far);
    // A zero term or an overflowing ratio never indexes past a table.
    EXPECT_EQ(yb_mask_add(1.0, 0.0, 10, 11, 1.0), 1.0);
    EXPECT_EQ(yb_mask_add(1.0, 0.0, 10, 30, 1.0), 1.0);
    EXPECT_EQ(yb_mask_add(1e-300, 1e300, 10, 30, 1e-3), 1e-300 + 1e300);
}

// The table form of the mask-addition index equals the direct form on every
// float between 2^-6 and 2^6 (where the index is 24 or less somewhere), and on
// a sample of all others, of either sign, with zero, subnormals, infinities
// and NaN.
TEST(YbMaskAdd, TableIndexEqualsDirectIndexOnEveryFloat) {
    init_log_table();
    const auto of_bits = [](uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    long wrong = 0;
    uint32_t first_wrong = 0;
    const auto check = [&](uint32_t bits) {
        const float r = of_bits(bits);
        if (yb_sixteenths(r) != yb_sixteenths_direct(r)) {
            if (wrong++ == 0) first_wrong = bits;
        }
    };
    for (uint32_t bits = 0x3C800000u; bits < 0x42800000u; ++bits) check(bits);
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) check(static_cast<uint32_t>(bits));
    for (uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x3C7FFFFFu, 0x42800000u,
                          0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xBF800000u, 0xC2000000u}) {
        check(bits);
    }
    EXPECT_EQ(wrong, 0) << "first at float bits " << std::hex << first_wrong;
    // The steps of the tables sit where they should.
    EXPECT_EQ(yb_sixteenths(1.0f), 0);
    EXPECT_EQ(yb_sixteenths(std::pow(10.0f, 8.5f / 16.0f)), 8);
    EXPECT_EQ(yb_sixteenths(std::pow(10.0f, -8.5f / 16.0f)), 8);
    EXPECT_EQ(yb_sixteenths(std::pow(10.0f, 9.5f / 16.0f)), 9);
    EXPECT_EQ(yb_sixteenths(1000.0f), 25);
    EXPECT_EQ(yb_sixteenths(0.0f), 25);
}

// The mask addition as plainly written: the reference for the one in use.
double reference_mask_add(double acc, double term, int b, int k, double ath) {
    if (acc == 0.0) return term;
    const float r = static_cast<float>(term / acc);
    const int i = static_cast<int>(16.0 * std::fabs(fast_log2(r) * 0.30102999566398114));
    if (std::abs(k - b) <= 3) {
        if (ma_min_i1 < r && r < ma_max_i1 && i <= 8) return (acc + term) * yb_table2[i];
        return acc + term;
    }
    const double sum = acc + term;
    if (sum >= ma_max_m * ath) {
        if (ma_min_i2 < r && r < ma_max_i2 && i <= 24) return sum * yb_table1[i];
        return sum;
    }
    if (sum <= ath) return i <= 13 ? sum * yb_table3[i] : sum;
    if (i > 24) return sum;
    const double g3 = i <= 13 ? yb_table3[i] : 1.0;
    const double f = 10.0 * fast_log2(static_cast<float>(sum / ath)) * 0.30102999566398114 / 15.0;
    return sum * (yb_table1[i] * f + g3 * (1.0 - f));
}

// Near, distant loud, distant quiet and in between: the same result as the
// reference for every float ratio next to each ratio limit and for a sweep
// of ratios of either sign over and past the tables' range.
TEST(YbMaskAdd, EqualsThePlainFormAtTheLimitsAndAcrossTheRange) {
    init_log_table();
    {
        psy_test::instance inst(44100);
        ASSERT_EQ(psymodel_init(&inst.settings), 0);
    }
    const auto of_bits = [](uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    const auto bits_of = [](float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits;
    };
    struct place {
        int b, k;
        double acc, ath;
    };
    // Near; distant well above the ATH; distant at or below it; distant in between.
    const place places[] = {{10, 12, 1.0, 1.0}, {10, 20, 1.0, 1e-9}, {10, 20, 1.0, 1e9}, {10, 20, 4.0, 0.5}};
    long checked = 0;
    const auto check = [&](float ratio) {
        for (const place& at : places) {
            const double term = at.acc * static_cast<double>(ratio);
            const double got = yb_mask_add(at.acc, term, at.b, at.k, at.ath);
            const double want = reference_mask_add(at.acc, term, at.b, at.k, at.ath);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << "ratio " << ratio << " (bits " << std::hex << bits_of(ratio) << std::dec << ") at k - b "
                << at.k - at.b << ", ath " << at.ath << ": " << got << " against " << want;
            ++checked;
        }
    };
    for (const double limit : {ma_min_i1, ma_max_i1, ma_min_i2, ma_max_i2}) {
        const uint32_t centre = bits_of(static_cast<float>(limit));
        for (uint32_t bits = centre - 64; bits <= centre + 64; ++bits) check(of_bits(bits));
    }
    for (uint32_t bits = 0x3C000000u; bits < 0x43000000u; bits += 499) {
        check(of_bits(bits));
        check(-of_bits(bits));
    }
    for (const float special : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), 1e-30f, 1e30f}) check(special);
    EXPECT_GT(checked, 1000000);
}

TEST(YbAttacks, StrictThresholdPositionsAndResolution) {
    double rise[12];
    for (double& r : rise) r = 1.0;
    int attack[4];
    rise[4] = 150.0;  // equal to the threshold: no attack
    yb_attack_groups(rise, 150.0, attack);
    EXPECT_EQ(attack[1], 0);
    rise[4] = std::nextafter(150.0, 1000.0);
    rise[5] = 1000.0;
    yb_attack_groups(rise, 150.0, attack);
    EXPECT_EQ(attack[0], 0);
    EXPECT_EQ(attack[1], 2);  // the first one of the group counts
    EXPECT_EQ(attack[2], 0);

    struct row {
        int in[4];
        int prev2;
        int out[4];
        int wants_long;
    };
    const row rows[] = {
        {{0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1},
        {{1, 2, 3, 1}, 0, {1, 0, 3, 0}, 0},  // groups 0 and 2 stay
        {{2, 0, 0, 0}, 1, {0, 0, 0, 0}, 1},  // an attack right after one is dropped
        {{2, 0, 1, 0}, 2, {0, 0, 1, 0}, 0},
        {{0, 0, 0, 0}, 3, {0, 0, 0, 0}, 0},  // previous attack late in its group: short
        {{0, 0, 0, 0}, 2, {0, 0, 0, 0}, 1},
        {{0, 1, 1, 1}, 0, {0, 1, 0, 1}, 0},
    };
    for (const row& c : rows) {
        int a[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        EXPECT_EQ(yb_resolve_attacks(a, c.prev2), c.wants_long);
        for (int g = 0; g < 4; ++g) EXPECT_EQ(a[g], c.out[g]) << "group " << g;
    }
}

// ---- Whole analyses ----

TEST(YbModel, SilentGranules) {
    yb_run run(44100, 2, mode_stereo, 4);
    call_result r[4];
    for (auto& x : r) x = run.step();
    for (const auto& x : r) {
        ASSERT_EQ(x.rc, 0);
        EXPECT_EQ(x.ms_ratio, -7.0);  // mid/side ratios untouched
        EXPECT_EQ(x.ms_ratio_next, -7.0);
    }
    // Starting from short blocks, silence goes through stop to normal.
    EXPECT_EQ(r[0].types[0], 2);
    EXPECT_EQ(r[1].types[0], 3);
    EXPECT_EQ(r[2].types[0], 0);
    EXPECT_EQ(r[3].types[1], 0);
    EXPECT_NEAR(r[2].pe[0], 281.0575, 1e-3);
    EXPECT_NEAR(run.st()->yb_psy.pe_short[0], 309.07, 1e-3);
    for (int sb = 0; sb < LONG_BANDS; ++sb) EXPECT_EQ(r[2].lr[0][0].threshold.l[sb], 0.0);
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 9; ++k) EXPECT_EQ(run.st()->yb_psy.prev_subblock_energy[c][k], 100.0f);
    }
    EXPECT_EQ(r[2].energy[0], 0.0);
}

TEST(YbModel, ClickSwitchesToShortBlocksInValidSequences) {
    for (const int rate : {44100, 22050, 8000}) {
        const int granules = 60;
        yb_run run(rate, 2, mode_stereo, granules);
        fill_tone(run.left, 440.0, rate, 3000.0f);
        fill_tone(run.right, 660.0, rate, 3000.0f);
        for (int at : {576 * 10 + 300, 576 * 30 + 100, 576 * 45 + 500}) add_click(run.left, at);
        int prev[2] = {2, 2};
        int shorts = 0;
        for (int g = 0; g < granules; ++g) {
            const call_result r = run.step();
            ASSERT_EQ(r.rc, 0);
            for (int ch = 0; ch < 2; ++ch) {
                if (g > 0) {
                    EXPECT_TRUE(valid_successor(prev[ch], r.types[ch])) << rate << " " << g;
                }
                prev[ch] = r.types[ch];
                EXPECT_TRUE(finite_sfb(r.lr[g % run.st()->granules_per_frame][ch].threshold));
                EXPECT_TRUE(std::isfinite(r.pe[ch]));
                if (g > 3 && ch == 0 && r.types[0] == 2) ++shorts;
            }
            if (g > 3) {
                EXPECT_NE(r.types[1], 2) << "the tone channel stays long, granule " << g;
            }
        }
        EXPECT_GE(shorts, 3) << rate;
    }
}

TEST(YbModel, CoupledAndForcedPolicies) {
    struct row {
        short_block_policy policy;
        bool right_short;
    };
    for (const row c : {row{short_blocks_coupled, true}, row{short_blocks_allowed, false},
                        row{short_blocks_dispensed, false}}) {
        yb_run run(44100, 2, mode_stereo, 20);
        run.inst.settings.short_blocks = c.policy;
        fill_tone(run.left, 440.0, 44100, 3000.0f);
        fill_tone(run.right, 440.0, 44100, 3000.0f);
        add_click(run.left, 576 * 10 + 300);
        bool left_short = false, right_short = false;
        for (int g = 0; g < 20; ++g) {
            const call_result r = run.step();
            if (g < 4) continue;
            left_short |= r.types[0] == 2;
            right_short |= r.types[1] == 2;
        }
        EXPECT_EQ(left_short, c.policy != short_blocks_dispensed) << c.policy;
        EXPECT_EQ(right_short, c.right_short) << c.policy;
    }
    yb_run forced(44100, 1, mode_mono, 6);
    forced.inst.settings.short_blocks = short_blocks_forced;
    for (int g = 0; g < 6; ++g) EXPECT_EQ(forced.step().types[0], 2);
}

TEST(YbModel, SideOnlyAttackSwitchesBothChannelsInJointStereo) {
    for (const channel_mode mode : {mode_joint_stereo, mode_stereo}) {
        yb_run run(44100, 2, mode, 20);
        // The same loud high tone in both channels hides a small opposite click
        // in left and right; in the side signal the tone cancels and the click stands out.
        fill_tone(run.left, 15000.0, 44100, 10000.0f);
        run.right = run.left;
        const int at = 576 * 10 + 300;
        for (int i = 0; i < 8; ++i) {
            const float v = (i & 1) ? -1500.0f : 1500.0f;
            run.left[at + i] += v;
            run.right[at + i] -= v;
        }
        bool any_short[2] = {false, false};
        for (int g = 0; g < 20; ++g) {
            const call_result r = run.step();
            ASSERT_EQ(r.rc, 0);
            if (g < 4) continue;
            for (int ch = 0; ch < 2; ++ch) any_short[ch] |= r.types[ch] == 2;
            if (mode == mode_joint_stereo) {
                EXPECT_EQ(r.types[0], r.types[1]) << g;
            }
        }
        const bool expect = mode == mode_joint_stereo;
        EXPECT_EQ(any_short[0], expect) << mode;
        EXPECT_EQ(any_short[1], expect) << mode;
    }
}

TEST(YbModel, MidAndSideFormedOnceInPlace) {
    yb_run run(44100, 2, mode_joint_stereo, 6);
    fill_noise(run.left, 7, 5000.0f);
    run.right = run.left;
    call_result r;
    for (int g = 0; g < 4; ++g) r = run.step();
    encoder_state* st = run.st();
    // Identical channels: the side row is all zero, the mid row is sqrt(2) times left.
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        EXPECT_EQ(st->energy[3].l[sb], 0.0) << sb;
        EXPECT_NEAR(st->energy[2].l[sb], 2.0 * st->energy[0].l[sb], 1e-5 * st->energy[0].l[sb] + 1e-9) << sb;
    }
    EXPECT_EQ(st->total_energy[3], 0.0f);
    EXPECT_EQ(r.energy[3], 0.0);
    EXPECT_NEAR(r.energy[2], 2.0 * r.energy[0], 1e-4 * r.energy[0]);
    EXPECT_TRUE(std::isfinite(r.pe_ms[0]));
    EXPECT_TRUE(std::isfinite(r.pe_ms[1]));
}

TEST(YbModel, MidSideLimitByFactor) {
    for (const int safe : {0, 1}) {
        for (const float msfix : {0.0f, 2.0f}) {
            yb_run run(44100, 2, mode_joint_stereo, 8);
            run.st()->yb_psy.safe_joint = safe;
            run.inst.settings.msfix = msfix;
            fill_noise(run.left, 11, 8000.0f);
            fill_noise(run.right, 12, 2000.0f);
            for (int g = 0; g < 6; ++g) ASSERT_EQ(run.step().rc, 0);
            const encoder_state* st = run.st();
            const psy_partitions& p = st->partitions;
            const double f = msfix != 0.0f ? msfix : (safe ? 1.0 : 3.5);
            for (int sb = 0; sb < LONG_BANDS; ++sb) {
                const double A = st->ath->partition_ath[(p.band_low_part_l[sb] + p.band_high_part_l[sb]) / 2];
                const double lim = f * std::min(std::max(st->threshold[0].l[sb], A), std::max(st->threshold[1].l[sb], A));
                EXPECT_LE(0.5 * (st->threshold[2].l[sb] + st->threshold[3].l[sb]), lim * (1 + 1e-9))
                    << "safe " << safe << " msfix " << msfix << " band " << sb;
            }
        }
    }
}

TEST(YbModel, PreEchoControlOfLongThresholds) {
    // After a few granules of a steady tone the blocks are long; then the
    // long histories are cleared. With p = 1 (abr) the next thresholds are
    // held at 2x the (zero) history; with p = 0 (constant bitrate, empty
    // reservoir) they are the spread energies unchanged.
    for (const vbr_mode vbr : {vbr_abr, vbr_off}) {
        yb_run run(44100, 1, mode_mono, 10);
        run.inst.settings.VBR = vbr;
        fill_tone(run.left, 1000.0, 44100, 5000.0f);
        for (int g = 0; g < 5; ++g) ASSERT_EQ(run.step().rc, 0);
        ASSERT_EQ(run.st()->pending_block_type[0], 0);
        for (double& v : run.st()->thr_long_prev[0]) v = 0.0;
        ASSERT_EQ(run.step().rc, 0);
        const double t = run.st()->threshold[0].l[5];
        EXPECT_EQ(t == 0.0, vbr == vbr_abr) << t;
    }
}

TEST(YbModel, NegativeReservoirAndOutOfRangeQualityStayFinite) {
    struct row {
        vbr_mode vbr;
        int q, resv;
    };
    for (const row c : {row{vbr_off, 4, -5000}, row{vbr_kvzq, -4, 0}, row{vbr_zq, 99, 0}}) {
        yb_run run(44100, 2, mode_joint_stereo, 24);
        run.inst.settings.VBR = c.vbr;
        run.inst.settings.VBR_q = c.q;
        run.st()->ResvSize = c.resv;
        run.st()->reservoir_max = 2000;
        fill_noise(run.left, 3, 4000.0f);
        fill_noise(run.right, 4, 4000.0f);
        for (int at : {576 * 6 + 20, 576 * 14 + 400}) add_click(run.right, at);
        for (int g = 0; g < 24; ++g) {
            const call_result r = run.step();
            ASSERT_EQ(r.rc, 0);
            const int gr = g % 2;
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_TRUE(finite_sfb(r.lr[gr][ch].threshold)) << g;
                EXPECT_TRUE(finite_sfb(r.ms[gr][ch].threshold)) << g;
                EXPECT_TRUE(std::isfinite(r.pe[ch]) && std::isfinite(r.pe_ms[ch])) << g;
            }
        }
    }
}

TEST(YbModel, PresetTuningSetsCompareMode) {
    yb_run run(44100, 1, mode_mono, 10);
    preset_tuning& t = run.st()->preset_tune;
    t.active = 1;
    t.attack_threshold = 150;
    t.attack_threshold_side = 300;
    t.compare_mode_switched = 4;
    t.compare_mode_alt = 1;
    t.alt_level = 1e9;
    run.inst.settings.experimentalX = 2;
    run.st()->ath->adjust_factor = 1.0;
    fill_tone(run.left, 440.0, 44100, 3000.0f);
    call_result r = run.step();
    EXPECT_EQ(r.types[0], 2);
    EXPECT_EQ(t.compare_mode, 4);
    for (int g = 0; g < 4; ++g) r = run.step();
    EXPECT_EQ(r.types[0], 0);
    EXPECT_EQ(t.compare_mode, 2);
    t.alt_level = 0.5;  // ATH adjustment at or above the level: the alternative mode
    r = run.step();
    EXPECT_EQ(t.compare_mode, 1);
    t.compare_mode_alt = -1;
    r = run.step();
    EXPECT_EQ(t.compare_mode, 2);
}

// ---- Tuning file ----

TEST(YbTuningFile, RecordReaderJudgesByConversions) {
    struct row {
        const char* text;
        int c, parts, status;
    };
    const row rows[] = {
        {"L 1 2 3", 0, 3, yb_record_ok},  // complete last record, no trailing character
        {"R1e2 0 .5R", 1, 3, yb_record_ok},
        {"S 0 0 -0", 3, 3, yb_record_ok},
        {"L 1 2", 0, 3, yb_record_truncated},
        {"", 0, 3, yb_record_truncated},
        {"R 1 2 3", 0, 3, yb_record_wrong_letter},
        {"\nL 1 2 3", 0, 3, yb_record_wrong_letter},  // the letter is the very next character
        {"L 1 x 3", 0, 3, yb_record_bad_number},
        {"L 1 nan 3", 0, 3, yb_record_bad_value},
        {"L 1 inf 3", 0, 3, yb_record_bad_value},
        {"L 1 1e999 3", 0, 3, yb_record_bad_value},
        {"L 1 -2 3", 0, 3, yb_record_bad_value},
    };
    int n = 0;
    for (const row& c : rows) {
        text_file file(c.text, ("yb_record_" + std::to_string(n++) + ".txt").c_str());
        ASSERT_NE(file.f, nullptr);
        double x[8];
        for (double& v : x) v = -99.0;
        EXPECT_EQ(yb_read_tuning_record(file.f, c.c, c.parts, x), c.status) << "'" << c.text << "'";
        for (int i = c.parts; i < 8; ++i) EXPECT_EQ(x[i], -99.0) << "element " << i << " not to be written";
    }
    EXPECT_EQ(yb_read_tuning_record(nullptr, 0, 3, nullptr), yb_record_truncated);
}

namespace {

// Builds a file of `granules` x `channels` records for the instance's
// partition count, with one record damaged as damage() says.
std::string tuning_text(int parts, int granules, int channels, int bad_index = -1, const char* bad_value = nullptr,
                        char bad_letter = 0) {
    static const char letters[4] = {'L', 'R', 'M', 'S'};
    std::string s;
    int index = 0;
    for (int g = 0; g < granules; ++g) {
        for (int c = 0; c < channels; ++c, ++index) {
            char letter = letters[c];
            if (index == bad_index && bad_letter != 0) letter = bad_letter;
            std::string rec(1, letter);
            for (int b = 0; b < parts; ++b) {
                const char* v = b % 3 == 0 ? "0.5" : (b % 3 == 1 ? "1" : "0.25");
                if (index == bad_index && bad_value != nullptr && b == parts / 2) v = bad_value;
                rec += std::string(" ") + v;
            }
            s += rec;
        }
    }
    return s;
}

}  // namespace

TEST(YbTuningFile, WellFormedFileIsReadToTheEnd) {
    for (const channel_mode mode : {mode_joint_stereo, mode_mono}) {
        const int channels = mode == mode_mono ? 1 : 2;
        const int numchn = mode == mode_joint_stereo ? 4 : channels;
        const int granules = 12;
        yb_run probe(44100, channels, mode, 1);
        ASSERT_EQ(psymodel_init(&probe.inst.settings), 0);
        const int parts = probe.st()->partitions.long_parts;

        yb_run run(44100, channels, mode, granules);
        fill_noise(run.left, 5, 3000.0f);
        fill_noise(run.right, 6, 3000.0f);
        text_file file(tuning_text(parts, granules, numchn), "yb_tuning_good.txt");
        run.st()->yb_psy.tuning_file = file.f;
        run.st()->yb_psy.tuning_file_on = 1;
        for (int g = 0; g < granules; ++g) {
            const call_result r = run.step();
            ASSERT_EQ(r.rc, 0) << g;
            for (int ch = 0; ch < channels; ++ch) EXPECT_TRUE(finite_sfb(r.lr[g % 2][ch].threshold));
        }
        EXPECT_TRUE(file.at_end());
        EXPECT_EQ(run.st()->yb_psy.tuning_file_error, 0);
    }
}

TEST(YbTuningFile, BadRecordsEndTheAnalysisWithAStickyError) {
    yb_run probe(44100, 2, mode_joint_stereo, 1);
    ASSERT_EQ(psymodel_init(&probe.inst.settings), 0);
    const int parts = probe.st()->partitions.long_parts;
    const int granules = 6, numchn = 4;
    struct row {
        const char* name;
        std::string text;
        int fails_at;  // granule whose analysis fails
    };
    const row rows[] = {
        {"missing", tuning_text(parts, granules - 1, numchn), granules - 1},
        {"short record", tuning_text(parts, granules, numchn).substr(0, tuning_text(parts, granules, numchn).size() - 4),
         granules - 1},
        {"letter", tuning_text(parts, granules, numchn, 9, nullptr, 'L'), 2},
        {"number", tuning_text(parts, granules, numchn, 5, "1.5x"), 1},
        {"nan", tuning_text(parts, granules, numchn, 0, "nan"), 0},
        {"negative", tuning_text(parts, granules, numchn, 14, "-0.5"), 3},
        {"line breaks", [&] {
             std::string s;
             for (int c = 0; c < numchn; ++c) s += record("LRMS"[c], parts) + "\n";
             return s;
         }(),
         0},
    };
    for (const row& c : rows) {
        yb_run run(44100, 2, mode_joint_stereo, granules + 2);
        fill_noise(run.left, 1, 3000.0f);
        fill_noise(run.right, 2, 3000.0f);
        text_file file(c.text, "yb_tuning_bad.txt");
        ASSERT_NE(file.f, nullptr);
        run.st()->yb_psy.tuning_file = file.f;
        run.st()->yb_psy.tuning_file_on = 1;
        int g = 0;
        for (; g < c.fails_at; ++g) ASSERT_EQ(run.step().rc, 0) << c.name << " granule " << g;
        EXPECT_NE(run.step().rc, 0) << c.name;
        EXPECT_EQ(run.st()->yb_psy.tuning_file_error, 1) << c.name;
        EXPECT_NE(run.step().rc, 0) << c.name << ": the error stays";
    }
}

TEST(YbTuningFile, LastPartitionTakesTheFactorBeforeIt) {
    // 44.1 kHz has 63 long partitions: the factor read for partition 62 is
    // replaced by that of partition 61, so changing it changes nothing.
    std::vector<double> thresholds[2];
    int parts = 0;
    for (int variant = 0; variant < 2; ++variant) {
        yb_run run(44100, 1, mode_mono, 6);
        fill_noise(run.left, 21, 6000.0f);
        std::string text;
        {
            yb_run probe(44100, 1, mode_mono, 1);
            ASSERT_EQ(psymodel_init(&probe.inst.settings), 0);
            parts = probe.st()->partitions.long_parts;
        }
        ASSERT_EQ(parts, 63);
        for (int g = 0; g < 6; ++g) {
            text += "L";
            for (int b = 0; b < parts; ++b) text += b == 62 ? (variant ? " 50" : " 0") : (b == 61 ? " 0.7" : " 1");
        }
        text_file file(text, "yb_tuning_p62.txt");
        run.st()->yb_psy.tuning_file = file.f;
        run.st()->yb_psy.tuning_file_on = 1;
        for (int g = 0; g < 6; ++g) {
            const call_result r = run.step();
            ASSERT_EQ(r.rc, 0);
            for (double v : r.lr[g % 2][0].threshold.l) thresholds[variant].push_back(v);
        }
        EXPECT_TRUE(file.at_end());
    }
    EXPECT_EQ(thresholds[0], thresholds[1]);
}

TEST(YbModel, EntropiesHandedOutFollowTheBlockTypes) {
    // Joint stereo, an attack in the quiet left channel that the loud high
    // tone of the right channel hides in mid and side: the coded channels'
    // block types differ, and mid and side follow the left channel's.
    yb_run run(44100, 2, mode_joint_stereo, 24);
    fill_tone(run.left, 500.0, 44100, 1000.0f);
    fill_tone(run.right, 15000.0, 44100, 10000.0f);
    for (int at : {576 * 8 + 100, 576 * 16 + 400}) add_click(run.left, at, 3000.0f);
    bool differed = false;
    for (int g = 0; g < 24; ++g) {
        float pl[4], ps[4];
        for (int c = 0; c < 4; ++c) {
            pl[c] = run.st()->yb_psy.pe_long[c];
            ps[c] = run.st()->yb_psy.pe_short[c];
        }
        const call_result r = run.step();
        ASSERT_EQ(r.rc, 0);
        differed |= r.types[0] != r.types[1];
        for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(r.pe[ch], r.types[ch] == 2 ? ps[ch] : pl[ch]) << g;
        for (int c = 2; c < 4; ++c) EXPECT_EQ(r.pe_ms[c - 2], r.types[0] == 2 ? ps[c] : pl[c]) << g;
    }
    EXPECT_TRUE(differed);
}

TEST(YbModel, InterChannelMaskingAddsTheOtherThreshold) {
    sfb_values t[2][2];
    for (int variant = 0; variant < 2; ++variant) {
        yb_run run(44100, 2, mode_stereo, 6);
        run.inst.settings.interChRatio = variant ? 0.25f : 0.0f;
        fill_noise(run.left, 31, 3000.0f);
        fill_tone(run.right, 3000.0, 44100, 6000.0f);
        for (int g = 0; g < 5; ++g) ASSERT_EQ(run.step().rc, 0);
        t[variant][0] = run.st()->threshold[0];
        t[variant][1] = run.st()->threshold[1];
    }
    const double r = 0.25f;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        EXPECT_DOUBLE_EQ(t[1][0].l[sb], t[0][0].l[sb] + t[0][1].l[sb] * r) << sb;
        EXPECT_DOUBLE_EQ(t[1][1].l[sb], t[0][1].l[sb] + t[0][0].l[sb] * r) << sb;
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        EXPECT_DOUBLE_EQ(t[1][0].s[sb][1], t[0][0].s[sb][1] + t[0][1].s[sb][1] * r) << sb;
    }
}

TEST(YbStereo, DemaskingOnlyWhereLeftAndRightAreAlike) {
    struct row {
        double tL, tR, tM, tS, eM, eS, mld;
        double outM, outS;
    };
    const row rows[] = {
        {1.0, 1.0, 1.0, 4.0, 100.0, 100.0, 0.1, 4.0, 4.0},    // mid raised to side, side stays
        {1.0, 1.0, 1.0, 4.0, 100.0, 20.0, 0.1, 2.0, 4.0},     // capped at mld x side energy
        {1.0, 1.58, 1.0, 4.0, 100.0, 100.0, 0.1, 4.0, 4.0},   // factor 1.58 still alike
        {1.0, 1.59, 1.0, 4.0, 100.0, 100.0, 0.1, 1.0, 4.0},   // beyond it: unchanged
        {1.59, 1.0, 1.0, 4.0, 100.0, 100.0, 0.1, 1.0, 4.0},
        {2.0, 2.0, 6.0, 1.0, 10.0, 100.0, 0.5, 6.0, 5.0},     // side raised, from the old mid
    };
    for (const row& c : rows) {
        double m = c.tM, s = c.tS;
        yb_stereo_demask(c.tL, c.tR, m, s, c.eM, c.eS, c.mld);
        EXPECT_DOUBLE_EQ(m, c.outM) << c.tL << " " << c.tR;
        EXPECT_DOUBLE_EQ(s, c.outS) << c.tL << " " << c.tR;
    }
}
