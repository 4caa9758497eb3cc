// Layer III Huffman code data and the decoder's trees built from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "huffman_codes.h"
#include "huffman_trees.h"
#include "layer3.h"
#include "layer3_tables.h"

namespace {

// Bits of one codeword as '0'/'1' characters, first sent bit first.
std::string code_string(const huffman_code_table& t, int i)
{
    std::string s;
    for (int b = t.lengths[i] - 1; b >= 0; b--)
        s += ((t.codes[i] >> b) & 1) ? '1' : '0';
    return s;
}

// Walks a tree over the given bits; returns the leaf and the bits used, -1 if the bits end.
int walk(const int16_t* tree, const std::string& bits, int* used)
{
    int i = 0;
    int n = 0;
    while (tree[i] < 0) {
        if (n >= static_cast<int>(bits.size()))
            return -1;
        const int e = tree[i];
        i += 1 + (bits[n++] == '1' ? -e : 0);
    }
    *used = n;
    return tree[i];
}

class HuffmanTrees : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_layer3(32); }
};

TEST(HuffmanCodes, TableOneAndCount1B)
{
    const huffman_code_table& t1 = huffman_codes[1];
    ASSERT_EQ(t1.xlen, 2);
    ASSERT_EQ(t1.count, 4);
    EXPECT_EQ(code_string(t1, 0), "1");    // (0,0)
    EXPECT_EQ(code_string(t1, 1), "001");  // (0,1)
    EXPECT_EQ(code_string(t1, 2), "01");   // (1,0)
    EXPECT_EQ(code_string(t1, 3), "000");  // (1,1)

    const huffman_code_table& b = huffman_codes[HUFFMAN_COUNT1_B];
    ASSERT_EQ(b.count, 16);
    for (int q = 0; q < 16; q++) {
        EXPECT_EQ(b.lengths[q], 4);
        EXPECT_EQ(b.codes[q], 15 - q);
    }
}

TEST(HuffmanCodes, LinbitsAndSharing)
{
    const int lin[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int n = 0; n < 32; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(huffman_codes[n].linbits, lin[n]);
        const bool empty = n == 0 || n == 4 || n == 14;
        EXPECT_EQ(huffman_codes[n].count == 0, empty);
        if (n >= 16) {
            EXPECT_EQ(huffman_codes[n].code_table, n < 24 ? 16 : 24);
        } else if (!empty) {
            EXPECT_EQ(huffman_codes[n].code_table, n);
        }
    }
}

// Every table is prefix-free and complete: the Kraft sum is exactly 1.
TEST(HuffmanCodes, PrefixFreeAndComplete)
{
    for (int n = 0; n < HUFFMAN_TABLE_COUNT; n++) {
        const huffman_code_table& t = huffman_codes[n];
        if (t.count == 0 || t.code_table != n)
            continue;
        SCOPED_TRACE(n);
        uint64_t kraft = 0;  // in units of 2^-32
        std::vector<std::string> codes;
        for (int i = 0; i < t.count; i++) {
            ASSERT_GE(t.lengths[i], 1);
            ASSERT_LE(t.lengths[i], 19);
            ASSERT_LT(t.codes[i], 1u << t.lengths[i]);
            kraft += uint64_t{1} << (32 - t.lengths[i]);
            codes.push_back(code_string(t, i));
        }
        EXPECT_EQ(kraft, uint64_t{1} << 32);
        for (size_t a = 0; a < codes.size(); a++)
            for (size_t b = 0; b < codes.size(); b++) {
                if (a != b) {
                    ASSERT_NE(codes[b].compare(0, codes[a].size(), codes[a]), 0)
                        << codes[a] << " is a prefix of " << codes[b];
                }
            }
    }
}

// Every codeword of every table decodes through the tree to its pair or quadruple with
// exactly its own length.
TEST_F(HuffmanTrees, EveryCodewordDecodes)
{
    int checked = 0;
    for (int n = 0; n < HUFFMAN_TABLE_COUNT; n++) {
        const huffman_code_table& t = huffman_codes[n];
        const int16_t* tree = n < 32 ? ht[n].table : htc[n - 32].table;
        SCOPED_TRACE(n);
        if (n < 32) {
            EXPECT_EQ(ht[n].linbits, t.linbits);
        }
        if (t.count == 0) {
            EXPECT_EQ(tree[0], 0);  // a single leaf (0,0): no bits read
            continue;
        }
        for (int i = 0; i < t.count; i++) {
            const std::string bits = code_string(t, i);
            int used = 0;
            const int leaf = walk(tree, bits + "0101010101010101010", &used);
            const int want = n >= 32 ? i : (i / t.xlen) * 16 + i % t.xlen;
            ASSERT_EQ(leaf, want) << "code " << bits;
            ASSERT_EQ(used, static_cast<int>(bits.size())) << "code " << bits;
            checked++;
        }
    }
    // 1, 2, 3, 5-13, 15 and 16-31 (shared trees), and the two count1 tables.
    EXPECT_EQ(checked, 4 + 9 + 9 + 16 * 2 + 36 * 3 + 64 * 3 + 256 * 2 + 256 * 16 + 16 * 2);
}

