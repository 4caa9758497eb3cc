// Layer III side information, scale factors, Huffman decoding and dequantisation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bit_reader.h"
#include "huffman_trees.h"
#include "layer3.h"
#include "layer3_tables.h"

layer3_side_info sideinfo;
int intensity_illegal[SCALEFAC_MAX];
double hybridIn[2][576];
double hybridOut[2][18][32];

namespace {

// Messages about odd fields go to the standard error stream (not for trial readings).
bool report_odd_fields = true;
// Set when a big_values field of the side information last parsed lay beyond 288.
bool big_values_overflow = false;
// Set when the side information last parsed held a field no encoder writes: window
// switching with block type 0, or region counts beyond the 22 long bands.
bool side_info_flaw = false;

inline int clamp_gain(int p)
{
    return p < 0 ? 0 : (p >= GAINPOW2_SIZE ? GAINPOW2_SIZE - 1 : p);
}

inline int clamp_slot(int slot)
{
    return (slot < 0 || slot >= RATE_SLOTS) ? 0 : slot;
}

// Fields common to both versions up to scalefac_compress; then the block and region fields.
void read_granule_fields(granule_info* gi, int ms, int slot, int lsf)
{
    gi->part2_3_length = static_cast<int>(getbits(12));
    gi->big_values = static_cast<int>(getbits_fast(9));
    if (gi->big_values > 288) {
        if (report_odd_fields)
            std::fprintf(stderr, "big_values too large! %i\n", gi->big_values);
        gi->big_values = 288;
        big_values_overflow = true;
    }
    gi->gain_base = 256 - static_cast<int>(getbits_fast(8)) + (ms ? 2 : 0);
    gi->scalefac_compress = static_cast<int>(lsf ? getbits_fast(9) : getbits_fast(4));

    if (get_single_bit()) {
        gi->block_type = static_cast<int>(getbits_fast(2));
        gi->mixed_block_flag = static_cast<int>(get_single_bit());
        gi->table_select[0] = static_cast<int>(getbits_fast(5));
        gi->table_select[1] = static_cast<int>(getbits_fast(5));
        gi->table_select[2] = 0;
        for (int w = 0; w < 3; w++)
            gi->window_gain[w] = gi->gain_base + (static_cast<int>(getbits_fast(3)) << 3);
        if (gi->block_type == 0) {
            if (report_odd_fields)
                std::fprintf(stderr, "Blocktype == 0 and window-switching == 1 not allowed.\n");
            side_info_flaw = true;
        }
        // Short blocks: region 1 starts at short band 3 (36 lines, 72 at 8000 Hz).
        if (gi->block_type == 2)
            gi->region1_start = bandInfo[slot].short_edges_x3[3] / 2;
        else if (lsf)
            gi->region1_start = slot == 8 ? 54 : 27;
        else
            gi->region1_start = 18;
        gi->region2_start = 288;
    } else {
        for (int i = 0; i < 3; i++)
            gi->table_select[i] = static_cast<int>(getbits_fast(5));
        const int r0 = static_cast<int>(getbits_fast(4));
        const int r1 = static_cast<int>(getbits_fast(3));
        if (r0 + r1 + 2 > 22)
            side_info_flaw = true;
        // Region edges beyond the 22 long bands end at the spectrum's end.
        const int e1 = std::min(r0 + 1, 22);
        const int e2 = std::min(r0 + r1 + 2, 22);
        gi->region1_start = bandInfo[slot].long_edges[e1] >> 1;
        gi->region2_start = bandInfo[slot].long_edges[e2] >> 1;
        gi->block_type = 0;
        gi->mixed_block_flag = 0;
        for (int w = 0; w < 3; w++)
            gi->window_gain[w] = gi->gain_base;
    }
}

}  // namespace

void III_get_side_info_1(layer3_side_info* si, int stereo, int ms, int slot)
{
    slot = clamp_slot(slot);
    stereo = stereo == 2 ? 2 : 1;
    si->main_data_begin = static_cast<int>(getbits(9));
    si->private_bits = static_cast<int>(stereo == 1 ? getbits_fast(5) : getbits_fast(3));
    for (int ch = 0; ch < stereo; ch++) {
        si->ch_gr[ch][0].scfsi = -1;
        si->ch_gr[ch][1].scfsi = static_cast<int>(getbits_fast(4));
    }
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < stereo; ch++) {
            granule_info* gi = &si->ch_gr[ch][gr];
            read_granule_fields(gi, ms, slot, 0);
            gi->preflag = static_cast<int>(get_single_bit());
            gi->scalefac_scale = static_cast<int>(get_single_bit());
            gi->count1table_select = static_cast<int>(get_single_bit());
        }
    }
}

