// The bit counter's big-values cost equals what the frame formatter writes for
// the same division, before and after the division search.
#include <gtest/gtest.h>

#include <random>

#include "bitstream/bit_writer.h"
#include "bitstream/frame_formatter.h"
#include "bitstream/bit_counting.h"
#include "test_bitstream_support.h"

namespace {

// A granule with a spread of magnitudes: escapes, small values, a 0/1 tail, zeros.
void fill_granule(std::mt19937& rng, granule_coding* gi, int block_type) {
    std::uniform_int_distribution<int> end_dist(0, 576);
    // Clearing the low bit makes the region even, since big values are coded in pairs: a draw of
    // 417 gives 416.
    const int big_end = end_dist(rng) & ~1;
    const int tail_end = std::min(576, big_end + static_cast<int>(rng() % 120));
    std::uniform_int_distribution<int> pick(0, 99);
    const int tops[] = {3, 9, 15, 15, 40, 8206};  // every candidate group, table 14 often
    const int top = tops[rng() % 6];
    std::uniform_int_distribution<int> large(2, top);
    for (int i = 0; i < 576; ++i) {
        int v = 0;
        if (i < big_end) {
            const int p = pick(rng);
            // About 30% of the lines are 0, 30% are 1, 30% are 2 to 5 and the rest reach up to
            // top. The 2 to 5 branch ignores top, so a granule drawn with top 3 can still hold a
            // 5.
            v = p < 30 ? 0 : p < 60 ? 1 : p < 90 ? 2 + static_cast<int>(rng() % 4) : large(rng);
        } else if (i < tail_end) {
            v = pick(rng) < 40 ? 1 : 0;
        }
        gi->quantized[i] = v;
        gi->xr[i] = (rng() & 1) ? -1.0 : 1.0;
    }
    gi->block_type = block_type;
    gi->long_band_end = block_type == 2 ? 0 : LONG_SCALEFAC_BANDS;
    gi->short_band_start = block_type == 2 ? 0 : SHORT_SCALEFAC_BANDS;
}

// Big-values bits as the formatter writes them for gi's division.
int written_big_value_bits(const granule_coding& gi) {
    bstest::writer_fixture w(bstest::stream_format{1, 44100, 0, 9, 0, 0});
    encoder_state* state = w.state;
    const int big = gi.big_values;
    if (gi.block_type == 2) {
        // A short block has two regions. The bound is held per window, so it is multiplied by
        // three, then cut to the end of the big values, which can leave the second region empty.
        const int r1 = std::min(3 * state->band_bounds.s[3], big);
        return Huffmancodebits(state, gi.table_select[0], 0, r1, &gi) +
               Huffmancodebits(state, gi.table_select[1], r1, big, &gi);
    }
    // The counts are stored one lower than the bands they cover: region0_count 7 and region1_count
    // 5 give bounds at l[8] and l[14]. The index stops at 22, and the cut to big turns regions
    // past the end into empty ones.
    const int r1 = std::min(state->band_bounds.l[std::min(gi.region0_count + 1, 22)], big);
    const int r2 = std::min(state->band_bounds.l[std::min(gi.region0_count + gi.region1_count + 2, 22)], big);
    return Huffmancodebits(state, gi.table_select[0], 0, r1, &gi) +
           Huffmancodebits(state, gi.table_select[1], r1, r2, &gi) +
           Huffmancodebits(state, gi.table_select[2], r2, big, &gi);
}

TEST(BitCountingWriter, CountedBitsAreTheBitsWritten) {
    bstest::writer_fixture setup(bstest::stream_format{1, 44100, 0, 9, 0, 0});
    encoder_state* st = setup.state;
    huffman_init(st);
    std::mt19937 rng(20240611);
    std::unique_ptr<granule_coding> gi(new granule_coding());
    int improved = 0;
    for (int n = 0; n < 150; ++n) {
        // Four cases form a cycle of block types 0, 0, 2, 1, so both branches of
        // written_big_value_bits get their turn.
        const int block_type = n % 4 == 3 ? 1 : (n % 4 == 2 ? 2 : 0);
        fill_granule(rng, gi.get(), block_type);
        const int bits = count_quantized_bits(st, gi->quantized, gi.get());
        ASSERT_LT(bits, 100000) << n;
        ASSERT_EQ(written_big_value_bits(*gi), bits - gi->count1bits) << "case " << n;

        gi->part2_length = 0;
        // The search is handed the plain count as the cost to beat and leaves its own result in
        // the same field.
        gi->part2_3_length = bits;
        best_huffman_divide(st, gi.get());
        ASSERT_LE(gi->part2_3_length, bits) << n;
        if (gi->part2_3_length < bits) ++improved;
        // count1bits is read again here because the division may have moved, and the tail's cost
        // with it.
        ASSERT_EQ(written_big_value_bits(*gi), gi->part2_3_length - gi->count1bits) << "case " << n;
        // The tail is coded in quadruples, so its length has to stay a multiple of four wherever
        // the search puts the border.
        ASSERT_EQ((gi->count1 - gi->big_values) % 4, 0) << n;
    }
    EXPECT_GT(improved, 0);  // the search did find cheaper divisions along the way
}

}  // namespace
