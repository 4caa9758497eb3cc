// Benchmark of whole-stream encoding through the public interface: a generated
// signal (tones, noise, transients; the same on every run; 44.1 kHz stereo
// unless the setting says otherwise) is encoded at several settings, and for
// each the processor time of the encoding, the speed in times real time, the
// output size and a checksum of the output bytes are printed. The checksums let
// speed work prove that the bitstream did not change.
//
// Build and run:
//   cmake --build build --target bench_encoder && build/tools/bench_encoder
// Options:
//   --seconds N     length of the signal (default 60)
//   --only NAME     run only this setting (see usage for the names); may repeat
//   --repeat N      encode each setting N times and report the fastest (default 1)
//   --out DIR       also write each output to DIR/<name>.mp3, with its VBR/Info
//                   tag frame filled in (the checksum covers the bytes of the
//                   encode calls, where that frame is still blank)
//   --against PATH  compare with another bench_encoder (e.g. one built against
//                   an older library): for each setting this program and PATH
//                   run as child processes in turn, N times each (--repeat),
//                   and the fastest processor times, their ratio and both
//                   checksums are printed
// MUPA_CPU=plain, sse2 or avx2 in the environment lowers the instruction-set
// level of the kernels (the output must not change); the children of --against
// run with the same environment. The level in use is printed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mupa.h"

// The program also builds against older libraries (for --against), which have
// no choice of instruction sets.
#if __has_include("cpu_level.h")
#include "cpu_level.h"
namespace {
const char* level_in_use() { return cpu_level_name(active_cpu_level()); }
}  // namespace
#else
namespace {
const char* level_in_use() { return "fixed"; }
}  // namespace
#endif

