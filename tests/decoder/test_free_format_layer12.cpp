// Free-format Layer I and II: the Layer I and II conformance streams rewritten to bitrate
// index 0 in every header (with each frame's CRC recomputed, as the rewrite changes bits it
// covers) decode to their own references; frames are measured at the next header, up to
// the frame store's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "layer2_tables.h"
#include "mupa_decode.h"

namespace {

using bytes = std::vector<unsigned char>;

using fixtures::read_file;

uint32_t word_at(const bytes& s, size_t p)
{
    return uint32_t(s[p]) << 24 | uint32_t(s[p + 1]) << 16 | uint32_t(s[p + 2]) << 8 | s[p + 3];
}

// Reads fields most significant bit first.
struct bit_cursor {
    const unsigned char* data;
    size_t bit = 0;
    unsigned get(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++bit)
            v = v << 1 | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    }
};

// CRC-16 of the frame protection (polynomial 0x8005, start 0xFFFF), over `nbits` bits.
struct crc16 {
    unsigned value = 0xFFFF;
    void add(unsigned v, int nbits)
    {
        for (int i = nbits - 1; i >= 0; --i) {
            const unsigned top = ((value >> 15) ^ (v >> i)) & 1u;
            value = (value << 1) & 0xFFFFu;
            if (top)
                value ^= 0x8005u;
        }
    }
};

struct frame_layout {
    int layer, lsf, rate_slot, bitrate_index, padding, mode, mode_ext, channels, protection;
};

frame_layout layout_of(uint32_t h)
{
    frame_layout f;
    f.lsf = (h >> 19) & 1 ? 0 : 1;
    f.layer = 4 - int((h >> 17) & 3);
    f.protection = (h >> 16) & 1 ? 0 : 1;
    f.bitrate_index = int((h >> 12) & 15);
    f.rate_slot = int((h >> 10) & 3) + 3 * f.lsf;
    f.padding = int((h >> 9) & 1);
    f.mode = int((h >> 6) & 3);
    f.mode_ext = int((h >> 4) & 3);
    f.channels = f.mode == 3 ? 1 : 2;
    return f;
}

// Frame length in bytes of a fixed-rate MPEG-1/2 Layer I or II header.
int frame_length(const frame_layout& f)
{
    static const int rates[6] = {44100, 48000, 32000, 22050, 24000, 16000};
    static const int kbps[2][2][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    const int k = kbps[f.lsf][f.layer - 1][f.bitrate_index];
    const int r = rates[f.rate_slot];
    return f.layer == 1 ? (12000 * k / r + f.padding) * 4 : 144000 * k / r + f.padding;
}

// The CRC of the frame at `p` as its protection covers it: the header's last two bytes,
// then (Layer I) every allocation field or (Layer II) every allocation field and the
// scale-factor selection of each allocated subband. The Layer II table follows the
// bitrate index of `table_header` (the frame's original header).
unsigned frame_crc(const bytes& s, size_t p, uint32_t table_header)
{
    const uint32_t h = word_at(s, p);
    const frame_layout f = layout_of(h);
    crc16 crc;
    crc.add(h & 0xFFFFu, 16);
    bit_cursor in{s.data() + p + 6};
    const int joint = f.mode == 1 ? 4 * f.mode_ext + 4 : 32;
    if (f.layer == 1) {
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < (sb < joint ? f.channels : 1); ++ch)
                crc.add(in.get(4), 4);
        return crc.value;
    }
    const frame_layout t = layout_of(table_header);
    const int table = t.lsf ? 4 : translate[t.rate_slot][t.channels == 1 ? 1 : 0][t.bitrate_index];
    static const allocation_entry* const tables[5] = {alloc_0, alloc_1, alloc_2, alloc_3, alloc_4};
    const allocation_entry* entry = tables[table];
    const int sblimit = sblims[table];
    unsigned allocation[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb) {
        const int width = entry->bits;
        for (int ch = 0; ch < (sb < joint ? f.channels : 1); ++ch) {
            allocation[ch][sb] = in.get(width);
            crc.add(allocation[ch][sb], width);
        }
        if (sb >= joint && f.channels == 2)
            allocation[1][sb] = allocation[0][sb];
        entry += 1 << width;
    }
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < f.channels; ++ch)
            if (allocation[ch][sb])
                crc.add(in.get(2), 2);
    return crc.value;
}

// The stream with bitrate index 0 in every header and `extra` zero bytes after each frame's
// data (ancillary bytes the decoder skips), each CRC recomputed. Empty when the stream is
// not a run of whole fixed-rate Layer I/II frames or a stored CRC does not check out.
bytes rewrite_to_free_format(const bytes& s, int extra, int* frames)
{
    bytes out;
    size_t p = 0;
    *frames = 0;
    while (p + 4 <= s.size()) {
        const uint32_t h = word_at(s, p);
        if ((h >> 21) != 0x7FF)
            return {};
        const frame_layout f = layout_of(h);
        const int len = frame_length(f);
        if (f.layer == 3 || f.bitrate_index == 0 || p + size_t(len) > s.size())
            return {};
        bytes frame(s.begin() + long(p), s.begin() + long(p + size_t(len)));
        if (f.protection && frame_crc(s, p, h) != (unsigned(frame[4]) << 8 | frame[5]))
            return {};
        frame[2] &= 0x0F;
        if (f.protection) {
            const unsigned c = frame_crc(frame, 0, h);
            frame[4] = static_cast<unsigned char>(c >> 8);
            frame[5] = static_cast<unsigned char>(c);
        }
        frame.insert(frame.end(), size_t(extra), 0);
        out.insert(out.end(), frame.begin(), frame.end());
        ++*frames;
        p += size_t(len);
    }
    return p == s.size() ? out : bytes{};
}

