// Helpers for the tests of damaged streams: streams of our own encoder, the frame layout
// of a stream, and decoding through the decoding interface frame by frame.
#ifndef MUPA_TEST_DAMAGE_SUPPORT_H
#define MUPA_TEST_DAMAGE_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace damage_support {

using bytes = std::vector<unsigned char>;

using fixtures::read_file;

struct encoding {
    int rate = 44100;
    int channels = 2;
    int mode = mode_joint_stereo;
    int kbps = 128;
    int frames = 24;          // frames of input (the stream holds a few more)
    bool reservoir = true;
    bool crc = false;
    int vbr = vbr_off;        // with a variable bitrate: its quality 4, kbps the highest
    bool free_format = false;
};

// With this set, encode() forces short blocks (every granule a short block).
inline bool force_short_blocks = false;

// A stream of our encoder, without tag frame, of a sum of sinusoids at pseudo-random
// frequencies below rate/5 with a slow swell, different per channel and well below full
// scale: no two frames look alike, so a damaged decode can be matched frame by frame.
inline bytes encode(const encoding& e)
{
    mupa_settings* s = mupa_init();
    if (s == nullptr)
        return {};
    mupa_set_in_samplerate(s, e.rate);
    mupa_set_out_samplerate(s, e.rate);
    mupa_set_num_channels(s, e.channels);
    mupa_set_mode(s, e.mode);
    mupa_set_VBR(s, e.vbr);
    if (e.vbr != vbr_off) {
        mupa_set_VBR_q(s, 4);
        mupa_set_VBR_max_bitrate_kbps(s, e.kbps);
    } else {
        mupa_set_brate(s, e.kbps);
    }
    mupa_set_free_format(s, e.free_format ? 1 : 0);
    mupa_set_bWriteVbrTag(s, 0);
    mupa_set_disable_reservoir(s, e.reservoir ? 0 : 1);
    mupa_set_error_protection(s, e.crc ? 1 : 0);
    mupa_set_quality(s, 7);
    if (force_short_blocks)
        mupa_set_force_short_blocks(s, 1);
    bytes out;
    if (mupa_init_params(s) != 0) {
        mupa_close(s);
        return out;
    }
    const int per_frame = e.rate >= 32000 ? 1152 : 576;
    const int n = e.frames * per_frame;
    const double two_pi = 2.0 * 3.14159265358979323846;
    std::vector<int16_t> pcm[2];
    for (int ch = 0; ch < 2; ++ch) {
        uint32_t seed = 2463534242u + 7919u * static_cast<uint32_t>(ch);
        auto next = [&seed]() {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            return (seed >> 8) / 16777216.0;
        };
        std::vector<double> freq, phase, amp;
        for (int k = 0; k < 24; ++k) {
            freq.push_back(60.0 + next() * (e.rate / 5.0 - 60.0));
            phase.push_back(two_pi * next());
            amp.push_back(300.0 + 300.0 * next());
        }
        pcm[ch].resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / e.rate;
            double x = 0.0;
            for (size_t k = 0; k < freq.size(); ++k)
                x += amp[k] * std::sin(two_pi * freq[k] * t + phase[k]);
            const double swell = 0.6 + 0.4 * std::sin(two_pi * (1.3 + 0.4 * ch) * t);
            pcm[ch][size_t(i)] = int16_t(std::lround(std::clamp(swell * x, -20000.0, 20000.0)));
        }
    }
    std::vector<int16_t>& l = pcm[0];
    std::vector<int16_t>& r = pcm[1];
    std::vector<unsigned char> buf(1 << 17);
    for (int off = 0; off < n; off += per_frame) {
        const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, per_frame, buf.data(),
                                         int(buf.size()));
        if (k < 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    }
    const int k = mupa_encode_flush(s, buf.data(), int(buf.size()));
    if (k > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    mupa_close(s);
    return out;
}

// Length without padding of the free-format frames of the stream at hand (0: none); our
// encoder writes 144000 x kbit/s / rate bytes (72000 for MPEG-2 and 2.5).
inline int free_format_bytes = 0;

// Length in bytes of the frame whose header is at p (0 when it is no fixed-length header,
// nor a free-format one while free_format_bytes is set).
inline int frame_length(const bytes& s, size_t p)
{
    if (p + 4 > s.size() || s[p] != 0xFF || (s[p + 1] & 0xE0) != 0xE0)
        return 0;
    if ((s[p + 2] >> 4) == 0 && free_format_bytes > 0 && ((s[p + 1] >> 1) & 3) == 1 && ((s[p + 2] >> 2) & 3) != 3)
        return free_format_bytes + ((s[p + 2] >> 1) & 1);
    static const int kbps[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    static const int rates[3] = {44100, 48000, 32000};
    const int version = (s[p + 1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const int layer = 4 - ((s[p + 1] >> 1) & 3);
    const int index = s[p + 2] >> 4;
    const int slot = (s[p + 2] >> 2) & 3;
    if (version == 1 || layer == 4 || index == 0 || index == 15 || slot == 3)
        return 0;
    const int lsf = version == 3 ? 0 : 1;
    const int rate = rates[slot] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
    const int pad = (s[p + 2] >> 1) & 1;
    const int bitrate = kbps[lsf][layer - 1][index] * 1000;
    if (layer == 1)
        return (12 * bitrate / rate + pad) * 4;
    if (layer == 3 && lsf)
        return 72 * bitrate / rate + pad;
    return 144 * bitrate / rate + pad;
}

// Start offsets of the frames: from the first header another one follows at its frame's
// end, header after header to the stream's end.
inline std::vector<size_t> frame_starts(const bytes& s)
{
    std::vector<size_t> starts;
    for (size_t p = 0; p + 4 <= s.size(); ++p) {
        const int len = frame_length(s, p);
        if (len > 0 && frame_length(s, p + size_t(len)) > 0) {
            for (size_t q = p; frame_length(s, q) > 0 && q + size_t(frame_length(s, q)) <= s.size();
                 q += size_t(frame_length(s, q)))
                starts.push_back(q);
            break;
        }
    }
    return starts;
}

// The samples of one decoded frame, interleaved for two channels.
struct decoded_frame {
    int channels = 0;
    std::vector<int16_t> pcm;
};

// Decodes a stream in pieces of `piece` bytes (the last one shorter), draining every frame
// each piece completes, then the end of the input. Messages of the decoder are returned in
// *said when it is given.
inline std::vector<decoded_frame> decode_frames(const bytes& s, size_t piece, std::string* said = nullptr)
{
    std::vector<decoded_frame> frames;
    static int16_t l[1152], r[1152];
    mp3_stream_info info{};
    if (said)
        testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int n) {
        decoded_frame f;
        f.channels = info.channels;
        for (int i = 0; i < n; i++) {
            f.pcm.push_back(l[i]);
            if (info.channels == 2)
                f.pcm.push_back(r[i]);
        }
        frames.push_back(std::move(f));
    };
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t n = std::min(piece, s.size() - pos);
        int got = mupa_decode1_headers(s.data() + pos, static_cast<int>(n), l, r, &info);
        pos += n;
        while (got > 0) {
            take(got);
            got = mupa_decode1_headers(nullptr, 0, l, r, &info);
        }
    }
    for (int k = 0; k < 100000; ++k) {
        const int got = mupa_decode1_headers(nullptr, 0, l, r, &info);
        if (got <= 0)
            break;
        take(got);
    }
    mupa_decode_exit();
    if (said)
        *said = testing::internal::GetCapturedStderr();
    return frames;
}

}  // namespace damage_support

#endif
