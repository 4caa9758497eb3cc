// Layer II decoding: allocation, scale-factor selection, grouped and plain samples.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bit_reader.h"
#include "decoder_state.h"
#include "layer2_tables.h"
#include "synth.h"

const int sblims[5] = {27, 30, 8, 12, 30};

const int translate[3][2][16] = {
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {{0, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
};

const double mulmul[27] = {
    0.0,           -2.0 / 3.0,    2.0 / 3.0,     2.0 / 7.0,     2.0 / 15.0,    2.0 / 31.0,
    2.0 / 63.0,    2.0 / 127.0,   2.0 / 255.0,   2.0 / 511.0,   2.0 / 1023.0,  2.0 / 2047.0,
    2.0 / 4095.0,  2.0 / 8191.0,  2.0 / 16383.0, 2.0 / 32767.0, 2.0 / 65535.0, -4.0 / 5.0,
    -2.0 / 5.0,    2.0 / 5.0,     4.0 / 5.0,     -8.0 / 9.0,    -4.0 / 9.0,    -2.0 / 9.0,
    2.0 / 9.0,     4.0 / 9.0,     8.0 / 9.0,
};

double muls[27][64];
unsigned char grp_3tab[27 * 3];
unsigned char grp_5tab[125 * 3];
unsigned char grp_9tab[729 * 3];

namespace {

const unsigned char base[3][9] = {
    {1, 0, 2},
    {17, 18, 0, 19, 20},
    {21, 1, 22, 23, 0, 24, 25, 2, 26},
};
const int tablen[3] = {3, 5, 9};
unsigned char* const itable[3] = {grp_3tab, grp_5tab, grp_9tab};
const allocation_entry* const tables[5] = {alloc_0, alloc_1, alloc_2, alloc_3, alloc_4};

}  // namespace

void init_layer2()
{
    for (int i = 0; i < 3; i++) {
        unsigned char* t = itable[i];
        const int len = tablen[i];
        for (int j = 0; j < len; j++)
            for (int k = 0; k < len; k++)
                for (int l = 0; l < len; l++) {
                    *t++ = base[i][l];
                    *t++ = base[i][k];
                    *t++ = base[i][j];
                }
    }
    for (int k = 0; k < 27; k++) {
        for (int i = 0; i < 63; i++)
            muls[k][i] = mulmul[k] * std::pow(2.0, (3.0 - i) / 3.0);
        muls[k][63] = 0.0;
    }
}

namespace {

// Allocation and scale factors of one frame.
struct layer2_frame {
    unsigned int bit_alloc[2][32];
    unsigned int scale[2][32][3];
};

// Bits the samples of an allocation take over the frame's 12 triples: one code per triple
// for grouped quantizers, three samples otherwise; shared subbands once for both channels.
long sample_bits(const layer2_frame* f, const frame_header* fr)
{
    const allocation_entry* alloc = fr->alloc_table;
    long bits = 0;
    for (int i = 0; i < fr->sblimit; i++) {
        const int step = alloc->bits;
        const int coded = fr->channels == 2 && i < fr->joint_bound ? 2 : 1;
        for (int ch = 0; ch < coded; ch++) {
            const unsigned int ba = f->bit_alloc[ch][i];
            if (ba) {
                const allocation_entry* al = alloc + ba;
                bits += 12L * (al->d > 0 ? al->bits : 3 * al->bits);
            }
        }
        alloc += 1 << step;
    }
    return bits;
}

// False (with a message) when the fields still to come need more than the frame's bits.
bool fits_frame(long needed)
{
    if (needed <= bits_left())
        return true;
    std::fprintf(stderr, "Layer II allocation needs %ld bits, the frame holds %ld!\n", needed,
                 bits_left());
    return false;
}

// Allocation, scale-factor selection and scale factors. False (with a message) when the
// allocation and selections do not match the frame's check word or ask for more bits than
// the frame holds: every later field would be read from the wrong place.
bool II_step_one(layer2_frame* f, decoder_state* mp)
{
    const frame_header* fr = &mp->header;
    const unsigned char* const start = wordpointer;
    const int start_bit = bitindex;
    const int stereo = fr->channels;
    const int sblimit = fr->sblimit;
    const int jsbound = fr->joint_bound;
    const allocation_entry* alloc = fr->alloc_table;
    unsigned int scfsi[2][32] = {};

    for (int i = 0; i < sblimit; i++) {
        const int step = alloc->bits;
        if (i < jsbound || stereo == 1) {
            for (int ch = 0; ch < stereo; ch++)
                f->bit_alloc[ch][i] = getbits(step);
        } else {
            f->bit_alloc[0][i] = f->bit_alloc[1][i] = getbits(step);
        }
        alloc += 1 << step;
    }
    // Each allocated subband of each channel has a 2-bit selection and at least one 6-bit
    // scale factor; then the exact scale-factor count once the selections are known.
    static const int scale_count[4] = {3, 2, 1, 2};
    const long samples = sample_bits(f, fr);
    long allocated = 0;
    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < stereo; ch++)
            allocated += f->bit_alloc[ch][i] ? 1 : 0;
    if (!fits_frame(samples + 8 * allocated))
        return false;
    long scale_bits = 0;
    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < stereo; ch++)
            if (f->bit_alloc[ch][i]) {
                scfsi[ch][i] = getbits_fast(2);
                scale_bits += 6 * scale_count[scfsi[ch][i]];
            }
    // The check word covers the allocation and the selections.
    if (start_bit == 0 && fr->crc_present &&
        check_word_drops_frame(mp, check_word_matches(mp, start, (wordpointer - start) * 8L + bitindex))) {
        std::fprintf(stderr, "Layer II frame dropped: its check word does not match!\n");
        return false;
    }
    if (!fits_frame(samples + scale_bits))
        return false;
    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < stereo; ch++) {
            unsigned int* s = f->scale[ch][i];
            if (!f->bit_alloc[ch][i]) {
                s[0] = s[1] = s[2] = 63;
                continue;
            }
            switch (scfsi[ch][i]) {
            case 0:
                s[0] = getbits_fast(6);
                s[1] = getbits_fast(6);
                s[2] = getbits_fast(6);
                break;
            case 1:
                s[0] = s[1] = getbits_fast(6);
                s[2] = getbits_fast(6);
                break;
            case 2:
                s[0] = s[1] = s[2] = getbits_fast(6);
                break;
            default:
                s[0] = getbits_fast(6);
                s[1] = s[2] = getbits_fast(6);
                break;
            }
        }
    return true;
}

