// The windowed Hartley transforms against a direct Hartley transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/fft_kernels.h"
#include "cpu_level.h"
#include "encoder_state.h"
#include "test_psy_support.h"

using psy_test::PI;

namespace {

// Direct DHT in double precision of n values.
std::vector<double> direct_dht(const std::vector<double>& x) {
    const size_t n = x.size();
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) {
            // Reducing i * k modulo n first keeps the angle within one turn. For n = 1024 the
            // product reaches 1023 * 1023 = 1046529, and an angle of that many steps would lose
            // digits in cos and sin. The sum cos + sin is the Hartley kernel, so the result stays
            // real.
            const double t = 2.0 * PI * static_cast<double>((i * k) % n) / static_cast<double>(n);
            s += x[i] * (std::cos(t) + std::sin(t));
        }
        out[k] = s;
    }
    return out;
}

// The tests scale their tolerance by this peak magnitude. It gives 0 for an empty or all-zero
// vector.
double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

struct signal_case {
    const char* name;
    int kind;
};

// The generator is seeded from the kind alone, so a failing case repeats with the same samples.
std::vector<float> make_signal(int kind, int n) {
    std::vector<float> x(n);
    std::mt19937 rng(kind + 1);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
        case 0: x[i] = dist(rng); break;                                                    // noise
        case 1: x[i] = static_cast<float>(20000.0 * std::sin(2.0 * PI * 0.0371 * i)); break;  // tone
        // Seven samples low, then seven high: a period of 14.
        case 2: x[i] = (i / 7) % 2 ? 32767.0f : -32768.0f; break;                           // square
        // Sample 600 lies in the second and third short windows (384 to 639 and 576 to 831) but
        // not in the first (192 to 447), so one short transform sees silence.
        default: x[i] = i == 600 ? 30000.0f : 0.0f; break;                                  // click
        }
    }
    return x;
}

// The parameter is the signal kind passed to make_signal; the fixture itself holds no state.
class FftAgainstDirect : public ::testing::TestWithParam<int> {};

TEST_P(FftAgainstDirect, LongTransform) {
    psy_test::instance inst(44100);
    init_fft(inst.state);
    const std::vector<float> x = make_signal(GetParam(), 1024);
    const sample_t* buffers[2] = {x.data(), x.data()};
    float out[1024];
    fft_long(inst.state, out, 1, buffers);

    std::vector<double> windowed(1024);
    for (int i = 0; i < 1024; ++i) {
        // A Blackman window sampled at half steps, which makes it symmetric: i = 0 and i = 1023
        // get the same weight. It is computed here in double precision, independently of the table
        // in the state.
        const double w = 0.42 - 0.5 * std::cos(2 * PI * (i + 0.5) / 1024) + 0.08 * std::cos(4 * PI * (i + 0.5) / 1024);
        windowed[i] = w * x[i];
    }
    const std::vector<double> ref = direct_dht(windowed);
    const double scale = max_abs(ref);
    // The tolerance is relative to the strongest line, because single-precision rounding from a
    // strong line spreads into weak ones. A peak of 4e6 allows an error of 40 on each line,
    // however small that line is.
    for (int k = 0; k < 1024; ++k) EXPECT_NEAR(out[k], ref[k], 1e-5 * scale) << "line " << k;
}

TEST_P(FftAgainstDirect, ShortTransforms) {
    psy_test::instance inst(44100);
    init_fft(inst.state);
    const std::vector<float> x = make_signal(GetParam(), 1024);
    // Only channel 0 is transformed, so the entry of the other channel can stay null.
    const sample_t* buffers[2] = {x.data(), nullptr};
    float out[3][256];
    fft_short(inst.state, out, 0, buffers);
    for (int b = 0; b < 3; ++b) {
        std::vector<double> windowed(256);
        for (int i = 0; i < 256; ++i) {
            const double w = 0.5 * (1.0 - std::cos(2 * PI * (i + 0.5) / 256));
            // The three windows start at samples 192, 384 and 576. Each is 256 long, so neighbours
            // overlap by 64 samples and the last ends at 831, inside the 1024 given.
            windowed[i] = w * x[192 * (b + 1) + i];
        }
        const std::vector<double> ref = direct_dht(windowed);
        // The small addend keeps the tolerance above zero when a window holds only zeros, as the
        // first one does for the click.
        const double scale = max_abs(ref) + 1e-30;
        for (int k = 0; k < 256; ++k) {
            EXPECT_NEAR(out[b][k], ref[k], 1e-5 * scale) << "window " << b << " line " << k;
        }
    }
}

