// Every kernel of the bit counting stage at every level this processor runs,
// against its plain form, bit for bit, on random and edge inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "bitstream/bit_counting_kernels.h"
#include "bitstream/huffman_tables.h"
#include "kernel_forms_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

using kernelforms::levels_that_run;
using kernelforms::same_bits;

// 576 values below `limit` (mostly small), 0 from a random even line on.
std::vector<int> values(std::mt19937& rng, unsigned limit) {
    // The 16 extra zeros make index 576 a real element, so &ix[end] can be formed when a range
    // ends at the last line.
    std::vector<int> ix(576 + 16, 0);
    const int top = 2 * static_cast<int>(rng() % 289);
    // A third of the lines are 0. Of the others one in eight may reach limit - 1 and the rest stay
    // below 4, so limit 8207 gives mostly 0 to 3 with a rare value up to 8206.
    for (int i = 0; i < top; ++i)
        ix[i] = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % (rng() % 8 == 0 ? limit : (limit < 4 ? limit : 4)));
    return ix;
}

// Lines of a spectrum's mag34: zeros of both signs, ordinary values, NaN.
std::vector<double> lines(std::mt19937& rng, bool with_nan) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(576, 0.0);
    const int top = static_cast<int>(rng() % 577);
    // A quarter of the lines are zeros, half of them negative, to catch a form that treats the
    // sign bit as a value.
    for (int i = 0; i < top; ++i) v[i] = rng() % 4 == 0 ? (rng() % 2 ? 0.0 : -0.0) : 500.0 * unit(rng);
    if (with_nan && top > 0) v[rng() % top] = NaN;
    return v;
}

