// The decoding interface on hand-made streams: call protocol, resynchronisation, the
// VBR/Info tag frame, free format, false syncs, short streams and damaged side information.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_state.h"
#include "mupa_decode.h"

namespace {

using bytes = std::vector<unsigned char>;

struct frame_kind {
    int version;        // 1 MPEG-1, 2 MPEG-2
    int layer;
    int bitrate_index;  // 0 free format
    int rate_index;
    int mode;           // 3 mono
    int samples;        // per channel per frame
    int free_bytes;     // frame length for free format
};

uint32_t head_word(const frame_kind& f, int padding)
{
    uint32_t h = 0xFFE00000u | (1u << 20) | (1u << 16);
    if (f.version == 1)
        h |= 1u << 19;
    h |= static_cast<uint32_t>(4 - f.layer) << 17;
    h |= static_cast<uint32_t>(f.bitrate_index) << 12;
    h |= static_cast<uint32_t>(f.rate_index) << 10;
    h |= static_cast<uint32_t>(padding) << 9;
    h |= static_cast<uint32_t>(f.mode) << 6;
    return h;
}

int frame_length(const frame_kind& f, int padding)
{
    static const int rates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    static const int kbps[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    if (f.bitrate_index == 0)
        return f.free_bytes + padding;
    const int v = f.version == 1 ? 0 : 1;
    const int k = kbps[v][f.layer - 1][f.bitrate_index];
    const int r = rates[v][f.rate_index];
    if (f.layer == 1)
        return (12000 * k / r + padding) * 4;
    if (f.layer == 3 && v == 1)
        return 72000 * k / r + padding;
    return 144000 * k / r + padding;
}

// A silent frame: the header and a zero body (no allocation, empty granules).
bytes silent_frame(const frame_kind& f, int padding = 0)
{
    bytes b(static_cast<size_t>(frame_length(f, padding)), 0);
    const uint32_t h = head_word(f, padding);
    b[0] = static_cast<unsigned char>(h >> 24);
    b[1] = static_cast<unsigned char>(h >> 16);
    b[2] = static_cast<unsigned char>(h >> 8);
    b[3] = static_cast<unsigned char>(h);
    return b;
}

bytes frames(const frame_kind& f, int n)
{
    bytes out;
    for (int i = 0; i < n; i++) {
        bytes fr = silent_frame(f, i % 3 == 1 && f.bitrate_index != 0 ? 1 : 0);
        out.insert(out.end(), fr.begin(), fr.end());
    }
    return out;
}

void append(bytes* a, const bytes& b)
{
    a->insert(a->end(), b.begin(), b.end());
}

void put_be32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// An Info tag frame (MPEG-1 Layer III, two channels: tag at 36) with all four fields.
bytes info_frame(const frame_kind& f, int padding, uint32_t flags, uint32_t nframes, int delay, int pad)
{
    bytes b = silent_frame(f, padding);
    unsigned char* t = b.data() + 36;
    std::memcpy(t, "Info", 4);
    put_be32(t + 4, flags);
    int p = 8;
    if (flags & 1) {
        put_be32(t + p, nframes);
        p += 4;
    }
    if (flags & 2) {
        put_be32(t + p, 123456);
        p += 4;
    }
    if (flags & 4) {
        for (int i = 0; i < 100; i++)
            t[p + i] = static_cast<unsigned char>(i * 2);
        p += 100;
    }
    if (flags & 8) {
        put_be32(t + p, 57);
        p += 4;
    }
    p += 21;
    t[p] = static_cast<unsigned char>(delay >> 4);
    t[p + 1] = static_cast<unsigned char>(((delay & 15) << 4) | (pad >> 8));
    t[p + 2] = static_cast<unsigned char>(pad & 255);
    return b;
}

const frame_kind L1_MONO = {1, 1, 1, 2, 3, 384, 0};      // 32 kbit/s 32 kHz, 48 bytes
const frame_kind L2_STEREO = {1, 2, 9, 0, 0, 1152, 0};   // 160 kbit/s 44.1 kHz
const frame_kind L3_STEREO = {1, 3, 9, 0, 1, 1152, 0};   // 128 kbit/s 44.1 kHz joint
const frame_kind L3_LSF_MONO = {2, 3, 8, 0, 3, 576, 0};  // MPEG-2 64 kbit/s 22.05 kHz

struct Decoder : ::testing::Test {
    int16_t l[1152 * 8], r[1152 * 8];
    mp3_stream_info info{};
    void SetUp() override { mupa_decode_init(); }
    void TearDown() override { mupa_decode_exit(); }
    // Calls with no new bytes until several in a row give nothing (a call may only take a
    // header or finish a frame's tail); returns the samples, *calls the calls with samples.
    int drain(int* calls = nullptr)
    {
        int total = 0, n = 0, idle = 0;
        for (int k = 0; k < 10000 && idle < 3; k++) {
            const int got = mupa_decode1_headers(nullptr, 0, l, r, &info);
            EXPECT_GE(got, 0);
            if (got > 0) {
                total += got;
                n++;
                idle = 0;
            } else {
                idle++;
            }
        }
        if (calls)
            *calls = n;
        return total;
    }
};

}  // namespace

// One piece in: the first call takes the header and yields 0, then one frame per call.
TEST_F(Decoder, ProtocolFirstCallParsesHeaderThenOneFramePerCall)
{
    for (const frame_kind& f : {L1_MONO, L2_STEREO, L3_STEREO, L3_LSF_MONO}) {
        mupa_decode_init();
        const bytes s = frames(f, 6);
        info = mp3_stream_info{};
        info.total_frames = 77;
        std::fill(std::begin(r), std::end(r), int16_t{1234});
        std::fill(std::begin(l), std::end(l), int16_t{1234});
        EXPECT_EQ(mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info), 0);
        EXPECT_EQ(info.header_parsed, 1);
        EXPECT_EQ(info.channels, f.mode == 3 ? 1 : 2);
        EXPECT_EQ(info.frame_size, f.samples);
        EXPECT_EQ(info.mode, f.mode);
        EXPECT_EQ(info.total_frames, 77);  // no tag: the caller's value stays
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(mupa_decode1_headers(nullptr, 0, l, r, &info), f.samples) << "layer " << f.layer << " frame " << i;
            EXPECT_EQ(info.header_parsed, 1);
        }
        EXPECT_EQ(mupa_decode1_headers(nullptr, 0, l, r, &info), 0);
        for (int i = 0; i < f.samples; i++)
            ASSERT_EQ(l[i], 0);
        if (f.mode == 3)
            EXPECT_EQ(r[0], 1234);  // mono writes the left array only
        else
            EXPECT_EQ(r[0], 0);
    }
}

