// Sample reading: widths, byte orders, the header's length limit, mono, 16-bit output,
// block sizes and the fatal input errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "frontend_test_env.h"
#include "input_files.h"
#include "pcm_reader.h"

namespace {

using fixtures::wave_spec;

// Tests share one input at a time through g_frontend, g_input and settings, so each sets its
// g_frontend options before open(). The reading functions then find the stream in g_input.
class PcmReader : public FrontendTest {
protected:
    // Opens bytes as the input (quietly) and remembers the path for removal.
    void open(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // Only the latest path is kept: a test that opens several differently named files has to
        // remove the earlier ones itself.
        path_ = fixtures::write_fixture(name, bytes);
        ::testing::internal::CaptureStderr();
        // Capture keeps the messages of opening out of the test log. Each capture must be ended
        // before the next, because googletest allows only one stderr capturer at a time.
        init_infile(settings, path_.c_str());
        ::testing::internal::GetCapturedStderr();
    }

    void TearDown() override
    {
        // The path is empty when a test never called open() or has already removed its file and
        // cleared the name.
        if (!path_.empty())
            remove(path_.c_str());
        FrontendTest::TearDown();
    }

    std::string path_;
    // The first index is the channel, 0 left and 1 right. 1152 is the largest block that
    // get_audio_block delivers, as BlockLengthFollowsTheFrameSize checks.
    int32_t block_[2][1152] = {};
    int16_t block16_[2][1152] = {};
};

TEST_F(PcmReader, HeaderLengthLimitsTheRead)
{
    // The header announces 1000 frames; the data chunk holds 2000.
    wave_spec w;
    w.data = fixtures::test_signal(2000, 2, 16);
    // A frame is 2 channels of 2 bytes, so this announces 4000 bytes while 8000 follow.
    w.data_length = 1000 * 4;
    std::vector<uint8_t> bytes = fixtures::make_wave(w);
    open("limit.wav", bytes);
    ASSERT_EQ(g_frontend.input_format, input_wave);
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 1000);
    // The source is interleaved: frame 999 has its left sample at index 1998 and its right at
    // 1999. Multiplying by 65536 moves a 16-bit value into the upper half of 32 bits, so 1 becomes
    // 0x10000, and it works for negative samples as well.
    EXPECT_EQ(block_[0][999], w.data[2 * 999] * 65536);
    EXPECT_EQ(block_[1][999], w.data[2 * 999 + 1] * 65536);
    EXPECT_EQ(g_input.num_samples_read, 1000u);
    // A further 1000 frames are still in the file here, so the zero comes from the announced
    // length and not from the end of the file.
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 0);
}

TEST_F(PcmReader, TrailingLoneSampleIsDropped)
{
    // 4098 bytes of raw 16-bit stereo: 1024 pairs and one lone sample.
    fixtures::samples s = fixtures::test_signal(1024, 2, 16);
    s.push_back(0x7777);
    g_frontend.input_format = input_raw;
    open("lone.raw", fixtures::make_raw(s, 16, true));
    ASSERT_EQ(mupa_get_num_samples(settings), 1024u);  // 4098 / 4
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 1024);
    // The step spot-checks frames 0, 255, 510, 765 and 1020.
    for (int i = 0; i < 1024; i += 255) {
        EXPECT_EQ(block_[0][i], s[2 * i] * 65536) << i;
        EXPECT_EQ(block_[1][i], s[2 * i + 1] * 65536) << i;
    }
    // The lone sample must not come back as a frame of its own in a later call.
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 0);
}

TEST_F(PcmReader, MonoLeavesZerosOnTheRight)
{
    wave_spec w;
    w.channels = 1;
    w.data = fixtures::test_signal(3000, 1, 16);
    open("mono.wav", fixtures::make_wave(w));
    // The arrays start out as zeros, so without this fill the test would pass even if the reader
    // never wrote the right channel.
    for (auto& v : block_[1])
        v = 0x5555;
    for (auto& v : block16_[1])
        v = 0x5555;
    int total = 0;
    // The 3000 samples arrive as blocks of 1152, 1152 and 696; total is the index of the first
    // sample of the current block.
    for (int call = 0; call < 3; ++call) {
        const int n = get_audio_block(settings, 1152, block_, nullptr);
        EXPECT_EQ(n, call < 2 ? 1152 : 3000 - 2304);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(block_[1][i], 0) << i;
            ASSERT_EQ(block_[0][i], w.data[size_t(total + i)] * 65536) << i;
        }
        total += n;
    }
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 0);

    // The first pass ran to the end, so the file is opened again to read the same samples from the
    // start, this time as 16 bits.
    close_infile();
    init_infile(settings, path_.c_str());
    // The caller picks the output form by passing one array and null for the other.
    const int n = get_audio_block(settings, 1152, nullptr, block16_);
    ASSERT_EQ(n, 1152);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(block16_[1][i], 0) << i;
        ASSERT_EQ(block16_[0][i], w.data[size_t(i)]) << i;
    }
}

