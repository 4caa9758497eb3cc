// Frame formatter: hand-made granules laid out by the formatter and parsed back
// with the test's own reader (side information, scalefactors and Huffman data
// decoded from the shared code tables), and streams checked by mp3check.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bitstream/huffman_tables.h"
#include "test_bitstream_support.h"

using namespace bstest;

namespace {

const shared_huffman& huff() {
    // Both statics are initialised once, on the first call, so the table file is read a single
    // time. The result of load is dropped on purpose: have_tables judges by whether any table
    // arrived, and tests that need the tables skip themselves when none did.
    static shared_huffman h;
    static bool loaded = h.load(shared_path("tables/huffman.txt"));
    (void)loaded;
    return h;
}
bool have_tables() { return !huff().tables.empty(); }

// ---- hand-made granules ----

// Code length of a pair or quadruple in the shared tables (no sign bits).
int shared_length(int t, const std::vector<int>& values) {
    // Escape tables share codewords within a family and differ in their linbits, so 16 to 23 look
    // up table 16 and 24 to 31 look up table 24. Table 23 becomes 16 and 27 becomes 24, while 32
    // and 33, the quadruple tables, stay as they are.
    int base = t >= 24 && t < 32 ? 24 : (t >= 16 && t < 24 ? 16 : t);
    for (const auto& kv : huff().tables.at(base))
        if (kv.second == values) return static_cast<int>(kv.first.size());
    ADD_FAILURE() << "no code in table " << t;
    return 0;
}

// The plan is the single description of a granule that both sides use: apply_plan turns it into
// the encoder's record, and check_stream compares the decoded lines with its values. Values are
// signed here, while the encoder's record keeps the magnitude in quantized and the sign in xr.
struct granule_plan {
    int block_type = 0;
    std::vector<int> values;  // signed quantized values, 576
    int big_values = 0;
    int count1 = 0;
    int table_select[3] = {0, 0, 0};
    int region0 = 0, region1 = 0;
    int scalefac_compress = 0;  // MPEG-1
    int lsf_compress = 0;       // MPEG-2: the code of slen (partition row 0)
    int global_gain = 150;
    int count1table = 0;
    int sf_l[22] = {};
    int sf_s[13][3] = {};
    int slen[4] = {};           // MPEG-2
    // The four counts add up to the 21 long bands. Each partition k sends partitions[k]
    // scalefactors of slen[k] bits.
    int partitions[4] = {6, 5, 5, 5};
    granule_plan() : values(576, 0) {}
};

// Huffman bits of the plan, counted from the shared tables.
int plan_huffman_bits(const granule_plan& p, const encoder_state* state) {
    int r1, r2;
    if (p.block_type == 2) {
        // A short block has two regions: the first covers three bands of three windows, the second
        // the rest. Setting r2 to big_values leaves region 2 empty, so table_select[2] isn't used.
        r1 = std::min(3 * state->band_bounds.s[3], p.big_values);
        r2 = p.big_values;
    } else {
        r1 = std::min(state->band_bounds.l[std::min(p.region0 + 1, 22)], p.big_values);
        r2 = std::min(state->band_bounds.l[std::min(p.region0 + p.region1 + 2, 22)], p.big_values);
    }
    int bits = 0;
    for (int i = 0; i < p.big_values; i += 2) {
        int region = i < r1 ? 0 : (i < r2 ? 1 : 2);
        int t = p.table_select[region];
        // Table 14 is sent as 16, so its pairs are priced with the codewords and linbits of 16.
        if (t == 14) t = 16;
        // Pairs in a region with table 0 send nothing at all, not even a sign, so a plan must hold
        // only zeros there.
        if (t == 0) continue;
        int x = std::abs(p.values[i]), y = std::abs(p.values[i + 1]);
        int lb = t > 15 ? huff().linbits[t] : 0;
        int cx = x, cy = y;
        // From 15 upwards a value is coded as 15 plus linbits that carry the excess. The value 15
        // itself pays for them too, with an excess of 0; 14 is the largest that needs none.
        if (t > 15 && x > 14) { cx = 15; bits += lb; }
        if (t > 15 && y > 14) { cy = 15; bits += lb; }
        bits += shared_length(t, {cx, cy}) + (x != 0) + (y != 0);
    }
    // Lines are taken four at a time up to count1, so count1 - big_values should be a multiple of
    // 4. With count1 equal to big_values the loop adds nothing.
    for (int i = p.big_values; i + 4 <= p.count1; i += 4) {
        std::vector<int> q = {std::abs(p.values[i]), std::abs(p.values[i + 1]),
                              std::abs(p.values[i + 2]), std::abs(p.values[i + 3])};
        bits += shared_length(32 + p.count1table, q);
        for (int v : q) bits += v != 0;
    }
    return bits;
}

int plan_sf_bits_mpeg1(const granule_plan& p, int gr, const int scfsi[4]) {
    // Long blocks use the first width for bands 0 to 10 and the second for 11 to 20, so widths 4
    // and 3 cost 11 * 4 + 10 * 3 = 74 bits. Granule 1 leaves out the groups its scfsi flags mark
    // as shared. Short blocks ignore scfsi and send six bands of three windows at each width,
    // hence the two factors of 18.
    int s1 = scalefac_slen1[p.scalefac_compress], s2 = scalefac_slen2[p.scalefac_compress];
    if (p.block_type == 2) return 18 * s1 + 18 * s2;
    static const int group[5] = {0, 6, 11, 16, 21};
    int bits = 0;
    for (int g = 0; g < 4; ++g)
        if (gr == 0 || !scfsi[g]) bits += (group[g + 1] - group[g]) * (g < 2 ? s1 : s2);
    return bits;
}

int plan_sf_bits_lsf(const granule_plan& p) {
    int bits = 0;
    // With the widths 1, 2, 0, 0 of small_plan and the default partitions this gives 6 * 1 + 5 * 2
    // = 16 bits; a width of 0 makes a partition free.
    for (int k = 0; k < 4; ++k) bits += p.partitions[k] * p.slen[k];
    return bits;
}

// Fills granule record gi from the plan; part2_3_length counted independently.
void apply_plan(encoder_state* state, granule_coding* gi, const granule_plan& p, int gr, int ch,
                bool mpeg1, int32_t* partition_storage) {
    *gi = granule_coding{};
    for (int i = 0; i < 576; ++i) {
        // The formatter takes magnitude and sign from different arrays, so the plan's value is
        // split: -3 becomes quantized 3 with a negative xr. A zero gets a positive xr, which
        // doesn't matter because no sign bit is sent for it.
        gi->quantized[i] = std::abs(p.values[i]);
        gi->xr[i] = p.values[i] < 0 ? -1.0 : 1.0;
    }
    gi->big_values = p.big_values;
    gi->count1 = p.count1;
    gi->block_type = p.block_type;
    for (int r = 0; r < 3; ++r) gi->table_select[r] = p.table_select[r];
    gi->region0_count = p.region0;
    gi->region1_count = p.region1;
    gi->global_gain = p.global_gain;
    gi->count1table_select = p.count1table;
    gi->scalefac_compress = mpeg1 ? p.scalefac_compress : p.lsf_compress;
    for (int b = 0; b < 22; ++b) gi->scalefac.l[b] = p.sf_l[b];
    for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) gi->scalefac.s[b][w] = p.sf_s[b][w];
    for (int k = 0; k < 4; ++k) {
        gi->slen[k] = p.slen[k];
        partition_storage[k] = p.partitions[k];
    }
    // The record keeps a pointer to the caller's array, not a copy, so partition_storage must live
    // as long as the granule is formatted.
    gi->sfb_partition_table = partition_storage;
    // The scfsi flags come from the encoder state and not from the plan. A test that wants shared
    // groups counted must therefore set them before this call; resetting *gi above doesn't touch
    // them.
    int sf = mpeg1 ? plan_sf_bits_mpeg1(p, gr, state->l3_side.scfsi[ch]) : plan_sf_bits_lsf(p);
    gi->part2_3_length = sf + plan_huffman_bits(p, state);
}

// ---- the test's own reader ----

