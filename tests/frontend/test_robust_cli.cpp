// Robustness of the mupa program on bad input and odd options: every early exit frees
// what it made (under the leak checker an early exit otherwise ends with the checker's
// status instead of the program's), an absurd --scale still encodes the clipped signal
// instead of silence, and a seeded sweep of damaged WAVE, AIFF and MP3 inputs ends with
// status 0 or 1, no sanitizer report and the input unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_fixtures.h"

namespace {

#ifdef MUPA_BINARY
constexpr const char* kBinary = MUPA_BINARY;
#else
constexpr const char* kBinary = nullptr;
#endif

#define NEED_BINARY()                                        \
    do {                                                     \
        if (kBinary == nullptr)                              \
            GTEST_SKIP() << "the mupa program is not built"; \
    } while (0)

using bytes = std::vector<uint8_t>;

struct result {
    int status = -1;  // exit status; 1000 + signal when killed
    std::string err;
};

std::string slurp(const std::string& path)
{
    const bytes b = fixtures::read_file(path);
    return std::string(b.begin(), b.end());
}

// Runs mupa with the arguments, standard input /dev/null, standard output and error to
// scratch files. The leak checker keeps its default; a run that takes a minute is killed.
result run_mupa(const std::vector<std::string>& args)
{
    result r;
    const std::string out_path = fixtures::scratch_path("robust.stdout");
    const std::string err_path = fixtures::scratch_path("robust.stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        unsetenv("MUPAOPT");
        alarm(60);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kBinary));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kBinary, argv.data());
        _exit(121);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus))
            r.status = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus))
            r.status = 1000 + WTERMSIG(wstatus);
    }
    r.err = slurp(err_path);
    return r;
}

bool sanitizer_report(const std::string& err)
{
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos;
}

std::string wave_file(const std::string& name, int rate, int channels, int frames)
{
    fixtures::wave_spec spec;
    spec.rate = rate;
    spec.channels = channels;
    spec.data = fixtures::test_signal(frames, channels, 16);
    return fixtures::write_fixture(name, fixtures::make_wave(spec));
}

// 16-bit samples of a decoded 44-byte-header WAVE file.
std::vector<int16_t> wave_samples(const std::string& path)
{
    const bytes b = fixtures::read_file(path);
    std::vector<int16_t> s;
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        s.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
    return s;
}

struct exit_case {
    const char* what;
    std::vector<std::string> args;  // "IN", "RAW", "MISSING" and "LINK" stand for files
    int status;
};

