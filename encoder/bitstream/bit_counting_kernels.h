// The bit counting stage's kernels: the loops over the quantized values and the
// spectrum of the Huffman table choice and the count1 costs. One table per
// instruction-set level, each in a file of its own; every form gives the same
// results as the plain one (integer sums, maxima and comparisons).
#ifndef MUPA_BIT_COUNTING_KERNELS_H
#define MUPA_BIT_COUNTING_KERNELS_H

#include <cstdint>

#include "cpu_level.h"

// Both count1 tables' lengths of a quadruple of 0s and 1s, by its bits (bit k
// set when value k is 1): table A's in the low half, B's above. by_pair: the
// same for two quadruples at once, the lower one in bits 0-3.
struct count1_pair_lengths {
    uint32_t packed[16];
    uint32_t by_pair[256];
};

// Runs are of pairs (even lengths); values are 0..8206 unless said otherwise.
struct BitCountingKernels {
    // Largest value of the run, compared unsigned (a negative value reads as uncodable).
    unsigned (*largest_value)(const int* begin, const int* end);
    // Sum of table[x * xlen + y] over the pairs (x, y) of the run, modulo 2^32 or 2^64.
    uint32_t (*sum_packed)(const uint32_t* table, unsigned xlen, const int* ix, const int* end);
    uint64_t (*sum_triples)(const uint64_t* table, unsigned xlen, const int* ix, const int* end);
    // largetbl lengths of the pairs with values above 14 taken as 15 (modulo
    // 2^32), and the count of such values.
    void (*escape_sums)(const int* ix, const int* end, uint32_t* lengths, uint32_t* escapes);
    // Sum of table[16 min(x, 15) + min(y, 15)] over the pairs, modulo 2^32.
    uint32_t (*sum_clamped)(const uint32_t* table, const int* ix, const int* end);
    // Sum of lengths[2 x + y] over the pairs of a run of 0s and 1s.
    int (*table1_cost)(const int8_t* lengths, const int* begin, const int* end);
    // Lines below the end of the nonzero values of the 576 of v, rounded up to
    // a multiple of four (a NaN counts as nonzero).
    int (*nonzero_lines)(const double* v);
    // Largest of the first n values (n a multiple of 4) and 0; NaNs passed over.
    double (*largest_of)(const double* v, int n);
    // Values of lines [begin, end) whose mag34 lies below the threshold become 0.
    void (*drop_below)(const double* mag34, int* ix, int begin, int end, double threshold);
    // Count1 costs in tables A and B of the quadruples below line i down to
    // (exclusive) stop; stops at a value above 1 and returns the line reached.
    int (*count1_costs)(const count1_pair_lengths* lengths, const int* ix, int i, int stop, int* a, int* b);
    // The end of the last nonzero pair below line i (even).
    int (*nonzero_pairs_end)(const int* ix, int i);
    // In changed, a bit for each four-line block below kept (kept <= lines, both
    // multiples of 4) whose bits differ in v and old (bit k of word j: block
    // 64 j + k); returns the largest value of v and 0 (NaNs passed over) in the
    // sixteen-line groups below kept that hold such a block, in the blocks
    // changed past the last whole group, and in lines kept to lines. Only the
    // sixteen-line groups g with bit g of `groups` set are compared (the caller
    // knows the others to be the same).
    double (*scan_changed_blocks)(const double* v, const double* old, int kept, int lines, uint64_t groups,
                                  uint64_t changed[3]);
};

extern const BitCountingKernels bit_counting_kernels_plain;
extern const BitCountingKernels bit_counting_kernels_sse2;
extern const BitCountingKernels bit_counting_kernels_avx2;

// The table for the level in use (chosen once).
const BitCountingKernels& bit_counting_kernels();
// The table a level gets (for the tests).
const BitCountingKernels& bit_counting_kernels_at(CpuLevel level);

// Plain forms the SSE2 table shares.
namespace bit_counting_plain {
uint32_t sum_packed(const uint32_t* table, unsigned xlen, const int* ix, const int* end);
uint64_t sum_triples(const uint64_t* table, unsigned xlen, const int* ix, const int* end);
void escape_sums(const int* ix, const int* end, uint32_t* lengths, uint32_t* escapes);
uint32_t sum_clamped(const uint32_t* table, const int* ix, const int* end);
int table1_cost(const int8_t* lengths, const int* begin, const int* end);
void drop_below(const double* mag34, int* ix, int begin, int end, double threshold);
double scan_changed_blocks(const double* v, const double* old, int kept, int lines, uint64_t groups,
                           uint64_t changed[3]);
}  // namespace bit_counting_plain

#endif