// First allocation-table entry of each subband (the table walked once per frame).
void subband_tables(const frame_header* fr, const allocation_entry* first[32])
{
    const allocation_entry* alloc = fr->alloc_table;
    for (int i = 0; i < fr->sblimit && i < 32; i++) {
        first[i] = alloc;
        alloc += 1 << alloc->bits;
    }
}

// One coded subband in stream order: its quantizer and the channels its triples go to (one,
// or both for a shared subband above the joint-stereo bound).
struct coded_subband {
    int subband;
    int first_channel;
    int channels;
    int bits;                    // code bits of a grouped triple, of each sample otherwise
    int offset;                  // added to a plain sample (negative); 0 for grouped codes
    int codes;                   // grouped codes in range: 27, 125 or 729
    const unsigned char* rows;   // grouped codes' muls rows
};

// The coded subbands of a frame in the order their samples follow in the stream.
int coded_subbands(const layer2_frame* f, const frame_header* fr, const allocation_entry* const subband_alloc[32],
                   coded_subband out[64])
{
    const int stereo = fr->channels;
    const int sblimit = fr->sblimit;
    const int jsbound = stereo == 1 ? sblimit : fr->joint_bound;
    int n = 0;
    auto add = [&](int i, int ch, int channels, const allocation_entry* al) {
        coded_subband& c = out[n++];
        c.subband = i;
        c.first_channel = ch;
        c.channels = channels;
        c.bits = al->bits;
        c.offset = al->d < 0 ? al->d : 0;
        const int idx = al->d == 3 ? 0 : (al->d == 5 ? 1 : 2);
        c.codes = al->d < 0 ? 0 : tablen[idx] * tablen[idx] * tablen[idx];
        c.rows = al->d < 0 ? nullptr : itable[idx];
    };
    for (int i = 0; i < sblimit; i++) {
        if (i < jsbound) {
            for (int ch = 0; ch < stereo; ch++)
                if (f->bit_alloc[ch][i])
                    add(i, ch, 1, subband_alloc[i] + f->bit_alloc[ch][i]);
        } else if (f->bit_alloc[0][i]) {
            add(i, 0, 2, subband_alloc[i] + f->bit_alloc[0][i]);
        }
    }
    return n;
}

