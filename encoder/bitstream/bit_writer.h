// Bit writer, header ring and output buffer (the frame formatter is in
// frame_formatter.h).
//
// Main data and tag bytes are appended to the byte stream; each frame's header
// and side information is composed ahead of time in a ring slot and inserted
// whole when the stream reaches its scheduled bit position. Bytes leave only
// through copy_buffer.
#ifndef MUPA_BIT_WRITER_H
#define MUPA_BIT_WRITER_H

#include <climits>
#include <cstdint>
#include <cstring>

#include "encoder_state.h"

// Result of the writer when its ring of pending headers has no free slot: an
// internal error (nothing is overwritten; the frame is not written).
constexpr int mupa_err_header_ring_full = -6;

// Stores the eight bytes of word at p, most significant first.
inline void store_big_endian(uint8_t* p, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
    std::memcpy(p, &word, sizeof word);
#else
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(word >> (56 - 8 * k));
#endif
}

// Room value meaning "the caller's buffer is large enough" (caller's size 0).
constexpr int MUPA_ROOM_UNLIMITED = INT_MAX;

// Room left in a caller's buffer of caller_size bytes after used bytes:
// MUPA_ROOM_UNLIMITED when caller_size is 0, else caller_size - used (never
// negative). Pass its result as copy_buffer's room.
inline int mupa_room_left(int caller_size, int used) {
    if (caller_size == 0) return MUPA_ROOM_UNLIMITED;
    return caller_size > used ? caller_size - used : 0;
}

// Allocates (16384 bytes) and resets the bit buffer and the header ring.
// 0, or mupa_err_no_memory.
int init_bit_stream_w(encoder_state* state);

// Appends the low n bits of value (n 0..31), inserting a due header when a new
// byte starts.
void put_bits(encoder_state* state, uint32_t value, int n);

// Appends one byte ahead of every pending header (tags, the reserved tag frame).
void add_dummy_byte(mupa_settings* settings, uint8_t b);

// Hands every pending byte to out. room: the bytes out can take (see
// mupa_room_left; 0 is no room at all). Returns the count copied, 0 when
// nothing is pending, -1 (mupa_err_invalid) when the bytes do not fit (nothing
// is taken), or mupa_err_no_memory when the buffer overflowed earlier (the
// pending bytes are lost and every later call fails too). With audio not 0 the
// music checksum is continued over the copied bytes.
int copy_buffer(encoder_state* state, uint8_t* out, int room, int audio);

// Stuffing bits needed to complete every pending frame; *total_bytes (may be
// null) receives the bytes the buffer will then hold.
int compute_flushbits(mupa_settings* settings, int* total_bytes);

// Writes n bits of ancillary stuffing: "MUPA", the short version, then
// alternating bits.
void stuff_ancillary(mupa_settings* settings, int n);

// Completes the last frame with stuffing so every pending header is written;
// empties the reservoir.
void flush_bitstream(mupa_settings* settings);

// Appends n bits (n 0..31) of value, masked to n bits, to the header being
// composed in slot header_prep_slot.
void write_header_bits(encoder_state* state, uint32_t value, int n);

// Moves the bit clock back to 0 once it passes 1000000000.
void rebase_bit_clock(encoder_state* state);

#endif