// Kinds 0 to 2 have their own case in make_signal and 3 reaches its default, the click. A new kind
// needs both a case there and a value here.
INSTANTIATE_TEST_SUITE_P(Signals, FftAgainstDirect, ::testing::Values(0, 1, 2, 3));

// fht on its own, for every size it supports, on bit-reversed input.
TEST(Fht, EverySizeMatchesDirect) {
    for (int bits = 1; bits <= 10; ++bits) {
        const int n = 1 << bits;
        std::mt19937 rng(bits);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<double> x(n);
        for (double& v : x) v = dist(rng);
        std::vector<float> data(n);
        for (int i = 0; i < n; ++i) {
            int r = 0;
            for (int b = 0; b < bits; ++b) {
                if (i & (1 << b)) r |= 1 << (bits - 1 - b);
            }
            // The input goes in at bit-reversed positions and the lines come out in natural order,
            // so data[k] compares directly with ref[k]. With 3 bits, sample 3 (011) is stored at 6
            // (110).
            data[r] = static_cast<float>(x[i]);
        }
        // The second argument is half the transform size.
        fht(data.data(), n / 2);
        const std::vector<double> ref = direct_dht(x);
        const double scale = max_abs(ref);
        for (int k = 0; k < n; ++k) EXPECT_NEAR(data[k], ref[k], 1e-5 * scale) << "size " << n << " line " << k;
    }
}

TEST(Fft, InitSelectsFhtAndWindows) {
    psy_test::instance inst(44100);
    init_fft(inst.state);
    EXPECT_EQ(inst.state->hartley_transform, &fht);
    // Hann half-window rises to nearly 1 at its centre; Blackman is symmetric.
    EXPECT_NEAR(inst.state->fft_window_s[127], 0.5 * (1.0 - std::cos(2 * PI * 127.5 / 256)), 1e-7);
    for (int i = 0; i < 512; ++i) EXPECT_FLOAT_EQ(inst.state->fft_window_l[i], inst.state->fft_window_l[1023 - i]);
}

// Mirrors the lowest `bits` bits of i: with 8 bits, 6 (00000110) becomes 96 (01100000). Applying
// it twice gives i back.
int reversed_bits(int i, int bits) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
        if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    return r;
}

// The levels this processor runs, plain first.
std::vector<CpuLevel> running_levels() {
    std::vector<CpuLevel> levels;
    for (CpuLevel level : {CpuLevel::plain, CpuLevel::sse2, CpuLevel::avx2, CpuLevel::avx512}) {
        // A level the processor lacks must not be called, since its instructions would fault.
        if (cpu_level_runs(level)) levels.push_back(level);
    }
    return levels;
}

// The windowed transforms of every level, and fft_long and fft_short at the
// level in use, equal the window products put in bit-reversed order by hand
// and transformed by that level's Hartley transform, bit for bit.
TEST(Fft, WindowedTransformsEqualWindowThenFhtBitForBit) {
    psy_test::instance inst(44100);
    init_fft(inst.state);
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<float> x(1024);
        // Trials 0 and 1 are noise, trial 2 adds one huge value that makes rounding depend on the
        // order of additions, and trial 3 is silence, where memcmp still tells -0 from +0.
        for (float& v : x) v = trial == 3 ? 0.0f : dist(rng);
        if (trial == 2) x[700] = 1e30f;
        const sample_t* buffers[2] = {nullptr, x.data()};
        for (CpuLevel level : running_levels()) {
            const FftKernels& kernels = fft_kernels_at(level);
            float want_long[1024];
            // The expected values use the state's own window table and the same level's transform,
            // so a mismatch points at the windowing or the reordering, not at the transform.
            for (int i = 0; i < 1024; ++i) want_long[reversed_bits(i, 10)] = inst.state->fft_window_l[i] * x[i];
            kernels.hartley(want_long, 512);
            float want_short[3][256];
            for (int b = 0; b < 3; ++b) {
                for (int i = 0; i < 256; ++i) {
                    // The short table is used as a rising half of 128 values and mirrored for the
                    // rest: i = 128 reads entry 127 and i = 255 reads entry 0.
                    const float w = inst.state->fft_window_s[i < 128 ? i : 255 - i];
                    want_short[b][reversed_bits(i, 8)] = w * x[192 * (b + 1) + i];
                }
                kernels.hartley(want_short[b], 128);
            }
            float got_long[1024];
            float got_short[3][256];
            kernels.windowed_long(x.data(), inst.state->fft_window_l, got_long);
            for (int b = 0; b < 3; ++b) kernels.windowed_short(x.data() + 192 * (b + 1), inst.state->fft_window_s, got_short[b]);
            EXPECT_EQ(0, std::memcmp(got_long, want_long, sizeof got_long)) << "trial " << trial << " " << cpu_level_name(level);
            EXPECT_EQ(0, std::memcmp(got_short, want_short, sizeof got_short)) << "trial " << trial << " " << cpu_level_name(level);
            if (level != active_cpu_level()) continue;
            fft_long(inst.state, got_long, 1, buffers);
            fft_short(inst.state, got_short, 1, buffers);
            EXPECT_EQ(0, std::memcmp(got_long, want_long, sizeof got_long)) << "trial " << trial;
            EXPECT_EQ(0, std::memcmp(got_short, want_short, sizeof got_short)) << "trial " << trial;
        }
    }
}

