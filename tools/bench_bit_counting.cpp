// Benchmark of the bit counter: count_bits (quantize + count) and the counting
// part alone, on a synthetic spectrum whose level falls with frequency.
//
// Build and run: cmake --build build --target bench_bit_counting && build/tools/bench_bit_counting
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "encoder_state.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"

// Fills the lookup tables and the few encoder fields set below by hand, then times two loops of
// equal length; both add to one total.
int main() {
    // Each step of 16 in g divides the entry by 8: g = 210 gives 1, g = 226 gives 0.125.
    for (int g = 0; g < GAIN_TABLE_SIZE; ++g) ipow20[g] = std::pow(2.0, (g - 210) * -0.1875);
    pow43[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i) pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    adj43asm[0] = 0.0;
    // Starts at 1 because each entry reads pow43[i - 1]; for i = 1 it is 0.5 - 0.5^0.75, about
    // -0.095.
    for (int i = 1; i < POW43_TABLE_SIZE; ++i)
        adj43asm[i] = (i - 0.5) - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);

    std::unique_ptr<encoder_state> st(new encoder_state());
    const scalefac_band_edges& b = sfBandIndex[3];
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = b.l[i];
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = b.s[i];
    st->granules_per_frame = 2;
    st->quantization = 1;
    huffman_init(st.get());

    // The fixed seed repeats the spectrum on each run, so checksums compare between builds that
    // use the same standard library.
    std::mt19937 rng(1);
    std::exponential_distribution<double> level(1.0);
    std::unique_ptr<double[]> mag34(new double[576]);
    // The mean level falls from 40 at i = 0 to about 0.07 at i = 575.
    for (int i = 0; i < 576; ++i) mag34[i] = 40.0 * level(rng) * std::exp(-i / 90.0);

    std::unique_ptr<granule_coding> gi(new granule_coding());
    gi->long_band_end = LONG_SCALEFAC_BANDS;
    gi->short_band_start = SHORT_SCALEFAC_BANDS;

    const int rounds = 200000;
    long long total = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Sweeps gains 190 to 229, each used 5000 times.
        gi->global_gain = 190 + (r % 40);
        total += count_bits(st.get(), gi->quantized, mag34.get(), gi.get());
    }
    auto t1 = std::chrono::steady_clock::now();
    gi->global_gain = 205;
    // Requantizes at one fixed gain, or the next loop would count what the sweep's last gain, 229,
    // left behind.
    count_bits(st.get(), gi->quantized, mag34.get(), gi.get());
    for (int r = 0; r < rounds; ++r) total += count_quantized_bits(st.get(), gi->quantized, gi.get());
    auto t2 = std::chrono::steady_clock::now();

    const double ns_full = std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
    const double ns_count = std::chrono::duration<double, std::nano>(t2 - t1).count() / rounds;
    std::printf("count_bits:           %8.1f ns per call\n", ns_full);
    std::printf("count_quantized_bits: %8.1f ns per call (big_values %d)\n", ns_count, gi->big_values);
    std::printf("checksum %lld\n", total);
    return 0;
}
