// The VBR/Info tag reader the decoder uses on a stream's first frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vbr_tag_reader.h"

namespace {

// Writes v most significant byte first whatever the host's byte order, since the shifts work on
// the value: 418000 is 0x00066110 and lands as 00 06 61 10.
void put_be32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A tag frame's first bytes: header b1 b2 b3, tag word at its offset, all four fields.
std::vector<unsigned char> tag_frame(unsigned char b1, unsigned char b2, unsigned char b3, const char* word,
                                     uint32_t frames, uint32_t bytes, int delay, int padding)
{
    // The buffer starts as zeros and the furthest write is at 36 + 143 = 179, so bytes a test does
    // not set read as 0.
    std::vector<unsigned char> f(400, 0);
    f[0] = 0xFF;
    f[1] = b1;
    f[2] = b2;
    f[3] = b3;
    const int id = (b1 >> 3) & 1, mode = b3 >> 6;
    // The tag word follows the 4 header bytes and the Layer III side information, whose size
    // depends on version and channel count: 4 + 32 = 36 for MPEG-1 with two channels, 4 + 17 = 21,
    // or 4 + 9 = 13 for the lower rates in mono.
    const int t = id ? (mode == 3 ? 21 : 36) : (mode == 3 ? 13 : 21);
    std::memcpy(&f[t], word, 4);
    // All four flag bits are set, so the fields after this word sit at fixed distances from t;
    // clearing one would move those behind it.
    put_be32(&f[t + 4], 0xF);
    put_be32(&f[t + 8], frames);
    put_be32(&f[t + 12], bytes);
    for (int i = 0; i < 100; i++)
        f[t + 16 + i] = static_cast<unsigned char>(i);
    put_be32(&f[t + 116], 78);
    // Delay and padding are 12 bits apiece, packed into three bytes: 576 is 0x240 and 1234 is
    // 0x4D2, which gives 24 04 D2.
    f[t + 141] = static_cast<unsigned char>(delay >> 4);
    f[t + 142] = static_cast<unsigned char>(((delay & 15) << 4) | (padding >> 8));
    f[t + 143] = static_cast<unsigned char>(padding & 255);
    return f;
}

}  // namespace

TEST(VbrTagReader, ReadsAllFields)
{
    const auto f = tag_frame(0xFB, 0x90, 0x40, "Info", 1000, 418000, 576, 1234);
    vbr_tag_data t;
    std::memset(&t, 0, sizeof t);
    ASSERT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 1);
    EXPECT_EQ(t.mpeg1, 1);
    EXPECT_EQ(t.sample_rate, 44100);
    EXPECT_EQ(t.flags, 0xF);
    EXPECT_EQ(t.frames, 1000);
    EXPECT_EQ(t.bytes, 418000);
    EXPECT_EQ(t.toc[99], 99);
    EXPECT_EQ(t.quality, 78);
    // Header byte 0x90 means 128 kbit/s at 44.1 kHz without a padding byte: 144 * 128000 / 44100 =
    // 417.9, cut down to 417.
    EXPECT_EQ(t.tag_frame_bytes, 417);
    EXPECT_EQ(t.enc_delay, 576);
    EXPECT_EQ(t.enc_padding, 1234);
    EXPECT_EQ(CheckVbrTag(f.data(), VBR_TAG_READ_BYTES), 1);
}

TEST(VbrTagReader, FrameLengthsByVersion)
{
    // MPEG-2 and 2.5 Layer III frames hold half as many samples, so the factor is 72: 72 * 64000 /
    // 22050 gives 208 and 72 * 32000 / 8000 gives 288.
    struct Case {
        unsigned char b1, b2, b3;
        int mpeg1, rate, frame_bytes;
    } cases[] = {
        {0xF3, 0x80, 0x00, 0, 22050, 208},  // MPEG-2 64 kbit/s 22.05 kHz, stereo: tag at 21
        {0xF3, 0x80, 0xC0, 0, 22050, 208},  // mono: tag at 13
        {0xE3, 0x48, 0x00, 0, 8000, 288},   // MPEG-2.5 32 kbit/s 8 kHz
        {0xFB, 0x90, 0xC0, 1, 44100, 417},  // MPEG-1 mono: tag at 21
    };
    for (const Case& c : cases) {
        const auto f = tag_frame(c.b1, c.b2, c.b3, "Xing", 5, 100, 0, 0);
        vbr_tag_data t;
        ASSERT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 1) << std::hex << int(c.b1);
        EXPECT_EQ(t.mpeg1, c.mpeg1);
        EXPECT_EQ(t.sample_rate, c.rate);
        EXPECT_EQ(t.tag_frame_bytes, c.frame_bytes);
    }
}