TEST_F(Decoder, BitrateFromFrameLength)
{
    const bytes s = frames(L3_STEREO, 4);
    mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info);
    EXPECT_EQ(info.bitrate_kbps, 128);
    EXPECT_EQ(info.sample_rate, 44100);
}

TEST_F(Decoder, JunkGapGivesOneResyncAndLosesNoFrame)
{
    for (const frame_kind& f : {L1_MONO, L2_STEREO, L3_STEREO}) {
        mupa_decode_init();
        bytes s = frames(f, 3);
        append(&s, bytes(37, 0x5A));
        append(&s, frames(f, 4));
        testing::internal::CaptureStderr();
        EXPECT_EQ(mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info), 0);
        int calls = 0;
        EXPECT_EQ(drain(&calls), 7 * f.samples) << "layer " << f.layer;
        EXPECT_EQ(calls, 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "bitstream problem: resyncing...\n");
    }
}

TEST_F(Decoder, InfoTagFrameYieldsNoSamplesAndFillsCounts)
{
    for (int padding : {0, 1}) {
        mupa_decode_init();
        bytes s = info_frame(L3_STEREO, padding, 0xF, 10, 576, 1000);
        append(&s, frames(L3_STEREO, 10));
        info = mp3_stream_info{};
        int delay = -7, pad = -7;
        testing::internal::CaptureStderr();
        // Header bytes first, then the rest, as the front end hands them over.
        EXPECT_EQ(mupa_decode1_headersB(s.data(), 4, l, r, &info, &delay, &pad), 0);
        EXPECT_EQ(info.header_parsed, 0);
        int total = 0;
        size_t pos = 4;
        while (pos < s.size()) {
            const int n = static_cast<int>(std::min<size_t>(100, s.size() - pos));
            int got = mupa_decode1_headersB(s.data() + pos, n, l, r, &info, &delay, &pad);
            pos += static_cast<size_t>(n);
            while (got > 0) {
                total += got;
                got = mupa_decode1_headersB(nullptr, 0, l, r, &info, &delay, &pad);
            }
        }
        int got;
        while ((got = mupa_decode1_headersB(nullptr, 0, l, r, &info, &delay, &pad)) > 0)
            total += got;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "padding " << padding;
        EXPECT_EQ(total, 10 * 1152) << "padding " << padding;
        EXPECT_EQ(info.total_frames, 10);
        EXPECT_EQ(info.total_samples, 10u * 1152u);
        EXPECT_EQ(delay, 576);
        EXPECT_EQ(pad, 1000);
    }
}