TEST(RobustCli, EarlyExitsEndWithTheProgramsStatusAndFreeEverything)
{
    NEED_BINARY();
    const std::string in = wave_file("robust_in.wav", 44100, 2, 4000);
    const std::string raw = fixtures::write_fixture(
        "robust_in.pcm", fixtures::make_raw(fixtures::test_signal(4000, 2, 16), 16, false));
    const std::string link = fixtures::scratch_path("robust_link.wav");
    std::remove(link.c_str());
    ASSERT_EQ(::link(in.c_str(), link.c_str()), 0);
    const std::string missing = fixtures::scratch_path("robust_no_such_dir/out.mp3");
    const std::string out = fixtures::scratch_path("robust_out.mp3");
    const bytes original = fixtures::read_file(in);

    const std::vector<exit_case> cases = {
        {"raw rate 0 refused by the library", {"-r", "-s", "0", "RAW", "OUT"}, 255},
        {"bitrate -1 refused by the library", {"-b", "-1", "IN", "OUT"}, 255},
        {"unknown preset", {"--preset", "1", "IN", "OUT"}, 1},
        {"compression ratio 0", {"--comp", "0", "IN", "OUT"}, 1},
        {"negative lowpass", {"--lowpass", "-1", "IN", "OUT"}, 1},
        {"unknown genre", {"--tg", "zzz", "IN", "OUT"}, 1},
        {"output directory missing", {"IN", "MISSING"}, 255},
        {"output is the input through a hard link", {"IN", "LINK"}, 255},
        {"decoding into the input through a hard link", {"--decode", "IN", "LINK"}, 255},
    };
    for (const exit_case& c : cases) {
        std::vector<std::string> args = {"--quiet"};
        for (const std::string& a : c.args)
            args.push_back(a == "IN" ? in : a == "RAW" ? raw : a == "MISSING" ? missing
                           : a == "LINK" ? link : a == "OUT" ? out : a);
        const result r = run_mupa(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_FALSE(sanitizer_report(r.err)) << c.what << "\n" << r.err;
    }
    EXPECT_EQ(fixtures::read_file(in), original);
}

TEST(RobustCli, AbsurdScaleEncodesTheClippedSignalNotSilence)
{
    NEED_BINARY();
    const std::string in = wave_file("robust_scale.wav", 44100, 2, 8000);
    for (const char* factor : {"1e30", "-1e20"}) {
        const std::string mp3 = fixtures::scratch_path("robust_scale.mp3");
        const std::string wav = fixtures::scratch_path("robust_scale_dec.wav");
        result r = run_mupa({"--quiet", "--scale", factor, in, mp3});
        ASSERT_EQ(r.status, 0) << factor << "\n" << r.err;
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
        r = run_mupa({"--quiet", "--decode", mp3, wav});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int16_t> s = wave_samples(wav);
        ASSERT_GT(s.size(), 8000u);
        int loud = 0;
        int zero = 0;
        for (int16_t v : s) {
            if (v > 16000 || v < -16000)
                ++loud;
            if (v == 0)
                ++zero;
        }
        // A signal scaled far beyond full scale decodes as a mostly clipped one, not as
        // the silence of granules the quantizer could not code.
        EXPECT_GT(loud, int(s.size()) / 4) << factor;
        EXPECT_LT(zero, int(s.size()) / 10) << factor;
    }
}

// Damaged inputs made from a WAVE, an AIFF and an MP3 file by a fixed generator.
struct damaged {
    std::string name;
    bytes data;
};

uint32_t next(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

std::vector<damaged> damaged_inputs(const bytes& wav, const bytes& aiff, const bytes& mp3)
{
    std::vector<damaged> v;
    uint32_t seed = 20261226u;
    // Headers cut short and chunk lengths that claim too much or too little.
    for (size_t cut : {size_t(3), size_t(11), size_t(20), size_t(37), size_t(43)})
        v.push_back({"wav_cut" + std::to_string(cut), bytes(wav.begin(), wav.begin() + long(cut))});
    for (size_t cut : {size_t(11), size_t(29), size_t(45), size_t(53)})
        v.push_back({"aiff_cut" + std::to_string(cut), bytes(aiff.begin(), aiff.begin() + long(cut))});
    for (size_t at : {size_t(16), size_t(40)}) {  // "fmt " and "data" lengths
        bytes b = wav;
        b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0xff;
        v.push_back({"wav_len" + std::to_string(at), b});
    }
    {
        bytes b = wav;
        b[24] = b[25] = b[26] = b[27] = 0;  // sample rate 0
        v.push_back({"wav_rate0", b});
    }
    // Random bytes in the headers and in the MP3 stream, and the MP3 stream cut.
    for (int i = 0; i < 3; ++i) {
        bytes w = wav;
        bytes a = aiff;
        for (int k = 0; k < 4; ++k) {
            w[next(seed) % 44] = uint8_t(next(seed));
            a[next(seed) % 54] = uint8_t(next(seed));
        }
        v.push_back({"wav_rand" + std::to_string(i), w});
        v.push_back({"aiff_rand" + std::to_string(i), a});
    }
    for (int i = 0; i < 3; ++i) {
        bytes m = mp3;
        for (int k = 0; k < 40; ++k)
            m[next(seed) % m.size()] ^= uint8_t(1u << (next(seed) % 8));
        v.push_back({"mp3_flip" + std::to_string(i), m});
        v.push_back({"mp3_cut" + std::to_string(i),
                     bytes(mp3.begin(), mp3.begin() + long(next(seed) % mp3.size()))});
    }
    return v;
}

TEST(RobustCli, SeededSweepOfDamagedInputs)
{
    NEED_BINARY();
    fixtures::wave_spec ws;
    ws.rate = 22050;
    ws.channels = 2;
    ws.data = fixtures::test_signal(3000, 2, 16);
    fixtures::aiff_spec as;
    as.rate = 22050;
    as.channels = 2;
    as.data = fixtures::test_signal(3000, 2, 16);
    const std::string src = fixtures::write_fixture("robust_src.wav", fixtures::make_wave(ws));
    const std::string src_mp3 = fixtures::scratch_path("robust_src.mp3");
    ASSERT_EQ(run_mupa({"--quiet", src, src_mp3}).status, 0);
    const std::vector<damaged> inputs =
        damaged_inputs(fixtures::make_wave(ws), fixtures::make_aiff(as), fixtures::read_file(src_mp3));
    for (const damaged& d : inputs) {
        const bool mp3 = d.name.compare(0, 3, "mp3") == 0;
        const std::string in = fixtures::write_fixture("robust_" + d.name + (mp3 ? ".mp3" : ".wav"), d.data);
        const std::string out = fixtures::scratch_path("robust_sweep.out");
        const result r = run_mupa(mp3 ? std::vector<std::string>{"--quiet", "--decode", in, out}
                                      : std::vector<std::string>{"--quiet", in, out});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << d.name << " status " << r.status << "\n" << r.err;
        EXPECT_FALSE(sanitizer_report(r.err)) << d.name << "\n" << r.err;
        EXPECT_EQ(fixtures::read_file(in), d.data) << d.name;
    }
}

}  // namespace
