// Decoding benchmark: streams decoded through the interface in 1024-byte pieces, as the
// front end feeds them; prints the speed in times real time.
//
// Build and run: cmake --build build --target bench_decoder && build/tools/bench_decoder
//   bench_decoder STREAM.bit [LOOPS]
//       decodes STREAM looped LOOPS times (default: the l3-sin1k0db conformance stream, 40)
//   bench_decoder [--seconds N]
//       the four test streams, made here: a generated signal (tones, noise, clicks) of N
//       seconds (default 20) encoded at 44.1 kHz stereo 128 and 320 kbit/s and at 22.05 kHz
//       (MPEG-2) 64 kbit/s, and the l2-fl11 Layer II conformance stream; each decoded as
//       about 100 s of audio
//   bench_decoder --against OTHER_BENCH [--runs N] [--seconds N]
//       the four test streams decoded by this program and by OTHER_BENCH (a bench_decoder
//       of another build, which needs only the STREAM LOOPS form) in separate processes,
//       in turn, N times each (default 7); prints the best CPU time (user + system of the
//       child) of each per stream and their ratio
//   bench_decoder --write-streams DIR [--seconds N]
//       writes the four test streams to DIR (s128.mp3, s320.mp3, s22.mp3, l2.mp2)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_level.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace {

constexpr double kAudioPerRun = 100.0;  // seconds of audio each decoding run covers

// Small deterministic generator (xorshift64*): uniform in [-1, 1).
struct noise_source {
    uint64_t s;
    explicit noise_source(uint64_t seed) : s(seed) {}
    double next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const uint64_t v = s * 0x2545F4914F6CDD1DULL;
        return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

// 44.1 kHz stereo: a chord with vibrato over low-passed noise, a gliding tone, and a burst
// of noise every 180 ms (short blocks); the channels differ.
void make_signal(int seconds, std::vector<int16_t>& left, std::vector<int16_t>& right)
{
    constexpr int rate = 44100;
    const size_t n = static_cast<size_t>(seconds) * rate;
    left.assign(n, 0);
    right.assign(n, 0);
    noise_source nl(0x1234567887654321ULL), nr(0x0F1E2D3C4B5A6978ULL);
    const double two_pi = 6.283185307179586;
    double lp_l = 0.0, lp_r = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / rate;
        const double wl = nl.next(), wr = nr.next();
        lp_l += 0.2 * (wl - lp_l);
        lp_r += 0.2 * (wr - lp_r);
        const double vib = 1.0 + 0.004 * std::sin(two_pi * 5.0 * t);
        const double chord = 0.2 * std::sin(two_pi * 220.0 * vib * t) + 0.15 * std::sin(two_pi * 329.63 * vib * t);
        const double glide = 0.08 * std::sin(two_pi * 3000.0 * t * (1.0 + 0.1 * std::sin(t)));
        const bool burst = i % 7938 < 220;
        double l = chord + glide + 0.25 * lp_l + (burst ? 0.4 * wl : 0.0);
        double r = 0.8 * chord + 0.3 * lp_r + 0.04 * wr + (burst ? 0.3 * wr : 0.0);
        const auto to16 = [](double v) {
            return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::floor(v * 32767.0 + 0.5))));
        };
        left[i] = to16(l);
        right[i] = to16(r);
    }
}

struct test_stream {
    const char* file;
    const char* label;
    int out_rate;  // 0: Layer II conformance stream
    int kbps;
};

constexpr test_stream kStreams[] = {
    {"s128.mp3", "44.1 kHz stereo 128 kbit/s", 44100, 128},
    {"s320.mp3", "44.1 kHz stereo 320 kbit/s", 44100, 320},
    {"s22.mp3", "22.05 kHz MPEG-2 64 kbit/s", 22050, 64},
    {"l2.mp2", "Layer II 44.1 kHz 192 kbit/s", 0, 192},
};

