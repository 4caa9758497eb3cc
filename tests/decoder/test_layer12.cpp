// Layer I and II decoding on crafted frame bodies, and their tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "decoder_state.h"
#include "layer2_tables.h"
#include "mupa_decode.h"
#include "synth.h"

namespace {

// Writes fields most significant bit first.
struct bit_writer {
    std::vector<unsigned char> b;
    int bits = 0;
    void put(unsigned int v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0)
                b.push_back(0);
            if ((v >> i) & 1)
                b.back() |= static_cast<unsigned char>(0x80 >> (bits % 8));
            bits++;
        }
    }
};

// Puts a body into the current reservoir buffer and decodes it with `fn` under `head`.
struct layer_fixture : ::testing::Test {
    unsigned char pcm[4608 * 2];
    int bytes_out = 0;
    unsigned char* start = nullptr;
    void SetUp() override { mupa_decode_init(); }
    void TearDown() override { mupa_decode_exit(); }
    void load(uint32_t head, const std::vector<unsigned char>& body)
    {
        decode_header(&mp.header, head);
        start = mp.reservoir[mp.reservoir_index] + RESERVOIR_BACKSTEP;
        std::memset(start, 0, MAXFRAMESIZE);
        std::memcpy(start, body.data(), body.size());
        bit_reader_reset(start, start + MAXFRAMESIZE);
        bytes_out = 0;
    }
    int16_t sample(int i) const
    {
        int16_t v;
        std::memcpy(&v, pcm + 2 * i, 2);
        return v;
    }
    long bits_read() const { return (wordpointer - start) * 8 + bitindex; }
};

using Layer1 = layer_fixture;
using Layer2 = layer_fixture;
using Layer12 = layer_fixture;

}  // namespace

TEST(Layer2Tables, MulsAndGrouping)
{
    mupa_decode_init();
    EXPECT_DOUBLE_EQ(muls[2][0], 2.0 / 3.0 * 2.0);
    EXPECT_NEAR(muls[16][3], 2.0 / 65535.0, 1e-18);
    EXPECT_EQ(muls[5][63], 0.0);
    // A grouped 9-level code 0 gives three times -8/9 of the scale factor.
    EXPECT_EQ(grp_9tab[0], 21);
    EXPECT_EQ(grp_9tab[1], 21);
    EXPECT_EQ(grp_9tab[2], 21);
    EXPECT_DOUBLE_EQ(mulmul[21], -8.0 / 9.0);
    // The first sample of a group is the lowest digit: code 1 of 3 levels = (0, -2/3, -2/3).
    EXPECT_EQ(grp_3tab[3], 0);
    EXPECT_EQ(grp_3tab[4], 1);
    EXPECT_EQ(grp_3tab[5], 1);
    // Allocation table entries: first entry of a subband is its field width.
    EXPECT_EQ(alloc_0[0].bits, 4);
    EXPECT_EQ(alloc_0[1].bits, 5);
    EXPECT_EQ(alloc_0[1].d, 3);
    EXPECT_EQ(alloc_0[2].bits, 3);
    EXPECT_EQ(alloc_0[2].d, -3);
    EXPECT_EQ(alloc_0[15].bits, 16);
    EXPECT_EQ(alloc_0[15].d, -32767);
    mupa_decode_exit();
}

// One channel: 32 allocations of 4 bits, one scale factor per allocated subband and one
// sample of n + 1 bits per allocated subband and slot.
TEST_F(Layer1, MonoFrameReadsExactlyItsFields)
{
    bit_writer w;
    for (int sb = 0; sb < 32; sb++)
        w.put(sb == 0 ? 3 : (sb == 7 ? 1 : 0), 4);
    w.put(0, 6);   // scale factor of subband 0: 2.0
    w.put(10, 6);  // of subband 7
    for (int t = 0; t < 12; t++) {
        w.put(15, 4);  // subband 0: 4 bits, the largest value
        w.put(0, 2);   // subband 7: 2 bits
    }
    load(0xFFFF10C0u, w.b);  // MPEG-1 Layer I, 32 kbit/s, 44.1 kHz, mono
    do_layer1(&mp, pcm, &bytes_out);
    EXPECT_EQ(bits_read(), 128 + 12 + 12 * 6);
    EXPECT_EQ(bytes_out, 384 * 2);
    EXPECT_EQ(mp.header.joint_bound, 32);
}