// One stored item and the left-justified 32-bit value it must unpack to. width is in bytes, and
// the initialisers below depend on the order of the fields.
struct unpack_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int width;
    int big_endian;
    int32_t expected;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of unpack_case. Without it a failure would show the parameter as a dump of its bytes.
void PrintTo(const unpack_case& c, std::ostream* os)
{
    *os << c.name;
}

class Unpack : public ::testing::TestWithParam<unpack_case> {};

TEST_P(Unpack, OneItem)
{
    const unpack_case& c = GetParam();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    // The position is at the end after writing, and C requires a repositioning or flush between
    // writing to a stream and reading from it.
    rewind(f);
    int32_t buffer[4] = {};
    EXPECT_EQ(unpack_read_samples(1, c.width, c.big_endian, buffer, f), 1);
    EXPECT_EQ(buffer[0], c.expected);
    fclose(f);
}

// The 8-bit cases follow from flipping the top bit and filling the seven bits below the sample:
// 0x80 gives 0x007F0000 and 0x00 gives 0x807F0000. The byte order makes no difference to them,
// which is why U8Lowest can set the flag. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PcmReader, Unpack,
    ::testing::Values(
        unpack_case{"Le16", {0x34, 0x12}, 2, 0, 0x12340000},
        unpack_case{"Be16", {0x34, 0x12}, 2, 1, 0x34120000},
        unpack_case{"Le16Negative", {0x00, 0x80}, 2, 0, int32_t(0x80000000u)},
        unpack_case{"Le24", {0x01, 0x02, 0x03}, 3, 0, 0x03020100},
        unpack_case{"Be24", {0x01, 0x02, 0x03}, 3, 1, 0x01020300},
        unpack_case{"Le32", {0x01, 0x02, 0x03, 0x84}, 4, 0, int32_t(0x84030201u)},
        unpack_case{"Be32", {0x81, 0x02, 0x03, 0x04}, 4, 1, int32_t(0x81020304u)},
        unpack_case{"U8Silence", {0x80}, 1, 0, 0x007F0000},
        unpack_case{"U8Lowest", {0x00}, 1, 1, int32_t(0x807F0000u)},
        unpack_case{"U8Highest", {0xFF}, 1, 0, 0x7F7F0000}),
    [](const ::testing::TestParamInfo<unpack_case>& info) { return std::string(info.param.name); });

// Bytes in which every value turns up in every position of an item.
std::vector<uint8_t> varied_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The same seed
        // yields the same bytes, so a failure can be reproduced.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        b = uint8_t(x >> 24);
    }
    return bytes;
}

// One item's left-justified value as the formats define it, built byte by byte: an
// 8-bit item is unsigned with bits 16-22 set, wider items are two's complement in the
// given byte order.
int32_t item_from_bytes(const uint8_t* b, int width, bool big_endian)
{
    // Flipping the top bit turns the unsigned sample into two's complement: 0x81 becomes 0x01 and
    // the result is 0x017F0000.
    if (width == 1)
        return int32_t((uint32_t(b[0] ^ 0x80u) << 24) | 0x7F0000u);
    uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
        const int place = big_endian ? width - 1 - k : k;  // 0: the least significant byte
        // For width 3 in big-endian order the bytes go to shifts 24, 16 and 8, in little-endian
        // order to 8, 16 and 24. The lowest 8 bits stay zero either way, which is the left
        // justification.
        v |= uint32_t(b[k]) << (8 * (4 - width + place));
    }
    return int32_t(v);
}

// Returns a temporary file positioned at its start, or null if none could be created. The caller
// closes it, which also deletes it.
FILE* file_of(const std::vector<uint8_t>& bytes)
{
    FILE* f = tmpfile();
    // The bytes can be empty: count 1 with a short file and width 1 stores no item and has no
    // partial item either.
    if (f != nullptr && !bytes.empty()) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
    return f;
}

