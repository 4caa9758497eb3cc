// Benchmark of whole-stream encoding through the public interface: a generated
// 44.1 kHz stereo signal (tones, noise, transients; the same on every run) is
// encoded at several settings, and for each the time, the speed in times real
// time, the output size and a checksum of the output bytes are printed. The
// checksums let speed work prove that the bitstream did not change.
//
// Build and run:
//   cmake --build build --target bench_encoder && build/tools/bench_encoder
// Options:
//   --seconds N   length of the signal (default 60)
//   --only NAME   run only this setting (default, q0, q7, vbr2, vbr4); may repeat
//   --repeat N    encode each setting N times and report the fastest (default 1)
//   --out DIR     also write each output to DIR/<name>.mp3, with its VBR/Info
//                 tag frame filled in (the checksum covers the bytes of the
//                 encode calls, where that frame is still blank)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mupa.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChunk = 4096;  // samples per channel handed to each encode call

struct setting {
    const char* name;
    const char* label;
    int quality;  // -1: not set
    int vbr;      // -1: not set
    int vbr_q;
};

constexpr setting kSettings[] = {
    {"default", "default settings", -1, -1, -1},
    {"q0", "quality 0", 0, -1, -1},
    {"q7", "quality 7", 7, -1, -1},
    {"vbr2", "VBR 2, VBR_q 4", -1, vbr_zq, 4},
    {"vbr4", "VBR 4, VBR_q 2", -1, vbr_kvzq, 2},
};

// Small deterministic generator (xorshift64*), independent of the C++ library.
struct noise_source {
    uint64_t s;
    explicit noise_source(uint64_t seed) : s(seed) {}
    // Uniform in [-1, 1).
    double next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const uint64_t v = s * 0x2545F4914F6CDD1DULL;
        return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

// The test signal, in sections of four seconds that cycle through: a chord of
// steady tones with slow vibrato, tones over filtered noise, a click and
// drum-like transient train over quiet noise, wide-band noise with a moving
// colour, and a passage where the channels differ (tone left, noise right).
// Short silences between sections exercise the quiet paths.
void make_signal(int seconds, std::vector<int16_t>& left, std::vector<int16_t>& right) {
    const size_t n = static_cast<size_t>(seconds) * kRate;
    left.assign(n, 0);
    right.assign(n, 0);
    noise_source nl(0x1234567887654321ULL);
    noise_source nr(0x0F1E2D3C4B5A6978ULL);
    const double two_pi = 6.283185307179586;
    double lp_l = 0.0, lp_r = 0.0;  // one-pole low-pass states of the coloured noise
    double env = 0.0;               // transient envelope
    double hit_freq = 0.0;
    double hit_phase = 0.0;
    const size_t section = 4 * static_cast<size_t>(kRate);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const size_t kind = (i / section) % 5;
        const size_t pos = i % section;
        const double wl = nl.next();
        const double wr = nr.next();
        double l = 0.0, r = 0.0;
        // 50 ms of silence at the start of every section.
        if (pos >= static_cast<size_t>(kRate / 20)) {
            switch (kind) {
                case 0: {  // chord with vibrato
                    const double vib = 1.0 + 0.004 * std::sin(two_pi * 5.0 * t);
                    const double a = std::sin(two_pi * 220.0 * vib * t);
                    const double b = std::sin(two_pi * 277.18 * vib * t);
                    const double c = std::sin(two_pi * 329.63 * vib * t);
                    const double d = std::sin(two_pi * 1760.0 * t);
                    l = 0.25 * a + 0.2 * b + 0.15 * c + 0.05 * d;
                    r = 0.2 * a + 0.25 * b + 0.15 * c + 0.04 * d;
                    break;
                }
                case 1: {  // tones over low-passed noise
                    lp_l += 0.15 * (wl - lp_l);
                    lp_r += 0.15 * (wr - lp_r);
                    const double a = std::sin(two_pi * 440.0 * t);
                    const double b = std::sin(two_pi * 3520.0 * t);
                    l = 0.3 * a + 0.05 * b + 0.4 * lp_l;
                    r = 0.3 * a + 0.05 * b + 0.4 * lp_r;
                    break;
                }
                case 2: {  // transients: a hit every 180 ms, alternating click and drum
                    const size_t period = static_cast<size_t>(kRate) * 18 / 100;
                    if (pos % period == 0) {
                        env = 1.0;
                        hit_freq = ((pos / period) % 2 == 0) ? 0.0 : 80.0 + 20.0 * ((pos / period) % 5);
                        hit_phase = 0.0;
                    }
                    double hit;
                    if (hit_freq == 0.0) {
                        hit = wl * env;  // noise click, fast decay
                        env *= 0.995;
                    } else {
                        hit = std::sin(hit_phase) * env;  // decaying low drum
                        hit_phase += two_pi * hit_freq / kRate;
                        env *= 0.9997;
                    }
                    l = 0.8 * hit + 0.01 * wl;
                    r = 0.7 * hit + 0.01 * wr;
                    break;
                }
                case 3: {  // wide-band noise, colour moving with time
                    const double k = 0.05 + 0.9 * (0.5 + 0.5 * std::sin(two_pi * 0.25 * t));
                    lp_l += k * (wl - lp_l);
                    lp_r += k * (wr - lp_r);
                    l = 0.35 * lp_l;
                    r = 0.35 * lp_r;
                    break;
                }
                default: {  // channels differ: swept tone left, noise right
                    const double f = 300.0 + 2000.0 * static_cast<double>(pos) / section;
                    l = 0.4 * std::sin(two_pi * f * t);
                    r = 0.2 * wr;
                    break;
                }
            }
        }
        const auto to16 = [](double v) {
            const double s = std::max(-32768.0, std::min(32767.0, std::floor(v * 32767.0 + 0.5)));
            return static_cast<int16_t>(s);
        };
        left[i] = to16(l);
        right[i] = to16(r);
    }
}

