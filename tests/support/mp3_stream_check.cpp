/*
 * Splits an MP3 byte buffer into frames and runs an external Python checker on files. The walk
 * skips a leading ID3v2 tag and a trailing 128-byte tag, then goes from header to header by
 * computed or measured length. For the checker, the usual order is to ask whether it is available,
 * write the bytes to a temporary file, run it on that path and pick numbers out of its JSON
 * output.
 */
#include "mp3_stream_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace streamcheck {

namespace {

const int kbps_table[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},      // MPEG-2, 2.5
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}};  // MPEG-1

// All checks come before the first write, so f is unchanged on false. A length of 0 marks free
// format, and the caller must then measure the frame.
bool parse(const std::vector<uint8_t>& b, size_t i, frame_info* f) {
    if (i + 4 > b.size() || b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) return false;
    const int ver = (b[i + 1] >> 3) & 3;
    const int layer = (b[i + 1] >> 1) & 3;
    const int br = b[i + 2] >> 4;
    const int sr = (b[i + 2] >> 2) & 3;
    if (ver == 1 || layer != 1 || br == 15 || sr == 3) return false;
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000},
                                    {44100, 48000, 32000}};
    f->offset = i;
    f->version_bits = ver;
    f->bitrate_index = br;
    f->samplerate = rates[ver][sr];
    f->padding = (b[i + 2] >> 1) & 1;
    f->crc = (b[i + 1] & 1) ? 0 : 1;
    f->mode = b[i + 3] >> 6;
    f->mode_ext = (b[i + 3] >> 4) & 3;
    const int kbps = kbps_table[ver == 3 ? 1 : 0][br];
    f->length = br == 0 ? 0 : (ver == 3 ? 144000 : 72000) * kbps / f->samplerate + f->padding;
    return true;
}

}  // namespace

// The size has four bytes of 7 bits each: 00 00 02 01 means 2 * 128 + 1 = 257, and the 10-byte
// header brings the result to 267. Returns 0 when there is no tag.
size_t id3v2_length(const std::vector<uint8_t>& b) {
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    return 10 + ((static_cast<size_t>(b[6] & 0x7F) << 21) | (static_cast<size_t>(b[7] & 0x7F) << 14) |
                 (static_cast<size_t>(b[8] & 0x7F) << 7) | static_cast<size_t>(b[9] & 0x7F));
}

// On a bad header or a cut frame, returns the frames found up to there and sets ok to false. ok
// may be null.
std::vector<frame_info> walk_frames(const std::vector<uint8_t>& b, bool* ok) {
    std::vector<frame_info> frames;
    size_t i = id3v2_length(b);
    size_t end = b.size();
    // Comparing with i + 128 keeps the index from going below zero and the trailer from
    // overlapping the leading tag.
    if (end >= i + 128 && b[end - 128] == 'T' && b[end - 127] == 'A' && b[end - 126] == 'G') end -= 128;
    bool good = true;
    while (i < end) {
        frame_info f{};
        if (!parse(b, i, &f)) {
            good = false;
            break;
        }
        if (f.length == 0) {
            // Free format: the frame ends at the next header of the same kind.
            size_t j = i + 4;
            frame_info g{};
            while (j < end && !(parse(b, j, &g) && g.bitrate_index == 0 &&
                                g.samplerate == f.samplerate && g.version_bits == f.version_bits))
                ++j;
            f.length = static_cast<int>(j - i);
        }
        // A length of at least 4 also guarantees that the loop moves forward.
        if (i + static_cast<size_t>(f.length) > end || f.length < 4) {
            good = false;
            break;
        }
        frames.push_back(f);
        i += static_cast<size_t>(f.length);
    }
    if (ok != nullptr) *ok = good;
    return frames;
}

// Returns an empty string if the file cannot be opened or the write fails. The name carries no
// process id, so tests that run at once need different names.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
#ifdef MUPA_TEST_TMPDIR
    const std::string path = std::string(MUPA_TEST_TMPDIR) + "/" + name;
#else
    const std::string path = "/tmp/" + name;
#endif
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "";
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? path : "";
}

static std::string checker_path() {
#ifdef MUPA_SHARED_DIR
    return std::string(MUPA_SHARED_DIR) + "/tools/mp3check.py";
#else
    return "";
#endif
}

// Needs both the script and a working python3; an empty path means the build set no shared
// directory.
bool mp3check_available() {
    struct stat st {};
    const std::string path = checker_path();
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    return std::system("python3 -c 'pass' >/dev/null 2>&1") == 0;
}

// Standard error is merged into the output, so the checker's messages are kept beside its JSON.
check_result run_mp3check(const std::string& path) {
    check_result r;
    const std::string cmd = "python3 '" + checker_path() + "' '" + path + "' --json 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) r.output.append(chunk, n);
    const int status = pclose(p);
    // -1 stands for a checker that did not exit normally, for example one ended by a signal.
    r.exit_code = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

// A plain text search, not a parser: it takes the first match at any depth and expects exactly one
// space after the colon. A value that does not start with a number, such as null, gives the
// fallback.
long json_int(const std::string& json, const std::string& key, long fallback) {
    const std::string pattern = "\"" + key + "\": ";
    const size_t at = json.find(pattern);
    if (at == std::string::npos) return fallback;
    char* end = nullptr;
    const long v = std::strtol(json.c_str() + at + pattern.size(), &end, 10);
    return end == json.c_str() + at + pattern.size() ? fallback : v;
}

}  // namespace streamcheck