struct read_granule {
    // Fields hold the raw values from the stream, so big_values counts pairs here, half the
    // encoder's line count.
    int part2_3_length, big_values, global_gain, scalefac_compress, ws, block_type, mixed;
    int table_select[3], subblock_gain[3], region0, region1, preflag, scalefac_scale, count1table;
};
struct read_side {
    int main_data_begin, private_bits;
    int scfsi[2][4];
    read_granule gr[2][2];
};

struct read_header {
    int sync, id, layer, protection_absent, bitrate_index, samplerate_index, padding, priv;
    int mode, mode_ext, copyright, original, emphasis;
};

read_header parse_header(bit_reader& r) {
    read_header h;
    // The thirteen fields add up to 32 bits. The 12-bit sync includes the bit that is 0 for the
    // lowest sample rates, so it reads 0xFFE there and 0xFFF elsewhere. The 16-bit checksum isn't
    // consumed: when protection_absent is 0, the caller must read it before calling parse_side.
    h.sync = static_cast<int>(r.get(12));
    h.id = static_cast<int>(r.get(1));
    h.layer = static_cast<int>(r.get(2));
    h.protection_absent = static_cast<int>(r.get(1));
    h.bitrate_index = static_cast<int>(r.get(4));
    h.samplerate_index = static_cast<int>(r.get(2));
    h.padding = static_cast<int>(r.get(1));
    h.priv = static_cast<int>(r.get(1));
    h.mode = static_cast<int>(r.get(2));
    h.mode_ext = static_cast<int>(r.get(2));
    h.copyright = static_cast<int>(r.get(1));
    h.original = static_cast<int>(r.get(1));
    h.emphasis = static_cast<int>(r.get(2));
    return h;
}

read_side parse_side(bit_reader& r, bool mpeg1, int nch) {
    read_side s{};
    // The reader must stand just behind the header and any checksum. For MPEG-1 stereo the fields
    // add up to 9 + 3 + 8 + 4 * 59 = 256 bits, which is 32 bytes; for MPEG-2 mono they are 8 + 1 +
    // 63 = 72 bits, or 9 bytes.
    s.main_data_begin = static_cast<int>(r.get(mpeg1 ? 9 : 8));
    s.private_bits = static_cast<int>(r.get(mpeg1 ? (nch == 1 ? 5 : 3) : nch));
    if (mpeg1)
        for (int ch = 0; ch < nch; ++ch)
            for (int g = 0; g < 4; ++g) s.scfsi[ch][g] = static_cast<int>(r.get(1));
    for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            read_granule& g = s.gr[gr][ch];
            // Clearing the record gives fields that the stream leaves out a known value, such as
            // the region counts of a window-switched granule or preflag in MPEG-2.
            g = read_granule{};
            g.part2_3_length = static_cast<int>(r.get(12));
            g.big_values = static_cast<int>(r.get(9));
            g.global_gain = static_cast<int>(r.get(8));
            g.scalefac_compress = static_cast<int>(r.get(mpeg1 ? 4 : 9));
            g.ws = static_cast<int>(r.get(1));
            // Both arms read 22 bits, so the fields behind them stay at the same place. Window
            // switching trades the third table and the region counts for block type, mixed flag
            // and three subblock gains.
            if (g.ws) {
                g.block_type = static_cast<int>(r.get(2));
                g.mixed = static_cast<int>(r.get(1));
                g.table_select[0] = static_cast<int>(r.get(5));
                g.table_select[1] = static_cast<int>(r.get(5));
                for (int& sb : g.subblock_gain) sb = static_cast<int>(r.get(3));
            } else {
                for (int& t : g.table_select) t = static_cast<int>(r.get(5));
                g.region0 = static_cast<int>(r.get(4));
                g.region1 = static_cast<int>(r.get(3));
            }
            if (mpeg1) g.preflag = static_cast<int>(r.get(1));
            g.scalefac_scale = static_cast<int>(r.get(1));
            g.count1table = static_cast<int>(r.get(1));
        }
    }
    return s;
}

struct decoded_granule {
    std::vector<int> values = std::vector<int>(576, 0);
    std::vector<int> sf;  // scalefactors in stream order
    // This is the absolute bit position after the last codeword. It stays 0 when decoding stops
    // early, so the caller's length check fails as well.
    size_t end_pos = 0;
};

// Decodes one granule's main data starting at r.pos, given its side info.
decoded_granule decode_granule(bit_reader& r, const read_granule& g, const encoder_state* state,
                               bool mpeg1, int gr, const int scfsi[4], const granule_plan& plan) {
    decoded_granule d;
    const size_t start = r.pos;
    // The length field covers scalefactors and Huffman data together, so the limit is measured
    // from before the scalefactors.
    const size_t limit = start + static_cast<size_t>(g.part2_3_length);
    if (mpeg1) {
        int s1 = scalefac_slen1[g.scalefac_compress], s2 = scalefac_slen2[g.scalefac_compress];
        if (g.ws && g.block_type == 2) {
            // Twelve bands are read, each with three windows in a row. Band 12 has an entry in the
            // encoder's arrays but is never sent.
            for (int b = 0; b < 12; ++b)
                for (int w = 0; w < 3; ++w) d.sf.push_back(static_cast<int>(r.get(b < 6 ? s1 : s2)));
        } else {
            static const int group[5] = {0, 6, 11, 16, 21};
            for (int k = 0; k < 4; ++k)
                if (gr == 0 || !scfsi[k])
                    for (int b = group[k]; b < group[k + 1]; ++b)
                        d.sf.push_back(static_cast<int>(r.get(b < 11 ? s1 : s2)));
        }
    } else {
        // The slen of MPEG-2 come from scalefac_compress through tables of the
        // quantizer; the plan gives the widths it chose.
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < plan.partitions[k]; ++i) d.sf.push_back(static_cast<int>(r.get(plan.slen[k])));
    }
    int big = g.big_values * 2;
    int r1, r2;
    if (g.ws) {
        // A window-switched granule carries no region counts, so the first boundary is fixed:
        // three short bands of three windows, or eight long bands. Region 1 then runs to 576,
        // which leaves region 2 empty.
        r1 = g.block_type == 2 ? 3 * state->band_bounds.s[3] : state->band_bounds.l[8];
        r2 = 576;
    } else {
        r1 = state->band_bounds.l[std::min(g.region0 + 1, 22)];
        r2 = state->band_bounds.l[std::min(g.region0 + g.region1 + 2, 22)];
    }
    int line = 0;
    const int ends[3] = {r1, r2, 576};
    for (int region = 0; region < 3; ++region) {
        int t = g.table_select[region];
        int end = std::min(ends[region], big);
        for (; line < end; line += 2) {
            // Nothing is read for table 0, but line still moves on by two, so the zeros already in
            // d.values stand and the next region starts at the right line.
            if (t == 0) continue;
            std::vector<int> xy = huff().decode(r, t);
            if (xy.size() != 2) {
                ADD_FAILURE() << "undecodable pair at line " << line;
                return d;
            }
            for (int k = 0; k < 2; ++k) {
                int v = xy[static_cast<size_t>(k)];
                // The linbits come between the codeword and the sign, so they must be added before
                // the sign is read. With 13 linbits, all ones, a value of 15 grows to 15 + 8191 =
                // 8206. A plain 15 from table 15 has no linbits and stays as it is.
                if (t > 15 && v == 15) v += static_cast<int>(r.get(huff().linbits[t]));
                if (v != 0 && r.get(1)) v = -v;
                d.values[static_cast<size_t>(line + k)] = v;
            }
        }
    }
    const int tq = 32 + g.count1table;
    // The side information holds no count of quadruples; they simply go on until the granule's
    // bits are used up. A wrong length therefore shows itself as an end_pos beyond the limit or as
    // lines that differ from the plan.
    while (r.pos < limit && line + 4 <= 576) {
        std::vector<int> q = huff().decode(r, tq);
        if (q.size() != 4) {
            ADD_FAILURE() << "undecodable quadruple at line " << line;
            return d;
        }
        for (int k = 0; k < 4; ++k) {
            int v = q[static_cast<size_t>(k)];
            if (v != 0 && r.get(1)) v = -v;
            d.values[static_cast<size_t>(line + k)] = v;
        }
        line += 4;
    }
    d.end_pos = r.pos;
    return d;
}

// ---- building frames ----