bool read_file(const std::string& path, std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The signal encoded at one setting, without the VBR/Info tag frame (the stream is looped).
bool encode_stream(const test_stream& s, const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                   std::vector<unsigned char>& out)
{
    mupa_settings* gf = mupa_init();
    if (gf == nullptr)
        return false;
    mupa_set_in_samplerate(gf, 44100);
    mupa_set_num_channels(gf, 2);
    mupa_set_out_samplerate(gf, s.out_rate);
    mupa_set_brate(gf, s.kbps);
    mupa_set_bWriteVbrTag(gf, 0);
    bool ok = mupa_init_params(gf) >= 0;
    std::vector<unsigned char> buf(4096 * 5 / 4 + 7200);
    out.clear();
    for (size_t off = 0; ok && off < left.size(); off += 4096) {
        const int count = static_cast<int>(std::min<size_t>(4096, left.size() - off));
        const int r = mupa_encode_buffer(gf, left.data() + off, right.data() + off, count, buf.data(),
                                         static_cast<int>(buf.size()));
        ok = r >= 0;
        if (ok)
            out.insert(out.end(), buf.data(), buf.data() + r);
    }
    if (ok) {
        const int r = mupa_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
        ok = r >= 0;
        if (ok)
            out.insert(out.end(), buf.data(), buf.data() + r);
    }
    mupa_close(gf);
    return ok;
}

// Writes the test streams to dir; the Layer II one only when the conformance folder is there.
bool write_streams(const std::string& dir, int seconds, std::vector<std::string>& paths,
                   std::vector<const test_stream*>& kinds)
{
    std::vector<int16_t> left, right;
    make_signal(seconds, left, right);
    for (const test_stream& s : kStreams) {
        std::vector<unsigned char> bytes;
        if (s.out_rate == 0) {
            if (!read_file(MUPA_SHARED_DIR "/conformance/l2-fl11.bit", bytes)) {
                std::printf("%s skipped: %s not found\n", s.label, MUPA_SHARED_DIR "/conformance/l2-fl11.bit");
                continue;
            }
        } else if (!encode_stream(s, left, right, bytes)) {
            std::fprintf(stderr, "cannot encode the %s stream\n", s.label);
            return false;
        }
        const std::string path = dir + "/" + s.file;
        if (!write_file(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        paths.push_back(path);
        kinds.push_back(&s);
    }
    return true;
}

struct decode_result {
    double wall_seconds = 0.0;
    double audio_seconds = 0.0;
    mp3_stream_info info{};
};

// Decodes the stream (from its first sync on) looped `loops` times.
decode_result decode_looped(const std::vector<unsigned char>& one, int loops)
{
    size_t first = 0;
    while (first + 1 < one.size() && !(one[first] == 0xFF && (one[first + 1] & 0xE0) == 0xE0))
        first++;
    std::vector<unsigned char> stream;
    for (int i = 0; i < loops; i++)
        stream.insert(stream.end(), one.begin() + static_cast<long>(first), one.end());

    static int16_t l[1152], r[1152];
    decode_result res;
    long samples = 0;
    const auto t0 = std::chrono::steady_clock::now();
    mupa_decode_init();
    for (size_t pos = 0; pos < stream.size(); pos += 1024) {
        const int len = static_cast<int>(std::min<size_t>(1024, stream.size() - pos));
        int got = mupa_decode1_headers(stream.data() + pos, len, l, r, &res.info);
        while (got > 0) {
            samples += got;
            got = mupa_decode1_headers(nullptr, 0, l, r, &res.info);
        }
    }
    int got;
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &res.info)) > 0)
        samples += got;
    mupa_decode_exit();
    res.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.audio_seconds = res.info.sample_rate > 0 ? static_cast<double>(samples) / res.info.sample_rate : 0.0;
    return res;
}

// Loops that make about kAudioPerRun seconds of audio of one copy of the stream.
int loops_for(const std::vector<unsigned char>& one)
{
    const decode_result once = decode_looped(one, 1);
    if (once.audio_seconds <= 0.0)
        return 1;
    return std::max(1, static_cast<int>(kAudioPerRun / once.audio_seconds + 0.5));
}

int decode_and_report(const char* path, int loops)
{
    std::vector<unsigned char> one;
    if (!read_file(path, one)) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    const decode_result res = decode_looped(one, loops);
    std::printf("%s x%d: %d Hz, %d channel(s), %d kbit/s, %.1f s of audio decoded in %.3f s: %.0fx real time\n",
                path, loops, res.info.sample_rate, res.info.channels, res.info.bitrate_kbps, res.audio_seconds,
                res.wall_seconds, res.wall_seconds > 0 ? res.audio_seconds / res.wall_seconds : 0.0);
    return 0;
}