struct decoded {
    std::vector<int16_t> pcm;  // interleaved per frame with its channel count
    int frames = 0;
    int errors = 0;
    int bitrate_kbps = -1;
    std::string messages;
};

// Decodes in pieces of `piece` bytes, draining what each piece completes, as the
// conformance test does.
decoded decode(const bytes& bits, size_t piece)
{
    decoded d;
    int16_t l[1152], r[1152];
    mp3_stream_info info{};
    testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int n) {
        if (n < 0)
            ++d.errors;
        if (n <= 0)
            return;
        ++d.frames;
        d.bitrate_kbps = info.bitrate_kbps;
        for (int i = 0; i < n; i++) {
            d.pcm.push_back(l[i]);
            if (info.channels == 2)
                d.pcm.push_back(r[i]);
        }
    };
    size_t pos = 0;
    while (pos < bits.size()) {
        const size_t n = std::min(piece, bits.size() - pos);
        int got = mupa_decode1_headers(bits.data() + pos, static_cast<int>(n), l, r, &info);
        pos += n;
        while (got > 0) {
            take(got);
            got = mupa_decode1_headers(bits.data(), 0, l, r, &info);
        }
        take(got);
    }
    int got;
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0)
        take(got);
    mupa_decode_exit();
    d.messages = testing::internal::GetCapturedStderr();
    return d;
}

std::vector<int16_t> reference_of(const bytes& b)
{
    std::vector<int16_t> ref(b.size() / 2);
    for (size_t i = 0; i < ref.size(); i++)
        ref[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return ref;
}

struct free_case {
    const char* name;
    long frame_samples;  // samples of one frame, all channels
    int kbps;            // the stream's bitrate
};

const free_case free_cases[] = {
    {"l1-fl1", 768, 384},  {"l1-fl2", 768, 384},   {"l1-fl3", 768, 384},   {"l1-fl4", 384, 32},
    {"l1-fl5", 768, 448},  {"l1-fl6", 768, 384},   {"l2-fl10", 2304, 192}, {"l2-fl11", 2304, 192},
    {"l2-fl12", 2304, 192}, {"l2-fl13", 1152, 32}, {"l2-fl14", 2304, 384}, {"l2-test32", 2304, 128},
};

class FreeFormatLayer12 : public ::testing::TestWithParam<free_case> {};

}  // namespace