const stream_format kMpeg1Stereo44{1, 44100, 0, 9, 1, 0};   // 128 kbit/s
const stream_format kMpeg1Mono44{1, 44100, 0, 9, 3, 0};
const stream_format kMpeg2Stereo22{0, 22050, 0, 8, 1, 0};   // 64 kbit/s
const stream_format kMpeg2Mono22{0, 22050, 0, 8, 3, 0};
const stream_format kMpeg25Mono8{0, 8000, 2, 4, 3, 0};      // 32 kbit/s

// The format is passed by value, so setting crc leaves the shared constants unchanged.
stream_format with_crc(stream_format f) {
    f.crc = 1;
    return f;
}

int frame_bits(writer_fixture& f) {
    int bits = 0, mean = 0;
    // The mean bits per granule are not needed here, only the size of the whole frame in bits.
    getframebits(f.s, &bits, &mean);
    return bits;
}

// A plan with a few small values in table 1 and count1 quadruples.
granule_plan small_plan(int seed) {
    granule_plan p;
    p.big_values = 8;
    // The same table in all three regions makes the region boundaries irrelevant to the length of
    // these pairs.
    p.table_select[0] = 1;
    p.table_select[1] = 1;
    p.table_select[2] = 1;
    int pattern[8] = {1, -1, 0, 1, -1, 0, 0, -1};
    // Rotating the pattern by the seed gives each plan different lines while the values stay
    // within -1 to 1, the range of table 1. Odd and even seeds also alternate between the two
    // quadruple tables.
    for (int i = 0; i < 8; ++i) p.values[static_cast<size_t>(i)] = pattern[(i + seed) % 8];
    p.count1 = 16;
    int quads[8] = {0, 1, -1, 0, 1, 1, 0, -1};
    for (int i = 0; i < 8; ++i) p.values[static_cast<size_t>(8 + i)] = quads[(i + seed) % 8];
    p.count1table = seed & 1;
    p.scalefac_compress = 5;  // slen 1, 1
    // Values of 0 and 1 fit the one-bit MPEG-1 widths. In MPEG-2 the first 11 bands are sent with
    // 1 and 2 bits and the others not at all.
    for (int b = 0; b < 21; ++b) p.sf_l[b] = (b + seed) & 1;
    p.slen[0] = 1;
    p.slen[1] = 2;
    p.lsf_compress = (1 * 5 + 2) << 4;  // slen 1, 2, 0, 0
    return p;
}

