// Bit reader over the stored frame data in the reservoir buffers of the decoder state.
//
// The reader is process-wide: `wordpointer` is the byte holding the next unread bit,
// `bitindex` (0-7) the bits of that byte already read, most significant first.
// `bitlimit` is the end of the bytes stored for the current frame: every byte at or past it
// reads as zero, and the reader never moves past it, so a damaged frame that asks for more
// bits than it holds gets zeros and no read leaves the buffer.
#ifndef MUPA_DECODER_BIT_READER_H
#define MUPA_DECODER_BIT_READER_H

#include <cstdint>
#include <cstring>

#include "frame_header.h"

struct decoder_state;

extern unsigned char* wordpointer;
extern int bitindex;
extern unsigned char* bitlimit;

// Slow path of the readers near or past bitlimit (bit_reader.cpp).
unsigned int getbits_tail(int n);

// Next n bits (0-17), most significant first.
inline unsigned int getbits(int n)
{
    if (n <= 0)
        return 0;
    if (bitlimit - wordpointer < 4) {
        if (bitlimit - wordpointer < 3)
            return getbits_tail(n);
        unsigned int w = (static_cast<unsigned int>(wordpointer[0]) << 16) |
                         (static_cast<unsigned int>(wordpointer[1]) << 8) | wordpointer[2];
        w = (w << bitindex) & 0xFFFFFFu;
        w >>= 24 - n;
        bitindex += n;
        wordpointer += bitindex >> 3;
        bitindex &= 7;
        return w;
    }
    // Four bytes at once, the first most significant.
    uint32_t w;
    std::memcpy(&w, wordpointer, 4);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    w = (w << bitindex) >> (32 - n);
    bitindex += n;
    wordpointer += bitindex >> 3;
    bitindex &= 7;
    return w;
}

// Three consecutive n-bit values (n 0-16) into first, second, third: the same as three
// getbits(n), from one eight-byte load away from the limit.
inline void getbits_three(int n, unsigned int& first, unsigned int& second, unsigned int& third)
{
    if (n <= 0) {
        first = second = third = 0;
        return;
    }
    if (bitlimit - wordpointer < 8) {
        first = getbits(n);
        second = getbits(n);
        third = getbits(n);
        return;
    }
    uint64_t w;
    std::memcpy(&w, wordpointer, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    // 7 bits already read and 48 to read fit the 64.
    w <<= bitindex;
    first = static_cast<unsigned int>(w >> (64 - n));
    second = static_cast<unsigned int>((w << n) >> (64 - n));
    third = static_cast<unsigned int>((w << (2 * n)) >> (64 - n));
    bitindex += 3 * n;
    wordpointer += bitindex >> 3;
    bitindex &= 7;
}

// Next n bits (0-9), most significant first; reads a two-byte window.
inline unsigned int getbits_fast(int n)
{
    if (n <= 0)
        return 0;
    if (bitlimit - wordpointer < 2)
        return getbits_tail(n);
    unsigned int w = (static_cast<unsigned int>(wordpointer[0]) << 8) | wordpointer[1];
    w = (w << bitindex) & 0xFFFFu;
    w >>= 16 - n;
    bitindex += n;
    wordpointer += bitindex >> 3;
    bitindex &= 7;
    return w;
}

// One bit, read like a 1-bit getbits_fast.
inline unsigned int get_single_bit()
{
    if (wordpointer >= bitlimit)
        return 0;
    unsigned int b = (static_cast<unsigned int>(wordpointer[0]) << bitindex) & 0xFFu;
    b >>= 7;
    bitindex++;
    wordpointer += bitindex >> 3;
    bitindex &= 7;
    return b;
}

// Bits from the reader's position to bitlimit.
inline long bits_left()
{
    return bitlimit > wordpointer ? (bitlimit - wordpointer) * 8L - bitindex : 0;
}

// The 16-bit frame check word (generator x^16 + x^15 + x^2 + 1, all ones at the start)
// over the header's last two bytes and the first `bits` bits from `start`.
unsigned int frame_check_word(uint32_t header, const unsigned char* start, long bits);

// For a frame with a check word (the two bytes before `start`): whether it matches the
// header and the `bits` bits from `start`. True for a frame without one.
bool check_word_matches(const decoder_state* mp, const unsigned char* start, long bits);

// Puts the reader at byte `pos` (bit 0) with `limit` as the end of the readable bytes.
void bit_reader_reset(unsigned char* pos, unsigned char* limit);

// Steps the reader back by `backstep` bytes (0-511) into the previous frame's stored data,
// which is copied in front of the current frame's data. Returns 0, or -1 (with a message)
// when there is no previous frame to step into or it holds fewer than `backstep` bytes of
// main data (mp->main_data_avail).
int set_pointer(decoder_state* mp, long backstep);

#endif