TEST_F(Decoder, TagWithoutFrameCountLeavesCountsAlone)
{
    bytes s = info_frame(L3_STEREO, 0, 0x4, 0, 576, 1000);
    append(&s, frames(L3_STEREO, 3));
    info.total_frames = 5;
    int delay = -7, pad = -7;
    EXPECT_EQ(mupa_decode1_headersB(s.data(), static_cast<int>(s.size()), l, r, &info, &delay, &pad), 0);
    int total = 0;
    for (int k = 0; k < 10; k++)
        total += mupa_decode1_headersB(nullptr, 0, l, r, &info, &delay, &pad);
    EXPECT_EQ(total, 3 * 1152);
    EXPECT_EQ(info.total_frames, 5);
    EXPECT_EQ(delay, -7);
    EXPECT_EQ(pad, -7);
}

TEST_F(Decoder, FreeFormatIsMeasuredAtTheNextHeader)
{
    const frame_kind ff = {1, 3, 0, 0, 0, 1152, 300};
    const bytes s = frames(ff, 5);
    EXPECT_EQ(mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info), 0);
    EXPECT_EQ(info.header_parsed, 1);
    EXPECT_EQ(info.bitrate_kbps, 0);  // not measured yet
    EXPECT_EQ(mupa_decode1_headers(nullptr, 0, l, r, &info), 1152);
    EXPECT_EQ(info.bitrate_kbps, static_cast<int>(8 * 300 * 44100 / 1152000.0 + 0.5));
    // The last frame is decoded too; only its length stays unmeasured.
    EXPECT_EQ(drain(), 4 * 1152);
}

// A header-like word in junk must not become the stream's first header when no frame
// follows it: the real Layer III stream behind it is found.
TEST_F(Decoder, FalseSyncDoesNotLockTheStream)
{
    bytes s(300, 0);
    // A Layer I header at 10 and a Layer II one at 120, each with nothing where its next
    // frame should start.
    s[10] = 0xFF; s[11] = 0xFF; s[12] = 0x10; s[13] = 0x00;
    s[120] = 0xFF; s[121] = 0xFD; s[122] = 0x90; s[123] = 0x00;
    append(&s, frames(L3_STEREO, 4));
    testing::internal::CaptureStderr();
    // The junk before the stream is kept as reservoir data, so the first frame comes out
    // with its header.
    int total = mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info);
    EXPECT_EQ(info.frame_size, 1152);
    EXPECT_EQ(mp.header.layer, 3);
    total += drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(total, 4 * 1152);
}

TEST_F(Decoder, StreamShorterThanTagLookAheadDecodesAtTheEnd)
{
    const frame_kind tiny = {2, 3, 2, 0, 3, 576, 0};  // MPEG-2 16 kbit/s: 52-byte frames
    const bytes s = frames(tiny, 3);
    ASSERT_LT(s.size(), 194u);
    EXPECT_EQ(mupa_decode(s.data(), static_cast<int>(s.size()), l, r), 0);
    EXPECT_EQ(mupa_decode(nullptr, 0, l, r), 3 * 576);
}

TEST_F(Decoder, DecodeReturnsEveryQueuedFrame)
{
    const bytes s = frames(L2_STEREO, 5);
    EXPECT_EQ(mupa_decode(s.data(), static_cast<int>(s.size()), l, r), 5 * 1152);
    EXPECT_EQ(mupa_decode(nullptr, 0, l, r), 0);
}

