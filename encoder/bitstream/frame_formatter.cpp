// Frame formatter: header and side information into the header ring, then the
// main data (scalefactors and Huffman codes) of every granule and channel.
#include <algorithm>
#include <cstring>

#include "bitstream/bit_writer.h"
#include "bitstream/frame_formatter.h"
#include "bitstream/huffman_tables.h"
#include "scalefactor_tables.h"

namespace {

// First long band of each MPEG-1 scalefactor-sharing group, and the end.
constexpr int scfsi_band[5] = {0, 6, 11, 16, 21};

inline bool header_ring_full(const encoder_state* state) {
    return (state->header_prep_slot + 1) % MAX_HEADER_BUF == state->header_write_slot;
}

void report_ring_full(encoder_state* state) {
    mupa_errorf(state, "Error: MAX_HEADER_BUF too small in bitstream \n");
}

inline uint32_t field(int v) { return static_cast<uint32_t>(v); }

inline int clamp_lines(int v) { return std::min(std::max(v, 0), 576); }

// Main-data bits are packed into a byte stage without branches (one
// big-endian word store per code), then handed to the stream 32 bits per
// put_bits call: the same bits in the same order (a header goes in by bit
// position, however the bits arrive). flush before anything else writes.
constexpr int STAGE_BYTES = 8192;
// Most bytes one granule and channel can add (576 lines of the longest escape
// codes and 39 scalefactors of 31 bits come to below 1900): the stage is
// emptied before one could pass its end.
constexpr int GRANULE_STAGE_BYTES = 2048;

inline uint32_t load_word_be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Write position in the stage. Writers copy it into a local for their loops:
// their byte stores could otherwise alias it and force it through memory.
struct bit_cursor {
    uint8_t* at;        // byte holding the next bit
    uint64_t acc;       // its top `fill` bits are the bits of *at written so far
    int fill;           // 0..7

    // value below 2^n, n 0..32. The bytes after *at are left 0.
    void add_exact(uint32_t value, int n) {
        acc |= (static_cast<uint64_t>(value) << (63 - fill - n)) << 1;
        fill += n;
        store_big_endian(at, acc);
        at += fill >> 3;
        acc <<= fill & ~7;
        fill &= 7;
    }
    // The low n bits of value, n 0..32 (none for n below 1, as put_bits).
    void add(uint32_t value, int n) {
        if (n <= 0) return;
        add_exact(static_cast<uint32_t>(value & ((uint64_t{1} << n) - 1u)), n);
    }
};

struct bit_packer {
    encoder_state* state;
    bit_cursor cur;
    uint8_t stage[STAGE_BYTES + 16];

    explicit bit_packer(encoder_state* s) : state(s), cur{stage, 0, 0} {}

