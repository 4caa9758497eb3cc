// Derivation of the encoder's Huffman tables from the raw codewords.
#include "bitstream/huffman_tables.h"

#include "huffman_codes.h"

namespace {

// Length tables with sign bits, one per code table (16-23 share signed_lengths_16, 24-31 signed_lengths_24).
struct derived_tables {
    // Each pair table is a square with one row per x value: 4 entries cover values 0..1, 9 cover
    // 0..2 and 256 cover 0..15. A size must match the raw table's xlen squared, because build()
    // fills by xlen without a bounds check.
    int8_t signed_lengths_1[4], signed_lengths_2[9], signed_lengths_3[9], signed_lengths_5[16], signed_lengths_6[16];
    int8_t signed_lengths_7[36], signed_lengths_8[36], signed_lengths_9[36], signed_lengths_10[64], signed_lengths_11[64], signed_lengths_12[64];
    int8_t signed_lengths_13[256], signed_lengths_15[256], signed_lengths_16[256], signed_lengths_24[256], t16_5l[256];
    int8_t signed_lengths_32[16], signed_lengths_33[16];
    uint16_t t32HB[16], t33HB[16];
    uint32_t table23[9], table56[16], largetbl[256];
    // The entries point into the arrays above, so a copy of this struct would still refer to the
    // original's arrays.
    huffman_table_entry ht[HUFFMAN_TABLES];
};

derived_tables D;  // zero until build() has run

// Gives build() the writable array of a table. Null marks a number without lengths of its own: 0,
// 4, 14 and the escape tables that borrow those of 16 or 24.
int8_t* lengths_of(int table) {
    switch (table) {
    case 1: return D.signed_lengths_1;
    case 2: return D.signed_lengths_2;
    case 3: return D.signed_lengths_3;
    case 5: return D.signed_lengths_5;
    case 6: return D.signed_lengths_6;
    case 7: return D.signed_lengths_7;
    case 8: return D.signed_lengths_8;
    case 9: return D.signed_lengths_9;
    case 10: return D.signed_lengths_10;
    case 11: return D.signed_lengths_11;
    case 12: return D.signed_lengths_12;
    case 13: return D.signed_lengths_13;
    case 15: return D.signed_lengths_15;
    case 16: return D.signed_lengths_16;
    case 24: return D.signed_lengths_24;
    default: return nullptr;
    }
}

// The order matters: the signed pair lengths come first, since table 14's costs and the packed
// tables are sums of them. The result only lets a static initialiser run this once.
bool build() {
    // Pair tables: one sign bit for each nonzero coordinate.
    for (int n = 1; n < 32; ++n) {
        const huffman_code_table& raw = huffman_codes[n];
        int8_t* len = lengths_of(n);
        if (len == nullptr || raw.code_table != n) continue;
        const int xlen = raw.xlen;
        for (int x = 0; x < xlen; ++x)
            for (int y = 0; y < xlen; ++y) {
                const int i = x * xlen + y;
                // With xlen 3, the pair (2, 0) is entry 6 and gains one bit, while (2, 1) is entry
                // 7 and gains two.
                len[i] = static_cast<int8_t>(raw.lengths[i] + (x != 0) + (y != 0));
            }
    }
    // Table 14: table 16 with its single linbit, sent as a zero after each 15.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) {
            const int i = 16 * x + y;
            D.t16_5l[i] = static_cast<int8_t>(D.signed_lengths_16[i] + (x == 15) + (y == 15));
        }
    // Count1 tables: room for the sign bits below each codeword.
    for (int p = 0; p < 16; ++p) {
        const int nonzero = ((p >> 3) & 1) + ((p >> 2) & 1) + ((p >> 1) & 1) + (p & 1);
        const huffman_code_table& a = huffman_codes[HUFFMAN_COUNT1_A];
        const huffman_code_table& b = huffman_codes[HUFFMAN_COUNT1_B];
        // For p = 5 two values are nonzero, so the codeword moves up two places and write_count1
        // can add a sign value of 0..3 without a carry into it.
        D.t32HB[p] = static_cast<uint16_t>(a.codes[p] << nonzero);
        D.t33HB[p] = static_cast<uint16_t>(b.codes[p] << nonzero);
        D.signed_lengths_32[p] = static_cast<int8_t>(a.lengths[p] + nonzero);
        D.signed_lengths_33[p] = static_cast<int8_t>(b.lengths[p] + nonzero);
    }
    // Lengths 3 and 4 pack to 0x00030004. Sums stay separate as long as the low half's total is
    // below 65536.
    for (int i = 0; i < 9; ++i)
        D.table23[i] = (static_cast<uint32_t>(D.signed_lengths_2[i]) << 16) + static_cast<uint32_t>(D.signed_lengths_3[i]);
    for (int i = 0; i < 16; ++i)
        D.table56[i] = (static_cast<uint32_t>(D.signed_lengths_5[i]) << 16) + static_cast<uint32_t>(D.signed_lengths_6[i]);
    for (int i = 0; i < 256; ++i)
        D.largetbl[i] = (static_cast<uint32_t>(D.signed_lengths_16[i]) << 16) + static_cast<uint32_t>(D.signed_lengths_24[i]);

    for (int n = 0; n < HUFFMAN_TABLES; ++n) {
        const huffman_code_table& raw = huffman_codes[n];
        huffman_table_entry& e = D.ht[n];
        e = huffman_table_entry{0, 0, nullptr, nullptr};
        if (n >= 16 && n < 32) {
            e.xlen = raw.linbits;
            // Four linbits give 15, so the largest value such a table can code is 15 + 15 = 30.
            e.linmax = (1 << raw.linbits) - 1;
            e.codes = huffman_codes[raw.code_table].codes;
            e.lengths = lengths_of(raw.code_table);
        } else if (n < 16 && lengths_of(n) != nullptr) {
            e.xlen = raw.xlen;
            e.codes = raw.codes;
            e.lengths = lengths_of(n);
        }
    }
    // Only the lengths are set: codes stays null for 14, and write_pairs switches to table 16
    // before it looks at codes.
    D.ht[14].lengths = D.t16_5l;
    D.ht[32].codes = D.t32HB;
    D.ht[32].lengths = D.signed_lengths_32;
    D.ht[33].codes = D.t33HB;
    D.ht[33].lengths = D.signed_lengths_33;
    return true;
}

// huffman_codes is constant-initialised, so it is complete before this runs.
const bool built = build();

}  // namespace

// These references expose D read-only under the names the header declares. Static initialisers in
// other source files must not read through them, as build() may not have run yet.
const huffman_table_entry (&ht)[HUFFMAN_TABLES] = D.ht;
const int8_t (&t16_5l)[256] = D.t16_5l;
const uint16_t (&t32HB)[16] = D.t32HB;
const uint16_t (&t33HB)[16] = D.t33HB;
const int8_t (&signed_lengths_32)[16] = D.signed_lengths_32;
const int8_t (&signed_lengths_33)[16] = D.signed_lengths_33;
const uint32_t (&table23)[9] = D.table23;
const uint32_t (&table56)[16] = D.table56;
const uint32_t (&largetbl)[256] = D.largetbl;
