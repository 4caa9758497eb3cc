// Fuzz target: the front end's input reading (WAVE, AIFF/AIFC, raw PCM, MPEG audio through
// the decoder), from opening the file through reading every sample to closing it.
//
// The input is written to a temporary file and read through init_infile, get_audio_block
// and close_infile, as a run of the program does. The reader ends the process on fatal
// input errors (a refused channel count or sample width, no usable MPEG header); such an
// exit is the reader's documented answer, not a fault. The target is linked with
// --wrap=exit: while a reading is under way, exit jumps back here (the status is noted
// and the input counts as refused); at any other time it exits as usual. Only the
// reader's plain C-style frames lie between, none of which owns memory, and the input
// file the opener may have left open is closed (fopen is followed for that).
//
// Input layout:
//   byte 0   bits 0-2 the input kind the options would give: 0, 1, 6, 7 detection from
//            the first bytes (WAVE, AIFF, else raw), 2 raw, 3 MPEG Layer I, 4 Layer II,
//            5 Layer III; bit 3 byte swapping (-x); bits 4-5 the raw sample width 8, 16,
//            24, 32; bit 6 two raw channels; bit 7 read 16-bit blocks (else 32-bit)
//   byte 1   bits 0-1 the block length 384, 576, 1152, 1152
//   the rest the file's bytes
#include <setjmp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend_settings.h"
#include "fuzz_report.h"
#include "input_files.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "pcm_reader.h"

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __wrap_fopen(const char* path, const char* mode);
}

namespace {

jmp_buf exit_return;
bool exit_returns = false;    // an exit now jumps back to the target
FILE* opened_input = nullptr;  // the input file as the opener opened it
std::string input_path;

enum reading_stage { stage_opening, stage_reading, stage_closing };
reading_stage stage = stage_opening;

void write_input_file(const uint8_t* data, size_t size)
{
    FILE* f = __real_fopen(input_path.c_str(), "wb");
    if (f == nullptr)
        fuzz_report::fail("cannot write %s", input_path.c_str());
    if (size > 0 && fwrite(data, 1, size, f) != size)
        fuzz_report::fail("cannot write %s", input_path.c_str());
    if (fclose(f) != 0)
        fuzz_report::fail("cannot write %s", input_path.c_str());
}

constexpr input_file_type kKinds[8] = {input_unknown, input_unknown, input_raw, input_mp1,
                                       input_mp2,     input_mp3,     input_wave, input_unknown};
constexpr int kWidths[4] = {8, 16, 24, 32};
constexpr int kBlocks[4] = {384, 576, 1152, 1152};

bool is_mpeg(input_file_type kind)
{
    return kind == input_mp1 || kind == input_mp2 || kind == input_mp3;
}

// Reads the whole input in blocks, checking every count against what the file can hold.
void read_all(mupa_settings* settings, int block, bool sixteen_bit, size_t file_size)
{
    static int32_t wide[2][1152];
    static int16_t narrow[2][1152];
    const input_file_type kind = g_frontend.input_format;
    const int channels = mupa_get_num_channels(settings);
    if (channels != 1 && channels != 2)
        fuzz_report::fail("the opener left %d channels", channels);
    if (mupa_get_in_samplerate(settings) < 1)
        fuzz_report::fail("the opener left a sample rate of %d", mupa_get_in_samplerate(settings));
    const uint32_t announced = mupa_get_num_samples(settings);
    const bool counted = g_input.count_samples_carefully != 0;

    // No block comes from fewer than four bytes of the file, whatever its kind.
    const size_t max_blocks = file_size / 4 + 8;
    uint64_t total = 0;
    for (size_t k = 0;; ++k) {
        if (k > max_blocks)
            fuzz_report::fail("the reader gives more than %zu blocks from %zu bytes", max_blocks,
                              file_size);
        const int n = sixteen_bit ? get_audio_block(settings, block, nullptr, narrow)
                                  : get_audio_block(settings, block, wide, nullptr);
        // PCM comes in blocks of the length asked for; MPEG input one decoded frame a call.
        const int most = is_mpeg(kind) ? PCM_MAX_BLOCK : block;
        if (n < 0 || n > most)
            fuzz_report::fail("block of %d samples (at most %d)", n, most);
        if (n == 0)
            break;
        total += uint64_t(n);
    }
    if (counted && total > announced)
        fuzz_report::fail("%llu samples read, the header announced %u",
                          static_cast<unsigned long long>(total), announced);
    if (!is_mpeg(kind)) {
        const uint64_t bytes_per_sample = uint64_t(g_input.pcmbitwidth + 7) / 8;
        if (total * uint64_t(channels) * bytes_per_sample > file_size)
            fuzz_report::fail("%llu samples of %d channels read from %zu bytes",
                              static_cast<unsigned long long>(total), channels, file_size);
    }
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exit_returns) {
        exit_returns = false;
        longjmp(exit_return, status == 0 ? 256 : status);
    }
    __real_exit(status);
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode)
{
    FILE* f = __real_fopen(path, mode);
    if (exit_returns && f != nullptr && input_path == path)
        opened_input = f;
    return f;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_report::keep_stderr();
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/mupa_fuzz_input_XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0)
        fuzz_report::fail("cannot create a temporary file from %s", pattern.c_str());
    close(fd);
    input_path = pattern;
    atexit([] { unlink(input_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t options = data[0];
    const int block = kBlocks[data[1] & 3];
    const bool sixteen_bit = (options & 0x80) != 0;
    const size_t file_size = size - 2;
    write_input_file(data + 2, file_size);

    frontend_settings_init(&g_frontend);
    g_frontend.input_format = kKinds[options & 7];
    g_frontend.swapbytes = (options >> 3) & 1;
    g_frontend.in_bitwidth = kWidths[(options >> 4) & 3];
    mupa_settings* settings = mupa_init();
    if (settings == nullptr)
        fuzz_report::fail("mupa_init failed");
    mupa_set_num_channels(settings, (options & 0x40) ? 2 : 1);
    mupa_set_in_samplerate(settings, 44100);

    opened_input = nullptr;
    stage = stage_opening;
    exit_returns = true;
    if (setjmp(exit_return) == 0) {
        init_infile(settings, input_path.c_str());
        stage = stage_reading;
        read_all(settings, block, sixteen_bit, file_size);
        stage = stage_closing;
        close_infile();
        exit_returns = false;
    } else {
        // The reader refused the input and would have ended the process. A file it had
        // opened while reading is closed here (the opener closes its own before it
        // refuses, and close_infile had closed it already if the exit came from there).
        if (stage == stage_reading) {
            FILE* open_file = g_input.musicin != nullptr ? g_input.musicin : opened_input;
            if (open_file != nullptr)
                fclose(open_file);
        }
        g_input.musicin = nullptr;
    }
    opened_input = nullptr;
    mupa_discard_settings(settings);
    return 0;
}