void III_get_side_info_2(layer3_side_info* si, int stereo, int ms, int slot)
{
    slot = clamp_slot(slot);
    stereo = stereo == 2 ? 2 : 1;
    si->main_data_begin = static_cast<int>(getbits(8));
    si->private_bits = static_cast<int>(stereo == 1 ? get_single_bit() : getbits_fast(2));
    for (int ch = 0; ch < stereo; ch++) {
        granule_info* gi = &si->ch_gr[ch][0];
        gi->scfsi = -1;
        read_granule_fields(gi, ms, slot, 1);
        gi->preflag = 0;  // set by the scale-factor reading
        gi->scalefac_scale = static_cast<int>(get_single_bit());
        gi->count1table_select = static_cast<int>(get_single_bit());
    }
}

int do_layer3_sideinfo(frame_header* fr)
{
    const int stereo = fr->channels;
    const int ms = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 2);
    const int granules = fr->lsf ? 1 : 2;
    big_values_overflow = false;
    side_info_flaw = false;
    if (fr->lsf)
        III_get_side_info_2(&sideinfo, stereo, ms, fr->rate_slot);
    else
        III_get_side_info_1(&sideinfo, stereo, ms, fr->rate_slot);
    int bits = 0;
    for (int gr = 0; gr < granules; gr++)
        for (int ch = 0; ch < (stereo == 2 ? 2 : 1); ch++)
            bits += sideinfo.ch_gr[ch][gr].part2_3_length;
    return bits - 8 * sideinfo.main_data_begin;
}

int do_layer3_sideinfo_quietly(frame_header* fr)
{
    report_odd_fields = false;
    const int bits = do_layer3_sideinfo(fr);
    report_odd_fields = true;
    return bits;
}

namespace {

// Bits of one granule's scale factors as the scale-factor readers will take them.
int scale_factor_bits(const granule_info* gi, int lsf, int i_stereo)
{
    if (!lsf) {
        const int sfc = gi->scalefac_compress & 15;
        const int num0 = slen[0][sfc];
        const int num1 = slen[1][sfc];
        if (gi->block_type == 2)
            return (num0 + num1) * 18 - (gi->mixed_block_flag ? num0 : 0);
        static const int group_width[4] = {6, 5, 5, 5};
        int bits = 0;
        for (int g = 0; g < 4; g++)
            if (!(gi->scfsi >= 0 && (gi->scfsi & (8 >> g))))
                bits += (g < 2 ? num0 : num1) * group_width[g];
        return bits;
    }
    unsigned int code =
        i_stereo ? i_slen2[(gi->scalefac_compress >> 1) & 255] : n_slen2[gi->scalefac_compress & 511];
    const int kind = gi->block_type == 2 ? (gi->mixed_block_flag ? 2 : 1) : 0;
    int table = (code >> 12) & 7;
    if (table > 5)
        table = 0;
    int bits = 0;
    for (int p = 0; p < 4; p++, code >>= 3)
        bits += stab[kind][table][p] * static_cast<int>(code & 7);
    return bits;
}

// A region of big values that holds pairs and names one of the two unused Huffman tables.
bool unused_table_in_use(const granule_info* gi)
{
    const int regions = gi->block_type == 2 ? 2 : 3;
    const int starts[3] = {0, gi->region1_start, gi->region2_start};
    for (int r = 0; r < regions; r++)
        if (gi->big_values > starts[r] && (gi->table_select[r] == 4 || gi->table_select[r] == 14))
            return true;
    return false;
}

}  // namespace