// 64-bit FNV-1a of the output bytes.
struct checksum {
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(const unsigned char* p, int n) {
        for (int i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ULL;
        }
    }
};

struct result {
    double seconds = 0.0;
    long long bytes = 0;
    uint64_t sum = 0;
    int rc = 0;  // first negative return, 0 when all went well
};

// Encodes the signal once; with a path, also writes the output there and
// rewrites its VBR/Info tag frame (outside the timed part).
result encode_once(const setting& s, const std::vector<int16_t>& left,
                   const std::vector<int16_t>& right, const std::string& path) {
    std::vector<unsigned char> kept;
    std::vector<unsigned char>* keep = path.empty() ? nullptr : &kept;
    result res;
    mupa_settings* gf = mupa_init();
    if (gf == nullptr) {
        res.rc = mupa_err_no_memory;
        return res;
    }
    mupa_set_num_samples(gf, static_cast<uint32_t>(left.size()));
    mupa_set_in_samplerate(gf, kRate);
    mupa_set_num_channels(gf, 2);
    if (s.quality >= 0) mupa_set_quality(gf, s.quality);
    if (s.vbr >= 0) mupa_set_VBR(gf, s.vbr);
    if (s.vbr_q >= 0) mupa_set_VBR_q(gf, s.vbr_q);

    std::vector<unsigned char> buf(static_cast<size_t>(kChunk) * 5 / 4 + 7200);
    checksum sum;
    const auto t0 = std::chrono::steady_clock::now();
    int rc = mupa_init_params(gf);
    if (rc < 0) {
        res.rc = rc;
        mupa_close(gf);
        return res;
    }
    const auto take = [&](int r) {
        if (r < 0) {
            if (res.rc == 0) res.rc = r;
            return;
        }
        sum.add(buf.data(), r);
        res.bytes += r;
        if (keep != nullptr) keep->insert(keep->end(), buf.data(), buf.data() + r);
    };
    const size_t n = left.size();
    for (size_t off = 0; off < n && res.rc == 0; off += kChunk) {
        const int count = static_cast<int>(std::min<size_t>(kChunk, n - off));
        take(mupa_encode_buffer(gf, left.data() + off, right.data() + off, count, buf.data(),
                                static_cast<int>(buf.size())));
    }
    if (res.rc == 0) take(mupa_encode_flush(gf, buf.data(), static_cast<int>(buf.size())));
    const auto t1 = std::chrono::steady_clock::now();
    if (!path.empty() && res.rc == 0) {
        FILE* f = std::fopen(path.c_str(), "w+b");
        if (f == nullptr || std::fwrite(kept.data(), 1, kept.size(), f) != kept.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            res.rc = mupa_err_invalid;
        } else {
            mupa_mp3_tags_fid(gf, f);
        }
        if (f != nullptr) std::fclose(f);
    }
    mupa_close(gf);
    res.seconds = std::chrono::duration<double>(t1 - t0).count();
    res.sum = sum.h;
    return res;
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_encoder [--seconds N] [--only NAME]... [--repeat N] [--out DIR]\n"
                 "settings: default q0 q7 vbr2 vbr4\n");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int repeat = 1;
    std::string out_dir;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--seconds" && has_value) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--repeat" && has_value) {
            repeat = std::atoi(argv[++i]);
        } else if (a == "--only" && has_value) {
            only.emplace_back(argv[++i]);
        } else if (a == "--out" && has_value) {
            out_dir = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (seconds < 1 || seconds > 3600 || repeat < 1 || repeat > 100) {
        usage();
        return 2;
    }
    for (const std::string& name : only) {
        bool known = false;
        for (const setting& s : kSettings) known = known || name == s.name;
        if (!known) {
            std::fprintf(stderr, "unknown setting: %s\n", name.c_str());
            usage();
            return 2;
        }
    }

    std::vector<int16_t> left, right;
    make_signal(seconds, left, right);
    std::printf("signal: %d s, 44100 Hz stereo, 16-bit; best of %d run(s)\n", seconds, repeat);
    std::printf("%-8s %-18s %9s %9s %10s  %s\n", "name", "setting", "seconds", "x realtime",
                "bytes", "checksum");

    int failures = 0;
    for (const setting& s : kSettings) {
        if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
        result best;
        const std::string path = out_dir.empty() ? std::string() : out_dir + "/" + s.name + ".mp3";
        for (int r = 0; r < repeat; ++r) {
            const result res = encode_once(s, left, right, r == 0 ? path : std::string());
            if (r == 0 || res.seconds < best.seconds) best = res;
            if (res.rc != 0) break;
        }
        if (best.rc != 0) {
            std::printf("%-8s %-18s failed with code %d\n", s.name, s.label, best.rc);
            ++failures;
            continue;
        }
        std::printf("%-8s %-18s %9.3f %9.1f %10lld  %016llx\n", s.name, s.label, best.seconds,
                    seconds / best.seconds, best.bytes, static_cast<unsigned long long>(best.sum));
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