TEST(KernelForms, BitCountingKernelsGiveThePlainFormsResults) {
    if (levels_that_run().empty()) GTEST_SKIP() << "this processor runs only the plain forms";
    const BitCountingKernels& plain = bit_counting_kernels_at(CpuLevel::plain);
    std::mt19937 rng(4012027);
    // Random tables: the kernels only add their entries.
    std::vector<uint32_t> table32(256);
    std::vector<uint64_t> table64(256);
    for (auto& e : table32) e = static_cast<uint32_t>(rng());
    for (auto& e : table64) e = (static_cast<uint64_t>(rng()) << 32) | rng();
    std::vector<int8_t> lengths1 = {1, 4, 3, 5};
    count1_pair_lengths c1{};
    // Each word carries two lengths, one in each 16-bit half. An entry is at most 10, so even 144
    // quadruples add up to 1440 and the low half never carries into the high one.
    for (int m = 0; m < 16; ++m) c1.packed[m] = static_cast<uint32_t>(rng() % 11) | (rng() % 11) << 16;
    // The pair table must agree with the single one, because a form may use either: m = 0x53 holds
    // packed[3] + packed[5].
    for (int m = 0; m < 256; ++m) c1.by_pair[m] = c1.packed[m & 15] + c1.packed[m >> 4];

    for (CpuLevel level : levels_that_run()) {
        SCOPED_TRACE(cpu_level_name(level));
        const BitCountingKernels& k = bit_counting_kernels_at(level);
        for (int trial = 0; trial < 400; ++trial) {
            SCOPED_TRACE(trial);
            // Runs of every even length at every even start.
            const int begin = 2 * static_cast<int>(rng() % 289);
            // With begin at 570 the length is 0, 2, 4 or 6. With begin at 576 the divisor is 1 and
            // the range is empty, so empty input is covered too.
            const int end = begin + 2 * static_cast<int>(rng() % ((576 - begin) / 2 + 1));
            {
                std::vector<int> ix = values(rng, 8207);
                // Now and then a value from -1 to -5 is planted, where a signed and an unsigned
                // comparison would differ. The test on end > begin also keeps the modulo from
                // dividing by zero.
                if (trial % 7 == 0 && end > begin) ix[begin + rng() % (end - begin)] = -1 - static_cast<int>(rng() % 5);
                ASSERT_EQ(plain.largest_value(&ix[begin], &ix[end]), k.largest_value(&ix[begin], &ix[end]));
            }
            {
                // xlen runs from 2 to 16 and the values stay below it, so a pair index reaches at
                // most 15 * 16 + 15 = 255, the last entry of the tables.
                const unsigned xlen = 2 + static_cast<unsigned>(rng() % 15);
                const std::vector<int> ix = values(rng, xlen);
                ASSERT_EQ(plain.sum_packed(table32.data(), xlen, &ix[begin], &ix[end]),
                          k.sum_packed(table32.data(), xlen, &ix[begin], &ix[end]))
                    << "sum_packed xlen " << xlen;
                ASSERT_EQ(plain.sum_triples(table64.data(), xlen, &ix[begin], &ix[end]),
                          k.sum_triples(table64.data(), xlen, &ix[begin], &ix[end]))
                    << "sum_triples xlen " << xlen;
            }
            {
                // Limit 8207 gives large escapes, while limit 17 keeps the values around the
                // border between 15 and 16.
                const std::vector<int> ix = values(rng, trial % 2 ? 8207 : 17);
                uint32_t la, ea, lb, eb;
                plain.escape_sums(&ix[begin], &ix[end], &la, &ea);
                k.escape_sums(&ix[begin], &ix[end], &lb, &eb);
                ASSERT_EQ(la, lb) << "escape_sums lengths";
                ASSERT_EQ(ea, eb) << "escape_sums escapes";
                ASSERT_EQ(plain.sum_clamped(table32.data(), &ix[begin], &ix[end]),
                          k.sum_clamped(table32.data(), &ix[begin], &ix[end]));
            }
            {
                const std::vector<int> ix = values(rng, 2);
                ASSERT_EQ(plain.table1_cost(lengths1.data(), &ix[begin], &ix[end]),
                          k.table1_cost(lengths1.data(), &ix[begin], &ix[end]));
                // Quadruples of 0s and 1s with now and then a larger value.
                std::vector<int> q = values(rng, 2);
                // The larger value may land inside or outside the part that is scanned, and the
                // forms must agree in both cases.
                if (trial % 3 == 0) q[rng() % 576] = 2 + static_cast<int>(rng() % 5);
                const int i = 2 * static_cast<int>(rng() % 289);
                // Half the trials stop at 3, the others a whole number of quadruples below i: for
                // i = 10 that is 10, 6 or 2.
                const int stop = rng() % 2 ? 3 : i - 4 * static_cast<int>(rng() % (i / 4 + 1));
                int aa, ba, ab, bb;
                const int ra = plain.count1_costs(&c1, q.data(), i, stop, &aa, &ba);
                const int rb = k.count1_costs(&c1, q.data(), i, stop, &ab, &bb);
                ASSERT_EQ(ra, rb) << "count1_costs from " << i << " to " << stop;
                ASSERT_EQ(aa, ab);
                ASSERT_EQ(ba, bb);
                ASSERT_EQ(plain.nonzero_pairs_end(q.data(), i), k.nonzero_pairs_end(q.data(), i)) << "from " << i;
            }
            {
                const std::vector<double> v = lines(rng, trial % 4 == 0);
                ASSERT_EQ(plain.nonzero_lines(v.data()), k.nonzero_lines(v.data()));
                const int n = 4 * static_cast<int>(rng() % 145);
                const double ma = plain.largest_of(v.data(), n), mb = k.largest_of(v.data(), n);
                // The bits are compared because == would fail on two equal NaNs and would let 0.0
                // pass for -0.0.
                ASSERT_TRUE(same_bits(&ma, &mb, sizeof ma)) << "largest_of " << n;
                // drop_below over any range, odd tails included.
                std::vector<int> ia = values(rng, 30), ib = ia;
                const int from = static_cast<int>(rng() % 577);
                const int to = from + static_cast<int>(rng() % (577 - from));
                // The threshold is 0, 250 or 500. Ordinary lines lie below 500, so the outer two
                // are the cases where none or all of them fall under it.
                const double threshold = 250.0 * (rng() % 3);
                plain.drop_below(v.data(), ia.data(), from, to, threshold);
                k.drop_below(v.data(), ib.data(), from, to, threshold);
                ASSERT_EQ(ia, ib) << "drop_below " << from << ".." << to;
                // Changed blocks: a spectrum with some four-line blocks changed.
                // Compared: every group, the groups of the changes (which must
                // find the same), or any groups.
                std::vector<double> old = v;
                const int changes = static_cast<int>(rng() % 6);
                uint64_t changed_groups = 0;
                for (int c = 0; c < changes; ++c) {
                    const size_t at = rng() % 576;
                    // Adding 1.0 changes zero lines as well, and the sign flip can leave a
                    // difference in nothing but the sign bit.
                    old[at] = rng() % 3 == 0 ? -old[at] : old[at] * 1.5 + 1.0;
                    changed_groups |= uint64_t{1} << (at / 16);
                }
                const int all = 4 * static_cast<int>(rng() % 145);
                // kept is a multiple of four no larger than all, and both may be 0.
                const int kept = 4 * static_cast<int>(rng() % (all / 4 + 1));
                uint64_t every[3];
                const double largest = plain.scan_changed_blocks(v.data(), old.data(), kept, all, ~uint64_t{0}, every);
                const uint64_t some = (uint64_t{rng()} << 32) | rng();
                for (uint64_t groups : {~uint64_t{0}, changed_groups, some}) {
                    uint64_t ca[3], cb[3];
                    const double sa = plain.scan_changed_blocks(v.data(), old.data(), kept, all, groups, ca);
                    const double sb = k.scan_changed_blocks(v.data(), old.data(), kept, all, groups, cb);
                    ASSERT_TRUE(same_bits(ca, cb, sizeof ca)) << "changed blocks below " << kept;
                    ASSERT_TRUE(same_bits(&sa, &sb, sizeof sa)) << "largest changed, " << kept << " of " << all;
                    // Leaving out groups without a change must not alter the answer. With no
                    // changes the mask is 0, and the result still has to equal the full scan.
                    if (groups == changed_groups) {
                        ASSERT_TRUE(same_bits(ca, every, sizeof ca)) << "the changes' groups find every change";
                        ASSERT_TRUE(same_bits(&sa, &largest, sizeof sa)) << "the changes' groups, largest";
                    }
                }
            }
        }
    }
}

}  // namespace