int layer3_side_info_consistent(const frame_header* fr)
{
    if (big_values_overflow || side_info_flaw)
        return 0;
    const int stereo = fr->channels == 2 ? 2 : 1;
    const int is = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 1);
    for (int gr = 0; gr < (fr->lsf ? 1 : 2); gr++)
        for (int ch = 0; ch < stereo; ch++) {
            const granule_info* gi = &sideinfo.ch_gr[ch][gr];
            // (Encoders leave any scale-factor lengths in a granule without data.)
            if (gi->part2_3_length > 0 && gi->part2_3_length < scale_factor_bits(gi, fr->lsf, ch == 1 && is))
                return 0;
            if (unused_table_in_use(gi))
                return 0;
        }
    return 1;
}

namespace {

// Eight bytes loaded in memory order, as a number with the first byte most significant.
inline uint64_t to_big_endian(uint64_t w)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w;
#else
    return __builtin_bswap64(w);
#endif
}

// v with its sign bit flipped when sign is 1 (the same as -v), kept when 0.
inline double flip_sign(double v, uint64_t sign)
{
    uint64_t b;
    std::memcpy(&b, &v, 8);
    b ^= sign << 63;
    std::memcpy(&v, &b, 8);
    return v;
}

// Reader of one granule's Huffman data: a private copy of the bit reader's position with
// the next bits held in a 64-bit word, refilled eight bytes at a time. Bytes at or past the
// reader's limit read as zero; finish() puts the shared reader where the granule ends
// (never past its limit).
struct main_data_reader {
    const unsigned char* base;
    long avail;           // readable bytes from base
    uint64_t cache = 0;   // the next bits, most significant first
    int cached = 0;       // bits of cache that are loaded (the ones below them are 0 or loaded too)
    long next_byte = 0;   // first byte not yet in the cache

    main_data_reader()
        : base(wordpointer), avail(bitlimit > wordpointer ? bitlimit - wordpointer : 0)
    {
        refill();
        skip(bitindex);
    }

    // Tops the cache up to at least 56 bits.
    void refill()
    {
        if (next_byte + 8 <= avail) {
            uint64_t w;
            std::memcpy(&w, base + next_byte, 8);
            // The bits past the loaded whole bytes are the stream's next ones too.
            cache |= to_big_endian(w) >> cached;
            next_byte += (63 - cached) >> 3;
            cached |= 56;
            return;
        }
        while (cached <= 56) {
            const uint64_t b = next_byte < avail ? base[next_byte] : 0u;
            cache |= b << (56 - cached);
            next_byte++;
            cached += 8;
        }
    }

    // Next n bits without taking them, 1 <= n <= 32 (n <= cached).
    uint32_t peek(int n) const { return static_cast<uint32_t>(cache >> (64 - n)); }

    void skip(int n)
    {
        cache <<= n;
        cached -= n;
    }

    // Bits consumed from base.
    long position() const { return 8 * next_byte - cached; }

    // Next n bits, 1 <= n <= cached.
    uint32_t bits(int n)
    {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }

    uint32_t bit() { return bits(1); }

    // One Huffman codeword; `used` receives its length. The cache holds at least the
    // codeword's bits (refilled before).
    int code(const huffman_tree& h, int& used)
    {
        const huff_fast_entry e = h.fast[peek(HUFF_FAST_BITS)];
        if (e.len != HUFF_FAST_CONTINUE) {
            skip(e.len);
            used = e.len;
            return e.value;
        }
        skip(HUFF_FAST_BITS);
        int n = HUFF_FAST_BITS;
        const int16_t* t = h.table;
        int i = e.value;
        while (t[i] < 0) {
            if (cached < 1)
                refill();
            i += 1 + (bit() ? -t[i] : 0);
            n++;
        }
        used = n;
        return t[i];
    }

    // Puts the shared reader `extra` bits past the bits consumed.
    void finish(long extra) const
    {
        const long pos = position() + extra;
        const long byte = pos >> 3;
        if (byte >= avail) {
            wordpointer = const_cast<unsigned char*>(base) + avail;
            bitindex = 0;
        } else {
            wordpointer = const_cast<unsigned char*>(base) + byte;
            bitindex = static_cast<int>(pos & 7);
        }
    }
};

// Next scale factor of `len` bits (0-7) from the reader.
inline int scale_factor(main_data_reader& rd, int len)
{
    rd.refill();
    return len ? static_cast<int>(rd.bits(len)) : 0;
}

}  // namespace