// In-place unpacking of every width and order, over counts on both sides of the runs
// the unpacking works in, and reads that the end of the file cuts short (with part of
// an item left over).
TEST(PcmUnpack, EveryWidthAndOrderAgainstTheBytes)
{
    constexpr int32_t untouched = 0x5A5A5A5A;
    // The 8 entries beyond the largest count are a guard area that shows writes past the requested
    // items.
    static int32_t buffer[2304 + 8];
    for (int width = 1; width <= 4; ++width) {
        for (const bool big : {false, true}) {
            for (const int count : {1, 2, 3, 7, 255, 256, 257, 511, 512, 1000, 2303, 2304}) {
                for (const bool short_file : {false, true}) {
                    const int stored = short_file ? count - 1 : count;
                    // With width 3 and count 7 the short file holds 6 items and 2 more bytes, 20
                    // in all. For width 1 there is no partial item, and the file simply ends one
                    // item early.
                    const int extra = short_file ? width - 1 : 0;  // a partial item
                    const std::vector<uint8_t> bytes = varied_bytes(
                        size_t(stored) * size_t(width) + size_t(extra), uint32_t(count + width));
                    FILE* f = file_of(bytes);
                    ASSERT_NE(f, nullptr);
                    std::fill(std::begin(buffer), std::end(buffer), untouched);
                    // The result counts whole items only, so the partial one must not be included.
                    ASSERT_EQ(unpack_read_samples(count, width, big, buffer, f), stored)
                        << "width " << width << " big " << big << " count " << count;
                    fclose(f);
                    for (int i = 0; i < stored; ++i)
                        ASSERT_EQ(buffer[i], item_from_bytes(&bytes[size_t(i) * size_t(width)],
                                                             width, big))
                            << "width " << width << " big " << big << " count " << count
                            << " item " << i;
                    // After a short read nothing is demanded of the entries past the last whole
                    // item; the guard is checked only when every requested item was present.
                    if (!short_file) {
                        for (int i = count; i < count + 8; ++i)
                            ASSERT_EQ(buffer[i], untouched) << "width " << width << " item " << i;
                    }
                }
            }
        }
    }
}

