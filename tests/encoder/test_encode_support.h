// Helpers of the encoding tests: generated PCM and whole-stream encoding
// through the public calls.
#ifndef MUPA_TEST_ENCODE_SUPPORT_H
#define MUPA_TEST_ENCODE_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "settings/lifecycle.h"
#include "mupa.h"

namespace enctest {

enum class sig_kind { tone, noise, silence, clicks };

// n samples of one channel (16-bit range); channel 1 differs from channel 0.
inline std::vector<int16_t> make_signal(sig_kind s, int n, int rate, int channel) {
    std::vector<int16_t> v(static_cast<size_t>(n > 0 ? n : 0));
    uint32_t seed = 12345u + 977u * static_cast<uint32_t>(channel);
    for (int i = 0; i < n; ++i) {
        double x = 0.0;
        switch (s) {
            case sig_kind::tone:
                x = 12000.0 * std::sin(2.0 * 3.14159265358979 * (440.0 + 110.0 * channel) * i / rate);
                break;
            case sig_kind::noise:
                seed = seed * 1664525u + 1013904223u;
                x = (static_cast<int32_t>(seed >> 16) - 32768) * 0.3;
                break;
            case sig_kind::silence:
                x = 0.0;
                break;
            case sig_kind::clicks:
                x = (i % (rate / 10 + 1)) == 0 ? 30000.0 : 0.0;
                break;
        }
        v[static_cast<size_t>(i)] = static_cast<int16_t>(x);
    }
    return v;
}

// A set-up settings object: defaults, then configure(settings). Null when the set-up fails.
inline mupa_settings* make_encoder(int rate, int channels,
                                   const std::function<void(mupa_settings*)>& configure = {}) {
    mupa_settings* s = mupa_init();
    if (s == nullptr) return nullptr;
    mupa_set_in_samplerate(s, rate);
    mupa_set_num_channels(s, channels);
    if (configure) configure(s);
    if (mupa_init_params(s) != 0) {
        mupa_discard_settings(s);
        return nullptr;
    }
    return s;
}

struct encode_result {
    int status = 0;              // first negative result, else 0
    std::vector<uint8_t> bytes;  // the whole stream
};

// Encodes left/right (right ignored for one channel) in blocks of `block`
// samples with mupa_encode_buffer, then flushes.
inline encode_result encode_all(mupa_settings* s, const std::vector<int16_t>& left,
                                const std::vector<int16_t>& right, int block = 1152,
                                bool flush = true) {
    encode_result r;
    std::vector<uint8_t> buf(1 << 20);
    const int n = static_cast<int>(left.size());
    for (int off = 0; off < n; off += block) {
        const int count = std::min(block, n - off);
        const int16_t* rp = right.empty() ? nullptr : right.data() + off;
        const int k = mupa_encode_buffer(s, left.data() + off, rp, count, buf.data(),
                                         static_cast<int>(buf.size()));
        if (k < 0) {
            r.status = k;
            return r;
        }
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + k);
    }
    if (flush) {
        const int k = mupa_encode_flush(s, buf.data(), static_cast<int>(buf.size()));
        if (k < 0) {
            r.status = k;
            return r;
        }
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + k);
    }
    return r;
}

}  // namespace enctest

#endif
