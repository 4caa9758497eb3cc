// Layer III side information, scale factors, Huffman decoding and dequantisation on
// hand-built bit strings, and damaged input that must stay inside its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bit_reader.h"
#include "decoder_state.h"
#include "huffman_codes.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

namespace {

struct bit_writer {
    std::vector<unsigned char> bytes;
    int bits = 0;

    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= static_cast<unsigned char>(0x80 >> (bits % 8));
            bits++;
        }
    }
    // A big-value pair of table t with its escape and sign bits; signs: bit 1 = x, bit 0 = y.
    void pair(int t, int x, int y, int signs)
    {
        const huffman_code_table& h = huffman_codes[t];
        const int cx = (h.linbits && x > 15) ? 15 : x;
        const int cy = (h.linbits && y > 15) ? 15 : y;
        const int i = cx * h.xlen + cy;
        put(h.codes[i], h.lengths[i]);
        value(h.linbits, x, (signs >> 1) & 1);
        value(h.linbits, y, signs & 1);
    }
    void value(int linbits, int v, int sign)
    {
        if (linbits && v >= 15)
            put(static_cast<uint32_t>(v - 15), linbits);
        if (v)
            put(static_cast<uint32_t>(sign), 1);
    }
    void quad(int table, int q, int signs)  // q = 8v + 4w + 2x + y; signs in the same order
    {
        const huffman_code_table& h = huffman_codes[table];
        put(h.codes[q], h.lengths[q]);
        int n = 0;
        for (int b = 3; b >= 0; b--)
            if ((q >> b) & 1)
                n++;
        put(static_cast<uint32_t>(signs), n);
    }
    // Points the decoder's bit reader at the bytes (plus some zero padding).
    void attach()
    {
        bytes.resize(bytes.size() + 8, 0);
        bit_reader_reset(bytes.data(), bytes.data() + bytes.size());
    }
};

long bits_read_from(const unsigned char* start)
{
    return (wordpointer - start) * 8 + bitindex;
}

class Layer3Decode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_layer3(32);
        make_decode_tables(32767);
    }

    // A long-block granule at 44100 Hz with global gain 210 (gain 1) and no scale factors.
    static granule_info long_granule(int big_values, int t0, int t1 = 0, int t2 = 0)
    {
        granule_info gi = {};
        gi.scfsi = -1;
        gi.big_values = big_values;
        gi.table_select[0] = t0;
        gi.table_select[1] = t1;
        gi.table_select[2] = t2;
        gi.region1_start = 288;
        gi.region2_start = 288;
        gi.gain_base = 256 - 210;
        for (int w = 0; w < 3; w++)
            gi.window_gain[w] = gi.gain_base;
        return gi;
    }

    double xr[576];
    int scf[SCALEFAC_MAX] = {};
};

// Tables 13 and 15 have no linbits: their value 15 is an ordinary value with a sign bit.
TEST_F(Layer3Decode, SignBitOfFifteenInTablesWithoutLinbits)
{
    for (int t : {13, 15}) {
        SCOPED_TRACE(t);
        bit_writer w;
        w.pair(t, 15, 15, 2);  // -15, +15
        w.pair(t, 1, 15, 1);   // +1, -15
        w.pair(t, 0, 3, 1);    // 0, -3
        const int len = w.bits;
        w.attach();
        granule_info gi = long_granule(3, t);
        gi.part2_3_length = len;
        ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
        const double f = std::pow(15.0, 4.0 / 3.0);
        EXPECT_DOUBLE_EQ(xr[0], -f);
        EXPECT_DOUBLE_EQ(xr[1], f);
        EXPECT_DOUBLE_EQ(xr[2], 1.0);
        EXPECT_DOUBLE_EQ(xr[3], -f);
        EXPECT_DOUBLE_EQ(xr[4], 0.0);
        EXPECT_DOUBLE_EQ(xr[5], -std::pow(3.0, 4.0 / 3.0));
        EXPECT_EQ(bits_read_from(w.bytes.data()), len);
    }
}