// Whole blocks through the reader from raw files of every width, byte order (-x) and
// channel count, to 32-bit and 16-bit arrays, to the end of a file that stops in the
// middle of a frame: every sample from its bytes, the right array zero for mono, the
// unfinished frame dropped.
TEST_F(PcmReader, BlocksOfEveryWidthOrderAndChannelCount)
{
    // These 2341 frames come out as blocks of 1152, 1152 and 37, followed by a 0.
    const int frames = 2 * 1152 + 37;
    for (const int bits : {8, 16, 24, 32}) {
        for (const int swap : {0, 1}) {
            for (const int channels : {1, 2}) {
                for (const bool sixteen : {false, true}) {
                    const int width = bits / 8;
                    const bool big = swap == 0;  // raw data is big-endian, -x turns it round
                    // The frames, then a lone item (stereo) and part of another.
                    const size_t tail = size_t((channels == 2 ? width : 0) + width - 1);
                    // The tail is always one byte short of a full frame: 5 of 6 bytes for 24-bit
                    // stereo, 2 of 3 for 24-bit mono, and none for 8-bit mono.
                    const std::vector<uint8_t> bytes = varied_bytes(
                        size_t(frames) * size_t(channels * width) + tail, uint32_t(bits + swap));
                    // googletest's own SetUp covers the first combination. Every later one starts
                    // after the TearDown at the end of the loop body and relies on it having left
                    // settings null.
                    if (settings == nullptr)
                        SetUp();
                    g_frontend.input_format = input_raw;
                    g_frontend.in_bitwidth = bits;
                    g_frontend.swapbytes = swap;
                    // Raw input has no header to give the channel count, so it is set before the
                    // file is opened.
                    ASSERT_EQ(mupa_set_num_channels(settings, channels), 0);
                    open("blocks.raw", bytes);
                    const std::string what = "bits " + std::to_string(bits) + " swap " +
                                             std::to_string(swap) + " channels " +
                                             std::to_string(channels) + " 16-bit " +
                                             std::to_string(sixteen);
                    int total = 0;
                    for (;;) {
                        // Refilling before every call keeps samples of the previous block from
                        // passing as new ones, and marks the entries that the call must leave
                        // alone.
                        for (auto& row : block_)
                            std::fill(std::begin(row), std::end(row), 0x5A5A5A5A);
                        for (auto& row : block16_)
                            std::fill(std::begin(row), std::end(row), int16_t(0x5A5A));
                        const int n = sixteen ? get_audio_block(settings, 1152, nullptr, block16_)
                                              : get_audio_block(settings, 1152, block_, nullptr);
                        ASSERT_EQ(n, std::min(1152, frames - total)) << what;
                        // The loop leaves only after the count has been compared, so the final 0
                        // is checked too and a reader that stops early fails.
                        if (n == 0)
                            break;
                        for (int i = 0; i < n; ++i) {
                            const uint8_t* frame =
                                &bytes[size_t(total + i) * size_t(channels * width)];
                            const int32_t left = item_from_bytes(frame, width, big);
                            const int32_t right =
                                channels == 2 ? item_from_bytes(frame + width, width, big) : 0;
                            if (sixteen) {
                                // The 16-bit value is the upper half cut off, not rounded:
                                // 0x1234FFFF would give 0x1234. The shift is done unsigned so that
                                // no sign bits are involved.
                                ASSERT_EQ(block16_[0][i], int16_t(uint32_t(left) >> 16)) << what;
                                ASSERT_EQ(block16_[1][i], int16_t(uint32_t(right) >> 16)) << what;
                            } else {
                                ASSERT_EQ(block_[0][i], left) << what << " sample " << total + i;
                                ASSERT_EQ(block_[1][i], right) << what << " sample " << total + i;
                            }
                        }
                        // The condition also keeps the index n inside the arrays, as a full block
                        // has no entry after it.
                        if (n < 1152) {  // nothing written beyond the block
                            for (int c = 0; c < 2; ++c) {
                                if (sixteen)
                                    ASSERT_EQ(block16_[c][n], int16_t(0x5A5A)) << what;
                                else
                                    ASSERT_EQ(block_[c][n], 0x5A5A5A5A) << what;
                            }
                        }
                        total += n;
                    }
                    EXPECT_EQ(total, frames) << what;
                    close_infile();
                    remove(path_.c_str());
                    // With the name cleared, neither the TearDown below nor the one googletest
                    // runs after the test tries to remove the file again.
                    path_.clear();
                    TearDown();
                }
            }
        }
    }
}

// Floating-point samples at the integer widths' full scale: 1.0 is full scale, louder
// is clipped, NaN is silence; a double keeps bits that a float would lose.
TEST(PcmFloat, FullScaleClippingAndRounding)
{
    // The scale is 2^31, so 1.0 would be one more than INT32_MAX and is clipped, whereas -1.0 is
    // exactly INT32_MIN. 1/65536 gives 32768, or 0x8000. Adding 2^-32 to 0.25 adds half a step, a
    // bit too small for the 24-bit significand of a float at that size.
    const struct {
        double in;
        int32_t out;
    } cases[] = {
        {0.0, 0},
        {0.5, 0x40000000},
        {-0.5, -0x40000000},
        {1.0, INT32_MAX},
        {-1.0, INT32_MIN},
        {3.0, INT32_MAX},
        {-3.0, INT32_MIN},
        {1.0 / 0.0, INT32_MAX},
        {-1.0 / 0.0, INT32_MIN},
        {0.0 / 0.0, 0},
        {1.0 / 65536.0, 0x8000},
        {0.25 + 1.0 / 4294967296.0, 0x20000000 + 1},  // half a step: rounded up
        {1.0 / 8589934592.0 * 0.9, 0},                 // below half a step
    };
    for (const auto& c : cases)
        EXPECT_EQ(float_to_sample(c.in), c.out) << c.in;

    // Through the reader, both byte orders of both widths.
    for (const int bytes : {4, 8}) {
        for (const int big : {0, 1}) {
            std::vector<uint8_t> raw = fixtures::float_bytes({0.5, -0.25, 2.0}, 8 * bytes);
            // The fixture's bytes serve as the little-endian form; reversing each item of 4 or 8
            // bytes on its own gives the big-endian one and keeps the order of the items.
            if (big)
                for (size_t k = 0; k < raw.size(); k += size_t(bytes))
                    std::reverse(raw.begin() + long(k), raw.begin() + long(k) + bytes);
            const std::string path = fixtures::write_fixture("float.raw", raw);
            FILE* f = fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            int32_t out[8] = {};
            // Eight items are requested, the capacity of out, but the file holds three, so the
            // short count is tested along with the values.
            EXPECT_EQ(unpack_float_samples(8, bytes, big, out, f), 3);
            EXPECT_EQ(out[0], 0x40000000) << bytes << big;
            EXPECT_EQ(out[1], -0x20000000) << bytes << big;
            EXPECT_EQ(out[2], INT32_MAX) << bytes << big;
            fclose(f);
            remove(path.c_str());
        }
    }
}

