// The polyphase analysis filterbank: its defining formula, perfect
// reconstruction through the standard's synthesis, and band selectivity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/filterbank_kernels.h"
#include "analysis/filterbank_mdct.h"
#include "cpu_level.h"
#include "test_psy_support.h"

using psy_test::PI;

namespace {

// Input padded so that every filterbank step can read 286 samples back.
constexpr int PAD = 512;

// Subband samples (standard scale) of slot t: the step whose newest sample is
// signal[32 t + 31].
void analyse(const std::vector<float>& padded, int t, double s[32]) {
    double out[32];
    window_subband(padded.data() + PAD + 32 * t + 31 - 224, out);
    for (int b = 0; b < 32; ++b) s[b] = out[order[b]] * 2.384e-6;
}

std::vector<float> pad(const std::vector<float>& signal) {
    std::vector<float> p(PAD + signal.size() + PAD, 0.0f);
    for (size_t i = 0; i < signal.size(); ++i) p[PAD + i] = signal[i];
    return p;
}

TEST(Filterbank, OrderIsBitReversedPairs) {
    bool seen[32] = {};
    for (int k = 0; k < 16; ++k) {
        const int rev = ((k & 1) << 3) | ((k & 2) << 1) | ((k & 4) >> 1) | ((k & 8) >> 3);
        EXPECT_EQ(order[2 * k], 2 * rev);
        EXPECT_EQ(order[2 * k + 1], 2 * rev + 1);
    }
    for (int b = 0; b < 32; ++b) seen[order[b]] = true;
    for (int b = 0; b < 32; ++b) EXPECT_TRUE(seen[b]);
}

// The fast step equals the defining sum over the prototype h[n] = h32[n] / 32.
TEST(Filterbank, StepMatchesDefiningFormula) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    std::vector<float> buf(600);
    for (float& v : buf) v = dist(rng);
    const float* x = buf.data() + 300;
    double out[32];
    window_subband(x, out);
    for (int b = 0; b < 32; ++b) {
        double sum = 0.0;
        for (int n = 0; n < 512; ++n) {
            sum += synthesis_window(n) / 32.0 * x[225 - n] * std::cos((2 * b + 1) * (n - 16) * PI / 64.0);
        }
        sum /= 2.384e-6;
        EXPECT_NEAR(out[order[b]], sum, 1e-9 * std::fabs(sum) + 1e-3) << "band " << b;
    }
}

// Analysis followed by the standard's synthesis gives the input back after a
// fixed delay of 480 samples (the output
// of the slot whose newest input is sample n ends at sample n) with unit gain.
TEST(Filterbank, AnalysisThenStandardSynthesisReconstructs) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    const int slots = 96;
    std::vector<float> signal(32 * slots);
    for (float& v : signal) v = dist(rng);
    const std::vector<float> padded = pad(signal);

    psy_test::direct_synthesis synth;
    std::vector<double> out(32 * slots);
    for (int t = 0; t < slots; ++t) {
        double s[32];
        analyse(padded, t, s);
        synth.step(s, out.data() + 32 * t);
    }
    const int delay = 480;
    double err = 0.0, ref = 0.0, cross = 0.0;
    for (int n = 1024; n < 32 * slots; ++n) {
        const double x = signal[n - delay];
        err += (out[n] - x) * (out[n] - x);
        ref += x * x;
        cross += out[n] * x;
    }
    EXPECT_NEAR(cross / ref, 1.0, 1e-3);  // unit gain
    // The standard's filterbank is near-perfect: better than 80 dB.
    EXPECT_LT(10.0 * std::log10(err / ref), -80.0);
}

// A tone at the centre of band k appears in band k only: the neighbours are
// far down and every other band is in the prototype's stopband.
TEST(Filterbank, ToneStaysInItsBand) {
    const int slots = 80;
    for (int k : {0, 1, 2, 7, 12, 13, 20, 30, 31}) {
        const double f = (k + 0.5) / 64.0;  // cycles per sample
        std::vector<float> signal(32 * slots);
        for (size_t n = 0; n < signal.size(); ++n) {
            signal[n] = static_cast<float>(10000.0 * std::cos(2.0 * PI * f * n + 0.3));
        }
        const std::vector<float> padded = pad(signal);
        double energy[32] = {};
        for (int t = 20; t < slots; ++t) {
            double s[32];
            analyse(padded, t, s);
            for (int b = 0; b < 32; ++b) energy[b] += s[b] * s[b];
        }
        for (int b = 0; b < 32; ++b) {
            if (b == k) continue;
            const double db = 10.0 * std::log10((energy[b] + 1e-30) / energy[k]);
            if (std::abs(b - k) == 1) {
                EXPECT_LT(db, -60.0) << "tone band " << k << ", band " << b;
            } else {
                EXPECT_LT(db, -80.0) << "tone band " << k << ", band " << b;
            }
        }
        // Unit passband gain: the band carries the tone's mean square A^2 / 2.
        const double mean_square = energy[k] / (slots - 20);
        EXPECT_NEAR(mean_square, 10000.0 * 10000.0 / 2.0, 0.01 * 10000.0 * 10000.0 / 2.0);
    }
}

// The filterbank step in its plain order: per tap i the serial sum over the
// eight blocks, the fold to 32 values, per band the serial sum over them.
void plain_step(const float* x, double out[32]) {
    double window[512];
    for (int n = 0; n < 512; ++n) {
        const double h = synthesis_window(n) / 32.0 / 2.384e-6;
        window[n] = ((n / 64) & 1) ? -h : h;
    }
    const float* newest = x + 225;
    double y[64];
    for (int i = 0; i < 64; ++i) {
        double s = 0.0;
        for (int j = i == 0 ? 64 : i; j < 512; j += 64) s += window[j] * newest[-j];
        y[i] = s;
    }
    double v[32];
    v[0] = y[16];
    for (int p = 1; p <= 16; ++p) v[p] = y[16 + p] + y[16 - p];
    for (int p = 17; p < 32; ++p) v[p] = y[16 + p] - y[80 - p];
    for (int b = 0; b < 32; ++b) {
        double s = 0.0;
        for (int p = 0; p < 32; ++p) s += std::cos((2 * b + 1) * p * PI / 64.0) * v[p];
        out[order[b]] = s;
    }
}

// The step of every level (and window_subband at the level in use) equals
// the plain order bit for bit, on noise, a lone huge sample, silence and a
// click on every tap in turn.
TEST(Filterbank, StepEqualsThePlainOrderBitForBit) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    std::vector<float> buf(600);
    for (int trial = 0; trial < 8 + 512; ++trial) {
        for (float& v : buf) v = trial < 6 ? dist(rng) : 0.0f;
        if (trial == 5) buf[100 + rng() % 400] = 1e30f;
        if (trial >= 8) buf[300 + 225 - (trial - 8)] = 1000.0f;  // tap trial - 8
        const float* x = buf.data() + 300;
        double want[32];
        plain_step(x, want);
        for (CpuLevel level : {CpuLevel::plain, CpuLevel::sse2, CpuLevel::avx2, CpuLevel::avx512}) {
            if (!cpu_level_runs(level)) continue;
            double got[32];
            filterbank_kernels_at(level).subband_step(x, got, false);
            ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << "trial " << trial << " " << cpu_level_name(level);
        }
        double got[32];
        window_subband(x, got);
        ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << "trial " << trial;
    }
}

}  // namespace