// Encodes frames of the given plans (per frame: [gr][ch]) keeping the
// reservoir account the way the reservoir does, then flushes.
std::vector<uint8_t> encode_stream(writer_fixture& f,
                                   const std::vector<std::vector<std::vector<granule_plan>>>& frames) {
    encoder_state* state = f.state;
    const bool mpeg1 = f.s->version == 1;
    // main_data_begin counts bytes in 9 bits for MPEG-1 and 8 bits for MPEG-2, so the reservoir
    // may hold at most 511 or 255 bytes.
    const int limit = mpeg1 ? 8 * 511 : 8 * 255;
    // The granule records point into this array after apply_plan, so it is static to outlive the
    // function. Each call overwrites the contents, so streams must be encoded one after the other.
    static int32_t partitions[2][2][4];
    std::vector<uint8_t> out;
    for (const auto& frame : frames) {
        const int bits_per_frame = frame_bits(f);
        int data_bits = 0;
        for (size_t gr = 0; gr < frame.size(); ++gr)
            for (size_t ch = 0; ch < frame[gr].size(); ++ch) {
                granule_coding* gi = &state->l3_side.gr[gr][ch];
                apply_plan(state, gi, frame[gr][ch], static_cast<int>(gr), static_cast<int>(ch), mpeg1,
                           partitions[gr][ch]);
                data_bits += gi->part2_3_length;
            }
        // Main data may use the bytes saved by earlier frames plus this frame without its header
        // and side information. An MPEG-2 mono frame of 208 bytes with 13 bytes of overhead offers
        // 1664 - 104 = 1560 bits when nothing was saved.
        const int avail = 8 * state->l3_side.main_data_begin + bits_per_frame - 8 * state->sideinfo_bytes;
        int left = avail - data_bits;
        // The drain first makes the remainder a whole number of bytes, since main_data_begin can't
        // express bits, and then takes whatever exceeds the limit. With 4099 bits left in MPEG-1,
        // 3 bits align and 8 more bring 4096 down to 4088, so drain is 11 and ResvSize 4088.
        int drain = left % 8;
        if (left - drain > limit) drain += left - drain - limit;
        // Drain and ResvSize must be set before format_bitstream, which writes the drain bits and
        // compares ResvSize with its own count of what is pending.
        state->l3_side.resv_drain_post = drain;
        state->ResvSize = left - drain;
        EXPECT_EQ(format_bitstream(f.s, bits_per_frame), 0);
        std::vector<uint8_t> bytes = f.take();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // The last frames still have unfilled space that later main data could have used. The flush
    // fills it and writes the headers that are still waiting, so the stream ends on a frame
    // boundary.
    flush_bitstream(f.s);
    std::vector<uint8_t> bytes = f.take();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Parses a stream of frames produced by encode_stream and checks every
// granule against its plan.
void check_stream(writer_fixture& f, const std::vector<uint8_t>& stream,
                  const std::vector<std::vector<std::vector<granule_plan>>>& frames) {
    const bool mpeg1 = f.s->version == 1;
    const int nch = f.state->out_channels;
    // One size is used for each frame, so the stream must not change its frame length on the way.
    const int frame_bytes = frame_bits(f) / 8;
    // Headers and side information are cut out and the rest is joined, so a granule that starts in
    // one frame and ends in a later one can be read without a gap.
    std::vector<uint8_t> main_data;  // main data of all frames so far
    size_t pos = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_LE(pos + static_cast<size_t>(frame_bytes), stream.size());
        bit_reader r(stream, pos * 8);
        read_header h = parse_header(r);
        // Masking the lowest sync bit accepts both forms, 0xFFF and 0xFFE.
        ASSERT_EQ(h.sync & 0xFFE, 0xFFE);
        if (!h.protection_absent) r.get(16);
        read_side s = parse_side(r, mpeg1, nch);
        if (!h.protection_absent) {
            // The checksum covers header bytes 2 and 3 and the side information from byte 6 on.
            // The sync bytes and the checksum's own bytes 4 and 5 are left out.
            std::vector<uint8_t> covered(stream.begin() + static_cast<long>(pos) + 2,
                                         stream.begin() + static_cast<long>(pos) + 4);
            covered.insert(covered.end(), stream.begin() + static_cast<long>(pos) + 6,
                           stream.begin() + static_cast<long>(pos) + f.state->sideinfo_bytes);
            EXPECT_EQ(frame_crc(covered), (stream[pos + 4] << 8) | stream[pos + 5]) << "frame " << k;
        }
        size_t main_start = main_data.size();
        // A frame can't point back beyond the main data seen so far; without this check the
        // subtraction below would wrap around. For the first frame it means main_data_begin must
        // be 0.
        ASSERT_LE(static_cast<size_t>(s.main_data_begin), main_start) << "frame " << k;
        main_data.insert(main_data.end(), stream.begin() + static_cast<long>(pos) + f.state->sideinfo_bytes,
                         stream.begin() + static_cast<long>(pos) + frame_bytes);
        // Reading starts main_data_begin bytes before this frame's own bytes. If 500 bytes were
        // collected earlier and the field says 100, the first granule begins at byte 400.
        bit_reader m(main_data, (main_start - static_cast<size_t>(s.main_data_begin)) * 8);
        const auto& frame = frames[k];
        for (size_t gr = 0; gr < frame.size(); ++gr)
            for (size_t ch = 0; ch < frame[gr].size(); ++ch) {
                const granule_plan& p = frame[gr][ch];
                size_t start = m.pos;
                // The reader is shared by the granules of a frame because they follow each other
                // without byte alignment: each one starts where the previous decode stopped.
                decoded_granule d = decode_granule(m, s.gr[gr][ch], f.state, mpeg1, static_cast<int>(gr),
                                                   s.scfsi[ch], p);
                EXPECT_EQ(d.end_pos - start, static_cast<size_t>(s.gr[gr][ch].part2_3_length))
                    << "frame " << k << " gr " << gr << " ch " << ch;
                for (int i = 0; i < 576; ++i)
                    ASSERT_EQ(d.values[static_cast<size_t>(i)], p.values[static_cast<size_t>(i)])
                        << "frame " << k << " gr " << gr << " ch " << ch << " line " << i;
            }
        pos += static_cast<size_t>(frame_bytes);
    }
    // Nothing may follow the last planned frame, so a flush that wrote too much or too little is
    // caught here.
    EXPECT_EQ(pos, stream.size());
}

std::vector<std::vector<granule_plan>> one_frame(const granule_plan& p, int granules, int nch) {
    // Each granule and channel gets its own copy of the same plan.
    return std::vector<std::vector<granule_plan>>(static_cast<size_t>(granules),
                                                  std::vector<granule_plan>(static_cast<size_t>(nch), p));
}

// ---- tests ----

std::string bits_of(const std::vector<uint8_t>& data, size_t from, size_t count) {
    bit_reader r(data, from);
    std::string s;
    for (size_t i = 0; i < count; ++i) s += r.get(1) ? '1' : '0';
    return s;
}

TEST(Formatter, HeaderBytesOfTheThreeVersions) {
    struct Case {
        stream_format f;
        uint8_t b1;
    };
    // 48000 Hz, 128 kbit/s, joint stereo with mid/side, original.
    const Case cases[] = {
        {{1, 48000, 1, 9, 1, 0}, 0xFB},       {{1, 48000, 1, 9, 1, 1}, 0xFA},
        {{0, 24000, 1, 9, 1, 0}, 0xF3},       {{0, 24000, 1, 9, 1, 1}, 0xF2},
        {{0, 12000, 1, 9, 1, 0}, 0xE3},       {{0, 12000, 1, 9, 1, 1}, 0xE2},
    };
    for (const Case& c : cases) {
        writer_fixture f(c.f);
        f.state->mode_ext = 2;
        ASSERT_EQ(encodeSideInfo2(f.s, 4000), 0);
        const uint8_t* h = f.state->header_ring[0].buf;
        EXPECT_EQ(h[0], 0xFF);
        EXPECT_EQ(h[1], c.b1);
        EXPECT_EQ(h[2], 0x94);
        EXPECT_EQ(h[3], 0x64);
        // The first header is due at bit 0, so the next one is due one frame length, the 4000 bits
        // passed in, later.
        EXPECT_EQ(f.state->header_ring[1].write_at, 4000);
    }
}

TEST(Formatter, SideInformationRoundTripsFieldByField) {
    const stream_format formats[] = {kMpeg1Stereo44, kMpeg1Mono44, kMpeg2Stereo22, kMpeg25Mono8,
                                     with_crc(kMpeg1Stereo44), with_crc(kMpeg2Mono22)};
    for (const stream_format& fmt : formats) {
        writer_fixture f(fmt);
        encoder_side_info& si = f.state->l3_side;
        const bool mpeg1 = fmt.version == 1;
        const int nch = f.state->out_channels;
        // The values fit their fields: 300 needs the 9 bits of MPEG-1, 200 stays within the 8 bits
        // of MPEG-2.
        si.main_data_begin = mpeg1 ? 300 : 200;
        for (int ch = 0; ch < 2; ++ch)
            for (int g = 0; g < 4; ++g) si.scfsi[ch][g] = (ch + g) & 1;
        int seed = 1;
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                granule_coding& gi = si.gr[gr][ch];
                // The seed runs through 10, 73, 514 and 3601, so each granule gets its own values
                // and swapped granules or channels would show. The moduli below keep every value
                // inside its field; part2_3_length, for one, is at most 3999 of 4095.
                seed = seed * 7 + 3;
                gi.part2_3_length = 1000 + seed % 3000;
                gi.big_values = 2 * (100 + seed % 150);
                gi.global_gain = 100 + seed % 150;
                gi.scalefac_compress = mpeg1 ? seed % 16 : 300 + seed % 200;
                // Granules 0/0 and 1/1 are normal, 0/1 gets type 3 and 1/0 type 2, so both layouts
                // of the side information occur in the stereo MPEG-1 formats.
                gi.block_type = (gr + ch) % 2 == 0 ? 0 : 2 + (seed % 2);
                // The ranges 1 to 13, 16 to 31 and 24 to 31 leave out table 14, which the
                // formatter would change to 16.
                gi.table_select[0] = 1 + seed % 13;
                gi.table_select[1] = 16 + seed % 16;
                gi.table_select[2] = 24 + seed % 8;
                gi.subblock_gain[0] = seed % 8;
                gi.subblock_gain[1] = (seed / 3) % 8;
                gi.subblock_gain[2] = 7;
                gi.region0_count = seed % 16;
                gi.region1_count = seed % 8;
                gi.preflag = seed & 1;
                gi.scalefac_scale = (seed >> 1) & 1;
                gi.count1table_select = (seed >> 2) & 1;
            }
        ASSERT_EQ(encodeSideInfo2(f.s, 3000), 0);
        std::vector<uint8_t> block(f.state->header_ring[0].buf,
                                   f.state->header_ring[0].buf + f.state->sideinfo_bytes);
        bit_reader r(block);
        read_header h = parse_header(r);
        EXPECT_EQ(h.protection_absent, fmt.crc ? 0 : 1);
        EXPECT_EQ(h.sync, fmt.out_samplerate < 16000 ? 0xFFE : 0xFFF);
        EXPECT_EQ(h.id, fmt.version);
        EXPECT_EQ(h.layer, 1);
        EXPECT_EQ(h.bitrate_index, fmt.bitrate_index);
        EXPECT_EQ(h.samplerate_index, fmt.samplerate_index);
        EXPECT_EQ(h.mode, fmt.mode);
        if (fmt.crc) {
            uint32_t stored = r.get(16);
            std::vector<uint8_t> covered = {block[2], block[3]};
            covered.insert(covered.end(), block.begin() + 6, block.end());
            EXPECT_EQ(stored, frame_crc(covered));
        }
        read_side s = parse_side(r, mpeg1, nch);
        // The side information fills its block exactly.
        EXPECT_EQ(r.pos, block.size() * 8);
        EXPECT_EQ(s.main_data_begin, si.main_data_begin);
        for (int ch = 0; ch < nch && mpeg1; ++ch)
            for (int g = 0; g < 4; ++g) EXPECT_EQ(s.scfsi[ch][g], si.scfsi[ch][g]);
        for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr)
            for (int ch = 0; ch < nch; ++ch) {
                const granule_coding& gi = si.gr[gr][ch];
                const read_granule& g = s.gr[gr][ch];
                EXPECT_EQ(g.part2_3_length, gi.part2_3_length);
                EXPECT_EQ(g.big_values, gi.big_values / 2);
                EXPECT_EQ(g.global_gain, gi.global_gain);
                EXPECT_EQ(g.scalefac_compress, gi.scalefac_compress);
                EXPECT_EQ(g.ws, gi.block_type != 0 ? 1 : 0);
                // Only the fields that the layout sends are compared. Subblock gains are missing
                // from a normal granule, and region counts and the third table from a
                // window-switched one.
                if (g.ws) {
                    EXPECT_EQ(g.block_type, gi.block_type);
                    EXPECT_EQ(g.mixed, 0);
                    for (int w = 0; w < 3; ++w) EXPECT_EQ(g.subblock_gain[w], gi.subblock_gain[w]);
                    for (int t = 0; t < 2; ++t) EXPECT_EQ(g.table_select[t], gi.table_select[t]);
                } else {
                    for (int t = 0; t < 3; ++t) EXPECT_EQ(g.table_select[t], gi.table_select[t]);
                    EXPECT_EQ(g.region0, gi.region0_count);
                    EXPECT_EQ(g.region1, gi.region1_count);
                }
                if (mpeg1) { EXPECT_EQ(g.preflag, gi.preflag); }
                EXPECT_EQ(g.scalefac_scale, gi.scalefac_scale);
                EXPECT_EQ(g.count1table, gi.count1table_select);
            }
    }
}

