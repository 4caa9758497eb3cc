// Layer III Huffman decoding trees, built from the shared code tables.
//
// A tree is an array of signed 16-bit entries walked from entry 0. A negative entry -k reads
// one bit: 0 goes on with the next entry, 1 skips k entries beyond it. A non-negative entry
// is a leaf: x * 16 + y for pairs, v w x y as bits 3..0 for count1 quadruples.
#ifndef MUPA_DECODER_HUFFMAN_TREES_H
#define MUPA_DECODER_HUFFMAN_TREES_H

#include <cstdint>

struct newhuff {
    int linbits;
    const int16_t* table;
};

// Pair tables 0-31 by number (4 and 14 decode as table 0) and count1 tables A and B.
extern newhuff ht[32];
extern newhuff htc[2];

// Builds the trees and the selectors; run by init_layer3. Returns 0, -1 if the code data
// do not form prefix codes.
int init_huffman_trees();

// Builds the tree of `count` codewords into `tree` (room for `capacity` entries); leaf value
// of entry i is leaf[i]. Returns the number of entries, or -1 when the codes are not
// prefix-free or the room is short. Codes that leave paths unused end there in leaf 0.
int build_huffman_tree(const uint16_t* codes, const uint8_t* lengths, const int16_t* leaf, int count,
                       int16_t* tree, int capacity);

#endif