// The frame's samples from the reader's position: a private bit position over the bytes
// up to the reader's limit (past it they read as zero, as the shared reader gives them);
// the shared reader is put where the samples end.
struct sample_reader {
    const unsigned char* base;
    long avail;
    long pos;   // bits from base

    sample_reader() : base(wordpointer), avail(bitlimit > wordpointer ? bitlimit - wordpointer : 0), pos(bitindex) {}

    // The 57 or more bits from pos, most significant first.
    uint64_t window() const
    {
        const long byte = pos >> 3;
        uint64_t w = 0;
        if (byte + 8 <= avail) {
            std::memcpy(&w, base + byte, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
            w = __builtin_bswap64(w);
#endif
        } else {
            for (int k = 0; k < 8; k++)
                w = (w << 8) | (byte + k < avail ? base[byte + k] : 0u);
        }
        return w << (pos & 7);
    }

    void finish() const
    {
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

// The three samples of every coded subband for scale-factor part x (0-2) into fraction;
// the entries of subbands without allocation are left as they are (zero). A code no encoder
// writes (a grouped code beyond its three samples' range, a plain code of all ones, kept
// free so that samples cannot imitate a sync word) clears `valid`.
void read_sample_triples(sample_reader& rd, const coded_subband* coded, int count, const layer2_frame* f, int x,
                         double fraction[2][3][32], bool& valid)
{
    for (int c = 0; c < count; c++) {
        const coded_subband& e = coded[c];
        const int k = e.bits;
        const int i = e.subband;
        const uint64_t w = rd.window();
        if (e.rows == nullptr) {
            // Three samples of k bits (at most 48 of the window).
            rd.pos += 3 * k;
            const unsigned int c0 = static_cast<unsigned int>(w >> (64 - k));
            const unsigned int c1 = static_cast<unsigned int>((w << k) >> (64 - k));
            const unsigned int c2 = static_cast<unsigned int>((w << (2 * k)) >> (64 - k));
            const unsigned int all_ones = (1u << k) - 1;
            valid &= c0 != all_ones && c1 != all_ones && c2 != all_ones;
            const double v0 = static_cast<double>(static_cast<int>(c0) + e.offset);
            const double v1 = static_cast<double>(static_cast<int>(c1) + e.offset);
            const double v2 = static_cast<double>(static_cast<int>(c2) + e.offset);
            for (int ch = e.first_channel; ch < e.first_channel + e.channels; ch++) {
                const double m = muls[k][f->scale[ch][i][x]];
                fraction[ch][0][i] = v0 * m;
                fraction[ch][1][i] = v1 * m;
                fraction[ch][2][i] = v2 * m;
            }
        } else {
            // One grouped code; codes out of range give muls row 0, all zeros.
            rd.pos += k;
            const unsigned int code = static_cast<unsigned int>(w >> (64 - k));
            static const unsigned char zero_rows[3] = {0, 0, 0};
            const bool in_range = code < static_cast<unsigned int>(e.codes);
            valid &= in_range;
            const unsigned char* t = in_range ? e.rows + 3 * code : zero_rows;
            for (int ch = e.first_channel; ch < e.first_channel + e.channels; ch++) {
                const unsigned int sc = f->scale[ch][i][x];
                fraction[ch][0][i] = muls[t[0]][sc];
                fraction[ch][1][i] = muls[t[1]][sc];
                fraction[ch][2][i] = muls[t[2]][sc];
            }
        }
    }
}

// The bitrate index whose table a free-format frame of `body` bytes (padding included)
// uses: the largest standard bitrate that the frame's own reaches, so that a stream
// rewritten to free format decodes as it did; in between, the lower one.
int free_format_bitrate_index(int body, const frame_header* fr)
{
    const long length_without_padding = body + 4 - fr->padding;
    const long bits_per_second = length_without_padding * 8 * freqs[fr->rate_slot] / 1152;
    int index = 1;
    for (int i = 2; i < 15; i++)
        if (static_cast<long>(tabsel_123[0][1][i]) * 1000 <= bits_per_second + 1000)
            index = i;
    return index;
}

// Whether no allocated subband has scale factor 63, which no encoder writes.
bool II_scale_factors_are_valid(const layer2_frame* f, const frame_header* fr)
{
    for (int i = 0; i < fr->sblimit; i++)
        for (int ch = 0; ch < fr->channels; ch++)
            if (f->bit_alloc[ch][i])
                for (int x = 0; x < 3; x++)
                    if (f->scale[ch][i][x] == 63)
                        return false;
    return true;
}

}  // namespace

int do_layer2(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point)
{
    frame_header* fr = &mp->header;
    const int stereo = fr->channels;
    int table = 4;
    if (!fr->lsf) {
        const int slot = fr->rate_slot >= 0 && fr->rate_slot < 3 ? fr->rate_slot : 0;
        int bitrate_index = fr->bitrate_index & 15;
        if (bitrate_index == 0)
            bitrate_index = free_format_bitrate_index(mp->frame_bytes, fr);
        table = translate[slot][stereo == 1 ? 1 : 0][bitrate_index];
    }
    fr->alloc_table = tables[table];
    fr->sblimit = sblims[table];
    int jsbound = fr->mode == MODE_JOINT_STEREO ? (fr->mode_ext << 2) + 4 : fr->sblimit;
    if (jsbound > fr->sblimit)
        jsbound = fr->sblimit;
    fr->joint_bound = jsbound;

    layer2_frame f;
    if (!II_step_one(&f, mp))
        return 0;  // no samples from this frame
    // The codes are judged while they are decoded: a frame that holds codes no encoder
    // writes and is to be dropped gives its samples back (the caller starts the synthesis
    // afresh after a frame without samples).
    bool codes_valid = II_scale_factors_are_valid(&f, fr);
    const int first_sample = *pcm_point;

    int clip = 0;
    const allocation_entry* subband_alloc[32];
    subband_tables(fr, subband_alloc);
    coded_subband coded[64];
    const int coded_count = coded_subbands(&f, fr, subband_alloc, coded);
    // Subbands without allocation stay zero through the frame.
    double fraction[2][3][32] = {};
    sample_reader rd;
    for (int i = 0; i < 12; i++) {
        read_sample_triples(rd, coded, coded_count, &f, i >> 2, fraction, codes_valid);
        for (int j = 0; j < 3; j++) {
            if (stereo == 1) {
                clip += synth_1to1_mono(mp, fraction[0][j], pcm_sample, pcm_point);
            } else {
                clip += synth_1to1_stereo(mp, fraction[0][j], fraction[1][j], pcm_sample, pcm_point);
            }
        }
    }
    rd.finish();
    if (codes_drop_frame(mp, codes_valid)) {
        *pcm_point = first_sample;  // damaged: no samples
        return 0;
    }
    return clip;
}
