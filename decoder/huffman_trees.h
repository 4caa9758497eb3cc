// Layer III Huffman decoding trees, built from the shared code tables.
//
// A tree is an array of signed 16-bit entries walked from entry 0. A negative entry -k reads
// one bit: 0 goes on with the next entry, 1 skips k entries beyond it. A non-negative entry
// is a leaf: x * 16 + y for pairs, v w x y as bits 3..0 for count1 quadruples.
#ifndef MUPA_DECODER_HUFFMAN_TREES_H
#define MUPA_DECODER_HUFFMAN_TREES_H

#include <cstdint>

// First-level lookup of a tree: the entry for the next HUFF_FAST_BITS bits gives the leaf
// and its code length (0-8), or, for longer codes (length HUFF_FAST_CONTINUE), the tree entry
// at which the walk goes on after those bits.
constexpr int HUFF_FAST_BITS = 8;
constexpr uint8_t HUFF_FAST_CONTINUE = 0xFF;
struct huff_fast_entry {
    int16_t value;
    uint8_t len;
};

// First-level lookup of a pair tree with the sign bits: for the next HUFF_PAIR_BITS bits,
// when they hold the whole code and the sign bits of its nonzero values, the positions of
// the two signed values in ispow_signed (2 |v| + sign; 0 for zero) and the bits the pair
// takes; otherwise (longer codes, signs past those bits, values of 15) length
// HUFF_FAST_CONTINUE, and the pair is read through `fast`. Wider than `fast`: most pairs of
// the tables of larger values fit it too.
constexpr int HUFF_PAIR_BITS = 10;
struct alignas(4) huff_pair_entry {
    uint8_t first;
    uint8_t second;
    uint8_t len;
};

// Lookup of a count1 tree with the sign bits: for the next HUFF_PAIR_BITS bits, when they
// hold the whole code and the signs of its nonzero values, the four values v w x y as two
// bits each from bit 7 down (0 zero, 1 plus one, 2 minus one) and the bits the quadruple
// takes; otherwise length HUFF_FAST_CONTINUE.
struct huff_quad_entry {
    uint8_t units;
    uint8_t len;
};

struct huffman_tree {
    int linbits;
    const int16_t* table;
    const huff_fast_entry* fast;   // 1 << HUFF_FAST_BITS entries
    const huff_pair_entry* pairs;  // 1 << HUFF_PAIR_BITS entries; null for count1 trees
    const huff_quad_entry* quads;  // 1 << HUFF_PAIR_BITS entries; null for pair trees
};

// Pair tables 0-31 by number (4 and 14 decode as table 0) and count1 tables A and B.
// In a namespace of their own: the encoder library, linked into the same program, has
// its own table named ht.
namespace mupa_decoder_tables {
extern huffman_tree ht[32];
extern huffman_tree htc[2];
}  // namespace mupa_decoder_tables
using mupa_decoder_tables::ht;
using mupa_decoder_tables::htc;

// Builds the trees and the selectors; run by init_layer3. Returns 0, -1 if the code data
// do not form prefix codes.
int init_huffman_trees();

// Builds the tree of `count` codewords into `tree` (room for `capacity` entries); leaf value
// of entry i is leaf[i]. Returns the number of entries, or -1 when the codes are not
// prefix-free or the room is short. Codes that leave paths unused end there in leaf 0.
// Fills the first-level lookup of a tree.
void build_huffman_fast(const int16_t* tree, huff_fast_entry* fast);

int build_huffman_tree(const uint16_t* codes, const uint8_t* lengths, const int16_t* leaf, int count,
                       int16_t* tree, int capacity);

#endif
