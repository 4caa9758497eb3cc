// Benchmark of Layer III decoding: the Layer III conformance streams through the decoding
// interface in 1024-byte pieces (best of several runs), in multiples of real time.
//
// Build and run: cmake --build build --target bench_layer3 && build/tools/bench_layer3
//   build/tools/bench_layer3 [conformance directory, default ../shared/conformance]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mupa_decode.h"

// Each stream is read whole into memory before its clock starts, so disk time is not counted. It
// is then decoded ten times from decoder init to exit, and the fastest run stands for it. The
// closing line divides summed audio by summed best times, so longer streams weigh more than in a
// plain mean of the speeds.
int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : MUPA_SHARED_DIR "/conformance";
    const char* names[] = {"l3-compl", "l3-he_44khz", "l3-he_mode", "l3-sin1k0db", "l3-test45", "M2L3_compl24"};
    double total_audio = 0.0;
    double total_time = 0.0;
    for (const char* n : names) {
        const std::string path = dir + "/" + n + ".bit";
        FILE* f = std::fopen(path.c_str(), "rb");
        // A stream that can't be opened is reported and adds to neither total.
        if (!f) {
            std::printf("%-14s missing (%s)\n", n, path.c_str());
            continue;
        }
        std::vector<unsigned char> d;
        unsigned char b[65536];
        size_t k;
        while ((k = std::fread(b, 1, sizeof b, f)) > 0)
            d.insert(d.end(), b, b + k);
        std::fclose(f);

        static int16_t l[1152], r[1152];
        mp3_stream_info info{};
        // Starts above any plausible run time, so the first run replaces it.
        double best = 1e30;
        long samples = 0;
        for (int rep = 0; rep < 10; rep++) {
            const auto t0 = std::chrono::steady_clock::now();
            mupa_decode_init();
            samples = 0;
            for (size_t pos = 0; pos < d.size(); pos += 1024) {
                // The last piece may be short: 2500 bytes go in as 1024, 1024 and 452.
                const int len = static_cast<int>(std::min<size_t>(1024, d.size() - pos));
                int got = mupa_decode1_headers(d.data() + pos, len, l, r, &info);
                // One piece may complete several frames, so empty calls collect further output
                // until the result is zero or negative.
                while (got > 0) {
                    samples += got;
                    got = mupa_decode1_headers(nullptr, 0, l, r, &info);
                }
            }
            int got;
            while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0)
                samples += got;
            mupa_decode_exit();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // The count restarts with each run, so this is one run's length: 441000 samples at 44100
        // Hz give 10 s.
        const double audio = samples / static_cast<double>(info.sample_rate);
        total_audio += audio;
        total_time += best;
        std::printf("%-14s %8.1f x real time  (%.1f s of audio, %d Hz, %d ch)\n", n, audio / best, audio,
                    info.sample_rate, info.channels);
    }
    // Avoids dividing by zero when no stream could be opened.
    if (total_time > 0)
        std::printf("%-14s %8.1f x real time\n", "all", total_audio / total_time);
    return 0;
}
