// The encoder's derived Huffman tables: lengths with sign bits, the pseudo table
// 14, the shifted count1 codes and the packed length tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "huffman_codes.h"
#include "bitstream/huffman_tables.h"

namespace {

// Checks the derived Huffman tables as prefix codes, against the raw code tables, and against
// literal values. Stored lengths already include one sign bit for each nonzero value, so sign_bits
// and ones give the number to take off before a bare codeword is compared. Pair tables keep the
// bare code, while the count1 tables 32 and 33 keep it shifted left to leave room for the signs.
// The tests only read the tables, so their order does not matter.
int sign_bits(int x, int y) { return (x != 0) + (y != 0); }

// Counts the nonzero values of a count1 quadruple, whose index has one bit per value: 5 gives 2
// and 15 gives 4.
int ones(int p) { return ((p >> 3) & 1) + ((p >> 2) & 1) + ((p >> 1) & 1) + (p & 1); }

// Writes the highest bit first and keeps leading zeros, so code 1 with length 3 becomes 001. A
// length of zero or less gives an empty string, which the size check in the prefix test rejects.
std::string bits_of(unsigned code, int len) {
    std::string s;
    for (int b = len - 1; b >= 0; --b) s += ((code >> b) & 1) ? '1' : '0';
    return s;
}

// Codewords (without sign bits) of table n as bit strings, from the derived tables.
std::vector<std::string> derived_codewords(int n) {
    std::vector<std::string> words;
    const huffman_table_entry& e = ht[n];
    if (n >= 32) {
        for (int p = 0; p < 16; ++p) {
            const int nz = ones(p);
            // The low nz bits are where the signs go. The shift on the next line would drop a
            // stray bit there unnoticed, so they are checked first.
            EXPECT_EQ(e.codes[p] & ((1u << nz) - 1), 0u) << "table " << n << " entry " << p;
            words.push_back(bits_of(e.codes[p] >> nz, e.lengths[p] - nz));
        }
        return words;
    }
    // From 13 on the row width is fixed at 16, because xlen stops being a width: table 16 has xlen
    // 1 but still 16 x 16 entries.
    const int row = (n >= 13) ? 16 : e.xlen;
    for (int x = 0; x < row; ++x)
        for (int y = 0; y < row; ++y) {
            const int i = x * row + y;
            words.push_back(bits_of(e.codes[i], e.lengths[i] - sign_bits(x, y)));
        }
    return words;
}

// Tables 0, 4 and 14 must stay out: each has a null lengths or codes pointer, which
// derived_codewords would dereference.
const int coded_tables[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24, 32, 33};

TEST(HuffmanEncTables, EveryDerivedCodeIsPrefixFreeAndComplete) {
    for (int n : coded_tables) {
        std::vector<std::string> w = derived_codewords(n);
        ASSERT_FALSE(w.empty());
        // Kraft sum exactly 1, in integers (no code is longer than 19 bits).
        uint64_t kraft = 0;
        for (const std::string& s : w) {
            ASSERT_GE(s.size(), 1u);
            // Keeps the shift below within 0 to 31.
            ASSERT_LE(s.size(), 32u);
            // A word of L bits adds 2^(32 - L). Table 1 has bare lengths 1, 3, 2, 3, so 1/2 + 1/8
            // + 1/4 + 1/8 makes exactly 1.
            kraft += uint64_t{1} << (32 - s.size());
        }
        EXPECT_EQ(kraft, uint64_t{1} << 32) << "table " << n;
        // Prefix-free: in sorted order a prefix would sit right before a word it begins.
        std::sort(w.begin(), w.end());
        // Two equal words fail here as well, since compare then returns 0 over the full length.
        for (size_t i = 1; i < w.size(); ++i)
            EXPECT_NE(w[i].compare(0, w[i - 1].size(), w[i - 1]), 0)
                << "table " << n << ": " << w[i - 1] << " is a prefix of " << w[i];
    }
}

TEST(HuffmanEncTables, TableOneCodesAndLengthsWithSignBits) {
    const huffman_table_entry& t = ht[1];
    ASSERT_EQ(t.xlen, 2);
    const char* expected[4] = {"1", "001", "01", "000"};  // (0,0) (0,1) (1,0) (1,1)
    const int lengths[4] = {1, 4, 3, 5};                 // plus one bit per nonzero value
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.lengths[i], lengths[i]) << i;
        // For i = 1 the pair is (0, 1): 4 bits less one sign leaves 3.
        EXPECT_EQ(bits_of(t.codes[i], t.lengths[i] - sign_bits(i >> 1, i & 1)), expected[i]) << i;
    }
}

TEST(HuffmanEncTables, Count1TableBIsFourBitsOfFifteenMinusIndex) {
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(signed_lengths_33[p], 4 + ones(p)) << p;
        // For p = 5 the bare code is 10 and two values are nonzero, so the entry is 40 with length
        // 6.
        EXPECT_EQ(t33HB[p], static_cast<unsigned>(15 - p) << ones(p)) << p;
        EXPECT_EQ(ht[33].codes, t33HB);
        EXPECT_EQ(ht[32].lengths, signed_lengths_32);
    }
    // Table A: (0,0,0,0) is the single bit 1; (1,1,1,1) is 6 bits plus 4 signs.
    EXPECT_EQ(signed_lengths_32[0], 1);
    EXPECT_EQ(t32HB[0], 1u);
    EXPECT_EQ(signed_lengths_32[15], 10);
}