TEST(VbrTagReader, DelayLimitsAndMixedLetters)
{
    vbr_tag_data t;
    // 3000 is the largest value accepted and 3001 reads as -1, though both fit 12 bits. The two
    // are judged separately, and a refused one does not reject the tag.
    auto f = tag_frame(0xFB, 0x90, 0x40, "Xnfo", 1, 1, 3000, 3001);
    ASSERT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 1);
    EXPECT_EQ(t.enc_delay, 3000);
    EXPECT_EQ(t.enc_padding, -1);
    f = tag_frame(0xFB, 0x90, 0x40, "Xinx", 1, 1, 0, 0);
    EXPECT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 0);
}

TEST(VbrTagReader, UnusableFrameLengthIsNoTag)
{
    vbr_tag_data t;
    for (unsigned char b2 : {0x00, 0xF0, 0x9C}) {  // free format, index 15, rate index 3
        const auto f = tag_frame(0xFB, b2, 0x40, "Info", 1, 1, 0, 0);
        EXPECT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 0) << int(b2);
    }
    // Not Layer III.
    const auto l2 = tag_frame(0xFD, 0x90, 0x40, "Info", 1, 1, 0, 0);
    // 0xFD differs from 0xFB only in its layer bits, so the tag word still sits at 36 and the
    // refusal comes from the layer.
    EXPECT_EQ(GetVbrTag(&t, l2.data(), VBR_TAG_READ_BYTES), 0);
}

TEST(VbrTagReader, ChecksEveryOffsetAgainstTheSize)
{
    const auto f = tag_frame(0xFB, 0x90, 0x40, "Info", 10, 100, 576, 100);
    vbr_tag_data t;
    EXPECT_EQ(GetVbrTag(&t, f.data(), 0), 0);
    EXPECT_EQ(GetVbrTag(&t, f.data(), 39), 0);      // tag word cut
    // The seek table spans offsets 52 to 151, so a size of 96 ends inside it. The flags promise
    // the table, hence no tag at all rather than a partial one.
    EXPECT_EQ(GetVbrTag(&t, f.data(), 36 + 60), 0);  // seek table cut
    EXPECT_EQ(CheckVbrTag(f.data(), 39), 0);
    // Everything but the delay and padding fits: a tag without them.
    ASSERT_EQ(GetVbrTag(&t, f.data(), 36 + 120), 1);
    EXPECT_EQ(t.frames, 10);
    EXPECT_EQ(t.enc_delay, -1);
    EXPECT_EQ(t.enc_padding, -1);
    // 180 bytes is the smallest size that includes the last padding byte, at offset 179.
    EXPECT_EQ(GetVbrTag(&t, f.data(), 36 + 144), 1);
    EXPECT_EQ(t.enc_delay, 576);
}

TEST(VbrTagReader, CountsOutOfRangeClearTheirFlags)
{
    // 0x80000000 is one more than a signed 32-bit value can hold. The tag stays valid and only the
    // flags of the two counts are dropped.
    const auto f = tag_frame(0xFB, 0x90, 0x40, "Info", 0x80000000u, 0xFFFFFFFFu, 0, 0);
    vbr_tag_data t;
    ASSERT_EQ(GetVbrTag(&t, f.data(), VBR_TAG_READ_BYTES), 1);
    EXPECT_EQ(t.flags & FRAMES_FLAG, 0);
    EXPECT_EQ(t.flags & BYTES_FLAG, 0);
    EXPECT_EQ(t.flags & TOC_FLAG, TOC_FLAG);
    // A count whose sample total would not fit 32 bits.
    const auto g = tag_frame(0xFB, 0x90, 0x40, "Info", 4000000u, 5, 0, 0);
    // At 1152 samples a frame, 4000000 frames make 4608000000 samples, above 4294967295.
    ASSERT_EQ(GetVbrTag(&t, g.data(), VBR_TAG_READ_BYTES), 1);
    EXPECT_EQ(t.flags & FRAMES_FLAG, 0);
}
