// Huffman tables of the Layer III encoder: code and length tables by table
// number (lengths include the sign bits), the count1 tables with their codes
// shifted for the sign bits, and the packed length tables of the bit counter.
//
// Everything here is derived from the raw codewords of huffman_codes.h when the
// library is loaded (before main) and never changes afterwards.
#ifndef MUPA_HUFFMAN_TABLES_H
#define MUPA_HUFFMAN_TABLES_H

#include <cstdint>

struct huffman_table_entry {
    int32_t xlen;             // 1-15: values per coordinate; 16-31: number of linbits
    int32_t linmax;           // 16-31: 2^linbits - 1, the largest escape remainder; else 0
    const uint16_t* codes;    // codewords, index x * row + y (row = xlen for 1-12, 16 for 13-31)
    const int8_t* lengths;    // code lengths plus one sign bit per nonzero value; no linbits
};

constexpr int HUFFMAN_TABLES = 34;

// Tables by number: 0 zeros, 1-13 and 15 plain, 14 table 16 with one linbit
// (lengths only), 16-31 escape tables, 32 and 33 count1 tables A and B.
extern const huffman_table_entry (&ht)[HUFFMAN_TABLES];

// Table 16's lengths plus one (zero) linbit per value 15: the cost of table 14.
extern const int8_t (&t16_5l)[256];

// Count1 tables A and B, indexed by 8v + 4w + 2x + y: codewords shifted left by
// the number of nonzero values (sign bits go into the low bits) and lengths
// including those sign bits.
extern const uint16_t (&t32HB)[16];
extern const uint16_t (&t33HB)[16];
extern const int8_t (&signed_lengths_32)[16];
extern const int8_t (&signed_lengths_33)[16];

// Packed lengths: high half one table's length, low half the next one's, so
// one addition per pair counts two tables at once.
extern const uint32_t (&table23)[9];     // (signed_lengths_2 << 16) + signed_lengths_3
extern const uint32_t (&table56)[16];    // (signed_lengths_5 << 16) + signed_lengths_6
extern const uint32_t (&largetbl)[256];  // (signed_lengths_16 << 16) + signed_lengths_24

struct region_counts {
    int8_t region0_count;
    int8_t region1_count;
};

// Default region division by the number of long bands the big values reach.
constexpr region_counts subdv_table[23] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},
};

// First candidate table for a largest value m = 1..15, at index m - 1.
constexpr int32_t huf_tbl_noESC[15] = {1, 2, 5, 7, 7, 10, 10, 13, 13, 13, 13, 13, 13, 13, 13};

#endif