    // Hands the whole 32-bit words of the stage to the stream; the bits left
    // over (below 32) go too with to_end, else they start the stage again.
    void hand_words(bool to_end) {
        const int bits = static_cast<int>(cur.at - stage) * 8 + cur.fill;
        const int words = bits / 32;
        for (int w = 0; w < words; ++w) put_bits(state, load_word_be(stage + 4 * w), 32);
        const int rest = bits - 32 * words;
        const uint32_t tail = rest > 0 ? load_word_be(stage + 4 * words) >> (32 - rest) : 0u;
        cur = bit_cursor{stage, 0, 0};
        if (to_end) {
            if (rest > 0) put_bits(state, tail, rest);
        } else {
            cur.add_exact(tail, rest);
        }
    }
    // Before a granule and channel: room for everything it can add.
    void make_room() {
        if (cur.at - stage > STAGE_BYTES - GRANULE_STAGE_BYTES) hand_words(false);
    }
    void flush() { hand_words(true); }
};

// The window-switching block and the table choices, common to both versions.
void write_granule_tables(encoder_state* state, granule_coding* gi) {
    for (int& t : gi->table_select)
        if (t == 14) t = 16;  // table 16 with one linbit is coded as table 16
    if (gi->block_type != 0) {
        write_header_bits(state, 1, 1);
        write_header_bits(state, field(gi->block_type), 2);
        write_header_bits(state, field(gi->mixed_block_flag), 1);
        write_header_bits(state, field(gi->table_select[0]), 5);
        write_header_bits(state, field(gi->table_select[1]), 5);
        for (int w = 0; w < 3; ++w) write_header_bits(state, field(gi->subblock_gain[w]), 3);
    } else {
        write_header_bits(state, 0, 1);
        for (int r = 0; r < 3; ++r) write_header_bits(state, field(gi->table_select[r]), 5);
        write_header_bits(state, field(gi->region0_count), 4);
        write_header_bits(state, field(gi->region1_count), 3);
    }
}

int write_pairs(bit_cursor& where, int t, int start, int end, const granule_coding* gi);

// Scalefactors of one MPEG-1 granule and channel; returns their bits.
int write_scalefactors_mpeg1(bit_cursor& where, const encoder_state* state, const granule_coding* gi,
                             int gr, int ch) {
    bit_cursor out = where;
    const int sfc = gi->scalefac_compress & 15;
    const int slen1 = scalefac_slen1[sfc];
    const int slen2 = scalefac_slen2[sfc];
    int bits = 0;
    if (gi->block_type == 2) {
        for (int sfb = 0; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
            const int n = sfb < 6 ? slen1 : slen2;
            for (int w = 0; w < 3; ++w) out.add(field(gi->scalefac.s[sfb][w]), n);
            bits += 3 * n;
        }
        where = out;
        return bits;
    }
    for (int g = 0; g < 4; ++g) {
        if (gr != 0 && state->l3_side.scfsi[ch][g] != 0) continue;
        for (int sfb = scfsi_band[g]; sfb < scfsi_band[g + 1]; ++sfb) {
            const int n = sfb < 11 ? slen1 : slen2;
            out.add(field(gi->scalefac.l[sfb]), n);
            bits += n;
        }
    }
    where = out;
    return bits;
}

// Scalefactors of one MPEG-2/2.5 granule and channel, partition by partition.
int write_scalefactors_lsf(bit_cursor& where, const granule_coding* gi) {
    bit_cursor out = where;
    const int32_t* counts =
        gi->sfb_partition_table != nullptr ? gi->sfb_partition_table : scalefac_partitions[0][0];
    int bits = 0;
    int sfb = 0;
    for (int p = 0; p < 4; ++p) {
        const int n = std::min(std::max(gi->slen[p], 0), 31);
        if (gi->block_type == 2) {
            for (int i = 0; i < counts[p] / 3 && sfb < SHORT_BANDS; ++i, ++sfb) {
                for (int w = 0; w < 3; ++w) out.add(field(gi->scalefac.s[sfb][w]), n);
                bits += 3 * n;
            }
        } else {
            for (int i = 0; i < counts[p] && sfb < LONG_BANDS; ++i, ++sfb) {
                out.add(field(gi->scalefac.l[sfb]), n);
                bits += n;
            }
        }
    }
    where = out;
    return bits;
}

// Big-values regions of one granule and channel.
int write_big_values(bit_cursor& out, const encoder_state* state, const granule_coding* gi) {
    const int big = clamp_lines(gi->big_values);
    if (gi->block_type == 2) {
        const int r1 = std::min(3 * state->band_bounds.s[3], big);
        return write_pairs(out, gi->table_select[0], 0, r1, gi) +
               write_pairs(out, gi->table_select[1], r1, big, gi);
    }
    const int b1 = std::min(std::max(gi->region0_count + 1, 0), LONG_BANDS);
    const int b2 = std::min(std::max(gi->region0_count + gi->region1_count + 2, 0), LONG_BANDS);
    const int r1 = std::min(state->band_bounds.l[b1], big);
    const int r2 = std::min(state->band_bounds.l[b2], big);
    return write_pairs(out, gi->table_select[0], 0, r1, gi) +
           write_pairs(out, gi->table_select[1], r1, r2, gi) +
           write_pairs(out, gi->table_select[2], r2, big, gi);
}

// Sign bits of the nonzero values of a quadruple, packed in order: entry
// 16 * nonzero + negative, both masks with the first value in bit 3.
struct packed_signs {
    uint8_t v[256];
    constexpr packed_signs() : v() {
        for (int nz = 0; nz < 16; ++nz)
            for (int neg = 0; neg < 16; ++neg) {
                int bits = 0;
                for (int k = 3; k >= 0; --k)
                    if ((nz >> k) & 1) bits = (bits << 1) | ((neg >> k) & 1);
                v[16 * nz + neg] = static_cast<uint8_t>(bits);
            }
    }
};
constexpr packed_signs quad_signs{};

// Count1 quadruples from big_values to count1.
int write_count1(bit_cursor& where, const granule_coding* gi) {
    const huffman_table_entry& h = ht[32 + (gi->count1table_select & 1)];
    const uint16_t* codes = h.codes;
    const int8_t* lengths = h.lengths;
    bit_cursor out = where;
    const int start = clamp_lines(gi->big_values);
    const int end = clamp_lines(gi->count1);
    int bits = 0;
    int i = start;
    for (int q = (end - start) / 4; q > 0 && i + 3 < 576; --q, i += 4) {
        const int32_t* v = &gi->quantized[i];
        const double* x = &gi->xr[i];
        const int p = ((v[0] != 0) << 3) | ((v[1] != 0) << 2) | ((v[2] != 0) << 1) | (v[3] != 0);
        const int negative = ((x[0] < 0) << 3) | ((x[1] < 0) << 2) | ((x[2] < 0) << 1) | (x[3] < 0);
        const uint32_t signs = quad_signs.v[16 * p + (negative & p)];
        const int length = lengths[p];
        out.add(static_cast<uint32_t>(codes[p]) + signs, length);
        bits += length;
    }
    where = out;
    return bits;
}

// The big-values pairs of lines start..end-1 in table t; returns their bits.
int write_pairs(bit_cursor& where, int t, int start, int end, const granule_coding* gi) {
    if (t == 14) t = 16;
    if (t <= 0 || t >= 32 || ht[t].codes == nullptr) return 0;
    const huffman_table_entry& h = ht[t];
    const uint16_t* codes = h.codes;
    const int8_t* lengths = h.lengths;
    const int32_t* quantized = gi->quantized;
    const double* xr = gi->xr;
    bit_cursor out = where;
    const bool escape = t > 15;
    const int linbits = escape ? h.xlen : 0;
    const int row = escape ? 16 : h.xlen;
    const int max_value = row - 1;
    start = clamp_lines(start);
    end = clamp_lines(end);
    const int stop = std::min(end, 575);  // pairs lie within the 576 lines
    uint8_t* const first_byte = out.at;
    const int first_fill = out.fill;
    if (!escape) {
        // Codeword and sign bits in one write without branches: a length
        // counts the sign bit of each nonzero value. Every codeword is below
        // 2^(its length less the sign bits), so it needs no mask.
        for (int i = start; i < stop; i += 2) {
            const int x = std::min(std::max(quantized[i], 0), max_value);
            const int y = std::min(std::max(quantized[i + 1], 0), max_value);
            const uint32_t sx = x != 0 ? 1u : 0u;
            const uint32_t sy = y != 0 ? 1u : 0u;
            const uint32_t negative_x = xr[i] < 0 ? sx : 0u;
            const uint32_t negative_y = xr[i + 1] < 0 ? sy : 0u;
            const uint32_t signs = (negative_x << sy) | negative_y;
            const int index = x * row + y;
            out.add_exact((static_cast<uint32_t>(codes[index]) << (sx + sy)) | signs, lengths[index]);
        }
        where = out;
        return static_cast<int>(out.at - first_byte) * 8 + out.fill - first_fill;
    }
    // Escape tables: codeword, then x's linbits and sign, then y's (branches
    // here time the same as a form without them and run fewer instructions).
    const uint32_t linmax = static_cast<uint32_t>(h.linmax);
    for (int i = start; i < stop; i += 2) {
        int x = std::max(quantized[i], 0);
        int y = std::max(quantized[i + 1], 0);
        uint32_t extra = 0;
        int extra_bits = 0;
        int nonzero = 0;
        if (x != 0) {
            extra = xr[i] < 0 ? 1u : 0u;
            ++nonzero;
        }
        if (x > 14) {
            extra |= (static_cast<uint32_t>(x - 15) & linmax) << 1;
            extra_bits = linbits;
            x = 15;
        }
        if (y > 14) {
            extra = (extra << linbits) | (static_cast<uint32_t>(y - 15) & linmax);
            extra_bits += linbits;
            y = 15;
        }
        if (y != 0) {
            extra = (extra << 1) | (xr[i + 1] < 0 ? 1u : 0u);
            ++nonzero;
        }
        const int index = x * 16 + y;
        const int code_bits = lengths[index] - nonzero;
        extra_bits += nonzero;
        if (code_bits + extra_bits <= 32) {
            // Codeword and its sign and escape bits in one write.
            out.add_exact(static_cast<uint32_t>((static_cast<uint64_t>(codes[index]) << extra_bits) | extra),
                          code_bits + extra_bits);
        } else {
            out.add_exact(codes[index], code_bits);
            out.add_exact(extra, extra_bits);
        }
    }
    where = out;
    return static_cast<int>(out.at - first_byte) * 8 + out.fill - first_fill;
}

}  // namespace