TEST_F(Layer3Decode, EscapesUpToTheLargestValue)
{
    bit_writer w;
    w.pair(31, 15 + 8191, 16, 1);  // 13 linbits: +8206, -16
    w.pair(31, 15, 0, 2);          // escape with remainder 0: -15
    w.pair(16, 16, 14, 0);         // table 16, 1 linbit
    const int len = w.bits;
    w.attach();
    granule_info gi = long_granule(3, 31, 16);
    gi.region1_start = 2;
    gi.part2_3_length = len;
    ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
    EXPECT_DOUBLE_EQ(xr[0], std::pow(8206.0, 4.0 / 3.0));
    EXPECT_DOUBLE_EQ(xr[1], -std::pow(16.0, 4.0 / 3.0));
    EXPECT_DOUBLE_EQ(xr[2], -std::pow(15.0, 4.0 / 3.0));
    EXPECT_DOUBLE_EQ(xr[3], 0.0);
    EXPECT_DOUBLE_EQ(xr[4], std::pow(16.0, 4.0 / 3.0));
    EXPECT_DOUBLE_EQ(xr[5], std::pow(14.0, 4.0 / 3.0));
}

// Tables 0, 4 and 14 yield zeros without reading a bit.
TEST_F(Layer3Decode, TablesWithoutCodesReadNothing)
{
    for (int t : {0, 4, 14}) {
        bit_writer w;
        w.put(0xFFFF, 16);
        w.attach();
        granule_info gi = long_granule(100, t, t, t);
        gi.region1_start = 10;
        gi.region2_start = 50;
        gi.part2_3_length = 0;
        std::fill(xr, xr + 576, 5.0);
        ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
        for (int i = 0; i < 576; i++)
            ASSERT_EQ(xr[i], 0.0);
        EXPECT_EQ(bits_read_from(w.bytes.data()), 0);
        EXPECT_EQ(gi.long_bound, 0);
    }
}

// Count1 data ending exactly at part2_3_length decode cleanly; one bit less overruns.
TEST_F(Layer3Decode, Count1EndsAtTheGranulesEnd)
{
    bit_writer w;
    w.pair(1, 1, 1, 0);
    w.quad(HUFFMAN_COUNT1_A, 0b1010, 0b01);  // +1 0 -1 0
    w.quad(HUFFMAN_COUNT1_A, 0b0001, 0b1);   // 0 0 0 -1
    const int len = w.bits;
    w.attach();
    granule_info gi = long_granule(1, 1);
    gi.part2_3_length = len;
    ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
    const double want[10] = {1, 1, 1, 0, -1, 0, 0, 0, 0, -1};
    for (int i = 0; i < 10; i++)
        EXPECT_DOUBLE_EQ(xr[i], want[i]) << i;
    for (int i = 10; i < 576; i++)
        ASSERT_EQ(xr[i], 0.0);
    EXPECT_EQ(bits_read_from(w.bytes.data()), len);

    // The big values alone take more bits than the granule has: rewind failure.
    bit_writer w2;
    w2.pair(1, 1, 1, 0);
    const int len2 = w2.bits;
    w2.attach();
    gi = long_granule(1, 1);
    gi.part2_3_length = len2 - 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelbit: Can't rewind stream by 1 bits!\n");

    // Bits left over after the data are skipped to the granule's end.
    bit_writer w3;
    w3.pair(1, 0, 0, 0);
    w3.put(0, 20);
    w3.put(0, 20);
    w3.attach();
    gi = long_granule(1, 1);
    gi.part2_3_length = 41;
    gi.count1table_select = 1;  // table B: every quadruple 4 bits
    EXPECT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
    EXPECT_EQ(bits_read_from(w3.bytes.data()), 41);
}

// A count1 quadruple whose code runs past the granule's end counts as zeros.
TEST_F(Layer3Decode, Count1CutAtTheEnd)
{
    bit_writer w;
    w.quad(HUFFMAN_COUNT1_A, 0b1111, 0b0000);  // 6-bit code, 4 signs
    w.attach();
    granule_info gi = long_granule(0, 0);
    gi.part2_3_length = 3;  // the code itself does not fit
    EXPECT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(xr[i], 0.0);
    gi.part2_3_length = 8;  // code and two of the four signs
    w.attach();
    EXPECT_EQ(III_dequantize_sample(xr, scf, &gi, 0, 0), 0);
    EXPECT_EQ(xr[0], 1.0);
    EXPECT_EQ(xr[1], 1.0);
    EXPECT_EQ(xr[2], 0.0);
    EXPECT_EQ(xr[3], 0.0);
}