TEST(Formatter, OversizedFieldValuesAreMaskedToTheirWidths) {
    writer_fixture f(kMpeg1Mono44);
    encoder_side_info& si = f.state->l3_side;
    si.main_data_begin = 512 + 5;  // 9 bits: 5
    granule_coding& gi = si.gr[0][0];
    gi.part2_3_length = 4096 + 77;  // 12 bits: 77
    // The field holds pairs: 2 * 521 lines become 521, and its low 9 bits are 9. An unmasked value
    // would spill into neighbouring fields and shift what is read after it.
    gi.big_values = 2 * (512 + 9);  // 9 bits: 9
    gi.global_gain = 256 + 1;
    gi.scalefac_compress = 16 + 2;
    gi.table_select[0] = 32 + 3;
    gi.table_select[1] = 5;
    gi.table_select[2] = 7;
    gi.region0_count = 16 + 4;
    gi.region1_count = 8 + 2;
    gi.preflag = 2;          // 1 bit: 0
    gi.scalefac_scale = 3;   // 1 bit: 1
    gi.count1table_select = 1;
    ASSERT_EQ(encodeSideInfo2(f.s, 3000), 0);
    // A mono MPEG-1 block without checksum has 4 header bytes and 17 bytes of side information.
    std::vector<uint8_t> block(f.state->header_ring[0].buf, f.state->header_ring[0].buf + 21);
    bit_reader r(block);
    parse_header(r);
    read_side s = parse_side(r, true, 1);
    EXPECT_EQ(s.main_data_begin, 5);
    EXPECT_EQ(s.private_bits, 0);
    const read_granule& g = s.gr[0][0];
    EXPECT_EQ(g.part2_3_length, 77);
    EXPECT_EQ(g.big_values, 9);
    EXPECT_EQ(g.global_gain, 1);
    EXPECT_EQ(g.scalefac_compress, 2);
    EXPECT_EQ(g.ws, 0);
    EXPECT_EQ(g.table_select[0], 3);
    EXPECT_EQ(g.table_select[1], 5);
    EXPECT_EQ(g.table_select[2], 7);
    EXPECT_EQ(g.region0, 4);
    EXPECT_EQ(g.region1, 2);
    EXPECT_EQ(g.preflag, 0);
    EXPECT_EQ(g.scalefac_scale, 1);
    EXPECT_EQ(g.count1table, 1);
}

TEST(Formatter, Table14IsSentAndStoredAs16) {
    writer_fixture f(kMpeg1Stereo44);
    // One normal and one short granule are used, because the two layouts send their table numbers
    // in different places.
    f.state->l3_side.gr[0][1].table_select[1] = 14;
    f.state->l3_side.gr[1][0].block_type = 2;
    f.state->l3_side.gr[1][0].table_select[0] = 14;
    ASSERT_EQ(encodeSideInfo2(f.s, 3344), 0);
    // The substitution is also kept in the granule record, so code that reads the table number
    // later finds the one that was sent.
    EXPECT_EQ(f.state->l3_side.gr[0][1].table_select[1], 16);
    EXPECT_EQ(f.state->l3_side.gr[1][0].table_select[0], 16);
    std::vector<uint8_t> block(f.state->header_ring[0].buf, f.state->header_ring[0].buf + 36);
    bit_reader r(block);
    parse_header(r);
    read_side s = parse_side(r, true, 2);
    EXPECT_EQ(s.gr[0][1].table_select[1], 16);
    EXPECT_EQ(s.gr[1][0].table_select[0], 16);
}

TEST(Formatter, HuffmanDataDecodesBackWithEscapesAndSigns) {
    if (!have_tables()) GTEST_SKIP() << "shared Huffman tables not found under " << MUPA_SHARED_DIR;
    writer_fixture f(kMpeg1Stereo44);
    // Granule 0/0: three long regions with tables 1, 15 (values up to 15) and 16-31.
    granule_plan a;
    a.region0 = 3;   // region 0: lines 0..15
    a.region1 = 2;   // region 1: lines 16..29, region 2 from 30
    a.table_select[0] = 1;
    a.table_select[1] = 15;
    a.table_select[2] = 23;  // 13 linbits
    a.big_values = 60;
    int vals0[16] = {1, -1, 0, 1, 1, 1, -1, -1, 0, 0, 1, 0, 0, -1, 1, 1};
    for (int i = 0; i < 16; ++i) a.values[static_cast<size_t>(i)] = vals0[i];
    for (int i = 16; i < 36; ++i) a.values[static_cast<size_t>(i)] = ((i * 5) % 16) * (i % 3 == 0 ? -1 : 1);
    // Escape values: exactly 15 (linbits of zeros), 15 + 8191 (all ones), and between.
    int esc[24] = {15, 0, -15, 8206, 8206, -8206, 14, 16, 0, 0, 100, -3000, 1, 15, -1, 0, 0, 1, 8000, 2, 0, 0, 7, -7};
    for (int i = 0; i < 24; ++i) a.values[static_cast<size_t>(36 + i)] = esc[i];
    a.count1 = 72;
    int quads[12] = {1, 0, -1, 1, 0, 0, 0, 0, -1, -1, -1, -1};
    for (int i = 0; i < 12; ++i) a.values[static_cast<size_t>(60 + i)] = quads[i];
    a.count1table = 0;
    a.scalefac_compress = 15;  // slen 4, 3
    // Bands 0 to 10 go up to 10 and fit 4 bits; the later ones are at most 7 and fit 3 bits.
    for (int b = 0; b < 21; ++b) a.sf_l[b] = b < 11 ? b : 7 - (b % 8);

    // Granule 0/1: table 24 family with 4 linbits and table 14 (coded as 16).
    granule_plan b;
    b.region0 = 0;
    b.region1 = 0;  // region 0: lines 0..3, region 1: 4..7
    b.table_select[0] = 14;
    b.table_select[1] = 24;
    b.table_select[2] = 0;   // region of zeros: nothing sent
    b.big_values = 20;
    int bv[8] = {15, -15, 3, 0, 30, -15, 15, 16};
    for (int i = 0; i < 8; ++i) b.values[static_cast<size_t>(i)] = bv[i];
    b.count1 = 20;  // equal to big_values: no quadruple
    b.count1table = 1;

    // Granule 1/0: short block, two regions.
    granule_plan c;
    c.block_type = 2;
    c.table_select[0] = 5;
    c.table_select[1] = 13;
    c.big_values = 3 * f.state->band_bounds.s[3] + 6;
    for (int i = 0; i < c.big_values; ++i) c.values[static_cast<size_t>(i)] = (i % 4) * (i % 5 == 0 ? -1 : 1);
    // The six lines of region 1 replace the small values set just before with ones between -8 and
    // 7, which fit table 13. Region 0 keeps magnitudes up to 3 for table 5.
    for (int i = 3 * f.state->band_bounds.s[3]; i < c.big_values; ++i) c.values[static_cast<size_t>(i)] = (i % 16) - 8;
    c.count1 = c.big_values + 8;
    // Each of the two quadruples behind the big values gets one nonzero line, at its second and
    // third place, so both send a codeword and one sign bit.
    c.values[static_cast<size_t>(c.big_values + 1)] = -1;
    c.values[static_cast<size_t>(c.big_values + 6)] = 1;
    c.scalefac_compress = 9;  // slen 2, 2
    for (int bd = 0; bd < 13; ++bd)
        for (int w = 0; w < 3; ++w) c.sf_s[bd][w] = (bd + w) % 4;

    // Granule 1/1: all scfsi groups set: no scalefactors in granule 1.
    granule_plan d = small_plan(3);
    // The flags must be set before encode_stream, because apply_plan leaves the shared groups out
    // of part2_3_length.
    for (int g = 0; g < 4; ++g) f.state->l3_side.scfsi[1][g] = 1;
    // Channel 0 shares groups 1 and 3 only (granule 1/0 is short, so it sends all anyway).
    f.state->l3_side.scfsi[0][1] = f.state->l3_side.scfsi[0][3] = 1;

    std::vector<std::vector<std::vector<granule_plan>>> frames = {{{a, b}, {c, d}}};
    std::vector<uint8_t> stream = encode_stream(f, frames);
    check_stream(f, stream, frames);
    // The plan still says 14, but the formatter changed the record to 16, and the decoder used
    // that number from the side information.
    EXPECT_EQ(f.state->l3_side.gr[0][1].table_select[0], 16);
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
}

