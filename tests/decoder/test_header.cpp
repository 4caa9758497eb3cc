// Frame headers, the header search over queued input, and the bit reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bit_reader.h"
#include "decoder_state.h"
#include "frame_header.h"
#include "input_queue.h"

namespace {

// Header word from its fields (layer 1-3; version 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5).
uint32_t make_head(int version, int layer, int bitrate_index, int rate_index, int padding = 0,
                   int mode = 0, int mode_ext = 0, int protection_bit = 1)
{
    uint32_t h = 0xFFE00000u;
    if (version != 25)
        h |= 1u << 20;
    if (version == 1)
        h |= 1u << 19;
    h |= static_cast<uint32_t>(4 - layer) << 17;
    h |= static_cast<uint32_t>(protection_bit) << 16;
    h |= static_cast<uint32_t>(bitrate_index) << 12;
    h |= static_cast<uint32_t>(rate_index) << 10;
    h |= static_cast<uint32_t>(padding) << 9;
    h |= static_cast<uint32_t>(mode) << 6;
    h |= static_cast<uint32_t>(mode_ext) << 4;
    return h;
}

struct state_holder {
    std::unique_ptr<decoder_state> st{new decoder_state()};
    state_holder()
    {
        std::memset(st.get(), 0, sizeof(decoder_state));
        st->prev_body_size = -1;
    }
    ~state_holder() { free_queue(st.get()); }
    void append(const std::vector<unsigned char>& b) { ASSERT_EQ(queue_append(st.get(), b.data(), static_cast<int>(b.size())), 0); }
};

void put_head(std::vector<unsigned char>& v, uint32_t h)
{
    v.push_back(static_cast<unsigned char>(h >> 24));
    v.push_back(static_cast<unsigned char>(h >> 16));
    v.push_back(static_cast<unsigned char>(h >> 8));
    v.push_back(static_cast<unsigned char>(h));
}

}  // namespace

TEST(FrameHeader, FrameLengthsOfEachLayerAndVersion)
{
    struct Case {
        int version, layer, bitrate_index, rate_index, padding;
        int frame_bytes;  // header included
    } cases[] = {
        {1, 3, 9, 0, 0, 417},   // 128 kbit/s 44.1 kHz
        {1, 3, 9, 0, 1, 418},
        {1, 1, 14, 2, 0, 672},  // 448 kbit/s 32 kHz
        {1, 1, 14, 2, 1, 676},
        {1, 2, 14, 1, 0, 1152}, // 384 kbit/s 48 kHz
        {2, 3, 8, 0, 0, 208},   // MPEG-2 64 kbit/s 22.05 kHz
        {2, 3, 8, 0, 1, 209},
        {1, 3, 14, 2, 0, 1440}, // 320 kbit/s 32 kHz
        {2, 2, 14, 2, 0, 1440}, // MPEG-2 Layer II 160 kbit/s 16 kHz
        {25, 3, 4, 2, 0, 288},  // MPEG-2.5 32 kbit/s 8 kHz: 72000*32/8000
        {2, 1, 14, 1, 0, 512},  // MPEG-2 Layer I 256 kbit/s 24 kHz: 12000*256/24000*4
    };
    for (const Case& c : cases) {
        const uint32_t h = make_head(c.version, c.layer, c.bitrate_index, c.rate_index, c.padding);
        ASSERT_EQ(head_check(h, 0), 1);
        frame_header fr{};
        EXPECT_EQ(decode_header(&fr, h), 1);
        EXPECT_EQ(fr.body_size + 4, c.frame_bytes) << c.version << " " << c.layer << " " << c.bitrate_index;
        EXPECT_EQ(fr.layer, c.layer);
        EXPECT_EQ(fr.padding, c.padding);
    }
}

