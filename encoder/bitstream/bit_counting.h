// Huffman table choice and bit counting of one granule and channel.
#ifndef MUPA_BIT_COUNTING_H
#define MUPA_BIT_COUNTING_H

#include <cstdint>

struct encoder_state;
struct granule_coding;

// Installs the table chooser and the default region division of every big-values
// length (state->region_split). Needs state->band_bounds; once per encoder.
void huffman_init(encoder_state* state);

// Cheapest table for the pairs [begin, end) (an even, non-empty run of magnitudes).
// Adds the run's cost in that table to *bits and returns the table number 0-31.
// A value above 8206 (or a negative one) cannot be coded: *bits = 100000, result -1.
int choose_table_nonMMX(const int* begin, const int* end, int* bits);

// Quantizes mag34 (576 values of |xr|^(3/4)) at gi's global gain into ix, applies
// the half-step shaping, divides the spectrum into big values, count1 and zeros and
// chooses the tables. Fills gi's Huffman fields; returns the Huffman bits (no
// scalefactor bits), or 100000 when a value would quantize above 8206.
int count_bits(const encoder_state* state, int* ix, const double* mag34, granule_coding* gi);

// Announces that count_bits will count mag34 (unchanged) several times until
// the matching forget_counted_spectrum: its zero top and largest value are
// found here once. Returns the spectrum announced before, for forget to restore.
const double* announce_counted_spectrum(encoder_state* state, const double* mag34);
void forget_counted_spectrum(encoder_state* state, const double* before);

// The spectrum and gain of the last quantization held in ix (without half-step
// shaping): count_bits_after_change quantizes again only what changed since.
// Every sixteen-line group of a spectrum.
constexpr uint64_t ALL_LINE_GROUPS = ~uint64_t{0};

struct quantized_memo {
    int gain;              // the global gain of that quantization
    int lines;             // ix holds its values below this line and 0 from it on
    bool current;          // mag34 below lines already equals the spectrum last counted
    double largest_bound;  // no value of mag34 below lines is larger (infinity: not known)
    // Sixteen-line groups (bit g: lines 16 g to 16 g + 15) where the spectrum may
    // differ from mag34 below; the caller narrows it before a count after a
    // change when it knows which lines it changed. All bits set: any line.
    uint64_t groups;
    double mag34[576];     // the spectrum it quantized
};

// Fills memo from the quantization count_bits just left in ix (at gi's gain, no
// half-step shaping) of mag34. Start with current false.
void remember_quantization(const double* mag34, const granule_coding* gi, quantized_memo* memo);

// count_bits at memo's gain with no half-step shaping, for ix as described by
// memo: lines whose values equal the memo's (bit for bit on the AVX2 path)
// keep their quantized values, the others are quantized again; the largest
// value is looked for only where the memo's bound does not settle the limit.
// Same result as count_bits. When it quantizes,
// it also brings memo's spectrum up to mag34 (memo->current; the gain and ix
// are for remember_quantization to take).
int count_bits_after_change(const encoder_state* state, int* ix, const double* mag34,
                            granule_coding* gi, quantized_memo* memo);

// The counting part of count_bits for values already quantized into ix.
int count_quantized_bits(const encoder_state* state, const int* ix, granule_coding* gi);

// Searches the region and count1 boundaries of a counted granule (part2_3_length
// set) for fewer bits; the granule changes only when a division is strictly cheaper.
void best_huffman_divide(const encoder_state* state, granule_coding* gi);

#endif
