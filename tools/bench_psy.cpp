// Benchmark of the analysis stages: mdct_sub48 (filterbank and MDCT), the
// windowed Hartley transforms and the default psychoacoustic model, on
// stereo noise at 44100 Hz. Prints microseconds per frame and the speed as a
// multiple of real time.
//
// Build and run: cmake --build build --target bench_psy && build/tools/bench_psy
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "analysis/fft.h"
#include "analysis/filterbank_mdct.h"
#include "analysis/psymodel.h"
#include "scalefactor_tables.h"

namespace {

// The steady clock never goes backwards, so a change of system time can't distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Fills in an encoder state by hand, then times three stages one after another over the same 400
// frames of noise. The stages share that state, so whatever an earlier one leaves in it is there
// for the next. Each measurement restarts t0 and reuses t.
int main() {
    mupa_settings settings{};
    encoder_state* st = new encoder_state();
    // L3psycho_anal is handed only the settings, so this link is its way to the state; the other
    // stages take the state directly.
    settings.internal_state = st;
    st->ath = new ath_state();
    st->vbr = new vbr_tuning();
    st->psy = new psy_tuning();
    settings.out_samplerate = 44100;
    settings.mode = mode_joint_stereo;
    settings.ATHtype = 2;
    settings.athaa_loudapprox = 2;
    settings.short_blocks = short_blocks_coupled;
    st->psy->tonality_limit = 8871.7f;
    st->out_channels = 2;
    st->granules_per_frame = 2;
    st->lowpass_band = 32;
    st->highpass_band = -1;
    st->lowpass_end_band = -1;
    st->highpass_end_band = -1;
    // Band edges of 44100 Hz (rate slot 0 of the shared table).
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = scalefac_bands[0].l[i];
    // Fourteen edges bound thirteen short bands, as the 23 above bound 22 long ones.
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = scalefac_bands[0].s[i];

    const int frames = 400;
    // Two spare frames leave room to read ahead. The last psychoacoustic call starts at sample
    // 460528 of 463104, with 2576 samples still behind it.
    std::vector<float> left(1152 * (frames + 2)), right(1152 * (frames + 2));
    // The fixed seed repeats the same noise on every run, which keeps timings comparable.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-10000.0f, 10000.0f);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = dist(rng);
        // Sharing 60% of the left signal makes the channels correlated but not equal, and the
        // weights keep the sum within 10000 either way.
        right[i] = 0.6f * left[i] + 0.4f * dist(rng);
    }
    const double audio_seconds = frames * 1152.0 / 44100.0;

    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) mdct_sub48(st, left.data() + 1152 * f, right.data() + 1152 * f);
    double t = seconds_since(t0);
    // With t = 0.02 s, 400 frames give 50 us per frame, and 10.45 s of audio gives about 522 times
    // real time.
    std::printf("mdct_sub48 (stereo)     %8.1f us/frame  %7.1f x real time\n", 1e6 * t / frames, audio_seconds / t);

    // Set up ahead of the transforms and before the clock restarts, so its cost is left out.
    init_fft(st);
    float out_l[1024], out_s[3][256];
    t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                // Both channel pointers move on by 576 samples for the second granule; ch tells
                // the transform which to use.
                const sample_t* b[2] = {left.data() + 1152 * f + 576 * gr, right.data() + 1152 * f + 576 * gr};
                fft_long(st, out_l, ch, b);
                fft_short(st, out_s, ch, b);
            }
        }
    }
    t = seconds_since(t0);
    std::printf("fft_long + fft_short    %8.1f us/frame  %7.1f x real time\n", 1e6 * t / frames, audio_seconds / t);

    masking_ratio lr[2][2], ms[2][2];
    double pe[2], pe_ms[2], energy[4], ratio, next;
    int types[2];
    t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        for (int gr = 0; gr < 2; ++gr) {
            const sample_t* b[2] = {left.data() + 1152 * f + 576 * gr + 304, right.data() + 1152 * f + 576 * gr + 304};
            L3psycho_anal(&settings, b, gr, &ratio, &next, lr, ms, pe, pe_ms, energy, types);
        }
    }
    t = seconds_since(t0);
    std::printf("L3psycho_anal (joint)   %8.1f us/frame  %7.1f x real time\n", 1e6 * t / frames, audio_seconds / t);

    // These pointers are held in the state, so they are freed before it.
    delete st->ath;
    delete st->vbr;
    delete st->psy;
    delete st;
    return 0;
}