// Joint stereo with mode extension 0: subbands from 4 on share allocation and samples but
// keep their own scale factors.
TEST_F(Layer1, JointStereoSharesSamplesNotScaleFactors)
{
    bit_writer w;
    for (int sb = 0; sb < 4; sb++) {
        w.put(0, 4);
        w.put(0, 4);
    }
    for (int sb = 4; sb < 32; sb++)
        w.put(sb == 5 ? 4 : 0, 4);
    w.put(0, 6);  // subband 5, left: 2.0
    w.put(3, 6);  // right: 1.0
    for (int t = 0; t < 12; t++)
        w.put(t & 1 ? 14 : 17, 5);  // small values: no clipping
    load(0xFFFF1040u, w.b);  // joint stereo, mode extension 0
    do_layer1(&mp, pcm, &bytes_out);
    EXPECT_EQ(mp.header.joint_bound, 4);
    EXPECT_EQ(bits_read(), 4 * 8 + 28 * 4 + 12 + 12 * 5);
    ASSERT_EQ(bytes_out, 384 * 4);
    int nonzero = 0;
    for (int i = 0; i < 384; i++) {
        const int L = sample(2 * i), R = sample(2 * i + 1);
        EXPECT_LE(std::abs(L - 2 * R), 2) << i;
        nonzero += L != 0;
    }
    EXPECT_GT(nonzero, 100);
}

TEST_F(Layer2, TableChoiceAndJointBoundLimit)
{
    struct Case {
        uint32_t head;
        int sblimit;
        int joint_bound;
    } cases[] = {
        {0xFFFDA400u, 27, 27},  // 48 kHz stereo, bitrate index 10: table 0
        {0xFFFD2800u, 12, 12},  // 32 kHz stereo, index 2: table 3
        {0xFFFD2870u, 12, 12},  // same in joint stereo with mode extension 3: bound 16 -> 12
        {0xFFF5A000u, 30, 30},  // MPEG-2: table 4
        {0xFFFD1470u, 8, 8},    // 48 kHz joint stereo, index 1: table 2, bound limited to 8
        {0xFFFD1440u, 8, 4},    // mode extension 0: bound 4
    };
    for (const Case& c : cases) {
        load(c.head, std::vector<unsigned char>(64, 0));
        do_layer2(&mp, pcm, &bytes_out);
        EXPECT_EQ(mp.header.sblimit, c.sblimit) << std::hex << c.head;
        EXPECT_EQ(mp.header.joint_bound, c.joint_bound) << std::hex << c.head;
        EXPECT_EQ(bytes_out, 1152 * 2 * mp.header.channels);
    }
}

// Grouped codes beyond the level count's range decode as zero.
TEST_F(Layer2, OutOfRangeGroupedCodesAreZero)
{
    for (unsigned int code : {26u, 31u}) {
        mupa_decode_init();  // fresh synthesis history
        bit_writer w;
        // 48 kHz mono, index 1: table 2 (subbands 0-1: 4-bit fields, 2-7: 3-bit fields).
        w.put(1, 4);  // subband 0: allocation 1, 3 levels grouped in 5 bits
        w.put(0, 4);
        for (int sb = 2; sb < 8; sb++)
            w.put(0, 3);
        w.put(2, 2);  // one scale factor for all three parts
        w.put(0, 6);
        for (int t = 0; t < 12; t++)
            w.put(code, 5);
        load(0xFFFD14C0u, w.b);
        do_layer2(&mp, pcm, &bytes_out);
        ASSERT_EQ(bytes_out, 1152 * 2);
        int nonzero = 0;
        for (int i = 0; i < 1152; i++)
            nonzero += sample(i) != 0;
        if (code == 26)
            EXPECT_GT(nonzero, 500);
        else
            EXPECT_EQ(nonzero, 0);
    }
}

