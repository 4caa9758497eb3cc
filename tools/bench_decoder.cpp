// Decoding benchmark: a long 44.1 kHz stereo 128 kbit/s Layer III stream (a conformance
// stream looped) decoded through the interface in 1024-byte pieces, as the front end
// feeds it; prints the speed in times real time.
//
// Build and run: cmake --build build --target bench_decoder && build/tools/bench_decoder
//   build/tools/bench_decoder [STREAM.bit [LOOPS]]   (default: the l3-sin1k0db conformance stream, 40 loops)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mupa_decode.h"

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : MUPA_SHARED_DIR "/conformance/l3-sin1k0db.bit";
    const int loops = argc > 2 ? std::atoi(argv[2]) : 40;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::vector<unsigned char> one;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        one.insert(one.end(), buf, buf + n);
    std::fclose(f);
    // Loop the frames (from the first sync on) into one long stream.
    size_t first = 0;
    while (first + 1 < one.size() && !(one[first] == 0xFF && (one[first + 1] & 0xE0) == 0xE0))
        first++;
    std::vector<unsigned char> stream;
    for (int i = 0; i < loops; i++)
        stream.insert(stream.end(), one.begin() + static_cast<long>(first), one.end());

    static int16_t l[1152], r[1152];
    mp3_stream_info info{};
    long samples = 0;
    const auto t0 = std::chrono::steady_clock::now();
    mupa_decode_init();
    for (size_t pos = 0; pos < stream.size(); pos += 1024) {
        const int len = static_cast<int>(std::min<size_t>(1024, stream.size() - pos));
        int got = mupa_decode1_headers(stream.data() + pos, len, l, r, &info);
        while (got > 0) {
            samples += got;
            got = mupa_decode1_headers(nullptr, 0, l, r, &info);
        }
    }
    int got;
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0)
        samples += got;
    mupa_decode_exit();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double audio = info.sample_rate > 0 ? static_cast<double>(samples) / info.sample_rate : 0.0;
    std::printf("%s x%d: %d Hz, %d channel(s), %d kbit/s, %.1f s of audio decoded in %.3f s: %.0fx real time\n",
                path, loops, info.sample_rate, info.channels, info.bitrate_kbps, audio, secs,
                secs > 0 ? audio / secs : 0.0);
    return 0;
}