TEST(FrameHeader, FieldsAndRateSlots)
{
    frame_header fr{};
    decode_header(&fr, make_head(1, 3, 9, 1, 0, 3, 2, 0) | 0x0Fu);
    EXPECT_EQ(fr.lsf, 0);
    EXPECT_EQ(fr.mpeg25, 0);
    EXPECT_EQ(fr.rate_slot, 1);
    EXPECT_EQ(fr.channels, 1);
    EXPECT_EQ(fr.mode, 3);
    EXPECT_EQ(fr.mode_ext, 2);
    EXPECT_EQ(fr.crc_present, 1);
    EXPECT_EQ(fr.copyright, 1);
    EXPECT_EQ(fr.original, 1);
    EXPECT_EQ(fr.emphasis, 3);
    EXPECT_EQ(freqs[fr.rate_slot], 48000);

    decode_header(&fr, make_head(2, 3, 5, 2));
    EXPECT_EQ(fr.lsf, 1);
    EXPECT_EQ(fr.rate_slot, 5);
    EXPECT_EQ(fr.channels, 2);
    EXPECT_EQ(fr.crc_present, 0);

    // MPEG-2.5: first twelve bits 0xFFE.
    const uint32_t h25 = make_head(25, 3, 4, 1);
    EXPECT_EQ(h25 >> 20, 0xFFEu);
    ASSERT_EQ(head_check(h25, 0), 1);
    decode_header(&fr, h25);
    EXPECT_EQ(fr.lsf, 1);
    EXPECT_EQ(fr.mpeg25, 1);
    EXPECT_EQ(fr.rate_slot, 7);
    EXPECT_EQ(freqs[fr.rate_slot], 12000);
    // Bit 20 clear with bit 19 set also decodes as MPEG-2.5.
    ASSERT_EQ(head_check(h25 | (1u << 19), 0), 1);
    decode_header(&fr, h25 | (1u << 19));
    EXPECT_EQ(fr.mpeg25, 1);
}

TEST(FrameHeader, FreeFormatLayer3HasLengthZeroUntilMeasured)
{
    const uint32_t h = make_head(1, 3, 0, 0, 1);
    ASSERT_EQ(head_check(h, 0), 1);
    frame_header fr{};
    decode_header(&fr, h);
    EXPECT_EQ(fr.body_size, 0);
    EXPECT_EQ(fr.bitrate_index, 0);
}

TEST(FrameHeader, RefusedHeaders)
{
    const uint32_t good = make_head(1, 3, 9, 0);
    EXPECT_EQ(head_check(good, 0), 1);
    EXPECT_EQ(head_check(good & ~(3u << 17), 0), 0);             // layer bits 00
    EXPECT_EQ(head_check(good | (15u << 12), 0), 0);             // bitrate index 15
    EXPECT_EQ(head_check(good | (3u << 10), 0), 0);              // sample-rate index 3
    EXPECT_EQ(head_check(good & ~(1u << 21), 0), 0);             // sync
    EXPECT_EQ(head_check(good, 2), 0);                           // other layer wanted
    EXPECT_EQ(head_check(good, 3), 1);
    EXPECT_EQ(head_check(good | 2u, 0), 1);                      // emphasis 2 passes
}

// Free-format Layer I and II headers pass the check; their frames are measured before
// their data are decoded, so the header gives length 0.
TEST(FrameHeader, FreeFormatLayer1And2AreAcceptedWithLengthZero)
{
    for (const int layer : {1, 2}) {
        for (const int padding : {0, 1}) {
            const uint32_t h = make_head(1, layer, 0, 0, padding);
            EXPECT_EQ(head_check(h, 0), 1) << "layer " << layer;
            frame_header fr{};
            decode_header(&fr, h);
            EXPECT_EQ(fr.body_size, 0) << "layer " << layer << " padding " << padding;
            EXPECT_EQ(fr.bitrate_index, 0);
        }
    }
}

TEST(HeaderSearch, FindsHeaderAcrossChunksWithoutConsuming)
{
    state_holder s;
    std::vector<unsigned char> a = {0x00, 0x12, 0xFF}, b = {0xFB}, c;
    const uint32_t h = make_head(1, 3, 9, 0);
    c.push_back(static_cast<unsigned char>(h >> 8));
    c.push_back(static_cast<unsigned char>(h));
    c.push_back(0x55);
    s.append(a);
    s.append(b);
    s.append(c);
    EXPECT_EQ(s.st->bytes_buffered, 7);
    EXPECT_EQ(sync_buffer(s.st.get(), 0), 2);
    EXPECT_EQ(s.st->bytes_buffered, 7);
    skip_bytes(s.st.get(), 2);
    EXPECT_EQ(sync_buffer(s.st.get(), 0), 0);
    read_head(s.st.get());
    EXPECT_EQ(s.st->raw_header, h);
    EXPECT_EQ(s.st->bytes_buffered, 1);
    // The exhausted chunks are gone: only the last one is left.
    EXPECT_EQ(s.st->oldest, s.st->newest);
    EXPECT_EQ(read_byte(s.st.get()), 0x55);
    EXPECT_EQ(s.st->bytes_buffered, 0);
    EXPECT_EQ(sync_buffer(s.st.get(), 0), -1);
}