// Side information: short blocks start region 1 at short band 3 (36 lines; 72 at 8000 Hz);
// other window-switching blocks at 36 lines (MPEG-1) or 54 / 108 lines (MPEG-2/2.5).
TEST_F(Layer3Decode, ShortBlockRegionStart)
{
    struct sicase {
        int lsf;
        int slot;
        int block_type;
        int want;
    };
    const sicase cases[] = {{0, 0, 2, 18}, {0, 2, 2, 18}, {1, 3, 2, 18}, {1, 5, 2, 18}, {1, 6, 2, 18},
                            {1, 8, 2, 36}, {0, 0, 1, 18}, {1, 3, 3, 27}, {1, 8, 1, 54}};
    for (const sicase& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " type " << c.block_type);
        bit_writer w;
        if (c.lsf) {
            w.put(0, 8);  // main_data_begin
            w.put(0, 1);  // private
            w.put(100, 12);
            w.put(50, 9);
            w.put(200, 8);
            w.put(0, 9);
        } else {
            w.put(0, 9);
            w.put(0, 5);
            w.put(0, 4);  // scfsi
            w.put(100, 12);
            w.put(50, 9);
            w.put(200, 8);
            w.put(0, 4);
        }
        w.put(1, 1);  // window switching
        w.put(static_cast<uint32_t>(c.block_type), 2);
        w.put(0, 1);
        w.put(1, 5);
        w.put(2, 5);
        w.put(0b001010011, 9);  // subblock gains 1, 2, 3
        w.put(0, 8);
        w.attach();
        layer3_side_info si = {};
        if (c.lsf)
            III_get_side_info_2(&si, 1, 0, c.slot);
        else
            III_get_side_info_1(&si, 1, 0, c.slot);
        const granule_info& gi = si.ch_gr[0][0];
        EXPECT_EQ(gi.block_type, c.block_type);
        EXPECT_EQ(gi.region1_start, c.want);
        EXPECT_EQ(gi.region2_start, 288);
        EXPECT_EQ(gi.gain_base, 56);
        EXPECT_EQ(gi.window_gain[0], 56 + 8);
        EXPECT_EQ(gi.window_gain[2], 56 + 24);
    }
}

// At 8000 Hz a short granule's region 0 covers the first 36 pairs: coded with table 0 they
// take no bits, and region 1's table starts after them.
TEST_F(Layer3Decode, EightKilohertzShortRegionDecodes)
{
    bit_writer w;
    for (int i = 0; i < 4; i++)
        w.pair(1, 1, 1, 0);
    const int len = w.bits;
    w.attach();
    granule_info gi = long_granule(40, 0, 1);
    gi.block_type = 2;
    gi.region1_start = 36;
    gi.part2_3_length = len;
    ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 8, 0), 0);
    // Pairs 36-39 lie in short band 3 (lines 24-35 of each window): interleaved positions
    // 72 + 3k + w; the walk fills window 0 of band 3 first.
    int nonzero = 0;
    for (int i = 0; i < 576; i++) {
        if (xr[i] != 0.0)
            nonzero++;
    }
    EXPECT_EQ(nonzero, 8);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(xr[72 + 3 * k], 1.0) << k;
    EXPECT_EQ(gi.short_bound[0], 4);
    EXPECT_EQ(gi.short_bound[1], 0);
}

// Region edge indices beyond the 22 long bands end at the spectrum's end.
TEST_F(Layer3Decode, RegionCountsAreBounded)
{
    for (int r0 = 0; r0 < 16; r0++) {
        for (int r1 = 0; r1 < 8; r1++) {
            bit_writer w;
            w.put(0, 9);
            w.put(0, 5);
            w.put(0, 4);
            w.put(0, 12);
            w.put(288, 9);
            w.put(210, 8);
            w.put(0, 4);
            w.put(0, 1);  // no window switching
            w.put(0, 15);
            w.put(static_cast<uint32_t>(r0), 4);
            w.put(static_cast<uint32_t>(r1), 3);
            w.put(0, 3);
            w.attach();
            layer3_side_info si = {};
            III_get_side_info_1(&si, 1, 0, 8);
            const granule_info& gi = si.ch_gr[0][0];
            const int e1 = std::min(r0 + 1, 22);
            const int e2 = std::min(r0 + r1 + 2, 22);
            ASSERT_EQ(gi.region1_start, bandInfo[8].long_edges[e1] / 2);
            ASSERT_EQ(gi.region2_start, bandInfo[8].long_edges[e2] / 2);
            ASSERT_LE(gi.region2_start, 288);
        }
    }
}