// Every frame decodes to the reference within one LSB from the first sample, fed in pieces
// of several sizes; the measured bitrate is the stream's.
TEST_P(FreeFormatLayer12, RewrittenConformanceStreamDecodesToItsReference)
{
    const free_case& c = GetParam();
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    const bytes bits = read_file(dir + c.name + ".bit");
    const bytes refbytes = read_file(dir + c.name + ".pcm");
    if (bits.empty() || refbytes.empty())
        GTEST_SKIP() << "conformance streams not found in " << dir;
    int frames = 0;
    const bytes free_bits = rewrite_to_free_format(bits, 0, &frames);
    ASSERT_FALSE(free_bits.empty()) << c.name << ": not a run of whole frames with good CRCs";
    const std::vector<int16_t> ref = reference_of(refbytes);

    for (const size_t piece : {size_t(1024), size_t(100), free_bits.size()}) {
        const decoded d = decode(free_bits, piece);
        const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece);
        EXPECT_EQ(d.errors, 0) << what;
        EXPECT_EQ(d.frames, frames) << what << "; decoder said: " << d.messages.substr(0, 300);
        EXPECT_EQ(long(d.pcm.size()), long(frames) * c.frame_samples) << what;
        EXPECT_EQ(d.messages, "") << what;
        EXPECT_NEAR(d.bitrate_kbps, c.kbps, 3) << what;  // padded frames measure a little more
        const size_t n = std::min(d.pcm.size(), ref.size());
        long bad = 0, first_bad = -1;
        for (size_t i = 0; i < n; i++)
            if (std::abs(d.pcm[i] - ref[i]) > 1) {
                if (first_bad < 0)
                    first_bad = long(i);
                bad++;
            }
        EXPECT_EQ(bad, 0) << what << ": first beyond 1 LSB at " << first_bad;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FreeFormatLayer12, ::testing::ValuesIn(free_cases),
                         [](const ::testing::TestParamInfo<free_case>& i) {
                             std::string s = i.param.name;
                             for (char& ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

// Longer frames (zero bytes after each frame's data) decode alike up to 640 kbit/s, the
// encoder's highest free-format bitrate (bodies up to 1917 bytes at 48 kHz): l2-fl14's
// 1152-byte frames with 700 more bytes have bodies of 1848 bytes. With 800 more (1948) no
// frame can be measured: no header is taken, no samples come and the calls end.
TEST(FreeFormatLayer12Limit, FramesUpToTheStoreDecodeLongerOnesAreRefused)
{
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    const bytes bits = read_file(dir + "l2-fl14.bit");
    const bytes refbytes = read_file(dir + "l2-fl14.pcm");
    if (bits.empty() || refbytes.empty())
        GTEST_SKIP() << "conformance streams not found in " << dir;
    const std::vector<int16_t> ref = reference_of(refbytes);
    int frames = 0;
    const bytes fits = rewrite_to_free_format(bits, 700, &frames);
    ASSERT_FALSE(fits.empty());
    const decoded d = decode(fits, 1024);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, frames) << d.messages.substr(0, 300);
    long bad = 0;
    for (size_t i = 0; i < std::min(d.pcm.size(), ref.size()); i++)
        bad += std::abs(d.pcm[i] - ref[i]) > 1;
    EXPECT_EQ(bad, 0);

    const bytes too_long = rewrite_to_free_format(bits, 800, &frames);
    ASSERT_FALSE(too_long.empty());
    const decoded refused = decode(too_long, 1024);
    EXPECT_EQ(refused.errors, 0);
    EXPECT_EQ(refused.frames, 0);
    EXPECT_TRUE(refused.pcm.empty());
}

// What users see: the program decodes a free-format Layer I or II file to the same WAVE
// bytes as the original stream (it ended with "Error reading headers" before).
TEST(FreeFormatLayer12Program, DecodesLikeTheOriginalStream)
{
#ifndef MUPA_BINARY
    GTEST_SKIP() << "the mupa program is not built";
#else
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const char* name : {"l1-fl2", "l2-fl13", "l2-test32"}) {
        const bytes bits = read_file(dir + name + ".bit");
        if (bits.empty())
            GTEST_SKIP() << "conformance streams not found in " << dir;
        int frames = 0;
        const bytes free_bits = rewrite_to_free_format(bits, 0, &frames);
        ASSERT_FALSE(free_bits.empty()) << name;
        auto run_decode = [&](const bytes& stream, const std::string& tag, bytes* wav) {
            const std::string base = std::string(name) + "-" + tag;
            const std::string in = fixtures::write_fixture(base + ".mp3", stream);
            const std::string out = fixtures::scratch_path(base + ".wav");
            const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + MUPA_BINARY +
                                    "' --decode '" + in + "' '" + out + "' >/dev/null 2>&1";
            const int status = std::system(cmd.c_str());
            *wav = fixtures::read_file(out);
            return status;
        };
        bytes original, rewritten;
        ASSERT_EQ(run_decode(bits, "original", &original), 0) << name;
        EXPECT_EQ(run_decode(free_bits, "free", &rewritten), 0) << name;
        ASSERT_GT(original.size(), 44u) << name;
        EXPECT_TRUE(rewritten == original) << name << ": " << rewritten.size() << " bytes, not " << original.size();
    }
#endif
}

// A free-format stream whose sample rate changes (two free-format parts joined, Layer I at
// 32 then 44.1 kHz, Layer II at 48 then 32 kHz): the first frame of the new rate is
// measured again, so every frame of both parts decodes, the first part within one LSB of
// its reference. Before, the new part reused the old length, lost sync and lost two frames.
TEST(FreeFormatLayer12Join, NewRateIsMeasuredAgain)
{
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const auto& names : {std::pair<const char*, const char*>{"l1-fl1", "l1-fl2"},
                              std::pair<const char*, const char*>{"l2-fl12", "l2-fl10"}}) {
        const bytes first = read_file(dir + names.first + ".bit");
        const bytes second = read_file(dir + names.second + ".bit");
        const bytes refbytes = read_file(dir + names.first + ".pcm");
        if (first.empty() || second.empty() || refbytes.empty())
            GTEST_SKIP() << "conformance streams not found in " << dir;
        int frames1 = 0, frames2 = 0;
        bytes joined = rewrite_to_free_format(first, 0, &frames1);
        const bytes tail = rewrite_to_free_format(second, 0, &frames2);
        ASSERT_FALSE(joined.empty());
        ASSERT_FALSE(tail.empty());
        joined.insert(joined.end(), tail.begin(), tail.end());
        std::vector<int16_t> ref = reference_of(refbytes);
        ref.resize(std::min(ref.size(), decode(rewrite_to_free_format(first, 0, &frames1), 1024).pcm.size()));
        for (const size_t piece : {size_t(1024), joined.size()}) {
            const decoded d = decode(joined, piece);
            const std::string what = std::string(names.first) + "+" + names.second + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(d.frames, frames1 + frames2) << what << "; decoder said: " << d.messages.substr(0, 300);
            long bad = 0;
            for (size_t i = 0; i < std::min(d.pcm.size(), ref.size()); i++)
                bad += std::abs(d.pcm[i] - ref[i]) > 1;
            EXPECT_EQ(bad, 0) << what;
        }
    }
}