int III_get_scale_factors_1(int* scf, granule_info* gi)
{
    const int sfc = gi->scalefac_compress & 15;
    const int num0 = slen[0][sfc];
    const int num1 = slen[1][sfc];
    main_data_reader rd;
    int bits;
    if (gi->block_type == 2) {
        int n = 0;
        const int first = gi->mixed_block_flag ? 17 : 18;  // mixed: 8 long + 3 x 3 short
        for (int i = 0; i < first; i++)
            scf[n++] = scale_factor(rd, num0);
        for (int i = 0; i < 18; i++)
            scf[n++] = scale_factor(rd, num1);
        for (int i = 0; i < 3 && n < SCALEFAC_MAX; i++)
            scf[n++] = 0;
        bits = (num0 + num1) * 18 - (gi->mixed_block_flag ? num0 : 0);
    } else {
        const int scfsi = gi->scfsi;
        bits = 0;
        // Groups of long bands sharing one scfsi bit: 0-5, 6-10 (slen1), 11-15, 16-20 (slen2).
        static const int group_start[5] = {0, 6, 11, 16, 21};
        for (int g = 0; g < 4; g++) {
            const int width = g < 2 ? num0 : num1;
            if (scfsi >= 0 && (scfsi & (8 >> g)))
                continue;  // reuse granule 0's values
            for (int b = group_start[g]; b < group_start[g + 1]; b++)
                scf[b] = scale_factor(rd, width);
            bits += width * (group_start[g + 1] - group_start[g]);
        }
        scf[21] = 0;
    }
    rd.finish(0);
    return bits;
}

int III_get_scale_factors_2(int* scf, granule_info* gi, int i_stereo)
{
    unsigned int code;
    if (i_stereo)
        code = i_slen2[(gi->scalefac_compress >> 1) & 255];
    else
        code = n_slen2[gi->scalefac_compress & 511];
    gi->preflag = (code >> 15) & 1;

    const int kind = gi->block_type == 2 ? (gi->mixed_block_flag ? 2 : 1) : 0;
    int table = (code >> 12) & 7;
    if (table > 5)
        table = 0;
    const int* counts = stab[kind][table];
    main_data_reader rd;
    int n = 0;
    int bits = 0;
    for (int p = 0; p < 4; p++) {
        const int len = code & 7;
        code >>= 3;
        const int cnt = std::min(counts[p], SCALEFAC_MAX - n);
        for (int i = 0; i < cnt; i++) {
            if (i_stereo)
                intensity_illegal[n] = (1 << len) - 1;
            scf[n++] = scale_factor(rd, len);
        }
        bits += cnt * len;
    }
    for (int i = 0; i < 2 * kind + 1 && n < SCALEFAC_MAX; i++) {
        if (i_stereo)
            intensity_illegal[n] = -1;
        scf[n++] = 0;
    }
    rd.finish(0);
    return bits;
}

namespace {

// Position in a band walk: the band being filled and its gain.
struct band_cursor {
    const band_walk_entry* m;
    const band_walk_entry* end;
    const int* scf;
    const int32_t* pre;   // pre-emphasis for long bands
    const granule_info* gi;
    int shift;
    int pairs_left = 0;
    int pos = 0;
    int step = 1;
    int window = 3;
    int band = 0;
    double gain = 0.0;

    // Moves to the next band; false when the walk is exhausted.
    bool next()
    {
        if (m >= end)
            return false;
        pairs_left = m->pairs;
        pos = m->pos;
        window = m->window;
        band = m->band;
        const int sf = *scf++;
        if (window == 3) {
            step = 1;
            gain = gainpow2[clamp_gain(gi->gain_base + ((sf + pre[band]) << shift))];
        } else {
            step = 3;
            gain = gainpow2[clamp_gain(gi->window_gain[window] + (sf << shift))];
        }
        m++;
        return true;
    }
};

// One value of a pair: its magnitude (with the escape bits when `escapes` and it is 15)
// times the band's gain, the sign bit flipping it; zero takes no sign bit and stays +0.0.
template <bool escapes>
inline double pair_value(main_data_reader& rd, int x, int linbits, double gain)
{
    if (escapes && x == 15) {
        x += static_cast<int>(rd.bits(linbits));
        return flip_sign(ispow[x] * gain, rd.bit());
    }
    // The next bit picks the signed magnitude; for zero both entries are +0.0 and the bit
    // is not taken. (-m) g is exactly -(m g).
    const int nonzero = x != 0;
    const double v = ispow_signed[2 * x + static_cast<int>(rd.cache >> 63)] * gain;
    rd.skip(nonzero);
    return v;
}

// The reader's cache held in locals through a loop (the loops using it are kept out of line
// so that these stay in registers), handed back to the reader around the calls that read
// through it.
struct local_cache {
    const unsigned char* const base;
    const long avail;
    uint64_t cache;
    int cached;
    long next_byte;