TEST_F(Decoder, InitFreesInputAnEarlierStreamLeftQueued)
{
    const bytes a = frames(L3_STEREO, 3);
    mupa_decode1_headers(a.data(), static_cast<int>(a.size()) - 100, l, r, &info);
    EXPECT_GT(mp.bytes_buffered, 0);
    mupa_decode_init();
    EXPECT_EQ(mp.bytes_buffered, 0);
    EXPECT_EQ(mp.oldest, nullptr);
    const bytes b = frames(L1_MONO, 3);
    // Shorter than the tag look-ahead: it comes out at the end of the input.
    EXPECT_EQ(mupa_decode(b.data(), static_cast<int>(b.size()), l, r), 0);
    EXPECT_EQ(mupa_decode(nullptr, 0, l, r), 3 * 384);
}

// Side information asking for more main data than a reservoir buffer holds: that frame
// is dropped, the reservoir restarts and decoding goes on.
TEST_F(Decoder, OversizedMainDataDropsTheFrameOnly)
{
    bytes bad = silent_frame(L3_STEREO);
    // part2_3_length of all four granules and channels at 4095 bits.
    auto set_bits = [&](int bit, int n) {
        for (int i = 0; i < n; i++)
            bad[4 + (bit + i) / 8] |= static_cast<unsigned char>(0x80 >> ((bit + i) % 8));
    };
    for (int start : {20, 79, 138, 197})
        set_bits(start, 12);
    bytes s = frames(L3_STEREO, 2);
    append(&s, bad);
    append(&s, frames(L3_STEREO, 3));
    testing::internal::CaptureStderr();
    mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info);
    const int total = drain();
    const std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(total, 5 * 1152) << msg;
}

TEST_F(Decoder, NoHeaderInputIsNotBufferedWithoutBound)
{
    const bytes junk(10000, 0x11);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(mupa_decode1_headers(junk.data(), static_cast<int>(junk.size()), l, r, &info), 0);
    EXPECT_LE(mp.bytes_buffered, MAXFRAMESIZE + 3);
    // A stream after the junk still decodes.
    const bytes s = frames(L2_STEREO, 3);
    testing::internal::CaptureStderr();
    int total = mupa_decode1_headers(s.data(), static_cast<int>(s.size()), l, r, &info);
    total += drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(total, 3 * 1152);
}

TEST(DecoderEngine, RefusesSmallOutputBuffer)
{
    mupa_decode_init();
    unsigned char out[4000];
    int done = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decodeMP3(&mp, nullptr, 0, out, 4000, &done), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "To less out space\n");
    mupa_decode_exit();
}

// Damaged input never ends or breaks decoding: streams with random bytes overwritten, and
// random bytes full of sync patterns, decode through to their end.
TEST_F(Decoder, DamagedStreamsDecodeThroughWithoutFault)
{
    std::vector<bytes> inputs;
    for (const char* name : {"l3-si", "l2-fl10", "l1-fl5", "l3-he_free", "M2L3_compl24"}) {
        const std::string path = std::string(MUPA_SHARED_DIR) + "/conformance/" + name + ".bit";
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f)
            continue;
        bytes b;
        unsigned char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && b.size() < 60000)
            b.insert(b.end(), buf, buf + n);
        std::fclose(f);
        inputs.push_back(b);
    }
    inputs.push_back(frames(L3_STEREO, 20));
    inputs.push_back(frames(L2_STEREO, 20));
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    bytes noise(30000);
    for (auto& c : noise)
        c = static_cast<unsigned char>(rnd() % 8 == 0 ? 0xFF : rnd());
    inputs.push_back(noise);

    long decoded = 0;
    testing::internal::CaptureStderr();
    for (bytes& b : inputs) {
        for (int round = 0; round < 3; round++) {
            bytes d = b;
            for (size_t i = 0; i < d.size() / 50; i++)
                d[rnd() % d.size()] = static_cast<unsigned char>(rnd());
            mupa_decode_init();
            for (size_t pos = 0; pos < d.size(); pos += 700) {
                const int n = static_cast<int>(std::min<size_t>(700, d.size() - pos));
                int got = mupa_decode1_headers(d.data() + pos, n, l, r, &info);
                for (int k = 0; got > 0 && k < 10; k++) {
                    ASSERT_LE(got, 1152);
                    decoded += got;
                    got = mupa_decode1_headers(nullptr, 0, l, r, &info);
                }
                ASSERT_GE(got, 0);
            }
            decoded += drain();
        }
    }
    testing::internal::GetCapturedStderr();
    // Most frames of the damaged streams still come out.
    EXPECT_GT(decoded, 300000) << decoded;
}
