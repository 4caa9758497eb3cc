// Damaged streams through the decoding interface: a seeded sweep of streams of the
// encoder library (MPEG-1, -2 and -2.5 Layer III, CRC, free format, VBR with its tag) and,
// when ../shared is present, of Layer I and II conformance streams, cut short, with bits
// flipped, junk spliced in, false sync words, an ID3v2 tag of absurd size and tag counts
// of absurd size. Every call must return -1, 0 or a frame's samples, describe the stream
// sanely and stop; under the sanitizers nothing reads or writes out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mupa.h"
#include "mupa_decode.h"

namespace {

using bytes = std::vector<unsigned char>;

struct stream_setup {
    const char* name;
    int rate;
    int channels;
    int kbps;
    vbr_mode vbr;
    bool crc;
    bool free_format;
};

bytes encode_stream(const stream_setup& e, int frames)
{
    mupa_settings* s = mupa_init();
    if (s == nullptr)
        return {};
    mupa_set_in_samplerate(s, e.rate);
    mupa_set_num_channels(s, e.channels);
    mupa_set_mode(s, e.channels == 1 ? mode_mono : mode_joint_stereo);
    mupa_set_VBR(s, e.vbr);
    mupa_set_brate(s, e.kbps);
    mupa_set_error_protection(s, e.crc ? 1 : 0);
    mupa_set_free_format(s, e.free_format ? 1 : 0);
    mupa_set_quality(s, 7);
    if (mupa_init_params(s) != 0) {
        mupa_close(s);
        return {};
    }
    const int n = frames * 1152;
    std::vector<int16_t> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        l[size_t(i)] = int16_t((i * 97 % 4000) * 4 - 8000 + int(x >> 22));
        r[size_t(i)] = int16_t((i * 61 % 3000) * 5 - 7500);
    }
    bytes out;
    std::vector<unsigned char> buf(1 << 17);
    for (int off = 0; off < n; off += 1152) {
        const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, 1152, buf.data(),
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

bytes read_prefix(const std::string& path, size_t limit)
{
    bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    b.resize(limit);
    b.resize(std::fread(b.data(), 1, limit, f));
    std::fclose(f);
    return b;
}

uint32_t next(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// One damaged copy of the stream, by kind.
bytes damage(const bytes& s, int kind, uint32_t& seed)
{
    bytes b = s;
    const size_t n = b.size();
    switch (kind) {
        case 0:  // cut short
            b.resize(next(seed) % n);
            break;
        case 1:  // bits flipped
            for (int k = 0, m = 1 + int(next(seed) % 40); k < m; ++k)
                b[next(seed) % n] ^= uint8_t(1u << (next(seed) % 8));
            break;
        case 2: {  // junk spliced in
            bytes junk(1 + next(seed) % 1500);
            for (auto& c : junk)
                c = uint8_t(next(seed));
            b.insert(b.begin() + long(next(seed) % n), junk.begin(), junk.end());
            break;
        }
        case 3:  // false sync words of every version and layer
            for (int k = 0; k < 30 && n > 8; ++k) {
                const size_t p = next(seed) % (n - 4);
                b[p] = 0xff;
                b[p + 1] = uint8_t(0xe0 | (next(seed) & 0x1f));
                b[p + 2] = uint8_t(next(seed));
                b[p + 3] = uint8_t(next(seed));
            }
            break;
        case 4: {  // an ID3v2 tag that claims about 256 MB, or nothing at all
            const bytes tag = {'I', 'D', '3', 3, 0, 0, uint8_t((next(seed) & 1) ? 0x7f : 0), 0x7f, 0x7f, 0x7f};
            b.insert(b.begin(), tag.begin(), tag.end());
            break;
        }
        default: {  // tag frame counts of absurd size
            for (size_t p = 0; p + 16 < n && p < 2000; ++p) {
                if (std::memcmp(&b[p], "Xing", 4) == 0 || std::memcmp(&b[p], "Info", 4) == 0) {
                    const uint8_t v = (next(seed) & 1) ? 0xff : 0x00;
                    b[p + 7] = 0x0f;
                    for (size_t q = p + 8; q < p + 16; ++q)
                        b[q] = v;
                    break;
                }
            }
            break;
        }
    }
    return b;
}

// Feeds the bytes in uneven pieces and drains each piece; then the end of the stream.
// Returns the samples per channel decoded, or -1 when a call misbehaved.
long decode_all(const bytes& b, uint32_t& seed, std::string& why)
{
    static int16_t left[1152 * 4];
    static int16_t right[1152 * 4];
    mupa_decode_init();
    mp3_stream_info info{};
    int delay = 0;
    int padding = 0;
    long total = 0;
    size_t pos = 0;
    int calls = 0;
    auto check = [&](int ret) {
        if (ret < -1 || ret > 1152) {
            why = "result " + std::to_string(ret);
            return false;
        }
        if (info.header_parsed == 1 &&
            (info.channels < 1 || info.channels > 2 || info.sample_rate < 8000 ||
             info.sample_rate > 48000 || info.frame_size < 384 || info.frame_size > 1152)) {
            why = "stream description " + std::to_string(info.channels) + " channels " +
                  std::to_string(info.sample_rate) + " Hz " + std::to_string(info.frame_size);
            return false;
        }
        if (ret > 0)
            total += ret;
        if (++calls < 100000)
            return true;
        why = "no end after 100000 calls";
        return false;
    };
    do {
        const size_t piece = std::min(b.size() - pos, size_t(1 + next(seed) % 900));
        int ret = mupa_decode1_headersB(b.empty() ? nullptr : b.data() + pos, int(piece), left,
                                        right, &info, &delay, &padding);
        pos += piece;
        if (!check(ret))
            return -1;
        while (ret > 0 || ret == -1) {
            ret = mupa_decode1_headersB(nullptr, 0, left, right, &info, &delay, &padding);
            if (!check(ret))
                return -1;
            if (ret == -1)
                break;
        }
    } while (pos < b.size());
    for (int k = 0; k < 64; ++k) {
        const int ret = mupa_decode1_headers(nullptr, 0, left, right, &info);
        if (!check(ret))
            return -1;
        if (ret <= 0)
            break;
    }
    mupa_decode_exit();
    return total;
}

TEST(RobustDecode, SeededSweepOfDamagedStreams)
{
    const stream_setup setups[] = {
        {"mpeg1_cbr", 44100, 2, 128, vbr_off, false, false},
        {"mpeg1_vbr_tag", 48000, 2, 128, vbr_kvzq, false, false},
        {"mpeg2_crc_mono", 22050, 1, 32, vbr_off, true, false},
        {"mpeg25_vbr", 8000, 2, 32, vbr_zq, false, false},
        {"free_format", 32000, 2, 200, vbr_off, false, true},
    };
    std::vector<std::pair<std::string, bytes>> streams;
    for (const stream_setup& e : setups) {
        bytes s = encode_stream(e, 12);
        ASSERT_GT(s.size(), 1000u) << e.name;
        streams.emplace_back(e.name, s);
    }
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const char* name : {"l1-fl5", "l2-fl10", "l2-test32"}) {
        bytes s = read_prefix(dir + name + ".bit", 8000);
        if (!s.empty())
            streams.emplace_back(name, s);
    }

    uint32_t seed = 0x5eed2026u;
    for (const auto& [name, s] : streams) {
        std::string why;
        // The undamaged stream decodes whole.
        EXPECT_GT(decode_all(s, seed, why), 0) << name << " " << why;
        for (int kind = 0; kind < 6; ++kind) {
            for (int rep = 0; rep < 2; ++rep) {
                const bytes b = damage(s, kind, seed);
                EXPECT_GE(decode_all(b, seed, why), 0) << name << " kind " << kind << " " << why;
            }
        }
    }
    // Bytes that are no stream at all, and headers alone of every layer.
    for (int len : {0, 1, 4, 100, 3000}) {
        bytes b(static_cast<size_t>(len));
        for (auto& c : b)
            c = uint8_t(next(seed));
        std::string why;
        EXPECT_GE(decode_all(b, seed, why), 0) << "random " << len << " " << why;
    }
    for (const uint8_t second : {0xfb, 0xfd, 0xff, 0xf3, 0xe3, 0xfa}) {
        bytes b;
        for (int k = 0; k < 200; ++k) {
            b.push_back(0xff);
            b.push_back(second);
            b.push_back(k & 1 ? 0x00 : 0x90);
            b.push_back(0x64);
        }
        std::string why;
        EXPECT_GE(decode_all(b, seed, why), 0) << "headers " << int(second) << " " << why;
    }
}

}  // namespace