TEST(Formatter, ScfsiGroupsDecideWhichScalefactorsGranuleOneSends) {
    writer_fixture f(kMpeg1Mono44);
    granule_plan p;
    p.scalefac_compress = 15;  // slen1 4, slen2 3
    // With no big values and no quadruples in the plan, the main data consists of scalefactors
    // alone and can be checked bit by bit.
    for (int b = 0; b < 21; ++b) p.sf_l[b] = b % 8;
    std::vector<int32_t> partitions(4, 0);
    for (int gr = 0; gr < 2; ++gr) apply_plan(f.state, &f.state->l3_side.gr[gr][0], p, gr, 0, true, partitions.data());
    f.state->l3_side.scfsi[0][1] = f.state->l3_side.scfsi[0][3] = 1;
    // Granule 0 sends all 21 bands; granule 1 bands 0-5 (4 bits) and 11-15 (3 bits).
    const int expect_bits = (11 * 4 + 10 * 3) + (6 * 4 + 5 * 3);
    EXPECT_EQ(writeMainData(f.s), expect_bits);
    std::vector<uint8_t> out = f.take();
    bit_reader r(out);
    for (int b = 0; b < 21; ++b) EXPECT_EQ(static_cast<int>(r.get(b < 11 ? 4 : 3)), b % 8);
    for (int b : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(static_cast<int>(r.get(4)), b % 8);
    for (int b : {11, 12, 13, 14, 15}) EXPECT_EQ(static_cast<int>(r.get(3)), b % 8);
}

TEST(Formatter, Mpeg2ScalefactorsFollowThePartitions) {
    writer_fixture f(kMpeg2Mono22);
    granule_plan p;
    p.partitions[0] = 6; p.partitions[1] = 5; p.partitions[2] = 5; p.partitions[3] = 5;
    p.slen[0] = 3; p.slen[1] = 0; p.slen[2] = 2; p.slen[3] = 1;
    // The values need the widths chosen above: 4 or 5 in the first partition, 2 or 3 in the third
    // and 0 or 1 in the last. The second partition has width 0, so its bands 6 to 10 must not
    // appear in the stream.
    for (int b = 0; b < 21; ++b) p.sf_l[b] = b % 2 + (b < 6 ? 4 : 0) + (b >= 11 && b < 16 ? 2 : 0);
    std::vector<int32_t> partitions(4);
    apply_plan(f.state, &f.state->l3_side.gr[0][0], p, 0, 0, false, partitions.data());
    EXPECT_EQ(writeMainData(f.s), 6 * 3 + 5 * 2 + 5 * 1);
    std::vector<uint8_t> out = f.take();
    bit_reader r(out);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(static_cast<int>(r.get(3)), p.sf_l[b]);
    for (int b = 11; b < 16; ++b) EXPECT_EQ(static_cast<int>(r.get(2)), p.sf_l[b]);
    for (int b = 16; b < 21; ++b) EXPECT_EQ(static_cast<int>(r.get(1)), p.sf_l[b]);

    // Short blocks: count / 3 bands of three windows each.
    writer_fixture g(kMpeg2Mono22);
    granule_plan q;
    q.block_type = 2;
    // Nine scalefactors make three bands of three windows, so the first two partitions cover bands
    // 0 to 5 with 2 bits and the others bands 6 to 11 with 1 bit. That is 36 + 18 = 54 bits.
    q.partitions[0] = 9; q.partitions[1] = 9; q.partitions[2] = 9; q.partitions[3] = 9;
    q.slen[0] = 2; q.slen[1] = 2; q.slen[2] = 1; q.slen[3] = 1;
    for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) q.sf_s[b][w] = (b + w) % (b < 6 ? 4 : 2);
    apply_plan(g.state, &g.state->l3_side.gr[0][0], q, 0, 0, false, partitions.data());
    EXPECT_EQ(writeMainData(g.s), 18 * 2 + 18 * 1);
    std::vector<uint8_t> out2 = g.take();
    bit_reader r2(out2);
    for (int b = 0; b < 12; ++b)
        for (int w = 0; w < 3; ++w) EXPECT_EQ(static_cast<int>(r2.get(b < 6 ? 2 : 1)), q.sf_s[b][w]);
}

TEST(Formatter, MainDataBeginFollowsTheUnusedBytesAndHeadersLandInPlace) {
    if (!have_tables()) GTEST_SKIP() << "shared Huffman tables not found under " << MUPA_SHARED_DIR;
    writer_fixture f(kMpeg2Mono22);  // 208-byte frames, 13 bytes of header and side info
    // Frame 1 uses 100 bits of 1560; frame 2 needs more than its own frame: its
    // main data starts main_data_begin bytes early, before its own header.
    granule_plan small = small_plan(0);
    granule_plan big;
    big.big_values = 400;
    big.region0 = 15;
    big.region1 = 7;
    big.table_select[0] = big.table_select[1] = big.table_select[2] = 15;
    // The values run from -8 to 7 and fit table 15 without escapes. The region counts 15 and 7
    // point beyond the last band bound, so the limit of 22 in the index takes effect.
    for (int i = 0; i < 400; ++i) big.values[static_cast<size_t>(i)] = (i * 7) % 16 - 8;
    big.count1 = 400;
    std::vector<std::vector<std::vector<granule_plan>>> frames = {
        one_frame(small, 1, 1), one_frame(big, 1, 1), one_frame(small, 1, 1)};
    std::vector<uint8_t> stream = encode_stream(f, frames);
    check_stream(f, stream, frames);
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
    // The second frame's header sits at byte 208 exactly.
    EXPECT_EQ(stream[208], 0xFF);
    // Headers stay at multiples of 208 bytes even though the main data of the second frame begins
    // before its header.
    EXPECT_EQ(stream[416], 0xFF);
}

TEST(Formatter, FullMainDataLeavesMainDataBeginUnchanged) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    // Fill both granules with scalefactor bits only: 21 bands of 4+3 bits...
    // simpler: stuffing after the main data makes up the frame exactly.
    f.state->l3_side.main_data_begin = 0;
    // The drain takes the whole space behind the header and side information, so nothing is left
    // to the reservoir and main_data_begin stays 0.
    f.state->l3_side.resv_drain_post = bits - 8 * f.state->sideinfo_bytes;
    f.state->ResvSize = 0;
    ASSERT_EQ(format_bitstream(f.s, bits), 0);
    EXPECT_EQ(f.state->l3_side.main_data_begin, 0);
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
}

TEST(Formatter, DrainAfterMainDataIsNamePlusAlternatingBits) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    // Granule 0 holds the pair (0, 1) of table 1: codeword 001 and a sign bit.
    granule_coding& gi = f.state->l3_side.gr[0][0];
    gi.big_values = 2;
    gi.count1 = 2;
    gi.table_select[0] = 1;
    gi.quantized[1] = 1;
    gi.xr[1] = 1.0;
    gi.part2_3_length = 4;
    f.state->l3_side.resv_drain_post = 12;
    // The frame's space less 4 Huffman bits and 12 drain bits is left over, a whole number of
    // bytes as main_data_begin requires.
    f.state->ResvSize = bits - 8 * f.state->sideinfo_bytes - 16;
    ASSERT_EQ(format_bitstream(f.s, bits), 0);
    std::vector<uint8_t> out = f.take();
    ASSERT_GE(out.size(), 23u);
    // Main data 0010, then "M" and the alternating bits 0101.
    EXPECT_EQ(bits_of(out, 21 * 8, 16), "0010" + std::string("01001101") + "0101");
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
}

TEST(Formatter, ReservoirMismatchIsReportedAndResynchronised) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    f.state->ResvSize = 123 * 8;  // wrong on purpose
    // The mismatch is reported but isn't fatal: the call returns 0 and ResvSize is set again from
    // main_data_begin, so the next frame starts from a consistent account.
    ASSERT_EQ(format_bitstream(f.s, bits), 0);
    EXPECT_NE(captured_errors().find("Internal buffer inconsistency. flushbits <> ResvSize"),
              std::string::npos);
    EXPECT_NE(captured_errors().find("bit reservoir error"), std::string::npos);
    EXPECT_NE(captured_errors().find("90%  MUPA compiled with buggy version of gcc"), std::string::npos);
    EXPECT_EQ(f.state->ResvSize, 8 * f.state->l3_side.main_data_begin);
}

