// Bit reader over the reservoir buffers, and the Layer III back-step.
#include "bit_reader.h"

#include <cstdio>
#include <cstring>

#include "decoder_state.h"

unsigned char* wordpointer = nullptr;
int bitindex = 0;
unsigned char* bitlimit = nullptr;

unsigned int getbits_tail(int n)
{
    // Same window as getbits, with every byte at or past the limit read as zero.
    unsigned int w = 0;
    for (int k = 0; k < 3; k++) {
        w <<= 8;
        if (wordpointer + k < bitlimit)
            w |= wordpointer[k];
    }
    w = (w << bitindex) & 0xFFFFFFu;
    w >>= 24 - n;
    const long ahead = bitlimit - wordpointer;
    const long step = (bitindex + n) >> 3;
    if (step >= ahead) {
        // Ran out of data: the reader stays at the end, later reads give zeros.
        wordpointer = bitlimit;
        bitindex = 0;
    } else {
        bitindex += n;
        wordpointer += bitindex >> 3;
        bitindex &= 7;
    }
    return w;
}

namespace {

// The check word's register after eight bits fed through it, most significant first:
// (crc << 8) ^ check_word_step[(crc >> 8) ^ byte], for a register starting at zero in its
// low byte.
struct check_word_table {
    uint16_t step[256];
    constexpr check_word_table() : step()
    {
        for (unsigned int v = 0; v < 256; v++) {
            unsigned int crc = v << 8;
            for (int b = 0; b < 8; b++)
                crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x8005u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
            step[v] = static_cast<uint16_t>(crc);
        }
    }
};
constexpr check_word_table check_word_steps;

inline unsigned int feed_byte(unsigned int crc, unsigned int byte)
{
    return ((crc << 8) & 0xFFFFu) ^ check_word_steps.step[((crc >> 8) ^ byte) & 0xFFu];
}

}  // namespace

unsigned int frame_check_word(uint32_t header, const unsigned char* start, long bits)
{
    unsigned int crc = 0xFFFF;
    crc = feed_byte(crc, (header >> 8) & 0xFFu);
    crc = feed_byte(crc, header & 0xFFu);
    const long whole = bits >> 3;
    for (long i = 0; i < whole; i++)
        crc = feed_byte(crc, start[i]);
    // The bits of a last partial byte one at a time.
    for (long i = 8 * whole; i < bits; i++) {
        const unsigned int bit = static_cast<unsigned int>(start[i >> 3] >> (7 - (i & 7))) & 1u;
        const unsigned int t = ((crc >> 15) ^ bit) & 1u;
        crc = (crc << 1) & 0xFFFFu;
        if (t)
            crc ^= 0x8005u;
    }
    return crc;
}

bool check_word_matches(const decoder_state* mp, const unsigned char* start, long bits)
{
    if (!mp->header.crc_present)
        return true;
    const unsigned int stored = (static_cast<unsigned int>(start[-2]) << 8) | start[-1];
    return frame_check_word(mp->raw_header, start, bits) == stored;
}

void bit_reader_reset(unsigned char* pos, unsigned char* limit)
{
    wordpointer = pos;
    bitindex = 0;
    bitlimit = limit;
}

int set_pointer(decoder_state* mp, long backstep)
{
    if (mp->prev_body_size < 0 && backstep > 0) {
        std::fprintf(stderr, "Can't step back %ld!\n", backstep);
        return -1;
    }
    unsigned char* const buf = mp->reservoir[mp->reservoir_index];
    if (backstep < 0 || backstep > RESERVOIR_BACKSTEP || wordpointer - backstep < buf)
        return -1;
    // The previous frame's main data (main_data_avail bytes ending where its stored body
    // ends) go in front of the current frame's data, as far as they reach, so that the
    // main data stay contiguous for later frames even when this one cannot be decoded.
    long have = mp->main_data_avail;
    if (have > backstep)
        have = backstep;
    if (have < 0)
        have = 0;
    if (have > 0) {
        const unsigned char* const other = mp->reservoir[mp->reservoir_index ^ 1];
        long end = RESERVOIR_BACKSTEP + mp->prev_body_size;
        if (end > RESERVOIR_SIZE)
            end = RESERVOIR_SIZE;
        if (have > end)
            have = end;
        std::memcpy(wordpointer - have, other + end - have, static_cast<size_t>(have));
    }
    mp->last_backstep = static_cast<int>(have);
    if (have < backstep) {
        // Main data that are not there (a stream cut out of a longer one, or after
        // damaged frames): this frame yields no samples instead of garbage.
        std::fprintf(stderr, "Can't step back %ld!\n", backstep);
        return -1;
    }
    wordpointer -= backstep;
    bitindex = 0;
    return 0;
}