// Damaged allocations asking for more bits than the frame holds: the frame gives no
// samples, says so, and nothing is read past its end.
TEST_F(Layer2, AllocationsBeyondTheDataGiveNoSamples)
{
    std::vector<unsigned char> body(40, 0xFF);
    decode_header(&mp.header, 0xFFFDA400u);
    start = mp.reservoir[mp.reservoir_index] + RESERVOIR_BACKSTEP;
    std::memcpy(start, body.data(), body.size());
    bit_reader_reset(start, start + body.size());
    testing::internal::CaptureStderr();
    do_layer2(&mp, pcm, &bytes_out);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes_out, 0);
    EXPECT_NE(said.find("Layer II allocation needs"), std::string::npos) << said;
    EXPECT_LE(wordpointer, start + body.size());
}

// The allocation's demand is counted exactly: fields that end on the frame's last bit
// decode, one bit more and the frame gives no samples. Layer I mono with subband 0 at
// allocation 3 (a scale factor and 12 samples of 4 bits after the 128 allocation bits);
// Layer II 48 kHz mono, table 2, subband 0 at allocation 1 (3 levels grouped in 5 bits)
// with one scale factor for the whole frame.
TEST_F(Layer12, AllocationDemandIsCountedExactly)
{
    struct Case {
        int layer;
        uint32_t head;
        int field_bits;
    } cases[] = {
        {1, 0xFFFF10C0u, 128 + 6 + 12 * 4},
        {2, 0xFFFD14C0u, 4 + 4 + 6 * 3 + 2 + 6 + 12 * 5},
    };
    for (const Case& c : cases) {
        // Leading bits put the fields' end on a byte boundary, the frame's end.
        const int lead = (8 - c.field_bits % 8) % 8;
        const long frame_bytes = (lead + c.field_bits) / 8;
        for (int beyond : {0, 1}) {
            bit_writer w;
            w.put(0, lead + beyond);
            if (c.layer == 1) {
                for (int sb = 0; sb < 32; sb++)
                    w.put(sb == 0 ? 3 : 0, 4);
                w.put(0, 6);
                for (int t = 0; t < 12; t++)
                    w.put(9, 4);
            } else {
                w.put(1, 4);
                w.put(0, 4);
                for (int sb = 2; sb < 8; sb++)
                    w.put(0, 3);
                w.put(2, 2);
                w.put(0, 6);
                for (int t = 0; t < 12; t++)
                    w.put(13, 5);
            }
            ASSERT_EQ(w.bits, lead + beyond + c.field_bits);
            decode_header(&mp.header, c.head);
            start = mp.reservoir[mp.reservoir_index] + RESERVOIR_BACKSTEP;
            std::memset(start, 0, 64);
            std::memcpy(start, w.b.data(), w.b.size());
            bit_reader_reset(start, start + frame_bytes);
            bitindex = lead + beyond;
            bytes_out = 0;
            testing::internal::CaptureStderr();
            if (c.layer == 1)
                do_layer1(&mp, pcm, &bytes_out);
            else
                do_layer2(&mp, pcm, &bytes_out);
            const std::string said = testing::internal::GetCapturedStderr();
            const int frame_out = (c.layer == 1 ? 384 : 1152) * 2;
            EXPECT_EQ(bytes_out, beyond ? 0 : frame_out) << "layer " << c.layer << " " << said;
            EXPECT_EQ(said.empty(), beyond == 0) << said;
        }
    }
}
