// End-to-end runs of the mupa program on generated WAVE, AIFF and raw files and on the
// MP3 files it wrote: exit statuses, the header lines, the frames and tags of the
// streams, decoding with its start skip, raw output, gapless batches, standard input
// and output, and failed writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "mp3_stream_check.h"

namespace {

#ifdef MUPA_BINARY
// The path is fixed at build time. A build without the macro gets a null pointer here instead,
// which makes the tests skip rather than fail.
constexpr const char* kBinary = MUPA_BINARY;
#else
constexpr const char* kBinary = nullptr;
#endif

// GTEST_SKIP returns from the function it stands in, so this has to be written in the test body
// itself and ahead of the first run_mupa; inside a helper it would leave just the helper. The
// do/while makes it one statement that takes a semicolon.
#define NEED_BINARY()                                             \
    do {                                                          \
        if (kBinary == nullptr)                                   \
            GTEST_SKIP() << "the mupa program is not built";      \
    } while (0)

// Values beyond the shell's range mark runs that did not end by themselves: -1 stays when the pipe
// or the fork failed, and a run killed by a signal gets 1000 plus the signal number. 120 to 122
// come from the child's own set-up in run_mupa.
struct run_result {
    int status = -1;  // exit status as the shell sees it (0-255)
    std::string out;
    std::string err;
};

// Either pipe flag makes run_mupa create a pipe in place of the output file. With
// stdout_closed_pipe the parent reads nothing, so run_result::out stays empty, and that flag is
// tested first if both are set.
struct run_options {
    std::string stdin_path;         // empty: /dev/null
    const char* mupaopt = nullptr;  // value of MUPAOPT, null: unset
    bool stdout_closed_pipe = false;  // standard output is a pipe nobody reads
    bool stdout_pipe = false;         // standard output is a pipe (cannot seek)
    std::string cwd;                // empty: the test's own
};

std::string slurp(const std::string& path)
{
    const std::vector<uint8_t> b = fixtures::read_file(path);
    return std::string(b.begin(), b.end());
}

// Forks, rewires the three standard streams in the child and executes the program there; the
// parent drains the pipe if there is one, waits, and then reads the captured files back. The
// program must exist (see NEED_BINARY), since kBinary goes straight to execv.
run_result run_mupa(const std::vector<std::string>& args, const run_options& opt = {})
{
    run_result r;
    const std::string out_path = fixtures::scratch_path("run.stdout");
    const std::string err_path = fixtures::scratch_path("run.stderr");
    int pipe_fds[2] = {-1, -1};
    const bool use_pipe = opt.stdout_closed_pipe || opt.stdout_pipe;
    if (use_pipe && pipe(pipe_fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // The three files are opened before the chdir below, so relative paths in the options
        // refer to the test's directory. The program's own path is resolved after it, so a
        // relative kBinary would be looked up in opt.cwd.
        const int in = open(opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path.c_str(), O_RDONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out;
        if (use_pipe) {
            // The child gives up its copy of the read end. Otherwise it would count as a reader of
            // its own output, and a write with no other reader would block or succeed instead of
            // failing.
            close(pipe_fds[0]);
            out = pipe_fds[1];
        } else {
            out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        // _exit is used all through the child because exit would run the test program's exit
        // handlers and flush stdio buffers copied by the fork, printing test output twice. The
        // distinct codes tell which step failed: 120 opening, 121 execv, 122 chdir.
        if (in < 0 || out < 0 || err < 0)
            _exit(120);
        // dup2 leaves the copies open across execv. Other descriptors that the test process holds
        // without close-on-exec are inherited as well, and the /dev/fd/N cases of
        // PipesAndFifosEncodeLikeTheFile depend on that.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(122);
        if (opt.mupaopt != nullptr)
            setenv("MUPAOPT", opt.mupaopt, 1);
        else
            unsetenv("MUPAOPT");
        // Under the sanitizers, leaks of an early exit must not change the status.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        // The option is joined to those already set, so the caller's settings stay in force: "a=1"
        // becomes "a=1:detect_leaks=0", and an unset variable becomes "detect_leaks=0" without a
        // leading colon.
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        // The pointers refer to the strings of args, which live until execv replaces the process
        // image. The list needs the program name first and a null pointer last.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kBinary));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kBinary, argv.data());
        _exit(121);
    }
    // With the read end closed in both processes the pipe has no reader left, so a write by the
    // program raises SIGPIPE, or fails with EPIPE if that signal is ignored.
    if (opt.stdout_closed_pipe) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    } else if (opt.stdout_pipe) {
        // The parent has to drop its write end before reading, or read would never report the end
        // of the data. The reading comes before waitpid because a child blocked on a full pipe
        // would never exit.
        close(pipe_fds[1]);
        char chunk[65536];
        ssize_t got;
        while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
            r.out.append(chunk, size_t(got));
        close(pipe_fds[0]);
    }
    // Starts at 0 so that after a failed fork neither branch below matches and the status stays
    // -1. A run killed by SIGPIPE (13) gives 1013, which no expected exit status can equal.
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.status = 1000 + WTERMSIG(wstatus);
    if (!use_pipe)
        r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// An empty needle is found at position 0, so a test row with the message "" checks the exit status
// alone.
bool contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// --- the generated inputs --------------------------------------------------------

std::string wave_file(const std::string& name, int rate, int channels, int frames, int bits = 16)
{
    // frames counts samples per channel, not MPEG frames, and may be 0 for a file without samples.
    // Fields not set here, such as the format tag and the stored lengths, keep the defaults of
    // wave_spec.
    fixtures::wave_spec spec;
    spec.rate = rate;
    spec.channels = channels;
    spec.bits = bits;
    spec.data = fixtures::test_signal(frames, channels, bits);
    return fixtures::write_fixture(name, fixtures::make_wave(spec));
}

std::string aiff_file(const std::string& name, double rate, int channels, int frames)
{
    // The rate is a double because AIFF stores its sample rate as a floating-point number.
    fixtures::aiff_spec spec;
    spec.rate = rate;
    spec.channels = channels;
    spec.data = fixtures::test_signal(frames, channels, 16);
    return fixtures::write_fixture(name, fixtures::make_aiff(spec));
}

std::string raw_file(const std::string& name, int channels, int frames)
{
    // A headerless file says nothing of its rate or channels, so a run that reads it passes -r
    // and, where needed, -s and -m.
    return fixtures::write_fixture(
        name, fixtures::make_raw(fixtures::test_signal(frames, channels, 16), 16, false));
}

// The last part of a path.
std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The scratch directory.
std::string scratch_dir()
{
    // Cuts the last component off a made-up path, so the result has no trailing slash and callers
    // add "/" themselves. No file "x" is created.
    const std::string p = fixtures::scratch_path("x");
    return p.substr(0, p.rfind('/'));
}

bool exists(const std::string& path)
{
    // stat follows symbolic links: a link to a missing target counts as absent, while a directory
    // or a device such as /dev/full counts as present.
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// --- a small reader of the written streams ---------------------------------------

struct frame {
    // The offset counts from the start of the file, with any ID3v2 tag included, and the length
    // includes the four header bytes and the padding byte. Hence offset + length is where the next
    // frame begins.
    size_t offset;
    int length;
    uint8_t header[4];
    int kbps;
};

// Row 1 is for MPEG-1, row 0 for the lower sampling rates. Header bytes FF FB 90 have version bits
// 3 and index 9, which gives 128; the same index in an MPEG-2 header gives 80. Index 0 (free
// format) and index 15 both give 0.
int layer3_kbps(const uint8_t* h)
{
    static const int kbps[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    const int bitrate_index = h[2] >> 4;
    return bitrate_index < 15 ? kbps[((h[1] >> 3) & 3) == 3][bitrate_index] : 0;
}

// A frame holds 1152 samples in MPEG-1 and 576 otherwise, so its bytes are 144 or 72 times the
// bitrate over the sampling rate, rounded down, plus padding. 128 kbit/s at 44.1 kHz: 144 * 128000
// / 44100 = 417, or 418 padded. The layer bits are not looked at, so the caller must know that the
// stream is Layer III.
int layer3_frame_length(const uint8_t* h)
{
    static const int kbps[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int rates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    // Reserved version and rate codes have no table entry. Free format (index 0) is refused too,
    // because its header does not tell the frame's length.
    if (version == 1 || rate_index == 3 || bitrate_index == 0 || bitrate_index == 15)
        return -1;
    const int mpeg1 = version == 3;
    // The rows are ordered MPEG-2.5, MPEG-2, MPEG-1, so the version codes 0, 2 and 3 map to rows
    // 0, 1 and 2.
    const int rate = rates[version == 3 ? 2 : version == 2 ? 1 : 0][rate_index];
    const int padding = (h[2] >> 1) & 1;
    return (mpeg1 ? 144 : 72) * kbps[mpeg1][bitrate_index] * 1000 / rate + padding;
}

// Total size of the tag, header included, or 0 without a tag, so the result serves directly as the
// offset of the first frame. The length field has seven bits per byte: bytes 00 00 02 01 mean 2 *
// 128 + 1 = 257, and the function returns 267.
size_t id3v2_size(const std::vector<uint8_t>& b)
{
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3')
        return 0;
    return 10 + ((size_t(b[6]) << 21) | (size_t(b[7]) << 14) | (size_t(b[8]) << 7) | b[9]);
}

// The frames of a constant-bitrate Layer III stream (ID3 tags stepped over); *rest
// receives the bytes after the last frame.
std::vector<frame> frames_of(const std::vector<uint8_t>& b, size_t* rest = nullptr)
{
    // The walk ends at the first place that is no frame: a missing sync word, a header whose
    // length cannot be computed, or a frame that runs past the end. A leading Info or Xing frame
    // is an ordinary frame here, so callers subtract it when they count audio.
    std::vector<frame> f;
    size_t pos = id3v2_size(b);
    // The size test comes first and guards the reads of four header bytes. The sync word is eleven
    // set bits, the first byte and the top three bits of the second, so an ID3v1 tag, which begins
    // with 'T', stops the loop.
    while (pos + 4 <= b.size() && b[pos] == 0xFF && (b[pos + 1] & 0xE0) == 0xE0) {
        const int len = layer3_frame_length(&b[pos]);
        // A frame cut short at the end is not listed; its bytes are counted in *rest, where the
        // tests for 0 or 128 left-over bytes notice them.
        if (len <= 0 || pos + size_t(len) > b.size())
            break;
        f.push_back({pos, len, {b[pos], b[pos + 1], b[pos + 2], b[pos + 3]}, layer3_kbps(&b[pos])});
        pos += size_t(len);
    }
    if (rest != nullptr)
        *rest = b.size() - pos;
    return f;
}

// Nothing checks the range here: the caller must know that four bytes exist at the position. Each
// byte is widened to uint32_t before shifting, since a byte of 0x80 or more shifted left by 24
// would not fit an int.
uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at + 3]) << 24 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 1]) << 8 | b[at];
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    // The bytes are combined as int and then narrowed. A caller that wants a signed sample casts
    // the result to int16_t, as decode_and_compare does.
    return uint16_t(b[at] | b[at + 1] << 8);
}

// The shared stream checker, when it is there.
std::string checker_path()
{
    return std::string(MUPA_SHARED_DIR) + "/tools/mp3check.py";
}

// The external check is an extra: without the script or a working python3 it prints a note and
// returns without failing. A test therefore needs assertions of its own for anything that must
// hold on such machines.
void expect_checker_passes(const std::string& path)
{
    if (!exists(checker_path()) || std::system("python3 -c '' >/dev/null 2>&1") != 0) {
        std::printf("(mp3check.py not available: %s not checked)\n", path.c_str());
        return;
    }
    // The single quotes keep spaces and most special characters of a path from the shell, so
    // neither path may itself contain a single quote.
    const std::string cmd = "python3 '" + checker_path() + "' '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "mp3check rejects " << path;
}

// --- exit statuses -----------------------------------------------------------------

TEST(EndToEnd, ExitStatuses)
{
    NEED_BINARY();
    const std::string in = wave_file("status_in.wav", 44100, 2, 4000);
    const std::string out = fixtures::scratch_path("status_out.mp3");
    // The rows run in order and several name the same output file. Status 255 is also how an exit
    // value of -1 is seen, because only the low eight bits reach the parent.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 1, "usage: "},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"--bogus-option", "-S", in, out}, 0, "unrec option --bogus-option\n"},
        {{"-Q", in, out}, 1, "unrec option Q\n"},
        {{in, out}, 0, "Encoding "},
        {{fixtures::scratch_path("missing.wav"), out}, 1, "Could not find"},
        {{in, in}, 255, "Input file and Output file are the same. Abort.\n"},
        {{in, fixtures::scratch_path("no/such/dir/x.mp3")}, 255, "Can't init outfile '"},
        {{"-b", "7", in, out}, 255, "fatal error during initialization\n"},
        {{"--decode", "--nogap", in, in}, 1, "--decode cannot be combined with --nogap"},
    };
    for (const auto& c : cases) {
        const run_result r = run_mupa(c.args);
        // The arguments are joined into one text so that a failure names the row it came from.
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << line << "\n" << r.err;
    }
    // Done after the whole loop: rows following the last successful encoding name this output too
    // and are refused, and the stream must still be intact after them.
    expect_checker_passes(out);
}

TEST(EndToEnd, RefusedSettingsLeaveAnExistingOutputAlone)
{
    NEED_BINARY();
    const std::string in = wave_file("refused_in.wav", 44100, 2, 4000);
    // The four bytes are no MP3 data; they are a marker. Finding them unchanged afterwards shows
    // that the refused run neither truncated nor rewrote the file, so the output must not be
    // opened before the settings are accepted.
    const std::string out = fixtures::write_fixture("refused_out.mp3", {'k', 'e', 'e', 'p'});
    const run_result r = run_mupa({"-b", "7", in, out});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "bitrates (kbps):")) << r.err;
    EXPECT_EQ(slurp(out), "keep");
}