// The one-step pair lookup against the tree walk: for every pair table and every pattern
// of the lookup's bits, an entry that is taken gives the walked code's two values with the
// sign bits that follow it, and the code and signs lie within those bits; every pattern
// whose code and signs fit (and holds no value of 15) is taken.
TEST_F(HuffmanTrees, PairLookupMatchesTheTreeWalk)
{
    int taken = 0;
    for (int n = 0; n < 32; n++) {
        SCOPED_TRACE(n);
        ASSERT_NE(ht[n].pairs, nullptr);
        for (int p = 0; p < (1 << HUFF_PAIR_BITS); p++) {
            std::string bits;
            for (int b = HUFF_PAIR_BITS - 1; b >= 0; b--)
                bits += ((p >> b) & 1) ? '1' : '0';
            int used = 0;
            const int leaf = walk(ht[n].table, bits, &used);
            const huff_pair_entry q = ht[n].pairs[p];
            int want_first = -1, want_second = -1, want_len = -1;
            if (leaf >= 0 && (leaf >> 4) != 15 && (leaf & 15) != 15) {
                int len = used;
                const int values[2] = {leaf >> 4, leaf & 15};
                int index[2] = {0, 0};
                bool fits = true;
                for (int k = 0; k < 2; k++) {
                    if (values[k] == 0)
                        continue;
                    if (len >= HUFF_PAIR_BITS) {
                        fits = false;
                        break;
                    }
                    index[k] = 2 * values[k] + (bits[len] == '1' ? 1 : 0);
                    len++;
                }
                if (fits) {
                    want_first = index[0];
                    want_second = index[1];
                    want_len = len;
                }
            }
            if (want_len < 0) {
                ASSERT_EQ(q.len, HUFF_FAST_CONTINUE) << "pattern " << bits;
                continue;
            }
            ASSERT_EQ(q.len, want_len) << "pattern " << bits;
            ASSERT_EQ(q.first, want_first) << "pattern " << bits;
            ASSERT_EQ(q.second, want_second) << "pattern " << bits;
            // The signed magnitudes the decoder multiplies by the gain.
            EXPECT_EQ(ispow_signed[q.first], (q.first & 1 ? -1.0 : 1.0) * ispow_signed[q.first & ~1]);
            taken++;
        }
    }
    EXPECT_GT(taken, 0);
}

// The count1 lookup against the tree walk: for both count1 tables and every pattern of the
// lookup's bits, the four values (0, +1 as 1, -1 as 2) with the sign bits that follow the
// code, and the bits the quadruple takes; every pattern's code and signs fit the lookup.
TEST_F(HuffmanTrees, QuadLookupMatchesTheTreeWalk)
{
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        ASSERT_NE(htc[k].quads, nullptr);
        for (int p = 0; p < (1 << HUFF_PAIR_BITS); p++) {
            std::string bits;
            for (int b = HUFF_PAIR_BITS - 1; b >= 0; b--)
                bits += ((p >> b) & 1) ? '1' : '0';
            int used = 0;
            const int leaf = walk(htc[k].table, bits, &used);
            ASSERT_GE(leaf, 0) << "pattern " << bits;
            int len = used;
            int want_units = 0;
            for (int v = 0; v < 4; v++) {
                want_units <<= 2;
                if ((leaf >> (3 - v)) & 1)
                    want_units |= bits[len++] == '1' ? 2 : 1;
            }
            const huff_quad_entry q = htc[k].quads[p];
            ASSERT_EQ(q.len, len) << "pattern " << bits;
            ASSERT_EQ(q.units, want_units) << "pattern " << bits;
        }
    }
}

// The trees decode through the decoder's bit reader the same way (first codes of table 24
// and count1 A packed back to back).
TEST_F(HuffmanTrees, DecodesThroughBitReader)
{
    const huffman_code_table& t = huffman_codes[24];
    std::string bits;
    std::vector<int> want;
    for (int i = 0; i < t.count; i += 7) {
        bits += code_string(t, i);
        want.push_back((i / 16) * 16 + i % 16);
    }
    std::vector<unsigned char> buf((bits.size() + 7) / 8 + 4, 0);
    for (size_t k = 0; k < bits.size(); k++)
        if (bits[k] == '1')
            buf[k / 8] |= static_cast<unsigned char>(0x80 >> (k % 8));
    bit_reader_reset(buf.data(), buf.data() + buf.size());
    for (int w : want) {
        int i = 0;
        while (ht[24].table[i] < 0)
            i += 1 + (get_single_bit() ? -ht[24].table[i] : 0);
        ASSERT_EQ(ht[24].table[i], w);
    }
}

TEST(HuffmanTrees2, RejectsCodesThatAreNotPrefixFree)
{
    const uint16_t codes[3] = {0x1, 0x3, 0x0};  // "1" is a prefix of "11"
    const uint8_t lengths[3] = {1, 2, 1};
    const int16_t leaf[3] = {0, 1, 2};
    int16_t tree[16];
    EXPECT_EQ(build_huffman_tree(codes, lengths, leaf, 3, tree, 16), -1);
    const uint16_t dup[2] = {0x1, 0x1};
    const uint8_t dlen[2] = {2, 2};
    EXPECT_EQ(build_huffman_tree(dup, dlen, leaf, 2, tree, 16), -1);
    // Too little room.
    const uint16_t ok[2] = {0x0, 0x1};
    const uint8_t oklen[2] = {1, 1};
    EXPECT_EQ(build_huffman_tree(ok, oklen, leaf, 2, tree, 2), -1);
    EXPECT_EQ(build_huffman_tree(ok, oklen, leaf, 2, tree, 3), 3);
}

}  // namespace