TEST_F(Layer3Decode, BigValuesAndMidSideGain)
{
    bit_writer w;
    w.put(0, 9);
    w.put(0, 3);
    w.put(0, 8);  // scfsi of two channels
    for (int ch = 0; ch < 2; ch++) {
        w.put(0, 12);
        w.put(400, 9);  // too large
        w.put(210, 8);
        w.put(0, 4);
        w.put(0, 1);
        w.put(0, 22);
        w.put(0, 3);
    }
    w.attach();
    layer3_side_info si = {};
    testing::internal::CaptureStderr();
    III_get_side_info_1(&si, 2, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "big_values too large! 400\nbig_values too large! 400\n");
    EXPECT_EQ(si.ch_gr[0][0].big_values, 288);
    EXPECT_EQ(si.ch_gr[0][0].gain_base, 256 - 210 + 2);  // mid/side: two steps lower
    EXPECT_EQ(si.ch_gr[1][0].gain_base, 256 - 210 + 2);
}

// Gain positions beyond gainpow2 (5-bit scale factors on top of small gains) are clamped.
TEST_F(Layer3Decode, GainIndexIsClamped)
{
    bit_writer w;
    w.pair(1, 1, 0, 0);
    const int len = w.bits;
    w.attach();
    granule_info gi = long_granule(1, 1);
    gi.block_type = 2;
    gi.scalefac_scale = 1;
    gi.gain_base = 256;                 // global gain 0
    gi.window_gain[0] = 256 + 8 * 7;    // subblock gain 7
    gi.part2_3_length = len;
    scf[0] = 31;
    ASSERT_EQ(III_dequantize_sample(xr, scf, &gi, 3, 0), 0);
    EXPECT_EQ(xr[0], gainpow2[GAINPOW2_SIZE - 1]);
    scf[0] = 0;
}

// Scale-factor readers never write more than 39 values and report the bits they read.
TEST_F(Layer3Decode, ScaleFactorCountsAndBits)
{
    std::vector<unsigned char> ones(64, 0xFF);
    for (int kind = 0; kind < 3; kind++) {
        granule_info gi = {};
        gi.scfsi = -1;
        gi.block_type = kind == 0 ? 0 : 2;
        gi.mixed_block_flag = kind == 2;
        for (int is = 0; is < 2; is++) {
            for (int sfc = 0; sfc < 512; sfc++) {
                int guard[SCALEFAC_MAX + 8];
                std::fill(guard, guard + SCALEFAC_MAX + 8, -7);
                gi.scalefac_compress = sfc;
                bit_reader_reset(ones.data(), ones.data() + ones.size());
                const int bits = III_get_scale_factors_2(guard, &gi, is);
                ASSERT_EQ(bits_read_from(ones.data()), bits);
                for (int i = SCALEFAC_MAX; i < SCALEFAC_MAX + 8; i++)
                    ASSERT_EQ(guard[i], -7);
                int n = 0;
                while (n < SCALEFAC_MAX && guard[n] != -7)
                    n++;
                ASSERT_EQ(n, kind == 0 ? 22 : (kind == 1 ? 39 : 38)) << sfc;
            }
        }
        for (int sfc = 0; sfc < 16; sfc++) {
            int guard[SCALEFAC_MAX + 8];
            std::fill(guard, guard + SCALEFAC_MAX + 8, -7);
            gi.scalefac_compress = sfc;
            bit_reader_reset(ones.data(), ones.data() + ones.size());
            const int bits = III_get_scale_factors_1(guard, &gi);
            ASSERT_EQ(bits_read_from(ones.data()), bits);
            const int s1 = slen[0][sfc];
            const int s2 = slen[1][sfc];
            const int want = kind == 0 ? 11 * s1 + 10 * s2 : (kind == 1 ? 18 * (s1 + s2) : 17 * s1 + 18 * s2);
            ASSERT_EQ(bits, want);
            for (int i = SCALEFAC_MAX; i < SCALEFAC_MAX + 8; i++)
                ASSERT_EQ(guard[i], -7);
            if (kind == 0) {
                EXPECT_EQ(guard[21], 0);
            }
            EXPECT_EQ(guard[0], (1 << s1) - 1);
        }
    }
}