// A search from an offset finds the first header that starts at or after it, wherever the
// chunk boundaries lie; one that starts before the offset is not found, nor are consumed bytes.
TEST(HeaderSearch, FromAnOffsetFindsTheFirstHeaderStartingThere)
{
    const uint32_t h = make_head(1, 3, 9, 0);
    std::vector<unsigned char> all(40, 0x11);
    for (const int at : {3, 17, 30}) {
        for (int k = 0; k < 4; ++k)
            all[size_t(at + k)] = static_cast<unsigned char>(h >> (24 - 8 * k));
    }
    for (const int cut : {3, 4, 5, 18, 19, 32}) {
        state_holder s;
        s.append(std::vector<unsigned char>(all.begin(), all.begin() + 2));  // consumed below
        s.append(std::vector<unsigned char>(all.begin() + 2, all.begin() + cut));
        s.append(std::vector<unsigned char>(all.begin() + cut, all.end()));
        skip_bytes(s.st.get(), 2);
        for (int start = 0; start < 38; ++start) {
            const int want = start <= 1 ? 1 : start <= 15 ? 15 : start <= 28 ? 28 : -1;
            EXPECT_EQ(find_header(s.st.get(), start, 0, nullptr), want) << "cut " << cut << " start " << start;
        }
    }
}

TEST(HeaderSearch, NeverAcceptsReservedValues)
{
    state_holder s;
    std::vector<unsigned char> v;
    const uint32_t good = make_head(1, 3, 9, 0);
    put_head(v, good & ~(3u << 17));
    put_head(v, good | (15u << 12));
    put_head(v, good | (3u << 10));
    put_head(v, good);
    s.append(v);
    EXPECT_EQ(sync_buffer(s.st.get(), 0), 12);
}

TEST(HeaderSearch, StreamLayerAndMatchRestrictTheSearch)
{
    state_holder s;
    decode_header(&s.st->header, make_head(1, 3, 9, 0, 0, 0));
    std::vector<unsigned char> v;
    put_head(v, make_head(1, 2, 9, 0));           // other layer: skipped once a layer is known
    put_head(v, make_head(1, 3, 9, 1));           // other sample rate
    put_head(v, make_head(2, 3, 9, 0));           // other version
    put_head(v, make_head(1, 3, 5, 0, 1, 1, 2));  // only bitrate, padding, mode ext differ
    s.append(v);
    EXPECT_EQ(sync_buffer(s.st.get(), 0), 4);
    EXPECT_EQ(sync_buffer(s.st.get(), 1), 12);
    EXPECT_EQ(find_header(s.st.get(), 5, 0, nullptr), 8);
    s.st->header.layer = 0;
    EXPECT_EQ(sync_buffer(s.st.get(), 0), 0);
}

TEST(HeaderSearch, PeekReadsAcrossChunks)
{
    state_holder s;
    s.append({1, 2, 3});
    s.append({4, 5});
    s.append({6});
    unsigned char d[8] = {0};
    EXPECT_EQ(peek_bytes(s.st.get(), 2, d, 3), 3);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], 4);
    EXPECT_EQ(d[2], 5);
    EXPECT_EQ(peek_bytes(s.st.get(), 4, d, 8), 2);
    EXPECT_EQ(s.st->bytes_buffered, 6);
}

TEST(BitReader, ReadsMostSignificantFirst)
{
    unsigned char buf[8] = {0xA5, 0x3C, 0xFF, 0x00, 0x81, 0x7E, 0, 0};
    bit_reader_reset(buf, buf + 6);
    EXPECT_EQ(getbits(0), 0u);
    EXPECT_EQ(wordpointer, buf);
    EXPECT_EQ(bitindex, 0);
    EXPECT_EQ(getbits(4), 0xAu);
    EXPECT_EQ(get_single_bit(), 0u);
    EXPECT_EQ(getbits_fast(3), 0x5u);
    EXPECT_EQ(getbits_fast(9), 0x3Cu << 1 | 1u);
    EXPECT_EQ(bitindex, 1);
    EXPECT_EQ(getbits_fast(0), 0u);
    EXPECT_EQ(bitindex, 1);
    // 17 bits from bit index 7 span three bytes.
    bit_reader_reset(buf, buf + 6);
    getbits(7);
    EXPECT_EQ(getbits(17), ((0xA53CFFu << 7) & 0xFFFFFFu) >> 7);
    EXPECT_EQ(wordpointer, buf + 3);
    EXPECT_EQ(bitindex, 0);
}