namespace {

constexpr int kChunk = 4096;  // samples per channel handed to each encode call

// One encoder setting; -1 leaves a field at the library's default.
struct setting {
    const char* name;
    const char* label;
    int quality;
    int vbr;
    int vbr_q;
    int preset;    // mupa_set_preset id
    int abr_kbps;  // mean bitrate of the average-bitrate method
    int rate;      // input sample rate of the signal
    int channels;  // 1: the left channel alone
};

// The program maps "-V 2" onto the older VBR search at VBR_q 2 and
// "--preset standard" onto preset_standard; "v2" and "standard" are those.
constexpr setting kSettings[] = {
    {"default", "default settings", -1, -1, -1, -1, -1, 44100, 2},
    {"q0", "quality 0", 0, -1, -1, -1, -1, 44100, 2},
    {"q7", "quality 7", 7, -1, -1, -1, -1, 44100, 2},
    {"vbr2", "VBR 2, VBR_q 4", -1, vbr_zq, 4, -1, -1, 44100, 2},
    {"vbr4", "VBR 4, VBR_q 2", -1, vbr_kvzq, 2, -1, -1, 44100, 2},
    {"v2", "-V 2 (VBR 2, q 2)", -1, vbr_zq, 2, -1, -1, 44100, 2},
    {"standard", "preset standard", -1, -1, -1, preset_standard, -1, 44100, 2},
    {"vbr4q6", "VBR 4, VBR_q 6", -1, vbr_kvzq, 6, -1, -1, 44100, 2},
    {"v5new", "-V 5 --vbr-new (VBR 4, q 5)", -1, vbr_kvzq, 5, -1, -1, 44100, 2},
    {"abr", "ABR 160 kbit/s", -1, vbr_abr, -1, -1, 160, 44100, 2},
    {"mpeg2", "22.05 kHz stereo", -1, -1, -1, -1, -1, 22050, 2},
    {"mono", "44.1 kHz mono", -1, -1, -1, -1, -1, 44100, 1},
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
void make_signal(int seconds, int rate, std::vector<int16_t>& left, std::vector<int16_t>& right) {
    const size_t n = static_cast<size_t>(seconds) * rate;
    left.assign(n, 0);
    right.assign(n, 0);
    noise_source nl(0x1234567887654321ULL);
    noise_source nr(0x0F1E2D3C4B5A6978ULL);
    const double two_pi = 6.283185307179586;
    double lp_l = 0.0, lp_r = 0.0;  // one-pole low-pass states of the coloured noise
    double env = 0.0;               // transient envelope
    double hit_freq = 0.0;
    double hit_phase = 0.0;
    const size_t section = 4 * static_cast<size_t>(rate);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const size_t kind = (i / section) % 5;
        const size_t pos = i % section;
        const double wl = nl.next();
        const double wr = nr.next();
        double l = 0.0, r = 0.0;
        // 50 ms of silence at the start of every section.
        if (pos >= static_cast<size_t>(rate / 20)) {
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
                    const size_t period = static_cast<size_t>(rate) * 18 / 100;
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
                        hit_phase += two_pi * hit_freq / rate;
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

// Processor time (user and system) this process has used so far, in seconds.
double cpu_seconds_used() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

struct result {
    double seconds = 0.0;  // processor time of the encoding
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
    mupa_set_in_samplerate(gf, s.rate);
    mupa_set_num_channels(gf, s.channels);
    if (s.preset >= 0) mupa_set_preset(gf, s.preset);
    if (s.quality >= 0) mupa_set_quality(gf, s.quality);
    if (s.vbr >= 0) mupa_set_VBR(gf, s.vbr);
    if (s.vbr_q >= 0) mupa_set_VBR_q(gf, s.vbr_q);
    if (s.abr_kbps >= 0) mupa_set_VBR_mean_bitrate_kbps(gf, s.abr_kbps);
    const int16_t* second = s.channels == 2 ? right.data() : nullptr;

    std::vector<unsigned char> buf(static_cast<size_t>(kChunk) * 5 / 4 + 7200);
    checksum sum;
    const double t0 = cpu_seconds_used();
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
        take(mupa_encode_buffer(gf, left.data() + off, second == nullptr ? nullptr : second + off,
                                count, buf.data(), static_cast<int>(buf.size())));
    }
    if (res.rc == 0) take(mupa_encode_flush(gf, buf.data(), static_cast<int>(buf.size())));
    const double t1 = cpu_seconds_used();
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
    res.seconds = t1 - t0;
    res.sum = sum.h;
    return res;
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_encoder [--seconds N] [--only NAME]... [--repeat N] [--out DIR]\n"
                 "                     [--against PATH]\nsettings:");
    for (const setting& s : kSettings) std::fprintf(stderr, " %s", s.name);
    std::fprintf(stderr, "\n");
}

// What one child run of a bench_encoder reported for one setting.
struct child_run {
    bool ran = false;             // the child printed a line for the setting
    double encode_seconds = -1;   // the encoding's processor time; -1: not reported
    double whole_seconds = 0.0;   // the whole child's processor time (from wait4)
    std::string sum;
};

// Runs `program --only NAME --seconds N` as a child process and reads its table
// line. Older builds of this benchmark print wall-clock seconds and know fewer
// settings: for those only the child's whole processor time is known.
child_run run_child(const std::string& program, const char* name, int seconds, int cpu = -1) {
    child_run out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const std::string secs = std::to_string(seconds);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return out;
    }
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);  // best effort
        }
        dup2(fds[1], 1);
        const int quiet = open("/dev/null", O_WRONLY);  // an older build's usage text
        if (quiet >= 0) dup2(quiet, 2);
        close(fds[0]);
        close(fds[1]);
        // The child inherits this environment, MUPA_CPU included.
        execl(program.c_str(), program.c_str(), "--only", name, "--seconds", secs.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return out;
    out.whole_seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                        1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
    const bool cpu_column = text.find("cpu seconds") != std::string::npos;
    const size_t name_len = std::strlen(name);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, name_len, name) != 0 || line.size() <= name_len || line[name_len] != ' ')
            continue;
        // The last four words: seconds, times real time, bytes, checksum.
        std::vector<std::string> words;
        size_t w = 0;
        while (w < line.size()) {
            while (w < line.size() && line[w] == ' ') ++w;
            size_t e = w;
            while (e < line.size() && line[e] != ' ') ++e;
            if (e > w) words.push_back(line.substr(w, e - w));
            w = e;
        }
        if (words.size() < 5) return out;
        out.ran = true;
        out.sum = words.back();
        if (cpu_column) out.encode_seconds = std::atof(words[words.size() - 4].c_str());
        return out;
    }
    return out;
}