TEST(HeaderRing, FullRingIsAnErrorAndNothingIsOverwritten) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    // Compose headers without writing any data: each stays pending.
    for (int k = 0; k < MAX_HEADER_BUF - 1; ++k) {
        f.state->l3_side.gr[0][0].global_gain = k;
        ASSERT_EQ(encodeSideInfo2(f.s, bits), 0) << k;
    }
    EXPECT_TRUE(captured_errors().empty());
    // A copy is taken so that the comparison after the refused calls would reveal a wrapped write
    // into slot 0.
    const prepared_header oldest = f.state->header_ring[0];
    const int prep = f.state->header_prep_slot;
    EXPECT_EQ(encodeSideInfo2(f.s, bits), mupa_err_header_ring_full);
    EXPECT_EQ(format_bitstream(f.s, bits), mupa_err_header_ring_full);
    EXPECT_NE(captured_errors().find("Error: MAX_HEADER_BUF too small in bitstream \n"), std::string::npos);
    EXPECT_EQ(f.state->header_prep_slot, prep);
    EXPECT_EQ(std::memcmp(oldest.buf, f.state->header_ring[0].buf, sizeof oldest.buf), 0);
    EXPECT_EQ(f.state->header_write_slot, 0);
}

TEST(BitWriterFlush, FlushWritesTheReservoirAndEveryPendingHeader) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    // Three frames with empty granules: each leaves its space to the reservoir
    // (limited as the reservoir limits it).
    std::vector<uint8_t> all;
    for (int k = 0; k < 3; ++k) {
        // The first frame leaves 3336 - 168 = 3168 bits for a 417-byte frame. The second would
        // reach 6336, so 2248 are drained to stay at 4088, and the third drains the full 3168.
        const int avail = 8 * f.state->l3_side.main_data_begin + bits - 8 * f.state->sideinfo_bytes;
        const int drain = avail > 4088 ? avail - 4088 : 0;
        f.state->l3_side.resv_drain_post = drain;
        f.state->ResvSize = avail - drain;
        ASSERT_EQ(format_bitstream(f.s, bits), 0);
        std::vector<uint8_t> b = f.take();
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
    int expect_bytes = 0;
    const int flushbits = compute_flushbits(f.s, &expect_bytes);
    EXPECT_EQ(flushbits, f.state->ResvSize);
    // The newest header sits one slot before the next one to prepare; adding MAX_HEADER_BUF avoids
    // a negative index when that slot is 0.
    const int last_write_at = f.state->header_ring[(f.state->header_prep_slot + MAX_HEADER_BUF - 1) % MAX_HEADER_BUF].write_at;
    flush_bitstream(f.s);
    // The stream must end exactly one frame length after the position of the last header.
    EXPECT_EQ(f.state->bitbuf.bits_written, last_write_at + bits);
    // byte_index is the index of the last byte in use, and -1 when the buffer is empty, so the
    // count is one more.
    EXPECT_EQ(f.state->bitbuf.byte_index + 1, expect_bytes);
    EXPECT_EQ(f.state->ResvSize, 0);
    EXPECT_EQ(f.state->l3_side.main_data_begin, 0);
    // Equal slots show that no header is left waiting.
    EXPECT_EQ(f.state->header_write_slot, f.state->header_prep_slot);
    std::vector<uint8_t> b = f.take();
    all.insert(all.end(), b.begin(), b.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(3 * bits / 8));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(all[static_cast<size_t>(k * bits / 8)], 0xFF) << k;
}

TEST(BitWriterFlush, BeforeAnyFrameItIsNegativeWithAMessage) {
    writer_fixture f(kMpeg1Mono44);
    int bytes = 0;
    EXPECT_LT(compute_flushbits(f.s, &bytes), 0);
    EXPECT_NE(captured_errors().find("strange error flushing buffer ... \n"), std::string::npos);
    flush_bitstream(f.s);  // writes nothing
    EXPECT_EQ(f.state->bitbuf.byte_index, -1);
}

TEST(BitWriter, DummyBytesMoveTheFirstHeaderBehindThem) {
    writer_fixture f(kMpeg1Mono44);
    const int bits = frame_bits(f);
    const int tag = 24, reserved = 417;
    for (int i = 0; i < tag + reserved; ++i) add_dummy_byte(f.s, i < tag ? 0x49 : 0);
    // The drain fills the frame, so format_bitstream completes it without a flush and the output
    // size can be checked exactly.
    f.state->l3_side.resv_drain_post = bits - 8 * f.state->sideinfo_bytes;
    f.state->ResvSize = 0;
    ASSERT_EQ(format_bitstream(f.s, bits), 0);
    std::vector<uint8_t> out = f.take();
    ASSERT_EQ(out.size(), static_cast<size_t>(tag + reserved + bits / 8));
    EXPECT_EQ(out[tag + reserved], 0xFF);
    EXPECT_EQ(out[tag + reserved + 1], 0xFB);
}

TEST(BitWriter, ClockRebaseLeavesTheOutputUnchanged) {
    if (!have_tables()) GTEST_SKIP() << "shared Huffman tables not found under " << MUPA_SHARED_DIR;
    std::vector<std::vector<std::vector<granule_plan>>> frames;
    for (int k = 0; k < 6; ++k) frames.push_back(one_frame(small_plan(k), 1, 2));
    writer_fixture plain(kMpeg2Stereo22);
    std::vector<uint8_t> a = encode_stream(plain, frames);
    writer_fixture shifted(kMpeg2Stereo22);
    // Start the clock just below the rebase point.
    const int start = 1000000000 - 3000;
    shifted.state->bitbuf.bits_written = start;
    // The header positions move by the same amount as the clock. Otherwise the first header would
    // seem overdue and the two streams could not be equal.
    for (prepared_header& h : shifted.state->header_ring) h.write_at += start;
    std::vector<uint8_t> b = encode_stream(shifted, frames);
    // Without a rebase the counter would still be near 1000000000, so this shows that it really
    // took place.
    EXPECT_LT(shifted.state->bitbuf.bits_written, 1000000);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(captured_errors().empty()) << captured_errors();
}

// ---- the independent stream checker ----

