// Derivation of the encoder's Huffman tables from the raw codewords.
#include "huffman_tables.h"

#include "huffman_codes.h"

namespace {

// Length tables with sign bits, one per code table (16-23 share t16l, 24-31 t24l).
struct derived_tables {
    // Pair-table arrays are row-major squares, so their sizes are xlen squared (4 for xlen 2, 36
    // for 6, 256 for 16); build() writes them without a bounds check.
    int8_t t1l[4], t2l[9], t3l[9], t5l[16], t6l[16];
    int8_t t7l[36], t8l[36], t9l[36], t10l[64], t11l[64], t12l[64];
    int8_t t13l[256], t15l[256], t16l[256], t24l[256], t16_5l[256];
    int8_t t32l[16], t33l[16];
    uint16_t t32HB[16], t33HB[16];
    uint32_t table23[9], table56[16], largetbl[256];
    huffman_table_entry ht[HUFFMAN_TABLES];
};

derived_tables D;  // zero until build() has run

// Null means that the table has no length array of its own here: 0, 4, 14, the count1 tables, and
// 17-23 and 25-31, which build() reaches through code_table instead.
int8_t* lengths_of(int table) {
    switch (table) {
    case 1: return D.t1l;
    case 2: return D.t2l;
    case 3: return D.t3l;
    case 5: return D.t5l;
    case 6: return D.t6l;
    case 7: return D.t7l;
    case 8: return D.t8l;
    case 9: return D.t9l;
    case 10: return D.t10l;
    case 11: return D.t11l;
    case 12: return D.t12l;
    case 13: return D.t13l;
    case 15: return D.t15l;
    case 16: return D.t16l;
    case 24: return D.t24l;
    default: return nullptr;
    }
}

// The pair tables must be filled first, because every later step except the count1 loop reads
// their lengths. The result exists only so that a namespace-scope initialiser can make the call.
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
                // For example, the pair (0, 3) costs its codeword plus one bit, and (2, 5) its
                // codeword plus two. Linbits are not counted here.
                len[i] = static_cast<int8_t>(raw.lengths[i] + (x != 0) + (y != 0));
            }
    }
    // Table 14: table 16 with its single linbit, sent as a zero after each 15.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) {
            const int i = 16 * x + y;
            // The pair (15, 15) gains two bits over t16l, (15, 0) gains one, and a pair without a
            // 15 gains none.
            D.t16_5l[i] = static_cast<int8_t>(D.t16l[i] + (x == 15) + (y == 15));
        }
    // Count1 tables: room for the sign bits below each codeword.
    for (int p = 0; p < 16; ++p) {
        // Each bit of p flags one nonzero value of a quadruple: p = 11 (binary 1011) has three, so
        // its codeword shifts left by 3 and its length grows by 3.
        const int nonzero = ((p >> 3) & 1) + ((p >> 2) & 1) + ((p >> 1) & 1) + (p & 1);
        const huffman_code_table& a = huffman_codes[HUFFMAN_COUNT1_A];
        const huffman_code_table& b = huffman_codes[HUFFMAN_COUNT1_B];
        D.t32HB[p] = static_cast<uint16_t>(a.codes[p] << nonzero);
        D.t33HB[p] = static_cast<uint16_t>(b.codes[p] << nonzero);
        D.t32l[p] = static_cast<int8_t>(a.lengths[p] + nonzero);
        D.t33l[p] = static_cast<int8_t>(b.lengths[p] + nonzero);
    }
    // Two lengths share a word, so adding entries totals both tables at once while the low sum
    // stays below 65536. Lengths 5 and 6 pack to 0x00050006.
    for (int i = 0; i < 9; ++i)
        D.table23[i] = (static_cast<uint32_t>(D.t2l[i]) << 16) + static_cast<uint32_t>(D.t3l[i]);
    for (int i = 0; i < 16; ++i)
        D.table56[i] = (static_cast<uint32_t>(D.t5l[i]) << 16) + static_cast<uint32_t>(D.t6l[i]);
    for (int i = 0; i < 256; ++i)
        D.largetbl[i] = (static_cast<uint32_t>(D.t16l[i]) << 16) + static_cast<uint32_t>(D.t24l[i]);

    for (int n = 0; n < HUFFMAN_TABLES; ++n) {
        const huffman_code_table& raw = huffman_codes[n];
        huffman_table_entry& e = D.ht[n];
        e = huffman_table_entry{0, 0, nullptr, nullptr};
        if (n >= 16 && n < 32) {
            e.xlen = raw.linbits;
            // The largest value that fits in the linbits: 4 linbits give 15.
            e.linmax = (1 << raw.linbits) - 1;
            e.codes = huffman_codes[raw.code_table].codes;
            e.lengths = lengths_of(raw.code_table);
        } else if (n < 16 && lengths_of(n) != nullptr) {
            e.xlen = raw.xlen;
            e.codes = raw.codes;
            e.lengths = lengths_of(n);
        }
    }
    // lengths_of(14) is null, so the loop left this entry empty; it gets lengths but no codes.
    D.ht[14].lengths = D.t16_5l;
    D.ht[32].codes = D.t32HB;
    D.ht[32].lengths = D.t32l;
    D.ht[33].codes = D.t33HB;
    D.ht[33].lengths = D.t33l;
    return true;
}

// huffman_codes is constant-initialised, so it is complete before this runs.
const bool built = build();

}  // namespace

// These references alias D's storage, so an initialiser in another source file that runs before
// build() reads zeros through them.
const huffman_table_entry (&ht)[HUFFMAN_TABLES] = D.ht;
const int8_t (&t16_5l)[256] = D.t16_5l;
const uint16_t (&t32HB)[16] = D.t32HB;
const uint16_t (&t33HB)[16] = D.t33HB;
const int8_t (&t32l)[16] = D.t32l;
const int8_t (&t33l)[16] = D.t33l;
const uint32_t (&table23)[9] = D.table23;
const uint32_t (&table56)[16] = D.table56;
const uint32_t (&largetbl)[256] = D.largetbl;