// Runs this program and `other` in turn, `repeat` times each per setting, and
// prints the fastest processor time of each side and their ratio. The time is
// that of the encoding when both sides report it, else that of the whole child.
int compare_against(const std::string& other, const std::vector<std::string>& only, int seconds,
                    int repeat) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return 2;
    }
    self[len] = '\0';
    // Both programs on the one processor this one started on, so that they
    // meet the same neighbours and caches.
    const int cpu = sched_getcpu();
    std::printf("signal: %d s; both programs run %d time(s) in turn on processor %d, fastest"
                " processor time\n", seconds, repeat, cpu);
    std::printf("this:  %s (%s kernels)\nother: %s\n", self, level_in_use(), other.c_str());
    std::printf("%-8s %9s %9s %6s  %-16s %-16s\n", "name", "other s", "this s", "ratio",
                "other checksum", "this checksum");
    int failures = 0;
    bool whole_used = false;
    for (const setting& s : kSettings) {
        if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
        child_run best_other, best_this;
        double other_best = 1e300, this_best = 1e300;
        bool whole = false;
        for (int r = 0; r < repeat; ++r) {
            const child_run o = run_child(other, s.name, seconds, cpu);
            const child_run t = run_child(self, s.name, seconds, cpu);
            if (!o.ran || !t.ran) {
                best_other = o;
                best_this = t;
                break;
            }
            whole = whole || o.encode_seconds < 0 || t.encode_seconds < 0;
            best_other = o;
            best_this = t;
            other_best = std::min(other_best, whole ? o.whole_seconds : o.encode_seconds);
            this_best = std::min(this_best, whole ? t.whole_seconds : t.encode_seconds);
        }
        if (!best_this.ran) {
            std::printf("%-8s failed in this program\n", s.name);
            ++failures;
            continue;
        }
        if (!best_other.ran) {
            std::printf("%-8s %9s %9s %6s  %-16s %-16s  (no such setting in the other program)\n",
                        s.name, "n/a", "", "n/a", "", best_this.sum.c_str());
            continue;
        }
        whole_used = whole_used || whole;
        std::printf("%-8s %9.3f %9.3f %6.2f%s %-16s %-16s%s\n", s.name, other_best, this_best,
                    other_best / this_best, whole ? "*" : " ", best_other.sum.c_str(),
                    best_this.sum.c_str(), best_other.sum == best_this.sum ? "" : "  (differ)");
        std::fflush(stdout);
    }
    if (whole_used)
        std::printf("*: the other program reports no processor time of its own; the times are\n"
                    "   those of the whole child processes (signal generation included)\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int repeat = 1;
    std::string out_dir;
    std::string against;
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
        } else if (a == "--against" && has_value) {
            against = argv[++i];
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

    if (!against.empty()) return compare_against(against, only, seconds, repeat);

    std::vector<int16_t> left, right;
    int signal_rate = 0;
    std::printf("signal: %d s, 16-bit, 44100 Hz stereo unless the setting says otherwise;"
                " best of %d run(s); %s kernels\n", seconds, repeat, level_in_use());
    std::printf("%-8s %-18s %11s %9s %10s  %s\n", "name", "setting", "cpu seconds", "x realtime",
                "bytes", "checksum");

    int failures = 0;
    for (const setting& s : kSettings) {
        if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
        if (s.rate != signal_rate) {
            make_signal(seconds, s.rate, left, right);
            signal_rate = s.rate;
        }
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
        std::printf("%-8s %-18s %11.3f %9.1f %10lld  %016llx\n", s.name, s.label, best.seconds,
                    seconds / best.seconds, best.bytes, static_cast<unsigned long long>(best.sum));
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