std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = std::string(MUPA_TEST_TMPDIR) + "/" + name;
    // Binary mode keeps the bytes unchanged on systems that translate line ends.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(FormatterStreams, Mp3CheckAcceptsHandMadeStreams) {
    const std::string checker = shared_path("tools/mp3check.py");
    if (!file_exists(checker) || !have_tables()) GTEST_SKIP() << "mp3check.py not found under " << MUPA_SHARED_DIR;
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    const stream_format formats[] = {kMpeg1Stereo44, with_crc(kMpeg1Stereo44), kMpeg2Stereo22,
                                     with_crc(kMpeg2Mono22), kMpeg1Mono44};
    int n = 0;
    for (const stream_format& fmt : formats) {
        writer_fixture f(fmt);
        const int granules = fmt.version == 1 ? 2 : 1;
        const int nch = f.state->out_channels;
        std::vector<std::vector<std::vector<granule_plan>>> frames;
        for (int k = 0; k < 8; ++k) {
            // Frames 0, 3 and 6 are empty and add to the reservoir, so the stream mixes silent
            // frames with coded ones.
            if (k % 3 == 0)
                frames.push_back(one_frame(granule_plan{}, granules, nch));  // all zero
            else
                frames.push_back(one_frame(small_plan(k), granules, nch));
        }
        std::vector<uint8_t> stream = encode_stream(f, frames);
        check_stream(f, stream, frames);
        EXPECT_TRUE(captured_errors().empty()) << captured_errors();
        std::string path = write_temp("formatter_" + std::to_string(n++) + ".mp3", stream);
        // Standard error goes into the same report file, so a failure of the script shows up in
        // the text that the checks below print.
        std::string cmd = "python3 " + checker + " " + path + " --json > " + path + ".json 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "mp3check rejected " << path;
        std::ifstream js(path + ".json");
        std::string report((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
        EXPECT_NE(report.find("\"frames\": 8"), std::string::npos) << report;
        EXPECT_NE(report.find("\"stuffed_granules\": 0"), std::string::npos) << report;
        EXPECT_NE(report.find("\"count1_overruns\": 0"), std::string::npos) << report;
        EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
    }
}

// ---- packed writing against a plain bit-at-a-time writer ----

struct plain_bits {
    // One element per bit keeps the reference simple: no packing and no byte boundaries that could
    // hide the same mistake as the real writer. Bits above the low n of a value are ignored.
    std::vector<int> bits;
    void add(uint32_t value, int n) {
        for (int k = n - 1; k >= 0; --k) bits.push_back(static_cast<int>((value >> k) & 1u));
    }
};

// Pairs of table t, one field at a time: codeword, then per value its linbits
// (escape tables) and sign.
void plain_pairs(plain_bits& out, int t, const granule_coding& gi, int start, int end) {
    if (t == 14) t = 16;
    const huffman_table_entry& h = ht[t];
    const bool escape = t > 15;
    // xlen has two meanings: for ordinary tables it is the row width, for escape tables the number
    // of linbits, whose rows are 16 wide.
    const int row = escape ? 16 : h.xlen;
    for (int i = start; i < end; i += 2) {
        int v[2] = {std::max(gi.quantized[i], 0), std::max(gi.quantized[i + 1], 0)};
        int c[2];
        // Values too large for an ordinary table are clamped to its last row or column, and
        // negative ones were raised to 0 above.
        for (int k = 0; k < 2; ++k) c[k] = escape ? std::min(v[k], 15) : std::min(v[k], row - 1);
        const int index = c[0] * row + c[1];
        const int nonzero = (c[0] != 0) + (c[1] != 0);
        // The stored lengths include one sign bit per nonzero value, so these are taken off to get
        // the bare codeword.
        const int code_bits = h.lengths[index] - nonzero;
        out.add(h.codes[index] & ((1u << code_bits) - 1u), code_bits);
        for (int k = 0; k < 2; ++k) {
            // The order is linbits, then sign, for the first value and then the second. An excess
            // too large for the linbits is cut by linmax.
            if (escape && v[k] > 14) out.add(static_cast<uint32_t>(v[k] - 15) & static_cast<uint32_t>(h.linmax), h.xlen);
            if (c[k] != 0) out.add(gi.xr[i + k] < 0 ? 1u : 0u, 1);
        }
    }
}

std::vector<int> stream_bits(const std::vector<uint8_t>& bytes, size_t skip, size_t n) {
    std::vector<int> bits;
    // Stopping at the end of the bytes returns a shorter vector, so output that is too short fails
    // the comparison instead of being read past its end.
    for (size_t b = skip; b < skip + n && b / 8 < bytes.size(); ++b)
        bits.push_back((bytes[b / 8] >> (7 - b % 8)) & 1);
    return bits;
}

uint32_t next_random(uint32_t& seed) {
    // The generator gives the same sequence on each run. Its lowest bits repeat after short
    // periods, so the low eight are dropped.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// The writer sends pair codewords unmasked: each must lie below 2^(its length
// less the sign bits).
TEST(FormatterPacking, PairCodewordsFitTheirLengths) {
    for (int t = 1; t < 32; ++t) {
        if (t == 14 || ht[t].codes == nullptr) continue;
        const int row = t > 15 ? 16 : ht[t].xlen;
        for (int x = 0; x < row; ++x)
            for (int y = 0; y < row; ++y) {
                const int index = x * row + y;
                const int code_bits = ht[t].lengths[index] - (x != 0) - (y != 0);
                // At least one bit must remain once the signs are taken off. The next check then
                // shifts the codeword by that length: any bit left over would land in the bits
                // written before it.
                ASSERT_GE(code_bits, 1) << "table " << t << " pair " << x << "," << y;
                EXPECT_EQ(ht[t].codes[index] >> code_bits, 0) << "table " << t << " pair " << x << "," << y;
            }
    }
}

// Random values of every size (zeros, small, escapes, beyond the linbits) with
// random signs; the stream starts at every bit offset of a byte.
TEST(FormatterPacking, PairsOfEveryTableMatchAPlainWriter) {
    uint32_t seed = 99;
    for (int t = 1; t < 32; ++t) {
        if (t == 4) continue;  // no table 4
        for (int offset = 0; offset < 8; ++offset) {
            writer_fixture f(kMpeg1Stereo44);
            granule_coding& gi = f.state->l3_side.gr[0][0];
            // Both limits lie beyond what can be coded: 9000 exceeds 15 + 8191 = 8206, and 17
            // exceeds the 15 of the largest ordinary table. This tests the clamping as well.
            const int largest = t > 15 ? 9000 : 17;
            for (int i = 0; i < 576; ++i) {
                const uint32_t r = next_random(seed);
                const int kind = static_cast<int>(r % 8);
                // Three of eight kinds give 0, three give 0 to 2, and two spread up to the largest
                // value.
                int v = kind < 3 ? 0 : kind < 6 ? static_cast<int>(r >> 4) % 3 : static_cast<int>(r >> 4) % (largest + 1);
                gi.quantized[i] = v;
                gi.xr[i] = (r >> 20) & 1 ? -1.0 - v : 1.0 + v;
            }
            // The first offset bits of 01011011 go ahead of the pairs, such as 010 for offset 3.
            // For offset 0 the width is 0 and nothing is written.
            put_bits(f.state, 0x5Bu >> (8 - offset), offset);
            // Start and end vary with the table but stay even, so pairs are never split.
            const int start = 2 * (t % 5);
            const int end = 576 - 2 * (t % 7);
            const int bits = Huffmancodebits(f.state, t, start, end, &gi);
            plain_bits expect;
            plain_pairs(expect, t, gi, start, end);
            ASSERT_EQ(bits, static_cast<int>(expect.bits.size())) << "table " << t;
            const std::vector<uint8_t> bytes = f.take();
            ASSERT_EQ(stream_bits(bytes, static_cast<size_t>(offset), expect.bits.size()), expect.bits)
                << "table " << t << " offset " << offset;
        }
    }
}

// Count1 quadruples of both tables through writeMainData (MPEG-2 mono, no
// scalefactor bits, no big values): codeword then the signs of the nonzero
// values in order.
TEST(FormatterPacking, QuadruplesMatchAPlainWriter) {
    uint32_t seed = 7;
    for (int table = 0; table < 2; ++table) {
        for (int offset = 0; offset < 8; ++offset) {
            writer_fixture f(kMpeg2Mono22);
            granule_coding& gi = f.state->l3_side.gr[0][0];
            gi = granule_coding{};
            gi.block_type = 0;
            gi.big_values = 0;
            // Subtracting multiples of 4 keeps whole quadruples, from 576 lines at offset 0 down
            // to 548 at offset 7.
            gi.count1 = 576 - 4 * offset;
            gi.count1table_select = table;
            for (int i = 0; i < 576; ++i) {
                const uint32_t r = next_random(seed);
                gi.quantized[i] = static_cast<int>(r % 2);
                gi.xr[i] = (r >> 12) & 1 ? -0.5 : 0.5;
            }
            put_bits(f.state, 0x3u, offset);
            const int bits = writeMainData(f.s);
            const huffman_table_entry& h = ht[32 + table];
            plain_bits expect;
            for (int i = 0; i < gi.count1; i += 4) {
                int p = 0;
                // The first value becomes the highest bit of the index, so the magnitudes 1, 0, 1,
                // 1 select entry 11.
                for (int k = 0; k < 4; ++k) p = 2 * p + (gi.quantized[i + k] != 0);
                const int signs = (gi.quantized[i] != 0) + (gi.quantized[i + 1] != 0) +
                                  (gi.quantized[i + 2] != 0) + (gi.quantized[i + 3] != 0);
                // Quadruple codewords are stored with empty places for their signs at the low end,
                // unlike the pair tables. Shifting them out gives the bare codeword, and the signs
                // follow one by one.
                expect.add(static_cast<uint32_t>(h.codes[p]) >> signs, h.lengths[p] - signs);
                for (int k = 0; k < 4; ++k)
                    if (gi.quantized[i + k] != 0) expect.add(gi.xr[i + k] < 0 ? 1u : 0u, 1);
            }
            ASSERT_EQ(bits, static_cast<int>(expect.bits.size()));
            const std::vector<uint8_t> bytes = f.take();
            ASSERT_EQ(stream_bits(bytes, static_cast<size_t>(offset), expect.bits.size()), expect.bits)
                << "table " << table << " offset " << offset;
        }
    }
}

}  // namespace