// CPU time (user + system) of one run of a child program; negative when it failed.
double child_cpu_seconds(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return -1.0;
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string self_path(const char* argv0)
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        return buf;
    }
    return argv0;
}

std::string make_temp_dir()
{
    char tmpl[] = "/tmp/bench-decoder-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

void remove_streams(const std::string& dir, const std::vector<std::string>& paths)
{
    for (const std::string& p : paths)
        std::remove(p.c_str());
    rmdir(dir.c_str());
}

void usage()
{
    std::fprintf(stderr,
                 "usage: bench_decoder STREAM.bit [LOOPS]\n"
                 "       bench_decoder [--seconds N]\n"
                 "       bench_decoder --against OTHER_BENCH [--runs N] [--seconds N]\n"
                 "       bench_decoder --write-streams DIR [--seconds N]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string against, write_dir;
    int runs = 7;
    int seconds = 20;
    std::vector<const char*> plain;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--against" && has_value)
            against = argv[++i];
        else if (a == "--write-streams" && has_value)
            write_dir = argv[++i];
        else if (a == "--runs" && has_value)
            runs = std::atoi(argv[++i]);
        else if (a == "--seconds" && has_value)
            seconds = std::atoi(argv[++i]);
        else if (a.size() > 1 && a[0] == '-') {
            usage();
            return 2;
        } else
            plain.push_back(argv[i]);
    }
    if (runs < 1 || runs > 100 || seconds < 1 || seconds > 600 || plain.size() > 2) {
        usage();
        return 2;
    }
    if (!plain.empty())
        return decode_and_report(plain[0], plain.size() > 1 ? std::atoi(plain[1]) : 40);
    std::vector<std::string> paths;
    std::vector<const test_stream*> kinds;
    if (!write_dir.empty())
        return write_streams(write_dir, seconds, paths, kinds) ? 0 : 1;

    const std::string dir = make_temp_dir();
    if (dir.empty() || !write_streams(dir, seconds, paths, kinds)) {
        std::fprintf(stderr, "cannot make the test streams\n");
        return 1;
    }
    int status = 0;
    // The kernel level this build decodes at (MUPA_CPU lowers it; an older build given to
    // --against may not read MUPA_CPU at all).
    std::printf("kernel level: %s\n", cpu_level_name(active_cpu_level()));
    if (against.empty()) {
        for (size_t k = 0; k < paths.size(); k++) {
            std::vector<unsigned char> one;
            read_file(paths[k], one);
            const int loops = loops_for(one);
            const decode_result res = decode_looped(one, loops);
            std::printf("%-30s %.1f s of audio decoded in %.3f s: %.0fx real time\n", kinds[k]->label,
                        res.audio_seconds, res.wall_seconds,
                        res.wall_seconds > 0 ? res.audio_seconds / res.wall_seconds : 0.0);
        }
    } else {
        const std::string self = self_path(argv[0]);
        std::printf("best CPU seconds of %d runs each, the two programs run in turn; about %.0f s of audio per run\n",
                    runs, kAudioPerRun);
        std::printf("%-30s %6s %9s %9s %7s\n", "stream", "loops", "before", "after", "ratio");
        for (size_t k = 0; k < paths.size() && status == 0; k++) {
            std::vector<unsigned char> one;
            read_file(paths[k], one);
            const std::string loops = std::to_string(loops_for(one));
            double before = 1e30, after = 1e30;
            for (int r = 0; r < runs; r++) {
                const double b = child_cpu_seconds({against, paths[k], loops});
                const double a = child_cpu_seconds({self, paths[k], loops});
                if (a < 0.0 || b < 0.0) {
                    std::fprintf(stderr, "a run on %s failed\n", paths[k].c_str());
                    status = 1;
                    break;
                }
                before = std::min(before, b);
                after = std::min(after, a);
            }
            if (status == 0)
                std::printf("%-30s %6s %9.3f %9.3f %6.2fx\n", kinds[k]->label, loops.c_str(), before, after,
                            before / after);
        }
    }
    remove_streams(dir, paths);
    return status;
}