TEST(BitReader, ReadsPastTheDataGiveZerosAndStayInside)
{
    unsigned char buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Only the first two bytes are data; the bytes after the limit must not be read.
    bit_reader_reset(buf, buf + 2);
    EXPECT_EQ(getbits(12), 0xFFFu);
    EXPECT_EQ(getbits(8), 0xF0u);
    EXPECT_EQ(getbits(17), 0u);
    EXPECT_EQ(getbits_fast(9), 0u);
    EXPECT_EQ(get_single_bit(), 0u);
    EXPECT_LE(wordpointer, buf + 2);
    // The last whole bits before the limit still read right through the short window.
    bit_reader_reset(buf, buf + 1);
    EXPECT_EQ(getbits(8), 0xFFu);
    EXPECT_EQ(wordpointer, buf + 1);
}

TEST(BitReader, BackStepCopiesThePreviousFrameTail)
{
    state_holder s;
    decoder_state* st = s.st.get();
    // Before any frame: back-step 0 succeeds, anything else fails.
    st->reservoir_index = 1;
    unsigned char* cur = st->reservoir[1] + RESERVOIR_BACKSTEP;
    bit_reader_reset(cur, cur);
    EXPECT_EQ(set_pointer(st, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_pointer(st, 10), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't step back 10!\n");
    EXPECT_EQ(wordpointer, cur);
    // Previous frame of 100 bytes in buffer 0: its last 3 bytes come in front.
    st->prev_body_size = 100;
    st->main_data_avail = 100;
    for (int i = 0; i < 100; i++)
        st->reservoir[0][RESERVOIR_BACKSTEP + i] = static_cast<unsigned char>(i);
    cur[0] = 0xEE;
    bit_reader_reset(cur, cur + 1);
    ASSERT_EQ(set_pointer(st, 3), 0);
    EXPECT_EQ(wordpointer, cur - 3);
    EXPECT_EQ(getbits(8), 97u);
    EXPECT_EQ(getbits(8), 98u);
    EXPECT_EQ(getbits(16), (99u << 8) | 0xEE);
    EXPECT_EQ(st->last_backstep, 3);

    // More than the previous frames hold: no step, a message, but what is there is still
    // placed in front so the main data stay contiguous.
    st->main_data_avail = 5;
    bit_reader_reset(cur, cur + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_pointer(st, 6), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't step back 6!\n");
    EXPECT_EQ(wordpointer, cur);
    EXPECT_EQ(st->last_backstep, 5);
    EXPECT_EQ(cur[-5], 95);
    EXPECT_EQ(cur[-1], 99);
}

// The frame check word, fed a byte at a time, against the register fed bit by bit, over
// random headers and data of every length up to 300 bits (partial last bytes included).
TEST(FrameCheckWord, EqualsTheBitByBitRegister)
{
    auto bit_by_bit = [](uint32_t header, const unsigned char* start, long bits) {
        unsigned int crc = 0xFFFF;
        auto feed = [&crc](unsigned int bit) {
            const unsigned int t = ((crc >> 15) ^ bit) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (t)
                crc ^= 0x8005u;
        };
        for (int b = 15; b >= 0; b--)
            feed((header >> b) & 1u);
        for (long i = 0; i < bits; i++)
            feed((start[i >> 3] >> (7 - (i & 7))) & 1u);
        return crc;
    };
    uint32_t seed = 0x9E3779B9u;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    unsigned char data[40];
    for (int trial = 0; trial < 20; trial++) {
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(next());
        const uint32_t header = next();
        for (long bits = 0; bits <= 8L * static_cast<long>(sizeof data) - 20; bits++)
            ASSERT_EQ(frame_check_word(header, data, bits), bit_by_bit(header, data, bits))
                << "trial " << trial << ", " << bits << " bits";
    }
}