TEST_F(PcmReader, SixteenBitOutputIsTheUpperHalf)
{
    g_frontend.input_format = input_raw;
    // Read as big-endian 16-bit stereo, the 8 bytes are two frames: 0x1234 and 0xFEDC, then 0x0001
    // and 0x8000.
    open("half.raw", {0x12, 0x34, 0xFE, 0xDC, 0x00, 0x01, 0x80, 0x00});
    EXPECT_EQ(get_audio_block(settings, 1152, nullptr, block16_), 2);
    EXPECT_EQ(block16_[0][0], 0x1234);
    // Without the cast the literal would be the int 65244, which never equals the negative int16_t
    // stored in the array.
    EXPECT_EQ(block16_[1][0], int16_t(0xFEDC));
    EXPECT_EQ(block16_[0][1], 0x0001);
    EXPECT_EQ(block16_[1][1], int16_t(0x8000));
}

TEST_F(PcmReader, EightBitSilenceReaches16BitsAs127)
{
    wave_spec w;
    w.channels = 2;
    w.bits = 8;
    // At one byte per sample and two channels, 200 bytes make 100 frames.
    w.raw_data = std::vector<uint8_t>(200, 0x80);
    open("silence8.wav", fixtures::make_wave(w));
    ASSERT_EQ(get_audio_block(settings, 1152, nullptr, block16_), 100);
    for (int i = 0; i < 100; ++i) {
        // Silence 0x80 unpacks to 0x007F0000, whose upper half is 0x7F, so the 16-bit result is
        // 127 and not 0.
        ASSERT_EQ(block16_[0][i], 127);
        ASSERT_EQ(block16_[1][i], 127);
    }
}

TEST_F(PcmReader, ByteSwapOptionByKind)
{
    // One 16-bit stereo frame. The two bytes of a sample differ, so the left value alone tells
    // which order was used.
    const std::vector<uint8_t> bytes = {0x34, 0x12, 0x78, 0x56};
    struct {
        input_file_type requested;
        int swap;
        int32_t left;
    } cases[] = {
        {input_raw, 0, 0x34120000},  // raw is big-endian
        {input_raw, 1, 0x12340000},  // -x: little-endian
    };
    for (const auto& c : cases) {
        g_frontend.input_format = c.requested;
        g_frontend.swapbytes = c.swap;
        open("swap.raw", bytes);
        ASSERT_EQ(get_audio_block(settings, 1152, block_, nullptr), 1);
        EXPECT_EQ(block_[0][0], c.left) << c.swap;
        // The input is closed and removed in each pass because the next one opens a new file under
        // the same name.
        close_infile();
        remove(path_.c_str());
    }
    // WAVE data is little-endian, -x reads it big-endian.
    wave_spec w;
    w.raw_data = bytes;
    for (int swap = 0; swap < 2; ++swap) {
        g_frontend.swapbytes = swap;
        // The format is reset in each pass so that the header decides: the raw cases above leave
        // input_raw behind, and opening a WAVE file stores input_wave.
        g_frontend.input_format = input_unknown;
        open("swap.wav", fixtures::make_wave(w));
        ASSERT_EQ(get_audio_block(settings, 1152, block_, nullptr), 1);
        EXPECT_EQ(block_[0][0], swap ? 0x34120000 : 0x12340000);
        close_infile();
        remove(path_.c_str());
    }
    path_.clear();
}