    explicit local_cache(const main_data_reader& rd)
        : base(rd.base), avail(rd.avail), cache(rd.cache), cached(rd.cached), next_byte(rd.next_byte)
    {
    }
    void hand_back(main_data_reader& rd) const
    {
        rd.cache = cache;
        rd.cached = cached;
        rd.next_byte = next_byte;
    }
    void take_back(const main_data_reader& rd)
    {
        cache = rd.cache;
        cached = rd.cached;
        next_byte = rd.next_byte;
    }
    // As main_data_reader::refill: at least 56 bits in the cache.
    void refill(main_data_reader& rd)
    {
        if (next_byte + 8 <= avail) {
            uint64_t w;
            std::memcpy(&w, base + next_byte, 8);
            cache |= to_big_endian(w) >> cached;
            next_byte += (63 - cached) >> 3;
            cached |= 56;
        } else {
            hand_back(rd);
            rd.refill();
            take_back(rd);
        }
    }
    void skip(int n)
    {
        cache <<= n;
        cached -= n;
    }
};

// One pair through the tree (codes the pair lookup does not hold) into at[0] and at[step];
// returns the code's leaf (nonzero when a value is).
template <bool escapes, int step>
int tree_pair(main_data_reader& rd, const huffman_tree& h, double* at, double gain)
{
    // A pair takes at most 19 code bits and twice 13 escape bits and a sign: 47 < 56.
    rd.refill();
    int used;
    const int leaf = rd.code(h, used);
    at[0] = pair_value<escapes>(rd, leaf >> 4, h.linbits, gain);
    at[step] = pair_value<escapes>(rd, leaf & 15, h.linbits, gain);
    return leaf;
}

// `pairs` big-value pairs of one band with table h into xr, xr[step], xr[2 step], ...
// (step 1 in long bands, 3 in short ones); `escapes` is set for the tables with linbits.
// Returns nonzero when any value is nonzero.
// A pair is first looked up with its signs; the pairs that miss that lookup (long codes,
// values of 15) go on through the tree. The reader's cache is held in locals here (a
// local_cache); a refill leaves at least 56
// bits, enough for two looked-up pairs of at most 10 bits each, so the cache is refilled
// once per two pairs.
template <bool escapes, int step>
[[gnu::noinline]] int decode_pairs(main_data_reader& rd, const huffman_tree& h, int pairs, double* xr,
                                   double gain)
{
    local_cache c(rd);
    const huff_pair_entry* const lookup = h.pairs;
    const double* const signed_pow = ispow_signed;
    unsigned int any = 0;
    for (int p = 0; p < pairs; p++, xr += 2 * step) {
        c.refill(rd);
        for (int half = 0; half < 2; half++) {
            const huff_pair_entry q = lookup[c.cache >> (64 - HUFF_PAIR_BITS)];
            if (q.len == HUFF_FAST_CONTINUE) {
                c.hand_back(rd);
                any |= static_cast<unsigned int>(tree_pair<escapes, step>(rd, h, xr, gain));
                c.take_back(rd);
                break;  // refilled before the next pair
            }
            c.skip(q.len);
            any |= q.first | q.second;
            xr[0] = signed_pow[q.first] * gain;
            xr[step] = signed_pow[q.second] * gain;
            if (half == 1 || p + 1 == pairs)
                break;
            p++;
            xr += 2 * step;
        }
    }
    c.hand_back(rd);
    return static_cast<int>(any);
}

// Pairs `first` to `end` (exclusive) of a long-block granule with table h into xr[2 p],
// xr[2 p + 1], each pair scaled by its band's gain (band_gain[pair_band[p]]). Returns the
// last pair with a nonzero value, or `last` when none is. One loop over the whole region:
// the band edges cost no branch. The reader's cache as in decode_pairs.
template <bool escapes>
[[gnu::noinline]] int decode_long_pairs(main_data_reader& rd, const huffman_tree& h, int first, int end, double* xr,
                                        const double* band_gain, const uint8_t* pair_band, int last)
{
    local_cache c(rd);
    const huff_pair_entry* const lookup = h.pairs;
    const double* const signed_pow = ispow_signed;
    for (int p = first; p < end; p++) {
        c.refill(rd);
        for (int half = 0; half < 2; half++) {
            const double gain = band_gain[pair_band[p]];
            const huff_pair_entry q = lookup[c.cache >> (64 - HUFF_PAIR_BITS)];
            if (q.len == HUFF_FAST_CONTINUE) {
                c.hand_back(rd);
                if (tree_pair<escapes, 1>(rd, h, xr + 2 * p, gain))
                    last = p;
                c.take_back(rd);
                break;  // refilled before the next pair
            }
            c.skip(q.len);
            last = (q.first | q.second) ? p : last;
            xr[2 * p] = signed_pow[q.first] * gain;
            xr[2 * p + 1] = signed_pow[q.second] * gain;
            if (half == 1 || p + 1 == end)
                break;
            p++;
        }
    }
    c.hand_back(rd);
    return last;
}

// The pairs of each big-value region (l[0..2]) and the count1 quadruples that may follow.
int region_pair_counts(const granule_info* gi, int l[3])
{
    const int bv = std::clamp(gi->big_values, 0, 288);
    const int r1 = std::clamp(gi->region1_start, 0, 288);
    const int r2 = std::clamp(gi->region2_start, r1, 288);
    if (bv <= r1) {
        l[0] = bv;
        l[1] = l[2] = 0;
    } else {
        l[0] = r1;
        if (bv <= r2) {
            l[1] = bv - r1;
            l[2] = 0;
        } else {
            l[1] = r2 - r1;
            l[2] = bv - r2;
        }
    }
    return (288 - bv) / 2;
}

// Long blocks whose band walk covers every pair: each big-value region in one loop with the
// bands' gains looked up per pair, then the count1 quadruples while the common case holds
// (the code and its signs fit the remaining bits and both pairs lie in one band). Leaves the
// band cursor at the first line not decoded, for the rest of the count1 region.
inline void decode_long_walk(main_data_reader& rd, const granule_info* gi, const int* scf, int slot,
                             const int l[3], int& quads, int& remaining, band_cursor& c, double* xr,
                             int* max_band)
{
    const long big_values_start = rd.position();
    double band_gain[22];
    for (int b = 0; b < 22; b++)
        band_gain[b] = gainpow2[clamp_gain(gi->gain_base + ((scf[b] + c.pre[b]) << c.shift))];
    const uint8_t* pair_band = long_pair_band[slot];
    int last = -1;
    int first = 0;
    for (int r = 0; r < 3; r++) {
        if (l[r] <= 0)
            continue;
        const huffman_tree& h = ht[gi->table_select[r] & 31];
        last = h.linbits ? decode_long_pairs<true>(rd, h, first, first + l[r], xr, band_gain, pair_band, last)
                         : decode_long_pairs<false>(rd, h, first, first + l[r], xr, band_gain, pair_band, last);
        first += l[r];
    }
    if (last >= 0)
        max_band[3] = pair_band[last];
    // Every bit the big values took: codes, escapes and signs.
    remaining -= static_cast<int>(rd.position() - big_values_start);
    int p = first;
    const huff_quad_entry* const quad_lookup = htc[gi->count1table_select & 1].quads;
    while (quads > 0 && remaining > 0 && p + 1 < 288) {
        rd.refill();
        const huff_quad_entry qq = quad_lookup[rd.peek(HUFF_PAIR_BITS)];
        const int band = pair_band[p];
        if (qq.len == HUFF_FAST_CONTINUE || qq.len > remaining || pair_band[p + 1] != band)
            break;
        static constexpr double unit[4] = {0.0, 1.0, -1.0, 0.0};
        rd.skip(qq.len);
        remaining -= qq.len;
        quads--;
        const double gain = band_gain[band];
        const unsigned int u = qq.units;
        xr[2 * p] = unit[u >> 6] * gain;
        xr[2 * p + 1] = unit[(u >> 4) & 3] * gain;
        xr[2 * p + 2] = unit[(u >> 2) & 3] * gain;
        xr[2 * p + 3] = unit[u & 3] * gain;
        if (u != 0)
            max_band[3] = band;
        p += 2;
    }
    // The band cursor at pair p, for the rest of the count1 region.
    if (p < 288) {
        const int b = pair_band[p];
        c.m += b;
        c.scf += b;
        c.next();
        c.pairs_left -= p - c.pos / 2;
        c.pos = 2 * p;
    } else {
        c.m = c.end;
        c.pos = 576;
    }
}

// The big values of short, mixed and other blocks: each region's pairs band by band, each
// run within one band and one region. Returns false when the band walk ended first.
inline bool decode_band_walk(main_data_reader& rd, const granule_info* gi, const int l[3], int regions,
                             int& remaining, band_cursor& c, double* xr, int* max_band)
{
    const long big_values_start = rd.position();
    bool walk_done = false;
    for (int r = 0; r < regions && !walk_done; r++) {
        const huffman_tree& h = ht[gi->table_select[r] & 31];
        for (int n = l[r]; n > 0;) {
            if (c.pairs_left == 0 && !c.next()) {
                walk_done = true;
                break;
            }
            const int run = std::min(n, c.pairs_left);
            double* at = xr + c.pos;
            int any;
            if (c.step == 1)
                any = h.linbits ? decode_pairs<true, 1>(rd, h, run, at, c.gain)
                                : decode_pairs<false, 1>(rd, h, run, at, c.gain);
            else
                any = h.linbits ? decode_pairs<true, 3>(rd, h, run, at, c.gain)
                                : decode_pairs<false, 3>(rd, h, run, at, c.gain);
            c.pos += 2 * run * c.step;
            c.pairs_left -= run;
            n -= run;
            if (any)
                max_band[c.window] = c.band;
        }
    }
    // Every bit the big values took: codes, escapes and signs.
    remaining -= static_cast<int>(rd.position() - big_values_start);
    return !walk_done;
}

// Count1 region: quadruples of 0 and +-1 while bits remain. A code that does not fit in the
// remaining bits takes them and counts as zeros.
inline void decode_count1(main_data_reader& rd, const huffman_tree& qh, int quads, int& remaining,
                          band_cursor& c, double* xr, int* max_band)
{
    while (quads > 0 && remaining > 0) {
        // A band is entered before its first quadruple's code is read: a walk that ends
        // here leaves the same bits and values as one that ends after reading the code.
        if (c.pairs_left == 0 && !c.next())
            break;
        quads--;
        rd.refill();
        // The common case without branches: the code and all its sign bits fit in the
        // remaining bits and both pairs lie in the current band. (+-1) g is exactly +-g,
        // and 0 g is +0.0 for the positive finite gains.
        const huff_quad_entry qq = qh.quads[rd.peek(HUFF_PAIR_BITS)];
        if (qq.len != HUFF_FAST_CONTINUE && c.pairs_left >= 2 && qq.len <= remaining) {
            static constexpr double unit[4] = {0.0, 1.0, -1.0, 0.0};
            rd.skip(qq.len);
            remaining -= qq.len;
            double* at = xr + c.pos;
            const int step = c.step;
            const double gain = c.gain;
            const unsigned int u = qq.units;
            at[0] = unit[u >> 6] * gain;
            at[step] = unit[(u >> 4) & 3] * gain;
            at[2 * step] = unit[(u >> 2) & 3] * gain;
            at[3 * step] = unit[u & 3] * gain;
            c.pos += 4 * step;
            c.pairs_left -= 2;
            if (u != 0)
                max_band[c.window] = c.band;
            continue;
        }
        int e;
        const huff_fast_entry f = qh.fast[rd.peek(HUFF_FAST_BITS)];
        if (f.len != HUFF_FAST_CONTINUE && f.len <= remaining) {
            rd.skip(f.len);
            remaining -= f.len;
            e = f.value;
        } else {
            const int16_t* t = qh.table;
            int i = 0;
            bool cut = false;
            while (t[i] < 0) {
                if (remaining <= 0) {
                    cut = true;
                    break;
                }
                remaining--;
                i += 1 + (rd.bit() ? -t[i] : 0);
            }
            if (cut) {
                remaining = 0;
                break;
            }
            e = t[i];
        }
        int mask = 8;
        bool dropped = false;
        bool walk_done = false;
        for (int pr = 0; pr < 2 && !dropped; pr++) {
            if (c.pairs_left == 0 && !c.next()) {
                walk_done = true;
                break;
            }
            c.pairs_left--;
            bool any = false;
            for (int k = 0; k < 2; k++, mask >>= 1) {
                double val = 0.0;
                if (e & mask) {
                    if (--remaining < 0) {
                        remaining = 0;
                        dropped = true;
                        break;
                    }
                    val = rd.bit() ? -c.gain : c.gain;
                    any = true;
                }
                xr[c.pos] = val;
                c.pos += c.step;
            }
            if (any)
                max_band[c.window] = c.band;
        }
        if (walk_done)
            break;
    }
}

// The bounds of the granule's nonzero data (per short window, long bands, subbands), from
// the highest band with data per short window (0-2) and among the long bands (3).
inline void set_data_bounds(granule_info* gi, int slot, bool short_blocks, const int* max_band)
{
    if (short_blocks) {
        int rmax = 0;
        for (int w = 0; w < 3; w++) {
            gi->short_bound[w] = max_band[w] + 1;
            rmax = std::max(rmax, gi->short_bound[w]);
        }
        gi->long_bound = gi->mixed_block_flag ? max_band[3] + 1 : 0;
        gi->subband_bound = rmax > 0 ? shortLimit[slot][std::min(rmax, 13)]
                                     : longLimit[slot][std::min(gi->long_bound, 22)];
    } else {
        gi->long_bound = max_band[3] + 1;
        gi->short_bound[0] = gi->short_bound[1] = gi->short_bound[2] = 0;
        gi->subband_bound = longLimit[slot][std::min(gi->long_bound, 22)];
    }
}

}  // namespace

