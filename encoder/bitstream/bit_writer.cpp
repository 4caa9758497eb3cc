// Bit writer, header ring and output buffer.
#include "bitstream/bit_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream/frame_size.h"
#include "layer3_limits.h"
#include "bitstream/music_crc.h"

static_assert(PREPARED_HEADER_BYTES == MAX_HEADER_SIDE_BYTES, "one size for a prepared header");
static_assert(MAX_HEADER_BUF >= RESV_LIMIT_MPEG1 / 8 + 2,
              "every header that can wait in the reservoir has a slot");

namespace {

// Bytes of header plus side information, kept within a ring slot.
inline int header_bytes(const encoder_state* state) {
    return std::min(std::max(state->sideinfo_bytes, 0), PREPARED_HEADER_BYTES);
}

// A header is pending when the ring holds one that is not yet in the stream.
inline bool header_pending(const encoder_state* state) {
    return state->header_write_slot != state->header_prep_slot;
}

// Makes buf hold at least `needed` bytes, growing it up to buf_limit. On
// failure the stream is marked broken and the error reported once.
bool ensure_room(encoder_state* state, int needed) {
    bit_stream_state& bs = state->bitbuf;
    if (needed <= bs.buf_size) return true;
    if (needed > 0 && needed <= bs.buf_limit) {
        int grown = bs.buf_size > 0 ? bs.buf_size : BIT_BUFFER_SIZE;
        while (grown < needed) grown = grown > bs.buf_limit / 2 ? bs.buf_limit : grown * 2;
        try {
            bs.buf.resize(static_cast<size_t>(grown), 0);
            bs.buf_size = grown;
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!bs.overflow) {
        bs.overflow = 1;
        mupa_errorf(state, "Error: output bit buffer cannot grow beyond %d bytes; output lost\n",
                    bs.buf_size);
    }
    return false;
}

// Inserts the header of slot header_write_slot at byte_index (the byte just
// started) and leaves byte_index at the byte after it.
bool insert_header(encoder_state* state) {
    bit_stream_state& bs = state->bitbuf;
    const int n = header_bytes(state);
    if (!ensure_room(state, bs.byte_index + n + 1)) return false;
    const prepared_header& h = state->header_ring[state->header_write_slot];
    std::memcpy(&bs.buf[static_cast<size_t>(bs.byte_index)], h.buf, static_cast<size_t>(n));
    bs.byte_index += n;
    bs.bits_written += 8 * n;
    state->header_write_slot = (state->header_write_slot + 1) % MAX_HEADER_BUF;
    return true;
}

// Starts a new, cleared byte; with header_test a header due at this position
// goes in first.
bool start_byte(encoder_state* state, bool header_test) {
    bit_stream_state& bs = state->bitbuf;
    const bool due = header_test && header_pending(state) &&
                     state->header_ring[state->header_write_slot].write_at == bs.bits_written;
    if (!ensure_room(state, bs.byte_index + 2)) return false;
    bs.byte_index += 1;
    bs.bits_free = 8;
    if (due && !insert_header(state)) {
        bs.byte_index -= 1;
        bs.bits_free = 0;
        return false;
    }
    bs.buf[static_cast<size_t>(bs.byte_index)] = 0;
    return true;
}

inline uint32_t low_bits(uint32_t value, int n) {
    return n >= 32 ? value : value & ((uint32_t{1} << n) - 1u);
}

void append_bits(encoder_state* state, uint32_t value, int n, bool header_test) {
    bit_stream_state& bs = state->bitbuf;
    if (n > 32) n = 32;
    value = low_bits(value, n);
    if (n > 0 && n <= bs.bits_free) {
        // Fits in the byte already started (the usual case for short codes).
        bs.bits_free -= n;
        bs.buf[static_cast<size_t>(bs.byte_index)] |= static_cast<uint8_t>((value << bs.bits_free) & 0xFFu);
        bs.bits_written += n;
        return;
    }
    // Every byte this call starts fits the buffer and none of them is where a
    // header is due: the started byte's bits and the new ones are stored as one
    // big-endian word (the bytes after the last one written become 0, as every
    // byte is when it is started).
    if (n > 0 && bs.byte_index + 9 <= bs.buf_size &&
        (!header_test || !header_pending(state) ||
         state->header_ring[state->header_write_slot].write_at > bs.bits_written + n)) {
        int at = bs.byte_index;
        int used = 8 - bs.bits_free;
        uint64_t word = 0;
        if (bs.bits_free == 0) {
            at += 1;
            used = 0;
        } else {
            word = static_cast<uint64_t>(bs.buf[static_cast<size_t>(at)]) << 56;
        }
        word |= static_cast<uint64_t>(value) << (64 - used - n);
        store_big_endian(&bs.buf[static_cast<size_t>(at)], word);
        const int total = used + n;
        bs.byte_index = at + (total - 1) / 8;
        bs.bits_free = (8 - total % 8) % 8;
        bs.bits_written += n;
        return;
    }
    while (n > 0) {
        if (bs.bits_free == 0 && !start_byte(state, header_test)) return;
        const int k = std::min(n, bs.bits_free);
        n -= k;
        bs.bits_free -= k;
        bs.buf[static_cast<size_t>(bs.byte_index)] |=
            static_cast<uint8_t>(((value >> n) << bs.bits_free) & 0xFFu);
        bs.bits_written += k;
    }
}

}  // namespace

int init_bit_stream_w(encoder_state* state) {
    if (state == nullptr) return mupa_err_invalid;
    bit_stream_state& bs = state->bitbuf;
    try {
        bs.buf.assign(BIT_BUFFER_SIZE, 0);
    } catch (const std::bad_alloc&) {
        bs.buf_size = 0;
        return mupa_err_no_memory;
    }
    bs.buf_size = BIT_BUFFER_SIZE;
    bs.buf_limit = BIT_BUFFER_LIMIT;
    bs.overflow = 0;
    bs.byte_index = -1;
    bs.bits_free = 0;
    bs.bits_written = 0;
    state->header_write_slot = 0;
    state->header_prep_slot = 0;
    state->header_ring[0].write_at = 0;
    return 0;
}

void put_bits(encoder_state* state, uint32_t value, int n) { append_bits(state, value, n, true); }

void add_dummy_byte(mupa_settings* settings, uint8_t b) {
    if (settings == nullptr || settings->internal_state == nullptr) return;
    encoder_state* state = settings->internal_state;
    append_bits(state, b, 8, false);
    for (prepared_header& h : state->header_ring) h.write_at += 8;
}

int copy_buffer(encoder_state* state, uint8_t* out, int room, int audio) {
    bit_stream_state& bs = state->bitbuf;
    if (bs.overflow) {
        // Part of the pending output could not be stored: hand out nothing.
        bs.byte_index = -1;
        bs.bits_free = 0;
        return mupa_err_no_memory;
    }
    const int n = bs.byte_index + 1;
    if (n <= 0) return 0;
    if (out == nullptr || n > room) return mupa_err_invalid;
    std::memcpy(out, bs.buf.data(), static_cast<size_t>(n));
    bs.byte_index = -1;
    bs.bits_free = 0;
    if (audio != 0) UpdateMusicCRC(&state->music_crc, out, n);
    return n;
}

int compute_flushbits(mupa_settings* settings, int* total_bytes_output) {
    encoder_state* state = settings->internal_state;
    const int first = state->header_write_slot;
    int last = state->header_prep_slot - 1;
    if (last == -1) last = MAX_HEADER_BUF - 1;

    int flushbits = state->header_ring[last].write_at - state->bitbuf.bits_written;
    int total_bytes = flushbits;
    if (flushbits >= 0) {
        int remaining = last - first + 1;
        if (last < first) remaining += MAX_HEADER_BUF;
        flushbits -= remaining * 8 * state->sideinfo_bytes;
    }
    int bits_per_frame = 0;
    int mean_bits = 0;
    getframebits(settings, &bits_per_frame, &mean_bits);
    flushbits += bits_per_frame;
    total_bytes += bits_per_frame;
    if (total_bytes % 8 != 0)
        total_bytes = 1 + total_bytes / 8;
    else
        total_bytes = total_bytes / 8;
    total_bytes += state->bitbuf.byte_index + 1;
    if (total_bytes_output != nullptr) *total_bytes_output = total_bytes;
    if (flushbits < 0) mupa_errorf(state, "strange error flushing buffer ... \n");
    return flushbits;
}

void stuff_ancillary(mupa_settings* settings, int n) {
    encoder_state* state = settings->internal_state;
    static const uint8_t name[4] = {0x4D, 0x55, 0x50, 0x41};  // "MUPA"
    for (uint8_t c : name) {
        if (n >= 8) {
            put_bits(state, c, 8);
            n -= 8;
        }
    }
    if (n >= 32) {
        const char* version = get_mupa_short_version();
        const size_t len = std::strlen(version);
        for (size_t i = 0; i < len && n >= 8; ++i) {
            n -= 8;
            put_bits(state, static_cast<uint8_t>(version[i]), 8);
        }
    }
    // Alternating bits up to 31 at a time, from the current one: 1010... or
    // 0101..., the same bits as one at a time.
    while (n > 0) {
        const int k = n < 31 ? n : 31;
        const uint32_t pattern = (state->ancillary_bit & 1) ? 0xAAAAAAAAu : 0x55555555u;
        put_bits(state, pattern >> (32 - k), k);
        state->ancillary_bit ^= k & 1;
        n -= k;
    }
}

void flush_bitstream(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    int nbytes = 0;
    const int flushbits = compute_flushbits(settings, &nbytes);
    if (flushbits < 0) return;
    stuff_ancillary(settings, flushbits);
    state->ResvSize = 0;
    state->l3_side.main_data_begin = 0;
}

void write_header_bits(encoder_state* state, uint32_t value, int n) {
    prepared_header& h = state->header_ring[state->header_prep_slot];
    if (n > 32) n = 32;
    value = low_bits(value, n);
    while (n > 0) {
        const int used = h.ptr & 7;
        const int k = std::min(n, 8 - used);
        n -= k;
        const int index = h.ptr >> 3;
        if (index >= 0 && index < PREPARED_HEADER_BYTES)
            h.buf[index] |= static_cast<uint8_t>(((value >> n) << (8 - used - k)) & 0xFFu);
        h.ptr += k;
    }
}

void rebase_bit_clock(encoder_state* state) {
    const int now = state->bitbuf.bits_written;
    if (now <= 1000000000) return;
    for (prepared_header& h : state->header_ring) h.write_at -= now;
    state->bitbuf.bits_written = 0;
}
