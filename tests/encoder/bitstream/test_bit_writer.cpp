// Bit writer, header ring and output buffer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_bitstream_support.h"

using namespace bstest;

namespace {

const stream_format kMpeg1Stereo{1, 44100, 0, 9, 1, 0};  // 128 kbit/s, 417 bytes

// The bits of `data` from bit `from` on, as a string of 0 and 1.
std::string bits_of(const std::vector<uint8_t>& data, size_t from, size_t count) {
    bit_reader r(data, from);
    std::string s;
    for (size_t i = 0; i < count; ++i) s += r.get(1) ? '1' : '0';
    return s;
}

std::string ascii_bits(const std::string& text) {
    std::string s;
    for (unsigned char c : text)
        for (int i = 7; i >= 0; --i) s += ((c >> i) & 1) ? '1' : '0';
    return s;
}

TEST(BitWriter, AppendsMostSignificantBitFirstAcrossBytes) {
    writer_fixture f(kMpeg1Stereo);
    put_bits(f.state, 0x5, 3);     // 101
    put_bits(f.state, 0x0, 0);     // nothing
    put_bits(f.state, 0x1FF, 9);   // 111111111
    put_bits(f.state, 0x2, 4);     // 0010
    EXPECT_EQ(f.state->bitbuf.bits_written, 16);
    std::vector<uint8_t> out = f.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 0xBF);  // 101 11111
    EXPECT_EQ(out[1], 0xF2);  // 1111 0010
}

TEST(BitWriter, MasksValuesToTheirWidth) {
    writer_fixture f(kMpeg1Stereo);
    put_bits(f.state, 0xFFFFFFFFu, 3);
    put_bits(f.state, 0x100, 5);  // only the low 5 bits (0) count
    std::vector<uint8_t> out = f.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0xE0);
}

TEST(BitWriter, RandomWidthsAroundADueHeaderGiveTheBitsOneAtATime) {
    writer_fixture f(kMpeg1Stereo);
    // A composed header due at bit 200 (byte 25) of the stream.
    const int header_bytes = f.state->sideinfo_bytes;
    prepared_header& h = f.state->header_ring[0];
    for (int i = 0; i < PREPARED_HEADER_BYTES; ++i) h.buf[i] = static_cast<uint8_t>(0x5A ^ (7 * i));
    h.write_at = 200;
    f.state->header_prep_slot = 1;
    f.state->header_ring[1].write_at = 200 + 8 * 417;

    // Enough writes of 0-32 bits to make the buffer grow on the way.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> width(0, 32);
    std::string expected;
    for (int k = 0; k < 12000; ++k) {
        const int n = k < 40 ? 1 + k % 13 : width(rng);
        const uint32_t value = static_cast<uint32_t>(rng());
        put_bits(f.state, value, n);
        for (int b = n - 1; b >= 0; --b) expected += ((value >> b) & 1) ? '1' : '0';
    }
    EXPECT_EQ(f.state->header_write_slot, 1);
    EXPECT_EQ(f.state->bitbuf.bits_written, static_cast<int>(expected.size()) + 8 * header_bytes);
    const std::vector<uint8_t> out = f.take();
    ASSERT_EQ(out.size(), (expected.size() + 8 * header_bytes + 7) / 8);
    EXPECT_EQ(bits_of(out, 0, 200), expected.substr(0, 200));
    for (int i = 0; i < header_bytes; ++i) ASSERT_EQ(out[25 + i], h.buf[i]) << "header byte " << i;
    const size_t rest = expected.size() - 200;
    EXPECT_EQ(bits_of(out, 200 + 8 * header_bytes, rest), expected.substr(200));
    // The last byte is padded with 0s.
    const size_t used = 200 + 8 * header_bytes + rest;
    EXPECT_EQ(bits_of(out, used, out.size() * 8 - used), std::string(out.size() * 8 - used, '0'));
}

TEST(BitWriter, NoHeaderIsInsertedWhenNoneIsPending) {
    // Right after init the next header's position is bit 0, but no header has
    // been composed: the first byte must be the data itself.
    writer_fixture f(kMpeg1Stereo);
    put_bits(f.state, 0xAB, 8);
    put_bits(f.state, 0xCD, 8);
    std::vector<uint8_t> out = f.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    EXPECT_EQ(f.state->header_write_slot, 0);
}

TEST(BitWriter, StuffingWritesNameVersionThenAlternatingBits) {
    struct Case {
        int bits;
        std::string expect;
    };
    const Case cases[] = {
        {7, "0101010"},
        {8, ascii_bits("M")},
        {31, ascii_bits("MUP") + "0101010"},
        {32, ascii_bits("MUPA")},
        {40, ascii_bits("MUPA") + "01010101"},
        {64, ascii_bits("MUPA3.93")},
        {72, ascii_bits("MUPA3.93") + "01010101"},
    };
    for (const Case& c : cases) {
        writer_fixture f(kMpeg1Stereo);
        stuff_ancillary(f.s, c.bits);
        EXPECT_EQ(f.state->bitbuf.bits_written, c.bits);
        std::vector<uint8_t> out = f.take();
        EXPECT_EQ(bits_of(out, 0, static_cast<size_t>(c.bits)), c.expect) << c.bits << " bits";
    }
}