// The transform one stage after the other, scalar, with the twiddles as fht
// computes them (cos and sin of 2 pi j / 1024 in single precision).
void staged_hartley(float* data, int n) {
    // As with fht, n is half the number of values.
    const int size = 2 * n;
    for (int i = 0; i < size; i += 2) {
        const float a = data[i];
        const float b = data[i + 1];
        data[i] = a + b;
        data[i + 1] = a - b;
    }
    for (int h = 2; h < size; h *= 2) {
        // Each pass joins two transforms of length h into one of 2h. The stride maps k to a
        // 1024-step circle: 256 for h = 2, down to 1 for h = 512.
        const int stride = 512 / h;
        const int quarter = h / 2;
        for (int base = 0; base < size; base += 2 * h) {
            float* e = data + base;
            float* o = e + h;
            {
                const float x = e[0], y = o[0];
                e[0] = x + y;
                o[0] = x - y;
            }
            {
                // At k = h / 2 the angle is a quarter turn, with cosine 0 and sine 1, and the
                // mirrored index is k itself. A plain butterfly is therefore exact, and the loop
                // below must leave this index out.
                const float x = e[quarter], y = o[quarter];
                e[quarter] = x + y;
                o[quarter] = x - y;
            }
            // Lines k and h - k are updated together because both need o[k] and o[kk] before
            // either is overwritten. For h = 8 the pairs are 1 and 7, 2 and 6, 3 and 5; for h = 2
            // the loop is empty.
            for (int k = 1; k < quarter; ++k) {
                const int kk = h - k;
                const float c = static_cast<float>(std::cos(2.0 * PI * (k * stride) / 1024));
                const float s = static_cast<float>(std::sin(2.0 * PI * (k * stride) / 1024));
                // Bit equality rests on this exact order of single-precision operations;
                // regrouping them or fusing a multiply with an add can change the last bit.
                const float t1 = c * o[k] + s * o[kk];
                const float t2 = s * o[k] - c * o[kk];
                const float ek = e[k];
                const float ekk = e[kk];
                e[k] = ek + t1;
                o[k] = ek - t1;
                e[kk] = ekk + t2;
                o[kk] = ekk - t2;
            }
        }
    }
}

// The Hartley transform of every level, and fht at the level in use, equal
// the plain stage-by-stage form bit for bit at every size.
TEST(Fht, EqualsThePlainStagesBitForBit) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> value(-32768.0f, 32768.0f);
    for (int size = 2; size <= 1024; size *= 2) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<float> data(static_cast<size_t>(size));
            for (float& x : data) x = trial == 3 ? 0.0f : value(rng);
            if (trial == 2) data[static_cast<size_t>(size / 2)] = 1e30f;  // one huge value
            std::vector<float> want = data;
            staged_hartley(want.data(), size / 2);
            for (CpuLevel level : running_levels()) {
                // The transform works in place, so each level starts from a fresh copy of the
                // input.
                std::vector<float> got = data;
                fft_kernels_at(level).hartley(got.data(), size / 2);
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(float) * got.size()))
                    << "size " << size << " trial " << trial << " " << cpu_level_name(level);
            }
            std::vector<float> got = data;
            fht(got.data(), size / 2);
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(float) * got.size()))
                << "size " << size << " trial " << trial;
        }
    }
}

}  // namespace
