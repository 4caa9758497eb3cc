// Polyphase windowed-sinc resampler of the sample intake.
#include "driver/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "encoder_state.h"

// Converts one channel at a time to the output rate, each output sample being a weighted sum of
// neighbouring input samples. The first call of fill_buffer_resample has build_filters derive the
// design from the rates and compute a table of filter rows, which both channels share from then
// on. History and time offset are kept per channel, so each channel's input must arrive in stream
// order, continuing after the samples reported as used.
bool resample_alloc_fails = false;

namespace {

constexpr double PI = 3.14159265358979323846;

// Sizes a vector, reporting failure instead of throwing.
bool allocate(std::vector<float>& v, size_t n) {
    if (resample_alloc_fails) return false;
    try {
        v.assign(n, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Builds the filter rows and the history buffers; 0 or mupa_err_no_memory.
int build_filters(const mupa_settings* settings, encoder_state* st) {
    const resample_design d = resample_design_for(settings->in_samplerate,
                                                  settings->out_samplerate,
                                                  static_cast<double>(st->resample_ratio));
    const int taps = d.order + 1;
    const int rows = 2 * d.b + 1;
    // All three vectors are allocated or all are cleared. resampler_ready is not set on failure,
    // so the next call tries again.
    if (!allocate(st->resample_filters, static_cast<size_t>(rows) * static_cast<size_t>(taps)) ||
        !allocate(st->resample_history[0], static_cast<size_t>(taps)) ||
        !allocate(st->resample_history[1], static_cast<size_t>(taps))) {
        st->resample_filters.clear();
        st->resample_history[0].clear();
        st->resample_history[1].clear();
        return mupa_err_no_memory;
    }
    st->resample_b = d.b;
    st->resample_order = d.order;
    st->resample_fc = d.fc;
    st->resample_built_ratio = d.ratio;
    st->resample_time[0] = 0.0;
    st->resample_time[1] = 0.0;

    const int L = d.order;
    for (int j = 0; j < rows; ++j) {
        float* row = &st->resample_filters[static_cast<size_t>(j) * static_cast<size_t>(taps)];
        // Offsets run from -0.5 to 0.5 in steps of 1 / 2b. For 44100 to 48000 Hz, b is 160: row 0
        // is -0.5, row 160 is 0 and row 320 is 0.5.
        const double offset = static_cast<double>(j - d.b) / (2.0 * d.b);
        float sum = 0.0f;
        for (int i = 0; i <= L; ++i) {
            double x = (i - offset) / L;
            // Offsets push the end taps slightly outside the window; clamped to its edge they get
            // a weight of practically 0.
            x = std::min(1.0, std::max(0.0, x));
            const double w = 0.42 - 0.5 * std::cos(2.0 * PI * x) + 0.08 * std::cos(4.0 * PI * x);
            double c;
            // At the centre the sinc would be 0 / 0; its limit is fc and the window is 1 there.
            if (std::fabs(x - 0.5) < 1e-9) {
                c = d.fc;
            } else {
                const double arg = PI * L * (x - 0.5);
                c = w * std::sin(d.fc * arg) / arg;
            }
            row[i] = static_cast<float>(c);
            sum += row[i];
        }
        // Unit gain at zero frequency.
        for (int i = 0; i <= L; ++i) row[i] /= sum;
    }
    st->resampler_ready = 1;
    return 0;
}

}  // namespace

int gcd(int a, int b) {
    // Magnitudes as unsigned: no overflow for INT_MIN.
    unsigned ua = a < 0 ? 0u - static_cast<unsigned>(a) : static_cast<unsigned>(a);
    unsigned ub = b < 0 ? 0u - static_cast<unsigned>(b) : static_cast<unsigned>(b);
    while (ub != 0) {
        const unsigned r = ua % ub;
        ua = ub;
        ub = r;
    }
    // Only a magnitude of 2^31, as from gcd(INT_MIN, 0), exceeds int and is cut to the largest
    // int.
    return static_cast<int>(std::min(ua, 0x7FFFFFFFu));
}

resample_design resample_design_for(int in_samplerate, int out_samplerate, double ratio) {
    resample_design d{};
    const int g = gcd(in_samplerate, out_samplerate);
    long b = 1;
    // 44100 to 48000 Hz has gcd 300 and b = 160; 11025 to 48000 Hz has gcd 75 and b = 640, which
    // the next line caps at 320.
    if (in_samplerate != 0 && g > 0) b = std::labs(static_cast<long>(out_samplerate)) / g;
    d.b = static_cast<int>(std::max(1L, std::min<long>(b, RESAMPLE_MAX_B)));
    d.order = std::fabs(ratio - std::floor(ratio + 0.5)) < 0.0001 ? 32 : 31;
    // Lowering the rate needs a lower cut-off to limit aliasing: ratio 1.5 gives 0.667, while
    // raising the rate keeps 1.
    d.fc = ratio > 0.0 ? std::min(1.0, 1.0 / ratio) : 1.0;
    d.ratio = ratio;
    return d;
}

int fill_buffer_resample(mupa_settings* settings, sample_t* out, int wanted, const sample_t* in,
                         int available, int* used, int ch) {
    encoder_state* st = settings->internal_state;
    *used = 0;
    if (ch < 0 || ch > 1 || available < 0) return 0;
    if (!st->resampler_ready) {
        const int rc = build_filters(settings, st);
        if (rc != 0) return rc;
    }
    const double r = st->resample_built_ratio;
    if (!(r > 0.0)) {
        // No usable ratio: the input is dropped so that the intake still moves on.
        *used = available;
        return 0;
    }

    const int L = st->resample_order;
    const int half = L / 2;
    const int taps = L + 1;
    const int b = st->resample_b;
    const int max_phase = 2 * b;
    const float* hist = st->resample_history[ch].data();
    double t = st->resample_time[ch];

    int k = 0;
    long j = 0;
    for (; k < wanted; ++k) {
        // Position of output k relative to in[0]; a negative value lies in samples consumed by
        // earlier calls.
        const double p = k * r - t;
        j = static_cast<long>(std::floor(p));
        // The filter's last tap must lie inside the input.
        if (j + L - half >= available) break;
        // An odd order centres the filter between two samples, so d lies in [-0.5, 0.5). With b =
        // 160 and p = 0.91875, d is 0.41875 and the row is 294.
        const double d = p - (static_cast<double>(j) + 0.5 * (L % 2));
        // Nearest row; an even order leaves d in [0, 1), so the row is clamped.
        long phase = static_cast<long>(std::floor(2.0 * b * d + b + 0.5));
        phase = std::min<long>(max_phase, std::max<long>(0, phase));
        const float* row = &st->resample_filters[static_cast<size_t>(phase) * static_cast<size_t>(taps)];
        double sum = 0.0;
        for (int i = 0; i <= L; ++i) {
            const long idx = j - half + i;
            float s;
            if (idx < 0) {
                // Index -1 is the newest history entry; anything older than the history counts as
                // silence.
                const long h = taps + idx;
                s = h >= 0 ? hist[h] : 0.0f;
            } else {
                s = in[idx];
            }
            // Input fractions are dropped before weighting: 100.7 counts as 100 and -100.7 as
            // -100.
            sum += static_cast<double>(std::trunc(s)) * row[i];
        }
        out[k] = static_cast<sample_t>(sum);
    }
    if (wanted <= 0) j = 0;

    // Stopping here keeps later outputs within reach: their earliest tap, j - half or later, is at
    // most L samples back, and the history holds L + 1.
    long consumed = std::min<long>(available, j + L - half);
    if (consumed < 0) consumed = 0;
    *used = static_cast<int>(consumed);
    // With order 31, ratio 0.91875 and t = 0, ten outputs end at j = 8 and consume 24, so the new
    // time is 24 - 9.1875 = 14.8125 and the next output starts at -14.8125.
    st->resample_time[ch] = t + static_cast<double>(consumed) - k * r;

    // Keep the last L + 1 consumed samples for the next call.
    std::vector<float>& h = st->resample_history[ch];
    // A long input replaces the whole history; a shorter one shifts it left by n and appends,
    // keeping the oldest sample first.
    const int n = static_cast<int>(consumed);
    if (n >= taps) {
        std::copy(in + (n - taps), in + n, h.begin());
    } else if (n > 0) {
        std::copy(h.begin() + n, h.end(), h.begin());
        std::copy(in, in + n, h.end() - n);
    }
    return k;
}