TEST(HuffmanEncTables, LengthsAreRawLengthsPlusSignBits) {
    for (int n = 1; n < 32; ++n) {
        const huffman_code_table& raw = huffman_codes[n];
        if (raw.count == 0) continue;
        // The width comes from the raw table, as ht[n].xlen is no width from 16 on.
        const int row = raw.xlen;
        for (int x = 0; x < row; ++x)
            for (int y = 0; y < row; ++y) {
                const int i = x * row + y;
                ASSERT_EQ(ht[n].lengths[i], raw.lengths[i] + sign_bits(x, y)) << n << " " << i;
                ASSERT_EQ(ht[n].codes[i], raw.codes[i]) << n << " " << i;
            }
    }
}

TEST(HuffmanEncTables, TableFourteenIsSixteenWithOneLinbit) {
    EXPECT_EQ(ht[14].codes, nullptr);
    EXPECT_EQ(ht[14].lengths, t16_5l);
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) {
            const int i = 16 * x + y;
            // Each value of 15 takes one linbit, so (15, 3) costs one bit more than in table 16.
            EXPECT_EQ(t16_5l[i], ht[16].lengths[i] + (x == 15) + (y == 15)) << i;
        }
    // (15, 15) of table 16: 8 bits of code + 2 signs + 2 linbits.
    EXPECT_EQ(huffman_codes[16].lengths[255], 8);
    EXPECT_EQ(t16_5l[255], 12);
}

TEST(HuffmanEncTables, TableNumbersRowsAndEscapeLimits) {
    // For tables 16 to 31 xlen is the number of linbits and linmax is 2^xlen - 1, as in 13 and
    // 8191 for table 23.
    struct row { int n, xlen, linmax; };
    const row rows[] = {
        {0, 0, 0},   {1, 2, 0},   {2, 3, 0},    {3, 3, 0},    {4, 0, 0},    {5, 4, 0},
        {6, 4, 0},   {7, 6, 0},   {8, 6, 0},    {9, 6, 0},    {10, 8, 0},   {11, 8, 0},
        {12, 8, 0},  {13, 16, 0}, {14, 0, 0},   {15, 16, 0},  {16, 1, 1},   {17, 2, 3},
        {18, 3, 7},  {19, 4, 15}, {20, 6, 63},  {21, 8, 255}, {22, 10, 1023}, {23, 13, 8191},
        {24, 4, 15}, {25, 5, 31}, {26, 6, 63},  {27, 7, 127}, {28, 8, 255}, {29, 9, 511},
        {30, 11, 2047}, {31, 13, 8191}, {32, 0, 0}, {33, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ht[r.n].xlen, r.xlen) << r.n;
        EXPECT_EQ(ht[r.n].linmax, r.linmax) << r.n;
    }
    EXPECT_EQ(ht[0].lengths, nullptr);
    EXPECT_EQ(ht[4].lengths, nullptr);
    // These compare pointers, not contents: the tables share one array, so a change to it reaches
    // all of them.
    for (int n = 17; n < 24; ++n) EXPECT_EQ(ht[n].lengths, ht[16].lengths);
    for (int n = 25; n < 32; ++n) EXPECT_EQ(ht[n].codes, ht[24].codes);
}

TEST(HuffmanEncTables, PackedTablesHoldBothSums) {
    for (int i = 0; i < 9; ++i) {
        // The high half belongs to table 2 and the low half to table 3, so adding whole entries
        // sums both costs at once.
        EXPECT_EQ(table23[i] >> 16, static_cast<uint32_t>(ht[2].lengths[i])) << i;
        EXPECT_EQ(table23[i] & 0xFFFF, static_cast<uint32_t>(ht[3].lengths[i])) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(table56[i] >> 16, static_cast<uint32_t>(ht[5].lengths[i])) << i;
        EXPECT_EQ(table56[i] & 0xFFFF, static_cast<uint32_t>(ht[6].lengths[i])) << i;
    }
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(largetbl[i] >> 16, static_cast<uint32_t>(ht[16].lengths[i])) << i;
        EXPECT_EQ(largetbl[i] & 0xFFFF, static_cast<uint32_t>(ht[24].lengths[i])) << i;
    }
    // The packed halves never carry into each other for a whole granule: 288 pairs
    // of the longest entry plus two 13-bit linbits each stay below 65536.
    uint32_t longest = 0;
    for (int i = 0; i < 256; ++i) longest = std::max(longest, std::max(largetbl[i] >> 16, largetbl[i] & 0xFFFF));
    // The bound leaves room for a longest entry of 201 bits: 288 x 227 is 65376, while 288 x 228
    // is already 65664.
    EXPECT_LT(288 * (longest + 26), 65536u);
}

}  // namespace