int Huffmancodebits(encoder_state* state, int t, int start, int end, const granule_coding* gi) {
    bit_packer out(state);
    const int bits = write_pairs(out.cur, t, start, end, gi);
    out.flush();
    return bits;
}

void CRC_writeheader(const encoder_state* state, uint8_t* header) {
    uint32_t crc = 0xFFFF;
    auto feed = [&crc](uint8_t byte) {
        for (int b = 7; b >= 0; --b) {
            const uint32_t t = ((crc >> 15) ^ (static_cast<uint32_t>(byte) >> b)) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (t) crc ^= 0x8005u;
        }
    };
    feed(header[2]);
    feed(header[3]);
    const int end = std::min(state->sideinfo_bytes, PREPARED_HEADER_BYTES);
    for (int i = 6; i < end; ++i) feed(header[i]);
    header[4] = static_cast<uint8_t>(crc >> 8);
    header[5] = static_cast<uint8_t>(crc & 0xFF);
}

int encodeSideInfo2(mupa_settings* settings, int bitsPerFrame) {
    encoder_state* state = settings->internal_state;
    if (header_ring_full(state)) {
        report_ring_full(state);
        return mupa_err_header_ring_full;
    }
    encoder_side_info& l3_side = state->l3_side;
    const int s = state->header_prep_slot;
    prepared_header& slot = state->header_ring[s];
    slot.ptr = 0;
    std::fill(std::begin(slot.buf), std::end(slot.buf), uint8_t{0});

    write_header_bits(state, settings->out_samplerate < 16000 ? 0xFFE : 0xFFF, 12);
    write_header_bits(state, field(settings->version), 1);
    write_header_bits(state, 1, 2);  // Layer III
    write_header_bits(state, settings->error_protection ? 0 : 1, 1);
    write_header_bits(state, field(state->bitrate_index), 4);
    write_header_bits(state, field(state->samplerate_index), 2);
    write_header_bits(state, field(state->padding), 1);
    write_header_bits(state, field(settings->extension), 1);
    write_header_bits(state, field(settings->mode), 2);
    write_header_bits(state, field(state->mode_ext), 2);
    write_header_bits(state, field(settings->copyright), 1);
    write_header_bits(state, field(settings->original), 1);
    write_header_bits(state, field(settings->emphasis), 2);
    if (settings->error_protection) write_header_bits(state, 0, 16);  // CRC, filled in below

    const int channels = state->out_channels == 1 ? 1 : 2;
    if (settings->version == 1) {
        write_header_bits(state, field(l3_side.main_data_begin), 9);
        write_header_bits(state, field(l3_side.private_bits), channels == 2 ? 3 : 5);
        for (int ch = 0; ch < channels; ++ch)
            for (int g = 0; g < 4; ++g) write_header_bits(state, field(l3_side.scfsi[ch][g]), 1);
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                granule_coding* gi = &l3_side.gr[gr][ch];
                write_header_bits(state, field(gi->part2_3_length), 12);
                write_header_bits(state, field(gi->big_values / 2), 9);
                write_header_bits(state, field(gi->global_gain), 8);
                write_header_bits(state, field(gi->scalefac_compress), 4);
                write_granule_tables(state, gi);
                write_header_bits(state, field(gi->preflag), 1);
                write_header_bits(state, field(gi->scalefac_scale), 1);
                write_header_bits(state, field(gi->count1table_select), 1);
            }
        }
    } else {
        write_header_bits(state, field(l3_side.main_data_begin), 8);
        write_header_bits(state, field(l3_side.private_bits), channels);
        for (int ch = 0; ch < channels; ++ch) {
            granule_coding* gi = &l3_side.gr[0][ch];
            write_header_bits(state, field(gi->part2_3_length), 12);
            write_header_bits(state, field(gi->big_values / 2), 9);
            write_header_bits(state, field(gi->global_gain), 8);
            write_header_bits(state, field(gi->scalefac_compress), 9);
            write_granule_tables(state, gi);
            write_header_bits(state, field(gi->scalefac_scale), 1);
            write_header_bits(state, field(gi->count1table_select), 1);
        }
    }
    if (settings->error_protection) CRC_writeheader(state, slot.buf);

    const int next = (s + 1) % MAX_HEADER_BUF;
    state->header_prep_slot = next;
    state->header_ring[next].write_at = slot.write_at + bitsPerFrame;
    return 0;
}