TEST(BitWriter, AlternatingStuffingContinuesAcrossCalls) {
    writer_fixture f(kMpeg1Stereo);
    stuff_ancillary(f.s, 5);  // 01010
    stuff_ancillary(f.s, 3);  // continues: 101
    std::vector<uint8_t> out = f.take();
    EXPECT_EQ(bits_of(out, 0, 8), "01010101");
    EXPECT_EQ(f.state->ancillary_bit, 0);
}

TEST(BitWriter, LongAndEvenAlternatingRunsKeepAlternating) {
    writer_fixture f(kMpeg1Stereo);
    std::string expected;
    int bit = 0;
    // Runs below 8 bits are all alternating bits, the name comes first in longer ones.
    for (int n : {6, 2, 4, 7, 1, 6}) {
        stuff_ancillary(f.s, n);
        for (int k = 0; k < n; ++k, bit ^= 1) expected += bit ? '1' : '0';
    }
    const std::string version = get_mupa_short_version();
    const int tail = 101;
    stuff_ancillary(f.s, 32 + 8 * static_cast<int>(version.size()) + tail);
    expected += ascii_bits("MUPA") + ascii_bits(version);
    for (int k = 0; k < tail; ++k, bit ^= 1) expected += bit ? '1' : '0';
    EXPECT_EQ(f.state->ancillary_bit, bit);
    const std::vector<uint8_t> out = f.take();
    EXPECT_EQ(bits_of(out, 0, expected.size()), expected);
}

TEST(CopyBuffer, RoomRules) {
    writer_fixture f(kMpeg1Stereo);
    uint8_t out[8] = {};
    // Empty buffer: 0 whatever the room.
    EXPECT_EQ(copy_buffer(f.state, out, 0, 0), 0);
    EXPECT_EQ(copy_buffer(f.state, out, MUPA_ROOM_UNLIMITED, 0), 0);

    for (uint8_t b : {1, 2, 3}) put_bits(f.state, b, 8);
    // Too small: -1 and nothing taken.
    EXPECT_EQ(copy_buffer(f.state, out, 2, 0), -1);
    // A caller buffer exactly full leaves room 0: that is no room, not "unlimited".
    EXPECT_EQ(copy_buffer(f.state, out, 0, 0), -1);
    EXPECT_EQ(copy_buffer(f.state, out, mupa_room_left(16, 16), 0), -1);
    // Enough room: all three.
    EXPECT_EQ(copy_buffer(f.state, out, 3, 0), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(copy_buffer(f.state, out, 3, 0), 0);

    // The caller's size 0 is the one way to say "large enough".
    EXPECT_EQ(mupa_room_left(0, 5000), MUPA_ROOM_UNLIMITED);
    EXPECT_EQ(mupa_room_left(100, 40), 60);
    EXPECT_EQ(mupa_room_left(100, 100), 0);
    EXPECT_EQ(mupa_room_left(100, 140), 0);
}

TEST(CopyBuffer, AudioBytesContinueTheMusicChecksum) {
    writer_fixture f(kMpeg1Stereo);
    uint8_t out[16];
    for (char c : std::string("123456789")) put_bits(f.state, static_cast<uint8_t>(c), 8);
    ASSERT_EQ(copy_buffer(f.state, out, 16, 0), 9);
    EXPECT_EQ(f.state->music_crc, 0);  // tag bytes are not audio
    for (char c : std::string("123456789")) put_bits(f.state, static_cast<uint8_t>(c), 8);
    ASSERT_EQ(copy_buffer(f.state, out, 16, 1), 9);
    EXPECT_EQ(f.state->music_crc, 0xBB3D);  // CRC-16/ARC check value of "123456789"
}

TEST(BitBuffer, GrowsForLongTagsAndKeepsEveryByte) {
    writer_fixture f(kMpeg1Stereo);
    const int n = 3 * BIT_BUFFER_SIZE + 7;
    for (int i = 0; i < n; ++i) add_dummy_byte(f.s, static_cast<uint8_t>(i * 7));
    std::vector<uint8_t> out(static_cast<size_t>(n));
    ASSERT_EQ(copy_buffer(f.state, out.data(), n, 0), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<uint8_t>(i * 7));
    EXPECT_TRUE(captured_errors().empty());
}

TEST(BitBuffer, OverflowBeyondItsLimitFailsWithAMessage) {
    writer_fixture f(kMpeg1Stereo);
    f.state->bitbuf.buf_limit = BIT_BUFFER_SIZE + 100;
    for (int i = 0; i < BIT_BUFFER_SIZE + 1000; ++i) add_dummy_byte(f.s, 0x55);
    for (int i = 0; i < 1000; ++i) put_bits(f.state, 0xAA, 8);
    EXPECT_LE(f.state->bitbuf.byte_index, f.state->bitbuf.buf_size - 1);
    EXPECT_LE(f.state->bitbuf.buf_size, BIT_BUFFER_SIZE + 100);
    std::vector<uint8_t> out(BIT_BUFFER_SIZE * 2);
    EXPECT_EQ(copy_buffer(f.state, out.data(), MUPA_ROOM_UNLIMITED, 0), mupa_err_no_memory);
    EXPECT_NE(captured_errors().find("output bit buffer"), std::string::npos);
    // The stream stays refused: no partial output is ever handed out.
    put_bits(f.state, 1, 8);
    EXPECT_EQ(copy_buffer(f.state, out.data(), MUPA_ROOM_UNLIMITED, 0), mupa_err_no_memory);
}

}  // namespace