TEST_F(PcmReader, BlockLengthFollowsTheFrameSize)
{
    wave_spec w;
    w.data = fixtures::test_signal(1500, 2, 16);
    open("blocks576.wav", fixtures::make_wave(w));
    EXPECT_EQ(get_audio_block(settings, 576, block_, nullptr), 576);
    EXPECT_EQ(block_[0][0], w.data[0] * 65536);
    EXPECT_EQ(get_audio_block(settings, 576, block_, nullptr), 576);
    // The second block continues at frame 576, whose left sample is at index 1152 of the
    // interleaved data.
    EXPECT_EQ(block_[0][0], w.data[2 * 576] * 65536);
    EXPECT_EQ(get_audio_block(settings, 576, block_, nullptr), 1500 - 1152);
    EXPECT_EQ(get_audio_block(settings, 576, block_, nullptr), 0);
    // Blocks never exceed the arrays.
    close_infile();
    // Only 1500 frames exist, and all have been read by now. Starting over leaves more than 1152
    // to read, so the result below shows the cap and not the end of the file.
    init_infile(settings, path_.c_str());
    EXPECT_EQ(get_audio_block(settings, 5000, block_, nullptr), 1152);
}

TEST_F(PcmReader, SamplesReadCountOnlyWhenTheLengthIsKnown)
{
    g_frontend.input_format = input_raw;
    open("count.raw", std::vector<uint8_t>(400, 1));
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 100);
    EXPECT_EQ(g_input.num_samples_read, 100u);  // estimated length counts as known
    close_infile();
    init_infile(settings, path_.c_str());
    // This has to follow init_infile, which sets the estimated length that is being overridden
    // here.
    mupa_set_num_samples(settings, MUPA_UNKNOWN_NUM_SAMPLES);
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 100);
    // The count was 100 after the first read, so this also shows that reopening the input resets
    // it.
    EXPECT_EQ(g_input.num_samples_read, 0u);
}

TEST_F(PcmReader, GetAudioUsesTheLibraryFrameSize)
{
    // Before parameter set-up the library's frame size is 0: nothing is read.
    g_frontend.input_format = input_raw;
    open("framesize.raw", std::vector<uint8_t>(400, 1));
    if (mupa_get_framesize(settings) != 0)
        GTEST_SKIP() << "frame size already set";
    EXPECT_EQ(get_audio(settings, block_), 0);
    EXPECT_EQ(get_audio16(settings, block16_), 0);
    // The two calls above must not have consumed input, as all 100 frames are still delivered.
    EXPECT_EQ(get_audio_block(settings, 1152, block_, nullptr), 100);
}

TEST_F(PcmReader, UnsupportedWidthEndsTheProcess)
{
    g_frontend.input_format = input_raw;
    g_frontend.in_bitwidth = 12;
    open("width12.raw", std::vector<uint8_t>(64, 0));
    // The statement runs in a child process, so the exit does not end the test program and
    // TearDown still removes the file. The text is matched against what the child writes to
    // stderr. Opening accepts the width; the first read is what rejects it.
    EXPECT_EXIT(get_audio_block(settings, 1152, block_, nullptr), ::testing::ExitedWithCode(1),
                "Only 8, 16, 24 and 32 bit input files supported \n");
}

TEST_F(PcmReader, ReadErrorEndsTheProcess)
{
    // A stream whose reads fail: a directory opened for reading.
    const std::string dir = fixtures::scratch_path("read_error_dir");
    mkdir(dir.c_str(), 0700);
    FILE* f = fopen(dir.c_str(), "rb");
    // Whether a directory can be opened with fopen depends on the platform. It is removed before
    // skipping because TearDown only knows about path_.
    if (f == nullptr) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "directories cannot be opened as streams here";
    }
    // The stream is put in place by hand, without init_infile, so that the first failing read is
    // the one made by get_audio_block.
    g_input.musicin = f;
    g_input.pcmbitwidth = 16;
    g_frontend.input_format = input_raw;
    EXPECT_EXIT(get_audio_block(settings, 1152, block_, nullptr), ::testing::ExitedWithCode(1),
                "Error reading input file\n");
    fclose(f);
    // The pointer is cleared because the stream has just been closed and g_input outlives this
    // test.
    g_input.musicin = nullptr;
    rmdir(dir.c_str());
}

TEST(PcmWords, SwapBytesInWords)
{
    int16_t words[3] = {0x1234, int16_t(0xABCD), 0x00FF};
    // The length counts words, not bytes. The third word lies beyond it and would turn into 0xFF00
    // if it were swapped as well.
    SwapBytesInWords(words, 2);
    EXPECT_EQ(words[0], 0x3412);
    EXPECT_EQ(words[1], int16_t(0xCDAB));
    EXPECT_EQ(words[2], 0x00FF);
}

}  // namespace
