// MPEG input: the frame search, the ID3v2 and Album-ID blocks ahead of a stream, the
// layer that decides the decoder's start delay, short files, and streams that change
// their channel count, on the conformance streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "frontend_test_env.h"
#include "input_files.h"
#include "mpeg_input.h"
#include "pcm_reader.h"

namespace {

// Builds the path from the directory set at compile time; it does not check that the file exists.
std::string conformance(const char* name)
{
    return std::string(MUPA_SHARED_DIR) + "/conformance/" + name;
}

// One file stands for the whole set: if l2-fl13.bit opens, the other streams are taken to be there
// too.
bool have_conformance()
{
    FILE* f = std::fopen(conformance("l2-fl13.bit").c_str(), "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would leave the helper and not the test. The do/while (0) makes it a single statement
// that needs its semicolon.
#define NEED_CONFORMANCE()                                                   \
    do {                                                                     \
        if (!have_conformance())                                             \
            GTEST_SKIP() << "conformance streams not found under " MUPA_SHARED_DIR; \
    } while (0)

std::vector<uint8_t> stream_bytes(const char* name)
{
    return fixtures::read_file(conformance(name));
}

// Reads a reference file as 16-bit samples, low byte first, whatever the byte order of the host.
// An odd last byte is dropped by the division by two.
std::vector<int16_t> reference_pcm(const char* name)
{
    const std::vector<uint8_t> b = fixtures::read_file(conformance(name));
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
}

// Builds an ID3v2.4 tag around the body. The size field holds 28 bits, seven to a byte with the
// top bit clear, and counts the body alone, without header or footer. A body of 3000 bytes is
// stored as 0, 0, 23, 56, since 23 * 128 + 56 = 3000.
std::vector<uint8_t> id3v2_tag(const std::vector<uint8_t>& body, bool footer)
{
    const uint32_t n = uint32_t(body.size());
    const uint8_t size[4] = {uint8_t((n >> 21) & 0x7F), uint8_t((n >> 14) & 0x7F),
                             uint8_t((n >> 7) & 0x7F), uint8_t(n & 0x7F)};
    std::vector<uint8_t> t;
    for (uint8_t c : {uint8_t('I'), uint8_t('D'), uint8_t('3'), uint8_t(4), uint8_t(0),
                      uint8_t(footer ? 0x10 : 0)})
        t.push_back(c);
    t.insert(t.end(), size, size + 4);
    t.insert(t.end(), body.begin(), body.end());
    // The footer repeats the header with the letters reversed, and flag bit 0x10 in both announces
    // it. It adds ten bytes that the size field does not count.
    if (footer) {
        for (uint8_t c : {uint8_t('3'), uint8_t('D'), uint8_t('I'), uint8_t(4), uint8_t(0),
                          uint8_t(0x10)})
            t.push_back(c);
        t.insert(t.end(), size, size + 4);
    }
    return t;
}

TEST(MpegSearch, HeaderWindow)
{
    // Each row is a four-byte header. The high half of the third byte is the bitrate index and the
    // top two bits of the fourth are the channel mode. In MPEG-1 Layer II some pairs are not
    // allowed: 0x18 is index 1, 32 kbit/s, which passes only as mono (0xC0), while index 11, 224
    // kbit/s, fails as mono. The MPEG-2 rows show that this rule does not reach them.
    const struct {
        uint8_t h[4];
        int accepted;
        const char* what;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0xC0}, 1, "MPEG-1 Layer III"},
        {{0xFF, 0xF3, 0x90, 0xC0}, 1, "MPEG-2 Layer III"},
        {{0xFF, 0xE3, 0x90, 0xC0}, 1, "MPEG-2.5 Layer III"},
        {{0xFF, 0xFF, 0x18, 0xC4}, 1, "MPEG-1 Layer I"},
        {{0xFF, 0xFD, 0x18, 0xC0}, 1, "MPEG-1 Layer II 32 kbit/s mono"},
        {{0xFF, 0xFD, 0x18, 0x00}, 0, "MPEG-1 Layer II 32 kbit/s stereo"},
        {{0xFF, 0xFD, 0x18, 0x40}, 0, "MPEG-1 Layer II 32 kbit/s joint stereo"},
        {{0xFF, 0xFD, 0x18, 0x80}, 0, "MPEG-1 Layer II 32 kbit/s dual channel"},
        {{0xFF, 0xFD, 0x58, 0x00}, 0, "MPEG-1 Layer II 80 kbit/s stereo"},
        {{0xFF, 0xFD, 0x48, 0x00}, 1, "MPEG-1 Layer II 64 kbit/s stereo"},
        {{0xFF, 0xFD, 0xB8, 0xC0}, 0, "MPEG-1 Layer II 224 kbit/s mono"},
        {{0xFF, 0xFD, 0xB8, 0x00}, 1, "MPEG-1 Layer II 224 kbit/s stereo"},
        {{0xFF, 0xF5, 0x18, 0x00}, 1, "MPEG-2 Layer II 8 kbit/s stereo"},
        {{0xFF, 0xF5, 0xE8, 0xC0}, 1, "MPEG-2 Layer II 160 kbit/s mono"},
        {{0xFF, 0xE5, 0x18, 0x00}, 1, "MPEG-2.5 Layer II stereo"},
        {{0xFF, 0xEB, 0x90, 0xC0}, 0, "reserved version"},
        {{0xFF, 0xF9, 0x90, 0xC0}, 0, "reserved layer"},
        {{0xFF, 0xFB, 0xF0, 0xC0}, 0, "bitrate index 15"},
        {{0xFF, 0xFB, 0x9C, 0xC0}, 0, "sample-rate index 3"},
        {{0xFE, 0xFB, 0x90, 0xC0}, 0, "no sync"},
        {{0xFF, 0xDB, 0x90, 0xC0}, 0, "sync cut short"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_mpeg_syncword(c.h), c.accepted) << c.what;
}

TEST(MpegSearch, Id3v2TagLength)
{
    // The size bytes 2 and 1 mean 2 * 128 + 1 = 257, and the ten header bytes come on top. With
    // the footer flag the result grows by ten more.
    const uint8_t plain[10] = {'I', 'D', '3', 3, 0, 0, 0, 0, 2, 1};
    EXPECT_EQ(id3v2_tag_bytes(plain), 257 + 10);
    const uint8_t footer[10] = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 2, 1};
    EXPECT_EQ(id3v2_tag_bytes(footer), 257 + 20);
    // The largest size that four seven-bit groups can hold, 2^28 - 1.
    const uint8_t big[10] = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    EXPECT_EQ(id3v2_tag_bytes(big), (int64_t{1} << 28) - 1 + 10);
    // A size byte with its top bit set is no valid ID3v2 size, so the header is not taken for a
    // tag and the length is 0.
    const uint8_t not_syncsafe[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(id3v2_tag_bytes(not_syncsafe), 0);
    const uint8_t other[10] = {'T', 'A', 'G', 4, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(id3v2_tag_bytes(other), 0);
}

using MpegInput = FrontendTest;

// Opens bytes as MPEG input the way the opener does; stderr is returned.
std::string open_mpeg(mupa_settings* settings, const std::string& name, const std::vector<uint8_t>& b,
                      input_file_type requested = input_mp3)
{
    const std::string path = fixtures::write_fixture(name, b);
    // The requested format must be set before init_infile, which replaces it with the layer found
    // in the stream.
    g_frontend.input_format = requested;
    ::testing::internal::CaptureStderr();
    init_infile(settings, path.c_str());
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(MpegInput, AlbumIdBlockIsSkipped)
{
    NEED_CONFORMANCE();
    // The two bytes after the four-byte mark give the block length, low byte first: 0x10 0x00 is
    // 16. It covers these six bytes and the ten below, so the stream starts at offset 16.
    std::vector<uint8_t> b = {0x41, 0x69, 0x44, 0x01, 0x10, 0x00};
    // The ten further bytes of the block hold what would pass for a Layer III header.
    const uint8_t fake[10] = {0xFF, 0xFB, 0x90, 0xC0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), fake, fake + 10);
    const std::vector<uint8_t> s = stream_bytes("l2-fl13.bit");
    b.insert(b.end(), s.begin(), s.end());
    const std::string err = open_mpeg(settings, "album_id.mp3", b);
    EXPECT_EQ(err, "Album ID found.  length=16 \n");
    EXPECT_EQ(mupa_get_in_samplerate(settings), 32000);
    EXPECT_EQ(mupa_get_num_channels(settings), 1);
    EXPECT_EQ(g_frontend.input_format, input_mp2);
}

TEST_F(MpegInput, Id3v2TagIsSkippedEvenWithAStreamInside)
{
    NEED_CONFORMANCE();
    // The tag holds the start of a 32 kHz stereo Layer II stream; the real stream
    // after it is 44.1 kHz mono Layer III.
    std::vector<uint8_t> inner = stream_bytes("l2-fl10.bit");
    // Cut to 3000 bytes, the inner stream still has frame headers that a search starting inside
    // the tag would accept. The 32 kHz stereo result would then fail the checks on rate and
    // channels.
    inner.resize(3000);
    const std::vector<uint8_t> s = stream_bytes("l3-si.bit");
    for (bool footer : {false, true}) {
        std::vector<uint8_t> b = id3v2_tag(inner, footer);
        b.insert(b.end(), s.begin(), s.end());
        const std::string err = open_mpeg(settings, footer ? "id3_footer.mp3" : "id3.mp3", b);
        EXPECT_EQ(err, "") << footer;
        EXPECT_EQ(mupa_get_in_samplerate(settings), 44100) << footer;
        EXPECT_EQ(mupa_get_num_channels(settings), 1) << footer;
        EXPECT_EQ(g_frontend.input_format, input_mp3) << footer;
        EXPECT_EQ(mp3input_data.bitrate_kbps, 64) << footer;
        // Closes the input before the next round opens its own, which also puts back the requested
        // format.
        close_infile();
    }
}

TEST_F(MpegInput, LayerComesFromTheStreamNotTheName)
{
    NEED_CONFORMANCE();
    // Each request differs from the layer in the file, so a result copied from the request would
    // fail. The rows cover all three layers and, for Layers II and III, rates below 32 kHz as
    // well.
    const struct {
        const char* stream;
        input_file_type requested, found;
        int rate, channels;
    } cases[] = {
        {"l2-fl13.bit", input_mp3, input_mp2, 32000, 1},
        {"l1-fl4.bit", input_mp2, input_mp1, 32000, 1},
        {"l3-si.bit", input_mp1, input_mp3, 44100, 1},
        {"l2-test32.bit", input_mp3, input_mp2, 24000, 2},
        {"M2L3_compl24.bit", input_mp2, input_mp3, 24000, 1},
        {"l3-test45.bit", input_mp1, input_mp3, 22050, 2},
    };
    for (const auto& c : cases) {
        const std::string err = open_mpeg(settings, "layer.bin", stream_bytes(c.stream), c.requested);
        EXPECT_EQ(g_frontend.input_format, c.found) << c.stream;
        // The layer number is worked out from the enum, which relies on input_mp1, input_mp2 and
        // input_mp3 being consecutive: input_mp3 - input_mp1 + 1 is 3.
        EXPECT_EQ(mpeg_input_layer(), c.found - input_mp1 + 1) << c.stream;
        EXPECT_EQ(mupa_get_in_samplerate(settings), c.rate) << c.stream;
        EXPECT_EQ(mupa_get_num_channels(settings), c.channels) << c.stream;
        close_infile();
        EXPECT_EQ(g_frontend.input_format, c.requested) << "close puts the request back";
    }
}

// Decodes a whole input with the sample reader into interleaved samples.
std::vector<int16_t> decode_all(mupa_settings* settings, int channels, int* frames = nullptr)
{
    std::vector<int16_t> out;
    // Room for one block: two channels of 1152 samples, the count asked for in each call below.
    // Only the first n samples of a channel are new after a call.
    static int16_t pcm[2][1152];
    int count = 0;
    for (;;) {
        // Zero is the end and a negative value an error. Both end the loop, so a broken stream
        // shows up as too few samples in the caller's size check.
        const int n = get_audio_block(settings, 1152, nullptr, pcm);
        if (n <= 0)
            break;
        ++count;
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < channels; ++ch)
                out.push_back(pcm[ch][i]);
    }
    if (frames != nullptr)
        *frames = count;
    return out;
}

// Compares the first count samples and allows a difference of 1, which leaves room for rounding in
// the decoder. Only the largest difference is reported, so a bad stream gives one failure and not
// thousands.
void expect_close_to(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, size_t count)
{
    // The lengths are checked first, because the loop indexes both vectors up to count. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GE(got.size(), count);
    ASSERT_GE(ref.size(), count);
    int worst = 0;
    for (size_t i = 0; i < count; ++i)
        worst = std::max(worst, std::abs(int(got[i]) - int(ref[i])));
    EXPECT_LE(worst, 1);
}

TEST_F(MpegInput, MpegTwoLayerTwoDecodesWhole)
{
    NEED_CONFORMANCE();
    open_mpeg(settings, "m2l2.mp2", stream_bytes("l2-test32.bit"));
    int frames = 0;
    const std::vector<int16_t> got = decode_all(settings, 2, &frames);
    // All 63 frames must come out, the last ones held back by the decoder included: 63 * 1152
    // samples in two channels are 145152 values.
    EXPECT_EQ(frames, 63);
    EXPECT_EQ(got.size(), size_t(63 * 1152 * 2));
    expect_close_to(got, reference_pcm("l2-test32.pcm"), got.size());
}

TEST_F(MpegInput, OneFrameFileIsStillDecoded)
{
    NEED_CONFORMANCE();
    // One 144-byte frame: shorter than the decoder's look-ahead, and its last piece after
    // the first 100 bytes is shorter than 100 bytes.
    std::vector<uint8_t> b = stream_bytes("l2-fl13.bit");
    b.resize(144);
    const std::string err = open_mpeg(settings, "one_frame.mp2", b);
    EXPECT_EQ(mupa_get_in_samplerate(settings), 32000);
    const std::vector<int16_t> got = decode_all(settings, 1);
    // An ASSERT, so that a missing frame ends the test here and not in a comparison with too few
    // samples.
    ASSERT_EQ(got.size(), 1152u);
    expect_close_to(got, reference_pcm("l2-fl13.pcm"), 1152);
}

TEST_F(MpegInput, TooShortOrNoFrameFails)
{
    // Lengths of 0, 3 and 10 bytes: nothing at all, less than a four-byte header, and enough bytes
    // for a header but without a sync pattern, as they are all zero.
    for (size_t n : {0u, 3u, 10u}) {
        const std::vector<uint8_t> zeros(n, 0);
        const std::string path = fixtures::write_fixture("short.mp3", zeros);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        mp3_stream_info info{};
        EXPECT_EQ(mupa_decode_initfile(f, &info), -1) << n;
        // The test closes the file itself after the failed call; mupa_decode_initfile does not
        // take over the handle.
        std::fclose(f);
    }
    // An Album-ID block cut short.
    const std::vector<uint8_t> aid = {0x41, 0x69, 0x44, 0x01, 0x40};
    const std::string path = fixtures::write_fixture("aid_short.mp3", aid);
    FILE* f = std::fopen(path.c_str(), "rb");
    mp3_stream_info info{};
    EXPECT_EQ(mupa_decode_initfile(f, &info), -1);
    std::fclose(f);
}

TEST_F(MpegInput, StreamTurningMonoRepeatsLeftInRight)
{
    NEED_CONFORMANCE();
    // A 32 kHz stereo Layer II stream that goes on in mono.
    std::vector<uint8_t> b = stream_bytes("l2-fl10.bit");
    const std::vector<uint8_t> mono = stream_bytes("l2-fl13.bit");
    b.insert(b.end(), mono.begin(), mono.end());
    open_mpeg(settings, "turns_mono.mp2", b);
    ASSERT_EQ(mupa_get_num_channels(settings), 2);
    static int16_t pcm[2][1152];
    int mono_frames = 0, stereo_frames = 0;
    ::testing::internal::CaptureStderr();
    // The limit of 1000 frames keeps the test finite should the reader never report the end.
    for (int frame = 0; frame < 1000; ++frame) {
        // The right channel is filled with a marker before each read. If the reader left it alone
        // in a mono frame, the marker or an older frame would remain there and the comparison with
        // the left channel would fail.
        for (int i = 0; i < 1152; ++i)
            pcm[1][i] = 0x1234;
        const int n = read_samples_mp3(settings, g_input.musicin, pcm, 2);
        if (n <= 0)
            break;
        if (mp3input_data.channels == 1) {
            ++mono_frames;
            int differing = 0;
            for (int i = 0; i < n; ++i)
                differing += pcm[1][i] != pcm[0][i];
            EXPECT_EQ(differing, 0) << "frame " << frame;
        } else {
            ++stereo_frames;
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both kinds of frame must occur, otherwise the comparison above may never have run and would
    // prove nothing.
    EXPECT_GT(mono_frames, 0);
    EXPECT_GT(stereo_frames, 0);
    EXPECT_NE(err.find("Error: number of channels has changed in MP3 file - not supported\n"),
              std::string::npos);
}

TEST_F(MpegInput, EndClearsTheArraysAndLengthIsEstimated)
{
    NEED_CONFORMANCE();
    const std::vector<uint8_t> b = stream_bytes("l3-si.bit");
    open_mpeg(settings, "estimate.mp3", b);
    // No VBR/Info tag: 64 kbit/s at 44.1 kHz from the file size.
    const uint32_t estimate = uint32_t(double(b.size()) * 8.0 / 64000.0 * 44100.0);
    EXPECT_EQ(mupa_get_num_samples(settings), estimate);
    EXPECT_EQ(mp3input_data.total_samples, estimate);
    static int16_t pcm[2][1152];
    int n;
    // Reads to the end; the arrays then hold what the last call, the one that returned 0, left in
    // them.
    while ((n = read_samples_mp3(settings, g_input.musicin, pcm, 1)) > 0) {
    }
    EXPECT_EQ(n, 0);
    for (int i = 0; i < 1152; ++i) {
        // At the end both channels are cleared over the full 1152 samples, the unused right one
        // too, so a caller that pads from these arrays gets silence and not the last frame.
        ASSERT_EQ(pcm[0][i], 0);
        ASSERT_EQ(pcm[1][i], 0);
    }
}

TEST_F(MpegInput, FreeFormatIsReportedAndKeepsUnknownLength)
{
    NEED_CONFORMANCE();
    const std::string err = open_mpeg(settings, "free.mp3", stream_bytes("l3-he_free.bit"));
    EXPECT_NE(err.find("Input file is freeformat.\n"), std::string::npos) << err;
    // The header of a free-format frame gives no bitrate, so the estimate from the file size has
    // nothing to divide by and the length stays at the unknown mark.
    EXPECT_EQ(mupa_get_num_samples(settings), MUPA_UNKNOWN_NUM_SAMPLES);
}

}  // namespace