int III_dequantize_sample(double xr[576], const int* scf, granule_info* gi, int slot, int part2bits)
{
    slot = clamp_slot(slot);
    int remaining = gi->part2_3_length - part2bits;
    // Long blocks fill the lines in order and zero the rest at the end; the others first.
    const bool long_walk = gi->block_type != 2 && long_walk_pairs[slot] == 288;
    if (!long_walk)
        std::fill(xr, xr + 576, 0.0);

    int l[3];
    int quads = region_pair_counts(gi, l);

    const bool short_blocks = gi->block_type == 2;
    const int kind = short_blocks ? (gi->mixed_block_flag ? 0 : 1) : 2;
    band_cursor c;
    c.m = map[slot][kind];
    c.end = mapend[slot][kind];
    c.scf = scf;
    c.pre = (!short_blocks && gi->preflag) ? pretab1 : pretab2;
    c.gi = gi;
    c.shift = 1 + gi->scalefac_scale;

    // Highest band with data per short window (0-2) and among the long bands (3).
    int max_band[4] = {-1, -1, -1, -1};
    if (short_blocks && gi->mixed_block_flag)
        max_band[0] = max_band[1] = max_band[2] = 2;

    main_data_reader rd;
    bool walk_goes_on = true;
    if (long_walk)
        decode_long_walk(rd, gi, scf, slot, l, quads, remaining, c, xr, max_band);
    else
        walk_goes_on = decode_band_walk(rd, gi, l, short_blocks ? 2 : 3, remaining, c, xr, max_band);
    if (walk_goes_on)
        decode_count1(rd, htc[gi->count1table_select & 1], quads, remaining, c, xr, max_band);

    if (long_walk)
        std::fill(xr + c.pos, xr + 576, 0.0);
    set_data_bounds(gi, slot, short_blocks, max_band);

    // Bits left over are skipped to the granule's end.
    long skipped = 0;
    if (remaining > 0) {
        skipped = remaining;
        remaining = 0;
    }
    rd.finish(skipped);
    if (remaining < 0) {
        std::fprintf(stderr, "kelbit: Can't rewind stream by %d bits!\n", -remaining);
        return 1;
    }
    return 0;
}