// MPEG-1 granule 1 with every scfsi bit set reads no scale factors and keeps granule 0's.
TEST_F(Layer3Decode, ScfsiReusesGranuleZero)
{
    int s[SCALEFAC_MAX];
    for (int i = 0; i < SCALEFAC_MAX; i++)
        s[i] = i % 5;
    granule_info gi = {};
    gi.scalefac_compress = 15;
    gi.scfsi = 0xF;
    std::vector<unsigned char> ones(16, 0xFF);
    bit_reader_reset(ones.data(), ones.data() + ones.size());
    EXPECT_EQ(III_get_scale_factors_1(s, &gi), 0);
    EXPECT_EQ(bits_read_from(ones.data()), 0);
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(s[i], i % 5);
    // Bits 2 and 0 (bands 6-10 and 16-20) reuse; bands 0-5 (4 bits) and 11-15 (3 bits) read.
    gi.scfsi = 0b0101;
    bit_reader_reset(ones.data(), ones.data() + ones.size());
    EXPECT_EQ(III_get_scale_factors_1(s, &gi), 6 * 4 + 5 * 3);
    for (int i = 0; i < 21; i++) {
        const bool read = i < 6 || (i >= 11 && i < 16);
        EXPECT_EQ(s[i], read ? (i < 6 ? 15 : 7) : i % 5) << i;
    }
}

// Damaged frames: random side information and main data through the whole Layer III path
// for every version, rate and mode. Nothing may read or write outside its buffers (the
// sanitizer build checks), and the output stays within one frame.
TEST_F(Layer3Decode, RandomFramesStayInBounds)
{
    auto st = std::make_unique<decoder_state>();
    std::memset(st.get(), 0, sizeof(decoder_state));
    st->synth_pos = 1;
    std::mt19937 rng(12345);
    std::vector<unsigned char> out(8192);
    for (int trial = 0; trial < 600; trial++) {
        frame_header& fr = st->header;
        fr = {};
        fr.lsf = trial % 3 != 0;
        fr.mpeg25 = fr.lsf && (trial % 5 == 0);
        fr.rate_slot = fr.lsf ? (fr.mpeg25 ? 6 : 3) + trial % 3 : trial % 3;
        fr.mode = (trial / 3) % 4;
        fr.mode_ext = (trial / 12) % 4;
        fr.channels = fr.mode == MODE_MONO ? 1 : 2;
        fr.layer = 3;
        const int body = 1 + static_cast<int>(rng() % MAXFRAMESIZE);
        st->reservoir_index ^= 1;
        unsigned char* buf = st->reservoir[st->reservoir_index];
        for (int i = 0; i < body; i++)
            buf[RESERVOIR_BACKSTEP + i] = static_cast<unsigned char>(rng());
        // Every so often a frame of all ones: the largest counts everywhere.
        if (trial % 7 == 0)
            std::memset(buf + RESERVOIR_BACKSTEP, 0xFF, static_cast<size_t>(body));
        bit_reader_reset(buf + RESERVOIR_BACKSTEP, buf + RESERVOIR_BACKSTEP + body);
        do_layer3_sideinfo(&fr);
        int n = 0;
        testing::internal::CaptureStderr();
        do_layer3(st.get(), out.data(), &n);
        testing::internal::GetCapturedStderr();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, fr.lsf ? 576 * 2 * fr.channels : 1152 * 2 * fr.channels);
        ASSERT_GE(wordpointer, buf);
        ASSERT_LE(wordpointer, buf + RESERVOIR_BACKSTEP + body);
        st->prev_body_size = body;
        st->main_data_avail = RESERVOIR_BACKSTEP - 1;
        for (const granule_info& gi : {sideinfo.ch_gr[0][0], sideinfo.ch_gr[1][1]}) {
            ASSERT_LE(gi.big_values, 288);
            ASSERT_LE(gi.region1_start, 288);
            ASSERT_LE(gi.region2_start, 288);
        }
    }
}

}  // namespace