// Free-format frames too small for their header and side information are refused with
// the smallest bitrate that works at that rate, not with the table of standard bitrates;
// that bitrate then encodes.
TEST(EndToEnd, FreeFormatTooSmallNamesTheSmallestBitrate)
{
    NEED_BINARY();
    const std::string in = wave_file("free_small.wav", 44100, 2, 6000);
    const std::string out = fixtures::scratch_path("free_small.mp3");
    // The limits follow from 144 * bitrate / rate. At 48 kHz, 13 kbit/s gives 39 bytes and 12
    // gives 36, exactly the header (4) and the stereo side information (32) with nothing to spare.
    // At 44.1 kHz, 12 gives 39 and 11 gives 35; at 32 kHz, 9 gives 40 and 8 gives 36. The two CRC
    // bytes still fit into 39, so the limit is the same with -p.
    const struct {
        const char* rate;
        bool crc;
        int smallest;
        const char* khz;
    } cases[] = {
        {"48", false, 13, "48"},
        {"48", true, 13, "48"},
        {"44.1", false, 12, "44.1"},
        {"44.1", true, 12, "44.1"},
        {"32", false, 9, "32"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--quiet", "--freeformat", "--resample", c.rate};
        if (c.crc)
            args.push_back("-p");
        args.push_back("-b");
        // The first run uses one kbit/s less than the limit and has to be refused. The bitrate
        // must stay third from the end of the list, because the second run replaces it by that
        // position.
        args.push_back(std::to_string(c.smallest - 1));
        args.push_back(in);
        args.push_back(out);
        run_result r = run_mupa(args);
        EXPECT_EQ(r.status, 255) << c.rate;
        EXPECT_FALSE(contains(r.err, "bitrates (kbps):")) << r.err;
        EXPECT_TRUE(contains(r.err, "the smallest free-format bitrate at " + std::string(c.khz) +
                                        " kHz is " + std::to_string(c.smallest) + " kbps\n"))
            << r.err;
        args[args.size() - 3] = std::to_string(c.smallest);
        r = run_mupa(args);
        EXPECT_EQ(r.status, 0) << c.rate << " " << c.smallest << ": " << r.err;
    }
}

TEST(EndToEnd, OverlongNamesAreRefused)
{
    NEED_BINARY();
    const std::string dir = fixtures::scratch_path("");
    // No file of this name is created. The run has to stop at the length of the name, and the
    // message checked is the one about length, not the one about a missing file.
    const std::string long_name = dir + std::string(1100, 'n') + ".wav";
    run_result r = run_mupa({long_name});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "File name longer than 1024 characters")) << r.err;

    const std::string in = wave_file("long_out_in.wav", 44100, 1, 2000);
    r = run_mupa({in, dir + std::string(1100, 'o') + ".mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "File name longer than 1024 characters")) << r.err;

    // An input name of 1022 characters fits, the output name made from it does not.
    const std::string near = dir + std::string(1022 - dir.size() - 4, 'm') + ".wav";
    // The number of m's depends on the length of the directory: with 30 characters, 988 of them
    // and ".wav" make 1022. The assertion makes sure of the length, since one that is off would
    // test the input name's limit instead of the output name's.
    ASSERT_EQ(near.size(), 1022u);
    r = run_mupa({near});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "File name longer than 1024 characters")) << r.err;
}

// --- the encoding road ------------------------------------------------------------