int writeMainData(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    encoder_side_info& l3_side = state->l3_side;
    const int channels = state->out_channels == 1 ? 1 : 2;
    const bool mpeg1 = settings->version == 1;
    const int granules = mpeg1 ? 2 : 1;
    bit_packer out(state);
    int total = 0;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const granule_coding* gi = &l3_side.gr[gr][ch];
            out.make_room();
            const int sf_bits = mpeg1 ? write_scalefactors_mpeg1(out.cur, state, gi, gr, ch)
                                      : write_scalefactors_lsf(out.cur, gi);
            const int big_bits = write_big_values(out.cur, state, gi);
            const int c1_bits = write_count1(out.cur, gi);
            total += sf_bits + big_bits + c1_bits;
        }
    }
    out.flush();
    return total;
}

int format_bitstream(mupa_settings* settings, int bitsPerFrame) {
    encoder_state* state = settings->internal_state;
    encoder_side_info& l3_side = state->l3_side;
    if (header_ring_full(state)) {
        report_ring_full(state);
        return mupa_err_header_ring_full;
    }
    stuff_ancillary(settings, l3_side.resv_drain_pre);
    const int rc = encodeSideInfo2(settings, bitsPerFrame);
    if (rc < 0) return rc;
    int bits = 8 * state->sideinfo_bytes;
    bits += writeMainData(settings);
    stuff_ancillary(settings, l3_side.resv_drain_post);
    bits += l3_side.resv_drain_post;

    l3_side.main_data_begin += (bitsPerFrame - bits) / 8;

    int nbytes = 0;
    const int flushbits = compute_flushbits(settings, &nbytes);
    if (flushbits != state->ResvSize)
        mupa_errorf(state, "Internal buffer inconsistency. flushbits <> ResvSize");

    if (8 * l3_side.main_data_begin != state->ResvSize) {
        mupa_errorf(state,
                    "bit reservoir error: \n"
                    "l3_side->main_data_begin: %i \n"
                    "Resvoir size:             %i \n"
                    "resv drain (post)         %i \n"
                    "resv drain (pre)          %i \n"
                    "header and sideinfo:      %i \n"
                    "data bits:                %i \n"
                    "total bits:               %i (remainder: %i) \n"
                    "bitsperframe:             %i \n",
                    8 * l3_side.main_data_begin, state->ResvSize, l3_side.resv_drain_post,
                    l3_side.resv_drain_pre, 8 * state->sideinfo_bytes,
                    bits - l3_side.resv_drain_post - 8 * state->sideinfo_bytes, bits, bits % 8,
                    bitsPerFrame);
        mupa_errorf(state, "This is a fatal error.  It has several possible causes:");
        mupa_errorf(state, "%s", "90%  MUPA compiled with buggy version of gcc using advanced optimizations");
        mupa_errorf(state, "%s", " 9%  Your system is overclocked");
        mupa_errorf(state, "%s", " 1%  bug in MUPA encoding library");
        state->ResvSize = 8 * l3_side.main_data_begin;
    }
    rebase_bit_clock(state);
    return 0;
}