TEST(EndToEnd, HeaderLines)
{
    NEED_BINARY();
    const std::string dir = scratch_dir();
    // Running in the scratch directory with bare names keeps both names short, so the line is
    // expected unbroken and can be compared in full.
    const std::string in = base_name(wave_file("hdr.wav", 44100, 2, 4000));
    const std::string out = "hdr_out.mp3";
    run_options here;
    here.cwd = dir;
    // The factor in brackets is the 16-bit PCM rate over the bitrate: 44100 * 2 * 16 / 128000 =
    // 11.0 for the first row, 22050 * 16 / 64000 = 5.5 for the second and 11025 * 16 / 128000 =
    // 1.4 for the third. The bitrate fills three columns, hence the two spaces before 64. The
    // texts stop before the quality value, which is left open.
    const struct {
        std::vector<std::string> options;
        const char* line;
    } cases[] = {
        {{"-b", "128"}, "Encoding as 44.1 kHz 128 kbps j-stereo MPEG-1 Layer III (11x) qval="},
        {{"-b", "64", "-m", "m", "--resample", "22.05"},
         "Encoding as 22.05 kHz  64 kbps single-ch MPEG-2 Layer III (5.5x) qval="},
        {{"-b", "128", "-m", "m", "--resample", "11.025"},
         "Encoding as 11.025 kHz 128 kbps single-ch MPEG-2.5 Layer III (1.4x) qval="},
        {{"-V", "4", "--resample", "22.05"}, "Encoding as 22.05 kHz VBR(q=4) j-stereo MPEG-2 Layer III (ca. "},
        {{"-b", "128", "-m", "s"}, "Encoding as 44.1 kHz 128 kbps stereo MPEG-1 Layer III (11x) qval="},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(in);
        args.push_back(out);
        const run_result r = run_mupa(args, here);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Encoding " + in + " to " + out + "\n")) << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        expect_checker_passes(dir + "/" + out);
    }

    // Names of 40 characters each, 80 together: the output name on a line of its own;
    // 30 and 35 stay on one line.
    const struct {
        size_t in_chars, out_chars;
        const char* separator;
    } names[] = {{40, 40, "\n     "}, {30, 35, ""}};
    for (const auto& n : names) {
        const std::string a = base_name(wave_file("x", 44100, 1, 2000));
        // Letters are put in front, so the name keeps its .wav ending and gets exactly in_chars
        // characters. The original base name may not be longer than the smaller row's 30, as the
        // subtraction is unsigned.
        const std::string a_name = std::string(n.in_chars - a.size(), 'a') + a;
        std::rename((dir + "/" + a).c_str(), (dir + "/" + a_name).c_str());
        // The four characters taken off are those of ".mp3", so the whole name has out_chars
        // characters.
        const std::string b_name = std::string(n.out_chars - 4, 'b') + ".mp3";
        const run_result r = run_mupa({"-S", a_name, b_name}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Encoding " + a_name + n.separator + " to " + b_name + "\n"))
            << r.err;
        expect_checker_passes(dir + "/" + b_name);
    }
}

TEST(EndToEnd, ConstantBitrateFramesAndInfoTag)
{
    NEED_BINARY();
    const int samples = 44100;
    const std::string in = wave_file("cbr.wav", 44100, 2, samples);
    const std::string out = fixtures::scratch_path("cbr.mp3");
    const run_result r = run_mupa({"-S", "-b", "128", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Accepts the message in full or no such message at all; a "Writing" that is never followed by
    // "done" fails.
    EXPECT_TRUE(contains(r.err, "Writing MUPA Tag...done\n") || !contains(r.err, "Writing")) << r.err;
    const std::vector<uint8_t> b = fixtures::read_file(out);
    size_t rest = 0;
    const std::vector<frame> f = frames_of(b, &rest);
    ASSERT_GT(f.size(), 30u);
    EXPECT_EQ(rest, 0u) << "bytes after the last frame";
    // 128 kbit/s at 44.1 kHz: 417 bytes, 418 with the padding byte.
    for (const frame& fr : f) {
        EXPECT_EQ(fr.header[0], 0xFF);
        EXPECT_EQ(fr.header[1], 0xFB);  // MPEG-1 Layer III, no CRC
        // The mask drops the padding bit, which changes from frame to frame, and the private bit.
        // What remains is bitrate index 9 and rate index 0.
        EXPECT_EQ(fr.header[2] & 0xFC, 0x90);  // 128 kbit/s, 44.1 kHz
        EXPECT_EQ(fr.length, 417 + ((fr.header[2] >> 1) & 1));
        EXPECT_EQ(fr.header[3] >> 6, 1);  // joint stereo
    }
    // The first frame is the Info tag: after 32 bytes of side information.
    ASSERT_GE(b.size(), f[0].offset + 48);
    // The four header bytes and the side information come before the tag. Its fields are packed in
    // a fixed order and present only if flagged, so the frame count is at 8 and the byte count at
    // 12 only when both flag bits are set; hence the two flag assertions below.
    const size_t tag = f[0].offset + 4 + 32;
    EXPECT_EQ(std::string(b.begin() + long(tag), b.begin() + long(tag) + 4), "Info");
    const uint32_t flags = be32(b, tag + 4);
    ASSERT_TRUE(flags & 1) << "frame count present";
    // The two counts differ in scope: the frame count leaves out the tag frame itself, while the
    // byte count below covers the whole file.
    EXPECT_EQ(be32(b, tag + 8), uint32_t(f.size() - 1));
    ASSERT_TRUE(flags & 2) << "byte count present";
    EXPECT_EQ(be32(b, tag + 12), uint32_t(b.size()));
    // 1152 per frame: the audio frames hold the samples, the delay and the padding.
    EXPECT_GE((f.size() - 1) * 1152, size_t(samples) + 576);
    expect_checker_passes(out);

    // Mono at 32 kHz and 64 kbit/s: 288-byte frames, never padded, and the tag after
    // 17 bytes of side information.
    const std::string mono_in = wave_file("cbr_mono.wav", 32000, 1, 16000);
    const std::string mono_out = fixtures::scratch_path("cbr_mono.mp3");
    ASSERT_EQ(run_mupa({"-S", "-b", "64", mono_in, mono_out}).status, 0);
    const std::vector<uint8_t> m = fixtures::read_file(mono_out);
    const std::vector<frame> mf = frames_of(m, &rest);
    ASSERT_GT(mf.size(), 10u);
    EXPECT_EQ(rest, 0u);
    for (const frame& fr : mf) {
        // 144 * 64000 / 32000 is 288 without a remainder, so no frame ever needs the padding byte.
        EXPECT_EQ(fr.length, 288);
        EXPECT_EQ(fr.header[3] >> 6, 3);
    }
    // Position 21 is the 4 header bytes plus the 17 bytes of mono side information, against 36 for
    // the stereo file above.
    EXPECT_EQ(std::string(m.begin() + long(mf[0].offset) + 21, m.begin() + long(mf[0].offset) + 25), "Info");
    expect_checker_passes(mono_out);
}

TEST(EndToEnd, AiffRawAndMupaoptInputs)
{
    NEED_BINARY();
    const std::string aiff = aiff_file("in.aiff", 22050.0, 1, 11025);
    const std::string aiff_out = fixtures::scratch_path("aiff.mp3");
    run_result r = run_mupa({"-b", "32", aiff, aiff_out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Encoding as 22.05 kHz  32 kbps single-ch MPEG-2 Layer III")) << r.err;
    std::vector<frame> f = frames_of(fixtures::read_file(aiff_out));
    ASSERT_FALSE(f.empty());
    // The version bits are the one difference from the 0xFB of the 44.1 kHz streams: 22.05 kHz
    // exists only in MPEG-2.
    EXPECT_EQ(f[0].header[1], 0xF3);  // MPEG-2
    expect_checker_passes(aiff_out);

    const std::string raw = raw_file("in.pcm", 2, 16000);
    const std::string raw_out = fixtures::scratch_path("raw.mp3");
    r = run_mupa({"-r", "-s", "16", "-b", "48", raw, raw_out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Encoding as 16 kHz  48 kbps j-stereo MPEG-2 Layer III")) << r.err;
    expect_checker_passes(raw_out);

    // Settings of "MUPAOPT" reach the encoding; the command line names the files.
    const std::string wav = wave_file("opt.wav", 44100, 2, 8000);
    const std::string opt_out = fixtures::scratch_path("opt.mp3");
    run_options opt;
    // The command line of this run names no bitrate, so the 64 kbit/s looked for in each frame
    // comes from the variable.
    opt.mupaopt = "-b 64";
    r = run_mupa({"-S", wav, opt_out}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    f = frames_of(fixtures::read_file(opt_out));
    ASSERT_FALSE(f.empty());
    for (const frame& fr : f)
        EXPECT_EQ(fr.kbps, 64);
    expect_checker_passes(opt_out);
}

// --- the decoding road ------------------------------------------------------------

struct wave_header {
    uint32_t riff_length, data_length;
    int channels, rate, bits;
    bool ok;
};

// Reads the 44-byte header of 16-bit PCM at fixed offsets, so a file with an additional chunk
// before "data" is refused. Anything refused early comes back with all fields zero and ok false.
wave_header parse_wave(const std::vector<uint8_t>& b)
{
    wave_header h{};
    if (b.size() < 44 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVEfmt ", 8) != 0 ||
        std::memcmp(&b[36], "data", 4) != 0)
        return h;
    h.riff_length = le32(b, 4);
    h.channels = le16(b, 22);
    h.rate = int(le32(b, 24));
    h.bits = le16(b, 34);
    h.data_length = le32(b, 40);
    // Checks that the header agrees with itself. For stereo at 44.1 kHz the block size must be 4
    // and the byte rate 176400. The bits field is not part of ok, so a caller to whom it matters
    // compares it as well.
    h.ok = le32(b, 16) == 16 && le16(b, 20) == 1 && le16(b, 32) == 2 * h.channels &&
           le32(b, 28) == uint32_t(h.rate * 2 * h.channels);
    return h;
}

TEST(EndToEnd, DecodeWritesWaveWithTrueLengthAndStartSkip)
{
    NEED_BINARY();
    const std::string in = wave_file("dec_src.wav", 44100, 2, 30000);
    const std::string mp3 = fixtures::scratch_path("dec_src.mp3");
    ASSERT_EQ(run_mupa({"-S", "-b", "128", in, mp3}).status, 0);
    expect_checker_passes(mp3);
    // The first frame is the Info tag and decodes to no samples, so it is taken off before the
    // expected length is computed.
    const size_t audio_frames = frames_of(fixtures::read_file(mp3)).size() - 1;
    const std::vector<uint8_t> src = fixtures::read_file(mp3);
    const size_t tag = frames_of(src)[0].offset + 36;
    // The encoder delay is a 12-bit number: eight bits in the first byte and the upper half of the
    // next. Bytes 24 0x give 0x240, that is 576.
    const int enc_delay = int((uint32_t(src[tag + 141]) << 4) | (src[tag + 142] >> 4));
    ASSERT_GT(enc_delay, 0);

    // 529 is the Layer III decoder's own delay. It is added to the encoder delay from the tag or
    // to the one given: 529 + 100 = 629. A given 0 behaves as if no option were there, and -5000
    // brings the sum below zero, which means no skipping and no message.
    const struct {
        std::vector<std::string> options;
        int skip;
    } cases[] = {
        {{}, 529 + enc_delay},
        {{"--decode-mp3delay", "100"}, 629},
        {{"--decode-mp3delay", "0"}, 529 + enc_delay},
        {{"--decode-mp3delay", "-5000"}, 0},
    };
    for (const auto& c : cases) {
        const std::string wav = fixtures::scratch_path("dec_out.wav");
        std::vector<std::string> args = {"--decode"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(mp3);
        args.push_back(wav);
        const run_result r = run_mupa(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.skip > 0)
            EXPECT_TRUE(contains(r.err, "skipping initial " + std::to_string(c.skip) +
                                            " samples (encoder+decoder delay)\n"))
                << r.err;
        else
            EXPECT_FALSE(contains(r.err, "skipping initial")) << r.err;
        EXPECT_TRUE(contains(r.err, "input:  ")) << r.err;
        const std::vector<uint8_t> w = fixtures::read_file(wav);
        const wave_header h = parse_wave(w);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.channels, 2);
        EXPECT_EQ(h.rate, 44100);
        EXPECT_EQ(h.bits, 16);
        // Each frame decodes to 1152 samples of 4 bytes and only the start is cut: 20 frames with
        // a skip of 629 would give (23040 - 629) * 4 = 89644 bytes. The RIFF length is 36 more
        // than the data and the file 44 more.
        const uint32_t expected = uint32_t((audio_frames * 1152 - size_t(c.skip)) * 4);
        EXPECT_EQ(h.data_length, expected) << c.skip;
        EXPECT_EQ(h.riff_length, expected + 36);
        EXPECT_EQ(w.size(), size_t(expected) + 44);
    }
}

TEST(EndToEnd, DecodeSkipFollowsTheStreamsLayer)
{
    NEED_BINARY();
    const std::string stream = std::string(MUPA_SHARED_DIR) + "/conformance/l2-fl13.bit";
    if (!exists(stream))
        GTEST_SKIP() << "conformance streams not found";
    // A Layer II stream under a name that says Layer III.
    const std::string mp3 = fixtures::write_fixture("layer2.mp3", fixtures::read_file(stream));
    const std::string wav = fixtures::scratch_path("layer2.wav");
    const run_result r = run_mupa({"--decode", mp3, wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "MPEG-1 Layer II)\n")) << r.err;
    // Layer II has a shorter decoder delay than the 529 of Layer III, so this number shows that
    // the content of the stream chose it and not the .mp3 name.
    EXPECT_TRUE(contains(r.err, "skipping initial 241 samples")) << r.err;
    const wave_header h = parse_wave(fixtures::read_file(wav));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.channels, 1);
    // The stream has 49 frames and one channel of 2-byte samples: (56448 - 241) * 2 = 112414
    // bytes.
    EXPECT_EQ(h.data_length, uint32_t((49 * 1152 - 241) * 2));
}

// The frame numbers and totals of the decoder's progress lines in a run's messages.
std::vector<std::pair<int, int>> decode_progress(const std::string& err)
{
    // A progress line is redrawn after a carriage return, so all of them sit in one captured text
    // and the search restarts just behind each hit. "\rFrame#12/77" gives {12, 77}; a piece in
    // which both numbers cannot be read is left out.
    std::vector<std::pair<int, int>> lines;
    for (size_t p = err.find("\rFrame#"); p != std::string::npos; p = err.find("\rFrame#", p + 1)) {
        int frame = -1, total = -1;
        if (std::sscanf(err.c_str() + p, "\rFrame#%d/%d", &frame, &total) == 2)
            lines.push_back({frame, total});
    }
    return lines;
}

TEST(EndToEnd, DecodeProgressTotalOfAStreamWithoutFrameCount)
{
    NEED_BINARY();
    // Without a tag the length is unknown: the total is estimated from the file's size and
    // the measured frame length, for free format too (whose header gives no bitrate).
    const std::string in = wave_file("progress_in.wav", 44100, 2, 44100 * 2);
    struct row {
        const char* name;
        std::vector<std::string> settings;
    } rows[] = {{"free_format", {"--freeformat", "-b", "200"}}, {"constant_rate", {"-b", "128"}}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const std::string mp3 = fixtures::scratch_path(std::string("progress_") + c.name + ".mp3");
        const std::string wav = fixtures::scratch_path(std::string("progress_") + c.name + ".wav");
        std::vector<std::string> args = c.settings;
        args.insert(args.end(), {"-t", "-S", in, mp3});
        ASSERT_EQ(run_mupa(args).status, 0);
        const run_result r = run_mupa({"--decode", mp3, wav});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::pair<int, int>> lines = decode_progress(r.err);
        ASSERT_FALSE(lines.empty()) << r.err;
        // The number in the last progress line serves as the true frame count, against which the
        // totals are measured.
        const int frames = lines.back().first;
        EXPECT_GT(frames, 70);
        // Each line's total must be within 3 frames of the real count, so an estimate that becomes
        // right only towards the end does not pass.
        for (const auto& [frame, total] : lines)
            EXPECT_TRUE(total >= frames - 3 && total <= frames + 3)
                << "frame " << frame << " of " << total << ", " << frames << " frames decoded";
    }
}

TEST(EndToEnd, RawDecodedOutputAndByteSwap)
{
    NEED_BINARY();
    const std::string in = wave_file("raw_src.wav", 44100, 1, 10000);
    const std::string mp3 = fixtures::scratch_path("raw_src.mp3");
    ASSERT_EQ(run_mupa({"-S", in, mp3}).status, 0);
    expect_checker_passes(mp3);
    const std::string wav = fixtures::scratch_path("raw_ref.wav");
    const std::string raw = fixtures::scratch_path("raw_out.pcm");
    const std::string swapped = fixtures::scratch_path("raw_swapped.pcm");
    ASSERT_EQ(run_mupa({"-S", "--decode", mp3, wav}).status, 0);
    // Together with --decode, -t leaves out the WAVE header, so this file should be the reference
    // without its first 44 bytes. With -x the two bytes of each sample are exchanged as well.
    ASSERT_EQ(run_mupa({"-S", "-t", "--decode", mp3, raw}).status, 0);
    ASSERT_EQ(run_mupa({"-S", "-t", "-x", "--decode", mp3, swapped}).status, 0);
    const std::vector<uint8_t> w = fixtures::read_file(wav);
    const std::vector<uint8_t> p = fixtures::read_file(raw);
    const std::vector<uint8_t> s = fixtures::read_file(swapped);
    ASSERT_EQ(p.size() + 44, w.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), w.begin() + 44));
    ASSERT_EQ(s.size(), p.size());
    // One flag for the whole file gives a single failure instead of one for each sample.
    bool all_swapped = true;
    for (size_t i = 0; i + 1 < p.size(); i += 2)
        all_swapped = all_swapped && s[i] == p[i + 1] && s[i + 1] == p[i];
    EXPECT_TRUE(all_swapped);
}

TEST(EndToEnd, DecodePcmInputSkipsNothing)
{
    NEED_BINARY();
    const std::string in = wave_file("pcm_dec.wav", 22050, 2, 5000);
    const std::string out = fixtures::scratch_path("pcm_dec_out.wav");
    const run_result r = run_mupa({"--decode", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Microsoft WAVE)\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "skipping")) << r.err;
    const std::vector<uint8_t> w = fixtures::read_file(out);
    const std::vector<uint8_t> src = fixtures::read_file(in);
    // PCM input has no codec delay to remove: 5000 stereo samples of 4 bytes come out as 20000
    // bytes, equal to the source's data.
    ASSERT_EQ(parse_wave(w).data_length, 5000u * 4);
    ASSERT_EQ(w.size(), src.size());
    EXPECT_TRUE(std::equal(w.begin() + 44, w.end(), src.begin() + 44));
}

// --- WAVE files as today's programs write them ------------------------------------------

// Samples per channel of a decoded 16-bit WAVE file, and how like the input's first
// channel its first channel is (correlation, 1.0 for the same waveform).
struct decoded_audio {
    // Both fields stay 0 when the decoding fails or the header is not as expected, so the callers'
    // lower bounds on length and likeness report that case.
    size_t frames = 0;
    double likeness = 0.0;
};

// Decodes the stream with the program itself and correlates the first channels sample by sample,
// without searching for a shift. A high likeness therefore also needs the start skip to be right.
// The temporary file is named after the MP3 and is overwritten by a later call for the same one.
decoded_audio decode_and_compare(const std::string& mp3, const fixtures::samples& input, int channels)
{
    decoded_audio d;
    const std::string wav = mp3 + ".wav";
    if (run_mupa({"--decode", "--quiet", mp3, wav}).status != 0)
        return d;
    const std::vector<uint8_t> w = fixtures::read_file(wav);
    const wave_header h = parse_wave(w);
    if (!h.ok || h.channels != channels)
        return d;
    d.frames = (w.size() - 44) / (2 * size_t(channels));
    // The decoded file is usually longer than the input because of the padding, so the comparison
    // ends with the shorter of the two.
    const size_t n = std::min(d.frames, input.size() / size_t(channels));
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = input[i * size_t(channels)];
        const double y = int16_t(le16(w, 44 + 2 * i * size_t(channels)));
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // A silent signal on either side gives 0 instead of a division by zero.
    d.likeness = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
    std::remove(wav.c_str());
    return d;
}

// Each writer's form of one 16-bit stereo signal encodes into the bytes of the plain
// 16-bit PCM file (the samples reach the encoder the same), and that decodes back to the
// input's length and waveform.
TEST(EndToEnd, WaveFormsOfTodaysWritersEncodeTheirSamples)
{
    NEED_BINARY();
    constexpr int kFrames = 30000;
    const fixtures::samples signal = fixtures::test_signal(kFrames, 2, 16);
    // Moves 16-bit samples to the top of a wider word, 8 places for 24 bits and 16 for 32. The
    // detour over uint32_t makes the shift well defined for negative values: -1 shifted by 8
    // becomes -256.
    auto scaled = [&](int shift) {
        fixtures::samples out;
        for (int32_t v : signal)
            out.push_back(int32_t(uint32_t(v) << shift));
        return out;
    };
    // Full scale is 32768, so -32768 becomes -1.0. Dividing by a power of two loses nothing, and a
    // 16-bit value fits the mantissa of a 32-bit float, so both float forms carry exactly the
    // original samples.
    std::vector<double> as_float;
    for (int32_t v : signal)
        as_float.push_back(v / 32768.0);

    fixtures::wave_spec plain;
    plain.data = signal;
    const std::string ref_in = fixtures::write_fixture("form_plain.wav", fixtures::make_wave(plain));
    const std::string ref_mp3 = fixtures::scratch_path("form_plain.mp3");
    ASSERT_EQ(run_mupa({"-S", ref_in, ref_mp3}).status, 0);
    const std::vector<uint8_t> expected = fixtures::read_file(ref_mp3);
    const decoded_audio d = decode_and_compare(ref_mp3, signal, 2);
    // The decoded length may exceed the input by encoder padding, but by less than two frames:
    // from 30000 up to 32303 samples.
    EXPECT_GE(d.frames, size_t(kFrames));
    EXPECT_LT(d.frames, size_t(kFrames + 2 * 1152));
    EXPECT_GT(d.likeness, 0.95);

    struct form {
        const char* name;
        fixtures::wave_spec spec;
        bool from_stdin;
    };
    std::vector<form> forms;
    // Format tag 0xFFFE marks an extensible header, whose real format stands in the tail: 1 for
    // integer PCM, 3 for floating point. A caller fills either data with integer samples or raw
    // with finished bytes, and leaves the other empty.
    auto extensible = [&](int bits, int subformat, fixtures::samples data, std::vector<uint8_t> raw) {
        fixtures::wave_spec w;
        w.format_tag = 0xFFFE;
        w.bits = bits;
        w.data = std::move(data);
        w.raw_data = std::move(raw);
        w.fmt_tail = fixtures::extensible_fmt_tail(bits, 3, subformat);
        return w;
    };
    forms.push_back({"extensible16", extensible(16, 1, signal, {}), false});
    forms.push_back({"extensible24", extensible(24, 1, scaled(8), {}), false});
    forms.push_back({"extensible32", extensible(32, 1, scaled(16), {}), false});
    forms.push_back({"extensible_float32", extensible(32, 3, {}, fixtures::float_bytes(as_float, 32)), false});
    fixtures::wave_spec f32;
    f32.format_tag = 3;
    f32.bits = 32;
    f32.raw_data = fixtures::float_bytes(as_float, 32);
    forms.push_back({"float32", f32, false});
    fixtures::wave_spec f64 = f32;
    f64.bits = 64;
    f64.raw_data = fixtures::float_bytes(as_float, 64);
    forms.push_back({"float64", f64, false});
    for (const int64_t length : {int64_t{0}, int64_t{0xFFFFFFFF}, int64_t{1} << 31}) {
        fixtures::wave_spec w = plain;
        w.data_length = length;
        w.riff_length = length == 0 ? 0 : 0xFFFFFFFF;
        forms.push_back({"unknown_length", w, false});
        forms.push_back({"unknown_length_from_stdin", w, true});
    }
    for (const form& f : forms) {
        // The three unknown-length forms share their file names, so each round writes its files
        // anew and removes them at the end. The failure text includes data_length to tell them
        // apart.
        const std::string in = fixtures::write_fixture(std::string("form_") + f.name + ".wav",
                                                       fixtures::make_wave(f.spec));
        const std::string mp3 = fixtures::scratch_path(std::string("form_") + f.name + ".mp3");
        run_options opt;
        if (f.from_stdin)
            opt.stdin_path = in;
        const run_result r = run_mupa({"-S", f.from_stdin ? "-" : in, mp3}, opt);
        ASSERT_EQ(r.status, 0) << f.name << " " << r.err;
        EXPECT_FALSE(contains(r.err, "Warning")) << f.name << " " << r.err;
        const std::vector<uint8_t> got = fixtures::read_file(mp3);
        // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes instead of printing
        // the contents of both vectors.
        EXPECT_TRUE(got == expected) << f.name << " " << f.spec.data_length << ": " << got.size()
                                     << " bytes, not " << expected.size();
        std::remove(in.c_str());
        std::remove(mp3.c_str());
    }
}

// --- gapless batches ---------------------------------------------------------------

TEST(EndToEnd, GaplessThreeFiles)
{
    NEED_BINARY();
    const std::string dir = fixtures::scratch_path("gapless_out");
    // The result is not looked at because the directory may be left from an earlier run.
    mkdir(dir.c_str(), 0755);
    const std::string a = wave_file("gap_a.wav", 44100, 2, 20000);
    const std::string b = wave_file("gap_b.wav", 44100, 2, 15000);
    const std::string c = wave_file("gap_c.wav", 44100, 2, 10000);
    const run_result r =
        run_mupa({"-S", "--tt", "Title", "--add-id3v2", "--nogapout", dir, "--nogap", a, b, c});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n"))
        << r.err;
    size_t total_frames = 0;
    int index = 0;
    // The names must be in the order of the batch, since index decides which file is treated as
    // its last.
    for (const char* name : {"gap_a", "gap_b", "gap_c"}) {
        const std::string out = dir + "/" + base_name(fixtures::scratch_path(std::string(name) + ".mp3"));
        ASSERT_TRUE(exists(out)) << out;
        const std::vector<uint8_t> bytes = fixtures::read_file(out);
        size_t rest = 0;
        const std::vector<frame> f = frames_of(bytes, &rest);
        ASSERT_FALSE(f.empty()) << out;
        EXPECT_GT(id3v2_size(bytes), 0u) << "each file begins with its ID3v2 tag";
        // No Info tag frame: the first frame is audio.
        const size_t side = f[0].offset + 36;
        EXPECT_NE(std::string(bytes.begin() + long(side), bytes.begin() + long(side) + 4), "Info");
        const bool last = index == 2;
        // The ID3v1 tag of 128 bytes follows just the last file. In the earlier ones the frames
        // must reach the very end, so that the next file continues the sound without a break.
        EXPECT_EQ(rest, last ? 128u : 0u) << out;
        if (last) {
            EXPECT_EQ(std::string(bytes.end() - 128, bytes.end() - 125), "TAG");
        }
        total_frames += f.size();
        expect_checker_passes(out);
        ++index;
    }
    // Together the files hold the samples of all three (and the delay and padding once).
    EXPECT_GE(total_frames * 1152, size_t(45000 + 576));
    EXPECT_LE(total_frames * 1152, size_t(45000 + 576 + 2 * 1152 + 1152));
}

TEST(EndToEnd, GaplessNamesNextToInputsAndMismatchedFormatStops)
{
    NEED_BINARY();
    const std::string a = wave_file("mix_a.wav", 44100, 2, 5000);
    const std::string b = wave_file("mix_b.wav", 22050, 2, 5000);
    const std::string c = wave_file("mix_c.wav", 44100, 2, 5000);
    // Leftovers of an earlier run are removed first, or the existence checks below would not speak
    // of this run.
    for (const char* n : {"mix_a.mp3", "mix_b.mp3", "mix_c.mp3"})
        std::remove(fixtures::scratch_path(n).c_str());
    const run_result r = run_mupa({"-S", "--nogap", a, b, c});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "unlike the first file of the --nogap batch")) << r.err;
    EXPECT_TRUE(exists(fixtures::scratch_path("mix_a.mp3")));
    expect_checker_passes(fixtures::scratch_path("mix_a.mp3"));
    // The second file is refused for its rate before an output is made for it, and the batch goes
    // no further, so the third has none either.
    EXPECT_FALSE(exists(fixtures::scratch_path("mix_b.mp3")));
    EXPECT_FALSE(exists(fixtures::scratch_path("mix_c.mp3")));
}

// A batch that stops at a file that cannot join (another rate, or missing) ends the file
// before it as the last file of a batch: all its samples, then its ID3 version 1 tag.
TEST(EndToEnd, GaplessBatchThatStopsKeepsTheWholeFileBefore)
{
    NEED_BINARY();
    constexpr int kFrames = 20000;
    const fixtures::samples signal = fixtures::test_signal(kFrames, 2, 16);
    fixtures::wave_spec spec;
    spec.data = signal;
    const std::string a = fixtures::write_fixture("stop_a.wav", fixtures::make_wave(spec));
    const std::string other_rate = wave_file("stop_b.wav", 22050, 2, 5000);
    const std::string missing = fixtures::scratch_path("stop_missing.wav");
    std::remove(missing.c_str());
    const std::string a_mp3 = fixtures::scratch_path("stop_a.mp3");

    // The same input encoded alone gives the length to compare with: a batch cut short has to
    // flush its last file just as completely.
    ASSERT_EQ(run_mupa({"-S", "--tt", "Title", a, a_mp3}).status, 0);
    const std::vector<uint8_t> alone = fixtures::read_file(a_mp3);
    const decoded_audio alone_decoded = decode_and_compare(a_mp3, signal, 2);
    ASSERT_GE(alone_decoded.frames, size_t(kFrames));

    const struct {
        std::string next;
        const char* message;
    } cases[] = {
        {other_rate, "unlike the first file of the --nogap batch"},
        {missing, "Could not find"},
    };
    for (const auto& c : cases) {
        // Removed before each round, so the bytes read afterwards can come only from the batch
        // under test.
        std::remove(a_mp3.c_str());
        const run_result r = run_mupa({"-S", "--tt", "Title", "--nogap", a, c.next});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        const std::vector<uint8_t> got = fixtures::read_file(a_mp3);
        // Guards the step back of 128 bytes from the end in the next check.
        ASSERT_GT(got.size(), 128u);
        EXPECT_EQ(std::string(got.end() - 128, got.end() - 125), "TAG") << c.next;
        expect_checker_passes(a_mp3);
        const decoded_audio d = decode_and_compare(a_mp3, signal, 2);
        // Decoded lengths are compared and not the files' bytes, because a --nogap batch writes no
        // Info tag and its streams therefore differ from the one encoded alone.
        EXPECT_EQ(d.frames, alone_decoded.frames) << c.next;
        EXPECT_GT(d.likeness, 0.95) << c.next;
    }
}

TEST(EndToEnd, GaplessStatusCountsEveryFile)
{
    NEED_BINARY();
    // Every write to this device fails as if the disk were full, while opening it succeeds. That
    // reaches the error handling in the middle of an encoding.
    if (!exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const std::string dir = fixtures::scratch_path("gapless_full");
    mkdir(dir.c_str(), 0755);
    const std::string a = wave_file("full_a.wav", 44100, 2, 20000);
    const std::string b = wave_file("full_b.wav", 44100, 2, 20000);
    const std::string c = wave_file("full_c.wav", 44100, 2, 20000);
    // The middle file's output cannot be written.
    const std::string b_out = dir + "/" + base_name(fixtures::scratch_path("full_b.mp3"));
    // symlink fails if the name already exists, so the old link has to go along with the old
    // outputs.
    for (const char* n : {"full_a.mp3", "full_b.mp3", "full_c.mp3"})
        std::remove((dir + "/" + base_name(fixtures::scratch_path(n))).c_str());
    ASSERT_EQ(symlink("/dev/full", b_out.c_str()), 0);
    const run_result r = run_mupa({"-S", "--nogapout", dir, "--nogap", a, b, c});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Error writing mp3 output \n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopping the --nogap batch after the failed file\n")) << r.err;
    EXPECT_TRUE(exists(dir + "/" + base_name(fixtures::scratch_path("full_a.mp3"))));
    expect_checker_passes(dir + "/" + base_name(fixtures::scratch_path("full_a.mp3")));
    // The batch stops at the failed file, so the third output must not even have been created.
    EXPECT_FALSE(exists(dir + "/" + base_name(fixtures::scratch_path("full_c.mp3"))));
    std::remove(b_out.c_str());
}

// --- ID3 texts typed on a UTF-8 console ----------------------------------------------

// UTF-8 of one code point.
void append_utf8(std::string& out, uint32_t cp)
{
    // Each branch puts the upper bits into the lead byte and six bits into each following byte.
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. The code point may not
    // exceed 0x10FFFF.
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A text of an ID3v2.3 frame as a reader shows it, in UTF-8: encoding 0 is
// ISO-8859-1, encoding 1 UTF-16 in the byte order of its byte-order mark. A
// malformed text gives "<bad>".
std::string id3v2_text_as_utf8(const uint8_t* p, size_t n)
{
    // p points at the encoding byte and n counts it too. A closing zero is not stripped, so it
    // would appear in the result and make a comparison with the typed text fail.
    if (n == 0)
        return "<bad>";
    std::string out;
    if (p[0] == 0) {
        // Bytes of ISO-8859-1 are equal to the code points, so they can be handed on one by one.
        for (size_t i = 1; i < n; ++i)
            append_utf8(out, p[i]);
        return out;
    }
    // UTF-16 needs its byte-order mark, and the bytes behind the encoding byte must come in pairs,
    // so n has to be odd.
    if (p[0] != 1 || n < 3 || (n - 1) % 2 != 0)
        return "<bad>";
    const bool little = p[1] == 0xFF && p[2] == 0xFE;
    if (!little && !(p[1] == 0xFE && p[2] == 0xFF))
        return "<bad>";
    for (size_t i = 3; i + 1 < n; i += 2) {
        uint32_t unit = little ? uint32_t(p[i] | p[i + 1] << 8) : uint32_t(p[i] << 8 | p[i + 1]);
        // Two surrogate units make one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step of 2 moves past the second unit, which must not be read again by
        // itself.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < n) {
            const uint32_t low = little ? uint32_t(p[i + 2] | p[i + 3] << 8) : uint32_t(p[i + 2] << 8 | p[i + 3]);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

// The text frames of the ID3v2.3 tag at the start of b, by frame identifier.
std::vector<std::pair<std::string, std::string>> id3v2_text_frames(const std::vector<uint8_t>& b)
{
    std::vector<std::pair<std::string, std::string>> frames;
    const size_t end = id3v2_size(b);
    // The frames begin behind the 10-byte tag header. Without a tag the end is 0 and the loop does
    // not run, so the result is empty.
    size_t pos = 10;
    // A zero byte in place of an identifier is where the padding of the tag starts.
    while (pos + 10 <= end && b[pos] != 0) {
        const std::string id(b.begin() + long(pos), b.begin() + long(pos + 4));
        // Frame sizes in version 2.3 are plain 32-bit numbers, unlike the seven-bit bytes of the
        // tag's own size, and do not count the frame's 10-byte header.
        const size_t len = be32(b, pos + 4);
        if (pos + 10 + len > end)
            break;
        if (id[0] == 'T')
            frames.emplace_back(id, id3v2_text_as_utf8(&b[pos + 10], len));
        pos += 10 + len;
    }
    return frames;
}

TEST(EndToEnd, Id3TextsReadAsTyped)
{
    NEED_BINARY();
    const std::string in = wave_file("id3_utf8.wav", 44100, 2, 4000);
    const std::string out = fixtures::scratch_path("id3_utf8.mp3");
    const std::string title = "Caf\xC3\xA9 cr\xC3\xA8me";                      // accented Latin
    const std::string artist = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";  // Greek
    const std::string album = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";       // Japanese
    const run_result r =
        run_mupa({"-S", "--tt", title, "--ta", artist, "--tl", album, "--tn", "4", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_checker_passes(out);
    const std::vector<uint8_t> b = fixtures::read_file(out);
    ASSERT_GT(id3v2_size(b), 10u) << "text outside ISO-8859-1 calls for the version 2 tag";
    // The comparison covers the order of the frames and also fails on a further text frame that
    // was not asked for.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TIT2", title}, {"TPE1", artist}, {"TALB", album}, {"TRCK", "4"}};
    EXPECT_EQ(id3v2_text_frames(b), expected);
    // Version 1: ISO-8859-1 where the characters have a code, '?' where not.
    ASSERT_GE(b.size(), 128u);
    const std::string v1(b.end() - 128, b.end());
    EXPECT_EQ(v1.substr(0, 3), "TAG");
    // Each field has 30 bytes, filled up with zeros: 10 characters here and 20 zeros. The
    // replacement goes by character, not by byte, so the artist's 16 bytes of UTF-8 become 8
    // question marks and the album's 9 become 3.
    EXPECT_EQ(v1.substr(3, 30), std::string("Caf\xE9 cr\xE8me") + std::string(20, '\0'));
    EXPECT_EQ(v1.substr(33, 30), std::string(8, '?') + std::string(22, '\0'));
    EXPECT_EQ(v1.substr(63, 30), std::string(3, '?') + std::string(27, '\0'));
}

// --- standard streams and failed writes ---------------------------------------------

TEST(EndToEnd, StandardInputToStandardOutput)
{
    NEED_BINARY();
    const std::string in = wave_file("pipe_in.wav", 44100, 2, 20000);
    run_options opt;
    opt.stdin_path = in;
    const run_result r = run_mupa({"-b", "160", "-", "-"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Encoding <stdin> to <stdout>\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "Frame")) << "no progress display for standard input";
    const std::vector<uint8_t> b(r.out.begin(), r.out.end());
    size_t rest = 0;
    const std::vector<frame> f = frames_of(b, &rest);
    ASSERT_GT(f.size(), 10u);
    EXPECT_EQ(rest, 0u);
    // No Info tag on standard output.
    EXPECT_NE(r.out.substr(f[0].offset + 36, 4), "Info");
    const std::string saved = fixtures::write_fixture("pipe_out.mp3", b);
    expect_checker_passes(saved);

    // Raw PCM from standard input; decoding from standard input to standard output.
    opt.stdin_path = raw_file("pipe_in.pcm", 1, 8000);
    // Headerless mono input needs its layout from the options: -m m for one channel and -s 8 for
    // the rate.
    const run_result raw = run_mupa({"-r", "-m", "m", "-s", "8", "-", "-"}, opt);
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::string raw_saved = fixtures::write_fixture(
        "pipe_raw.mp3", std::vector<uint8_t>(raw.out.begin(), raw.out.end()));
    expect_checker_passes(raw_saved);

    opt.stdin_path = saved;
    // A real pipe is needed here: in a file the program could go back and fill in the true
    // lengths. The input is the stream saved from the first run.
    opt.stdout_pipe = true;
    const run_result dec = run_mupa({"--decode", "--mp3input", "-", "-"}, opt);
    ASSERT_EQ(dec.status, 0) << dec.err;
    const wave_header h = parse_wave(std::vector<uint8_t>(dec.out.begin(), dec.out.end()));
    ASSERT_TRUE(h.ok);
    // A pipe cannot seek: the provisional header stays.
    EXPECT_EQ(h.data_length, 0x7FFFFFFFu);
    // The RIFF length is 36 more than the data length: 0x7FFFFFFF + 0x24 = 0x80000023.
    EXPECT_EQ(h.riff_length, 0x80000023u);
    // 20000 stereo samples are 80000 bytes; the bound allows 4000 bytes, or 1000 samples, to be
    // missing.
    EXPECT_GT(dec.out.size(), 44u + 20000u * 4 - 4000);
}

// A writer process that feeds a file's bytes into a pipe or a FIFO, as `cat file` on
// the other side of `mupa <(cat file)` or of a named pipe does. finish() stops it,
// also when it still waits for a reader that never came.
struct stream_feeder {
    // One object drives one writer at a time. Nothing is released on destruction, so whoever
    // starts a writer calls finish() after the run.
    pid_t pid = -1;
    int read_fd = -1;  // the pipe's read end (not for a FIFO)

    // An anonymous pipe: the read end stays open in this process for the program to
    // inherit, the write end lives only in the writer.
    bool start_pipe(const std::vector<uint8_t>& bytes)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            write_all_and_exit(fds[1], bytes);
        }
        // If this process kept the write end, or passed it on to the program, the pipe would never
        // report its end and the program would wait for more data after the last byte.
        close(fds[1]);
        read_fd = fds[0];
        return pid > 0;
    }

    // A FIFO: the writer blocks in its open until the program opens the FIFO.
    bool start_fifo(const std::string& fifo, const std::vector<uint8_t>& bytes)
    {
        // mkfifo fails on an existing name, so a leftover is removed first. The opening for
        // writing is done in the child because it blocks until there is a reader, and the reader
        // is started only after this function returns.
        std::remove(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return false;
        pid = fork();
        if (pid == 0)
            write_all_and_exit(open(fifo.c_str(), O_WRONLY), bytes);
        return pid > 0;
    }

    // Runs in the forked child and never returns to the test code. A write to a pipe may take just
    // a part, so the loop goes on from what was accepted. A descriptor of -1 from a failed open
    // skips the loop and ends with 3.
    [[noreturn]] static void write_all_and_exit(int fd, const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                _exit(2);
            done += size_t(n);
        }
        _exit(fd >= 0 ? 0 : 3);
    }

    void finish()
    {
        // Closing the read end and resetting both members makes a second call do nothing.
        if (read_fd >= 0)
            close(read_fd);
        read_fd = -1;
        if (pid > 0) {
            // SIGKILL also ends a writer blocked in open or write. One that has already exited
            // stays a zombie until the waitpid below, so its process number cannot yet belong to
            // another process.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Inputs that are not regular files are read as standard input is, and give the same
// stream as the file itself; what cannot be read at all is still refused.
TEST(EndToEnd, PipesAndFifosEncodeLikeTheFile)
{
    NEED_BINARY();
    const std::string in = wave_file("stream_src.wav", 44100, 2, 30000);
    const std::vector<uint8_t> in_bytes = fixtures::read_file(in);
    const std::string reference = fixtures::scratch_path("stream_ref.mp3");
    ASSERT_EQ(run_mupa({"-S", in, reference}).status, 0);
    expect_checker_passes(reference);
    const std::vector<uint8_t> expected = fixtures::read_file(reference);
    ASSERT_GT(expected.size(), 1000u);

    enum class feed { fifo, dev_fd, dev_stdin, dash_stdin };
    const struct {
        const char* label;
        feed how;
    } cases[] = {
        {"a FIFO made with mkfifo", feed::fifo},
        {"/dev/fd/N of a pipe, as a process substitution gives", feed::dev_fd},
        {"/dev/stdin when standard input is a pipe", feed::dev_stdin},
        {"- when standard input is a pipe", feed::dash_stdin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stream_feeder feeder;
        const std::string fifo = fixtures::scratch_path("stream_in.fifo");
        std::string name;
        run_options opt;
        if (c.how == feed::fifo) {
            ASSERT_TRUE(feeder.start_fifo(fifo, in_bytes));
            name = fifo;
        } else {
            ASSERT_TRUE(feeder.start_pipe(in_bytes));
            // The program inherits the pipe's read end under the same number, so this name leads
            // to the same pipe in the child as here.
            const std::string fd_name = "/dev/fd/" + std::to_string(feeder.read_fd);
            if (c.how == feed::dev_fd) {
                name = fd_name;
            } else {
                // The child of run_mupa opens this name and makes it descriptor 0, so both
                // "/dev/stdin" and "-" read from the pipe.
                opt.stdin_path = fd_name;  // the program's standard input is the pipe
                name = c.how == feed::dev_stdin ? "/dev/stdin" : "-";
            }
        }
        const std::string out = fixtures::scratch_path("stream_out.mp3");
        std::remove(out.c_str());
        const run_result r = run_mupa({"-S", name, out}, opt);
        // run_mupa has waited for the program by now, so the writer is either done or will not be
        // read from again.
        feeder.finish();
        std::remove(fifo.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "Could not find")) << r.err;
        EXPECT_TRUE(fixtures::read_file(out) == expected) << "not the bytes of the file's own encoding";
    }

    // Still refused, with the opener's message and status: a missing file, a directory.
    const std::string dir = fixtures::scratch_path("stream_dir.wav");
    // The directory has the name of a WAVE file, so it is refused for what it is and not for its
    // extension.
    mkdir(dir.c_str(), 0700);
    const std::string missing = fixtures::scratch_path("stream_missing.wav");
    const std::string out = fixtures::scratch_path("stream_refused.mp3");
    for (const std::string& name : {missing, dir}) {
        const run_result r = run_mupa({"-S", name, out});
        EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "Could not find \"" + name + "\".\n")) << r.err;
    }
    rmdir(dir.c_str());
    // The same-file check holds for a FIFO too: named as both, it is never opened.
    const std::string fifo = fixtures::scratch_path("stream_same.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO would block, as no process holds its other end. The test would then hang
    // instead of failing, so the names have to be compared first.
    const run_result same = run_mupa({"-S", fifo, fifo});
    EXPECT_EQ(same.status, 255) << same.err;
    EXPECT_TRUE(contains(same.err, "Input file and Output file are the same. Abort.\n")) << same.err;
    std::remove(fifo.c_str());
}

TEST(EndToEnd, FailedWritesAreErrors)
{
    NEED_BINARY();
    const std::string in = wave_file("full_in.wav", 44100, 2, 20000);
    if (exists("/dev/full")) {
        run_result r = run_mupa({"-S", in, "/dev/full"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Error writing mp3 output \n")) << r.err;

        const std::string mp3 = fixtures::scratch_path("full_src.mp3");
        ASSERT_EQ(run_mupa({"-S", in, mp3}).status, 0);
        expect_checker_passes(mp3);
        // Decoding reports failed writes with a message of its own, so that road is tested
        // separately, with a stream that was written without errors.
        r = run_mupa({"-S", "--decode", mp3, "/dev/full"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Error writing decoded output \n")) << r.err;
    }
    // Standard output is a pipe whose reader is gone.
    run_options opt;
    // A program ended by SIGPIPE would show as 1013 here, so the expected 1 proves that it saw the
    // error itself.
    opt.stdout_closed_pipe = true;
    const run_result r = run_mupa({"-S", in, "-"}, opt);
    EXPECT_EQ(r.status, 1) << "not killed by SIGPIPE, and not a success: " << r.err;
    EXPECT_TRUE(contains(r.err, "Error writing mp3 output \n")) << r.err;
}

// --- decoding what the program wrote -------------------------------------------------

TEST(EndToEnd, MpegInputReencodes)
{
    NEED_BINARY();
    const std::string in = wave_file("re_src.wav", 44100, 2, 20000);
    const std::string mp3 = fixtures::scratch_path("re_src.mp3");
    ASSERT_EQ(run_mupa({"-S", in, mp3}).status, 0);
    expect_checker_passes(mp3);
    const std::string again = fixtures::scratch_path("re_again.mp3");
    const run_result r = run_mupa({"-b", "160", "--mp3input", mp3, again});
    ASSERT_EQ(r.status, 0) << r.err;
    // The full scratch paths are too long for one line together, so the form with the line break
    // is expected, as for the two names of 40 characters in HeaderLines.
    EXPECT_TRUE(contains(r.err, "Encoding " + mp3 + "\n      to " + again + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Encoding as 44.1 kHz 160 kbps j-stereo MPEG-1")) << r.err;
    const std::vector<frame> f = frames_of(fixtures::read_file(again));
    ASSERT_GT(f.size(), 10u);
    // The second frame is looked at because the first is the tag frame, not audio.
    EXPECT_EQ(f[1].kbps, 160);
    expect_checker_passes(again);
}

}  // namespace

namespace {

TEST(EndToEnd, EmptyInputQuietAndMupaoptPasses)
{
    NEED_BINARY();
    const std::string in = wave_file("empty.wav", 44100, 2, 0);
    const std::string out = fixtures::scratch_path("empty.mp3");
    run_result r = run_mupa({"-S", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<frame> f = frames_of(fixtures::read_file(out));
    // Even without a sample the encoder has its delay to flush, so at least one audio frame
    // follows the tag.
    EXPECT_GE(f.size(), 2u) << "the tag frame and the flushed frames";
    expect_checker_passes(out);

    r = run_mupa({"--quiet", wave_file("quiet.wav", 44100, 1, 3000), out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_checker_passes(out);

    // The command-line pass starts the verbosity afresh; the "MUPAOPT" pass, naming no
    // input, shows the usage and the run goes on.
    run_options opt;
    opt.mupaopt = "--quiet";
    r = run_mupa({"-S", wave_file("optquiet.wav", 44100, 1, 3000), out}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "usage: quoll [options] <infile> [outfile]")) << r.err;
    // The line appears although the variable said --quiet, which shows that the setting did not
    // last into the command-line pass.
    EXPECT_TRUE(contains(r.err, "Encoding as ")) << r.err;
}

TEST(EndToEnd, VariableBitrateHistogramAndXingTag)
{
    NEED_BINARY();
    const std::string in = wave_file("vbr.wav", 44100, 2, 44100);
    const std::string out = fixtures::scratch_path("vbr.mp3");
    const run_result r = run_mupa({"-V", "2", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Histogram rows over the whole VBR range, then the totals.
    for (const char* row : {"\n 32 [", "\n128 [", "\n320 ["})
        EXPECT_TRUE(contains(r.err, row)) << row;
    EXPECT_TRUE(contains(r.err, "\naverage: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Writing MUPA Tag...done\n")) << r.err;
    const std::vector<uint8_t> b = fixtures::read_file(out);
    const std::vector<frame> f = frames_of(b);
    ASSERT_GT(f.size(), 10u);
    // A variable-bitrate stream carries the word "Xing" where a constant one has "Info", at the
    // same place for MPEG-1 stereo: 4 + 32 bytes into the frame.
    EXPECT_EQ(std::string(b.begin() + long(f[0].offset) + 36, b.begin() + long(f[0].offset) + 40), "Xing");
    expect_checker_passes(out);

    // Decoding takes the frame count from the tag for its progress line.
    const run_result d = run_mupa({"--decode", out, fixtures::scratch_path("vbr.wav.out")});
    ASSERT_EQ(d.status, 0) << d.err;
    char frames_text[32];
    // The total is printed left-aligned in six columns and without the tag frame. The spaces
    // belong to the text searched for: "/40" followed by four spaces cannot match a total of 400.
    std::snprintf(frames_text, sizeof frames_text, "/%-6zu", f.size() - 1);
    EXPECT_TRUE(contains(d.err, frames_text)) << d.err.substr(0, 400);
}

}  // namespace

namespace {

TEST(EndToEnd, GaplessOutputThatCannotBeCreated)
{
    NEED_BINARY();
    const std::string dir = fixtures::scratch_path("gapless_nocreate");
    mkdir(dir.c_str(), 0755);
    const std::string a = wave_file("nc_a.wav", 44100, 1, 8000);
    const std::string b = wave_file("nc_b.wav", 44100, 1, 8000);
    const std::string a_out = dir + "/" + base_name(fixtures::scratch_path("nc_a.mp3"));
    const std::string b_out = dir + "/" + base_name(fixtures::scratch_path("nc_b.mp3"));
    std::remove(a_out.c_str());
    std::remove(b_out.c_str());
    // The link points into a directory that does not exist. Creating the output through it fails,
    // although the directory of the link itself is writable.
    ASSERT_EQ(symlink("/nonexistent-dir/x.mp3", b_out.c_str()), 0);
    const run_result r = run_mupa({"-S", "--nogapout", dir, "--nogap", a, b});
    // An output that cannot be opened ends the run with 255, unlike the 1 for a write that fails
    // later. The first file was complete by then and has to remain.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(contains(r.err, "Can't init outfile '" + b_out + "'\n")) << r.err;
    EXPECT_TRUE(exists(a_out));
    expect_checker_passes(a_out);
    std::remove(b_out.c_str());
}

}  // namespace

// --- settings at the edges: whole streams where headers wait long or calls give much ---

namespace {

// out_rate does not configure the run; it is what the stream is checked against, so it has to
// agree with the --resample value in options, or with in_rate if there is none. name becomes part
// of file names and of the test's name and must be unique.
struct edge_case {
    const char* name;
    int in_rate;
    int channels;
    int frames;       // input samples per channel
    int out_rate;     // rate of the stream
    const char* input;  // "silence", "pause" (8 s of silence inside a tone), "tone", "raw"
    std::vector<std::string> options;
};

// The input of a case as a file: WAVE, or headerless PCM for "raw".
std::string edge_input(const edge_case& c)
{
    fixtures::samples s = fixtures::test_signal(c.frames, c.channels, 16);
    // Held as a std::string so that the comparisons below look at the text and not at pointers.
    // "tone" matches none of them and leaves the signal as it is.
    const std::string kind = c.input;
    if (kind == "silence")
        std::fill(s.begin(), s.end(), 0);
    if (kind == "pause") {
        // Samples are interleaved, so positions are multiplied by the channels. At 24 kHz stereo
        // the pause runs from value 96000 to 480000 of the 576000 in 12 seconds, and the tone
        // returns for the last two. Only the end is limited, so such a case has to last at least 2
        // seconds.
        const size_t from = size_t(2 * c.in_rate) * size_t(c.channels);
        const size_t to = std::min(s.size(), from + size_t(8 * c.in_rate) * size_t(c.channels));
        std::fill(s.begin() + long(from), s.begin() + long(to), 0);
    }
    const std::string name = std::string("edge_") + c.name;
    if (kind == "raw")
        return fixtures::write_fixture(name + ".raw", fixtures::make_raw(s, 16, false));
    fixtures::wave_spec spec;
    spec.rate = c.in_rate;
    spec.channels = c.channels;
    spec.data = s;
    return fixtures::write_fixture(name + ".wav", fixtures::make_wave(spec));
}

// True when the frame at the offset carries the VBR/Info tag.
bool is_tag_frame(const std::vector<uint8_t>& b, const streamcheck::frame_info& f)
{
    // The word is searched for because its place depends on version and channels: 13, 21 or 36
    // bytes into the frame, and two more with a CRC. A window of 48 bytes covers all of these.
    const size_t end = std::min(b.size(), f.offset + 48);
    for (size_t i = f.offset + 4; i + 4 <= end; ++i) {
        const std::string word(b.begin() + long(i), b.begin() + long(i) + 4);
        if (word == "Info" || word == "Xing")
            return true;
    }
    return false;
}

class EndToEndEdge : public ::testing::TestWithParam<edge_case> {};

TEST_P(EndToEndEdge, WholeInputEncodedIntoACheckedStream)
{
    NEED_BINARY();
    const edge_case& c = GetParam();
    const std::string in = edge_input(c);
    const std::string out = fixtures::scratch_path(std::string("edge_") + c.name + ".mp3");
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in);
    args.push_back(out);
    const run_result r = run_mupa(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // These texts are looked for even though the run succeeded and was told to be quiet, because
    // such messages could appear without changing the exit status.
    EXPECT_FALSE(contains(r.err, "not big enough")) << r.err;
    EXPECT_FALSE(contains(r.err, "MAX_HEADER_BUF")) << r.err;

    const std::vector<uint8_t> b = fixtures::read_file(out);
    // The walker of the stream checker is used instead of frames_of, which stops at free-format
    // headers. The flag tells whether the walk reached the end of the data.
    bool walked = false;
    const std::vector<streamcheck::frame_info> f = streamcheck::walk_frames(b, &walked);
    EXPECT_TRUE(walked) << "the stream does not walk to its end";
    ASSERT_FALSE(f.empty());
    for (const streamcheck::frame_info& fr : f)
        ASSERT_EQ(fr.samplerate, c.out_rate) << "frame at " << fr.offset;
    // Rates above 24 kHz are MPEG-1 with 1152 samples per frame; the others have 576.
    const int framesize = c.out_rate > 24000 ? 1152 : 576;
    const int64_t audio = int64_t(f.size()) - (is_tag_frame(b, f[0]) ? 1 : 0);
    // The frames hold the delay of 576, every sample of the input at the stream's rate
    // and a padding of 1152 up to one frame more: the whole input is there.
    const int64_t samples = (int64_t(c.frames) * c.out_rate + c.in_rate - 1) / c.in_rate;
    // Taken from crc_silence_cbr8: 308700 samples at 44.1 kHz are 168000 at 24 kHz. With 576 and
    // 1152 added, 169728 need 295 frames of 576, or 169920 samples, which leaves a padding of
    // 1344, inside 1152 to 1727. One frame more or less would fall outside.
    const int64_t padding = audio * framesize - 576 - samples;
    EXPECT_GE(padding, 1152);
    EXPECT_LE(padding, 1152 + framesize - 1);
    expect_checker_passes(out);
}

const std::string kLongTitle(16000, 'T');  // fits 16384 bytes, not with the tag frame too

// The frame sizes explain the choice of cases. 8 kbit/s at 24 kHz is 72 * 8000 / 24000 = 24 bytes,
// of which header, CRC and side information take 4 + 2 + 17 = 23. 13 kbit/s at 48 kHz is 39 bytes
// with 38 taken. 640 kbit/s at 8 kHz is 72 * 640000 / 8000 = 5760. The case names become test
// names and may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, EndToEndEdge,
    ::testing::Values(
        // 24 kHz stereo frames of 8 kbit/s with CRC leave one byte each: silence lets
        // hundreds of headers wait in the reservoir.
        edge_case{"crc_silence_cbr8", 44100, 2, 7 * 44100, 24000, "silence",
                  {"-p", "--resample", "24", "-b", "8"}},
        edge_case{"crc_silence_vbr3", 44100, 2, 7 * 44100, 24000, "silence",
                  {"-p", "--resample", "24", "-V", "3"}},
        edge_case{"crc_pause_vbr5", 24000, 2, 12 * 24000, 24000, "pause", {"-p", "-V", "5"}},
        // 39-byte free-format frames with CRC at 48 kHz stereo: one byte of room each,
        // so the headers of up to 511 frames wait in the reservoir.
        edge_case{"crc_silence_freeformat_13", 48000, 2, 10 * 48000, 48000, "silence",
                  {"-p", "--freeformat", "-b", "13", "--resample", "48"}},
        // One block of input gives 48 frames.
        edge_case{"raw_1k_to_48k", 1000, 2, 10000, 48000, "raw", {"-r", "-s", "1", "--resample", "48"}},
        // 5760-byte free-format frames.
        edge_case{"freeformat_640_at_8k", 44100, 2, 2 * 44100, 8000, "tone",
                  {"--freeformat", "-b", "640", "--resample", "8"}},
        edge_case{"long_id3v2_title", 44100, 2, 44100, 44100, "tone", {"--tt", kLongTitle}}),
    [](const ::testing::TestParamInfo<edge_case>& p) { return std::string(p.param.name); });

// The long title is in the ID3v2 tag ahead of the first frame.
TEST(EndToEnd, LongId3v2TagAheadOfTheFrames)
{
    NEED_BINARY();
    const std::string in = wave_file("long_id3.wav", 44100, 2, 44100);
    const std::string out = fixtures::scratch_path("long_id3.mp3");
    const run_result r = run_mupa({"--quiet", "--tt", kLongTitle, in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> b = fixtures::read_file(out);
    // Both the place of the title and the start of the audio are judged by this size, so a wrong
    // length field in the tag shows up in the sync word check at the end.
    const size_t tag = id3v2_size(b);
    ASSERT_GT(tag, kLongTitle.size());
    ASSERT_LE(tag, b.size());
    EXPECT_NE(std::string(b.begin(), b.begin() + long(tag)).find("TIT2"), std::string::npos);
    EXPECT_NE(std::string(b.begin(), b.begin() + long(tag)).find(kLongTitle), std::string::npos);
    ASSERT_GE(b.size(), tag + 2);
    // The first frame must begin directly where the tag says it ends, with the eleven set bits of
    // the sync word.
    EXPECT_EQ(b[tag], 0xFF);
    EXPECT_EQ(b[tag + 1] & 0xE0, 0xE0);
}

}  // namespace
