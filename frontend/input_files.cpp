#include "input_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "byte_io.h"
#include "mpeg_source.h"
#include "mupatime.h"

input_file_state g_input = {nullptr, 16, 0, 0, 0, input_unknown, 0, 0, 0};

namespace {

// Packs the first character into the top byte, so a tag equals the four file bytes read high byte
// first: "RIFF" gives 0x52494646. The uint8_t casts stop a negative char from spreading its sign
// over the other bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

constexpr uint32_t CHUNK_FORM = fourcc('F', 'O', 'R', 'M');
constexpr uint32_t FORM_TYPE_AIFF = fourcc('A', 'I', 'F', 'F');
constexpr uint32_t FORM_TYPE_AIFC = fourcc('A', 'I', 'F', 'C');
constexpr uint32_t CHUNK_COMM = fourcc('C', 'O', 'M', 'M');
constexpr uint32_t CHUNK_SSND = fourcc('S', 'S', 'N', 'D');
constexpr uint32_t COMPRESSION_NONE = fourcc('N', 'O', 'N', 'E');
constexpr uint32_t COMPRESSION_TWOS = fourcc('t', 'w', 'o', 's');
constexpr uint32_t COMPRESSION_SOWT = fourcc('s', 'o', 'w', 't');

constexpr uint32_t CHUNK_RIFF = fourcc('R', 'I', 'F', 'F');
constexpr uint32_t FORM_TYPE_WAVE = fourcc('W', 'A', 'V', 'E');
constexpr uint32_t CHUNK_FMT = fourcc('f', 'm', 't', ' ');
constexpr uint32_t CHUNK_DATA = fourcc('d', 'a', 't', 'a');

constexpr int WAVE_FORMAT_PCM = 1;
constexpr int WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr int WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
constexpr int MAX_WAVE_CHUNKS = 20;
// "fmt " of WAVE_FORMAT_EXTENSIBLE: the 16 common bytes, then extension size, valid
// bits, channel mask and the subformat GUID.
constexpr uint32_t WAVE_EXTENSIBLE_FMT_BYTES = 40;
// The subformat GUID after its first four bytes (the format tag, little-endian) is the
// same for every format that has a plain tag.
constexpr uint8_t WAVE_SUBFORMAT_TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Failures while opening an input print their message and give the exit status.
int could_not_find(const char* name)
{
    fprintf(stderr, "Could not find \"%s\".\n", name);
    return 1;
}

int unsupported_channels(int channels)
{
    fprintf(stderr, "Unsupported number of channels: %ud\n", static_cast<unsigned>(channels));
    return 1;
}

// The channel count into the settings; 1 and 2 only: 0, or the exit status after the
// message.
int set_channels(mupa_settings* settings, int channels)
{
    if (channels < 1 || channels > 2 || mupa_set_num_channels(settings, channels) < 0)
        return unsupported_channels(channels);
    return 0;
}

bool usable_pcm_width(int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A sample rate a header may announce: a whole number of hertz, at least 1.
bool usable_sample_rate(double rate)
{
    // The upper limit is the largest 32-bit int, which keeps the later cast of an AIFF rate to int
    // defined. isfinite refuses infinities and NaN from the extended-precision field.
    return std::isfinite(rate) && rate >= 1.0 && rate <= 2147483647.0;
}

// The unsigned result keeps chunk lengths of 2^31 and above large in comparisons instead of
// negative.
uint32_t read_u32_low_high(FILE* fp)
{
    return static_cast<uint32_t>(Read32Bits(fp));
}

uint32_t read_u32_high_low(FILE* fp)
{
    return static_cast<uint32_t>(Read32BitsHighLow(fp));
}

// Skips what is left of a chunk body of len bytes after its first `consumed` bytes
// (consumed <= len), and the pad byte that follows a body of odd length.
int skip_chunk_rest(FILE* fp, uint32_t len, uint32_t consumed)
{
    // A body of 5 bytes with none consumed skips 5 + 1 = 6; an 18-byte body with 16 consumed skips
    // 2. The sum is 64 bits wide because 0xFFFFFFFF plus its pad byte would wrap to 0 in 32. A
    // consumed count above len would wrap too, so callers check len first.
    const uint64_t total = uint64_t(len - consumed) + (len & 1u);
    if (total == 0)
        return 0;
    return fskip(fp, static_cast<long>(total), SEEK_CUR);
}

void raw_note()
{
    fputs("Assuming raw pcm input file", stderr);
    fputs(g_frontend.swapbytes ? " : Forcing byte-swapping\n" : "\n", stderr);
}

// The stream buffer of the output file: fewer, larger writes to the system.
std::array<char, 1 << 16> output_buffer;

// Inode numbers repeat across file systems, so the device has to match too.
bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Seeks first and reads forward when that fails. A seek in a regular file can go past its end and
// still succeed, so 0 does not prove that the bytes exist; the chunk walks notice the end through
// feof after their next read.
int fskip(FILE* fp, long offset, int whence)
{
    if (fseek(fp, offset, whence) == 0)
        return 0;
    if (offset < 0) {
        fputs("fskip problem: Mostly the return status of functions is not evaluate so it "
              "is more secure to polute <stderr>.\n",
              stderr);
        return -1;
    }
    char buffer[4096];
    // Counts down by what fread delivered, since a pipe may return less than was asked for. A read
    // of 0 bytes means end or error and must leave the loop, which would otherwise never finish.
    while (offset > 0) {
        const size_t want = offset < long(sizeof buffer) ? size_t(offset) : sizeof buffer;
        const size_t got = fread(buffer, 1, want, fp);
        if (got == 0)
            return -1;
        offset -= long(got);
    }
    return 0;
}

namespace {

// What "fmt " says; tag is the plain format tag (an extensible format's subformat).
struct wave_format {
    int tag = 0;
    int channels = 0;
    int samples_per_sec = 0;
    int bits_per_sample = 0;
};

// The fields of a "fmt " chunk of len bytes, the stream after its length field:
// 0, or -1 when it is too short, cut or cannot be skipped.
int read_wave_format(FILE* sf, uint32_t len, wave_format* fmt)
{
    if (len < 16)
        return -1;
    fmt->tag = Read16BitsLowHigh(sf) & 0xFFFF;
    fmt->channels = Read16BitsLowHigh(sf);
    fmt->samples_per_sec = Read32Bits(sf);
    (void)Read32Bits(sf);         // average bytes per second
    (void)Read16BitsLowHigh(sf);  // block align
    fmt->bits_per_sample = Read16BitsLowHigh(sf);
    uint32_t consumed = 16;
    if (fmt->tag == WAVE_FORMAT_EXTENSIBLE) {
        // The container width above holds the samples; the valid bits and the channel
        // mask do not change how they are read.
        int subformat = 0;
        if (len >= WAVE_EXTENSIBLE_FMT_BYTES) {
            uint8_t ext[24];
            if (fread(ext, 1, sizeof ext, sf) != sizeof ext)
                return -1;
            consumed = WAVE_EXTENSIBLE_FMT_BYTES;
            if (std::memcmp(ext + 12, WAVE_SUBFORMAT_TAIL, sizeof WAVE_SUBFORMAT_TAIL) == 0 &&
                ext[10] == 0 && ext[11] == 0)
                subformat = ext[8] | (ext[9] << 8);
        }
        fmt->tag = subformat;
    }
    if (feof(sf))
        return -1;
    return skip_chunk_rest(sf, len, consumed) != 0 ? -1 : 0;
}

// Bytes of sample data from the stream's position on: the data chunk's length, except
// that a length of 0 or 0xFFFFFFFF (a writer that could not go back to fill it in) and,
// in a regular file, a length past the file's end mean the rest of the input. -1: the
// rest of a stream, of unknown length.
int64_t wave_data_bytes(FILE* sf, uint32_t data_length)
{
    const bool unknown = data_length == 0 || data_length == 0xFFFFFFFFu;
    if (g_input.input_is_stream)
        return unknown ? -1 : int64_t{data_length};
    struct stat sb;
    const long at = ftell(sf);
    if (at < 0 || fstat(fileno(sf), &sb) != 0 || sb.st_size < at)
        return unknown ? -1 : int64_t{data_length};
    const int64_t rest = int64_t{sb.st_size} - at;
    return unknown || int64_t{data_length} > rest ? rest : int64_t{data_length};
}

}  // namespace

int parse_wave_header(mupa_settings* settings, FILE* sf)
{
    (void)Read32Bits(sf);  // RIFF length
    if (read_u32_high_low(sf) != FORM_TYPE_WAVE)
        return 0;

    wave_format fmt;
    uint32_t data_length = 0;
    bool found_data = false;

    for (int loop = 0; loop < MAX_WAVE_CHUNKS; ++loop) {
        const uint32_t type = read_u32_high_low(sf);
        const uint32_t len = read_u32_low_high(sf);
        if (feof(sf))
            return 0;
        if (type == CHUNK_FMT) {
            if (read_wave_format(sf, len, &fmt) != 0)
                return 0;
        } else if (type == CHUNK_DATA) {
            data_length = len;
            found_data = true;
            break;
        } else {
            if (skip_chunk_rest(sf, len, 0) != 0)
                return 0;
        }
    }

    const bool is_float = fmt.tag == WAVE_FORMAT_IEEE_FLOAT;
    if ((fmt.tag != WAVE_FORMAT_PCM && !is_float) || !found_data)
        return 0;

    // Refused before anything divides by them or sizes a buffer with them.
    if (fmt.channels < 1 || fmt.channels > 2)
        return -unsupported_channels(fmt.channels);
    if (is_float && fmt.bits_per_sample != 32 && fmt.bits_per_sample != 64) {
        fputs("Only 32 and 64 bit floating-point input files supported \n", stderr);
        return -1;
    }
    if (!is_float && !usable_pcm_width(fmt.bits_per_sample)) {
        fputs("Only 8, 16, 24 and 32 bit input files supported \n", stderr);
        return -1;
    }
    if (!usable_sample_rate(fmt.samples_per_sec))
        return 0;

    if (set_channels(settings, fmt.channels) != 0)
        return -1;
    mupa_set_in_samplerate(settings, fmt.samples_per_sec);
    const int64_t bytes_per_frame = int64_t{fmt.channels} * ((fmt.bits_per_sample + 7) / 8);
    const int64_t data_bytes = wave_data_bytes(sf, data_length);
    const int64_t frames = data_bytes < 0 ? -1 : data_bytes / bytes_per_frame;
    // Unknown, or too long to count in 32 bits: read to the end of the input.
    mupa_set_num_samples(settings, frames >= 0 && frames < int64_t{MUPA_UNKNOWN_NUM_SAMPLES}
                                       ? uint32_t(frames)
                                       : MUPA_UNKNOWN_NUM_SAMPLES);
    g_input.pcmbitwidth = fmt.bits_per_sample;
    g_input.pcm_float = is_float ? 1 : 0;
    return 1;
}

// Stops at the first failed check, so one message is printed. A description without a COMM chunk
// still has sample_size 0 and is reported as not being 16 bits.
int aiff_check2(const char* file_name, const aiff_info* pii)
{
    if (pii->sample_size != 16) {
        fprintf(stderr, "Sound data is not %i bits in '%s'\n", 16, file_name);
        return 1;
    }
    if (pii->channels != 1 && pii->channels != 2) {
        fprintf(stderr, "Sound data is not mono or stereo in '%s'\n", file_name);
        return 1;
    }
    if (pii->block_size != 0) {
        fprintf(stderr, "Block size is not 0 bytes in '%s'\n", file_name);
        return 1;
    }
    if (!usable_sample_rate(pii->sample_rate)) {
        fprintf(stderr, "Sample rate is not usable in '%s'\n", file_name);
        return 1;
    }
    return 0;
}

int parse_aiff_header(mupa_settings* settings, FILE* sf, const char* name)
{
    // Chunk lengths count against the FORM length as the type and body of each chunk;
    // the walk only moves forward and ends at the end of the file or at a chunk that
    // claims more than the form has left.
    uint32_t remaining = read_u32_high_low(sf);
    const uint32_t form_type = read_u32_high_low(sf);
    if (form_type != FORM_TYPE_AIFF && form_type != FORM_TYPE_AIFC)
        return 0;
    const bool is_aifc = form_type == FORM_TYPE_AIFC;

    aiff_info info = {};
    int swap_toggle = 0;

    while (remaining >= 4) {
        const uint32_t type = read_u32_high_low(sf);
        remaining -= 4;
        const uint32_t len = read_u32_high_low(sf);
        if (feof(sf))
            return 0;

        if (type == CHUNK_SSND) {
            // The sound data chunk's length is not used (streaming writers leave it open).
            info.block_offset = read_u32_high_low(sf);
            info.block_size = read_u32_high_low(sf);
            if (feof(sf))
                return 0;
            if (info.block_offset != 0 &&
                fskip(sf, static_cast<long>(info.block_offset), SEEK_CUR) != 0)
                return 0;
            info.sample_type = CHUNK_SSND;
            break;
        }

        if (len > remaining)
            return 0;
        remaining -= len;
        const uint32_t pad = len & 1u;
        remaining -= (remaining >= pad) ? pad : remaining;

        if (type == CHUNK_COMM) {
            const uint32_t fixed = is_aifc ? 22u : 18u;
            if (len < fixed)
                return 0;
            info.channels = static_cast<int16_t>(Read16BitsHighLow(sf));
            info.sample_frames = read_u32_high_low(sf);
            info.sample_size = static_cast<int16_t>(Read16BitsHighLow(sf));
            info.sample_rate = ReadIeeeExtendedHighLow(sf);
            if (is_aifc) {
                const uint32_t compression = read_u32_high_low(sf);
                if (compression != COMPRESSION_SOWT && compression != COMPRESSION_TWOS &&
                    compression != COMPRESSION_NONE)
                    return 0;
                // Little-endian 16-bit data: read in the order opposite to AIFF's own.
                swap_toggle = (compression == COMPRESSION_SOWT && info.sample_size == 16) ? 1 : 0;
            }
            if (feof(sf))
                return 0;
            if (skip_chunk_rest(sf, len, fixed) != 0)
                return 0;
        } else {
            if (skip_chunk_rest(sf, len, 0) != 0)
                return 0;
        }
    }

    if (info.sample_type != CHUNK_SSND)
        return 0;
    if (aiff_check2(name, &info) != 0)
        return 0;

    if (set_channels(settings, info.channels) != 0)
        return -1;
    mupa_set_in_samplerate(settings, static_cast<int>(info.sample_rate));
    mupa_set_num_samples(settings, info.sample_frames);
    g_input.pcmbitwidth = info.sample_size;
    g_input.pcm_swap_toggle = swap_toggle;
    return 1;
}

int parse_file_header(mupa_settings* settings, FILE* sf, const char* name)
{
    const uint32_t type = read_u32_high_low(sf);
    g_input.count_samples_carefully = 0;
    g_input.pcm_swap_toggle = 0;
    g_input.pcm_float = 0;
    g_frontend.input_format = input_raw;

    if (type == CHUNK_RIFF) {
        const int wave = parse_wave_header(settings, sf);
        if (wave < 0)
            return -wave;
        if (wave > 0) {
            g_frontend.input_format = input_wave;
            // A WAVE file of unknown data length is read to its end.
            g_input.count_samples_carefully =
                uint32_t(mupa_get_num_samples(settings)) != MUPA_UNKNOWN_NUM_SAMPLES;
        } else {
            fputs("Warning: corrupt or unsupported WAVE format\n", stderr);
        }
    } else if (type == CHUNK_FORM) {
        const int aiff = parse_aiff_header(settings, sf, name);
        if (aiff < 0)
            return -aiff;
        if (aiff > 0) {
            g_frontend.input_format = input_aiff;
            g_input.count_samples_carefully = 1;
        }
    }

    if (g_frontend.input_format == input_raw) {
        // Raw PCM from byte 0, in the raw width and the user's byte order.
        g_input.pcm_swap_toggle = 0;
        g_input.pcm_float = 0;
        (void)fseek(sf, 0, SEEK_SET);
        raw_note();
    }
    return 0;
}

// Takes two bytes per sample: 176400 bytes of stereo give 44100. A count that reaches the unknown
// marker is returned as that marker.
uint32_t raw_length_estimate(int64_t file_size, int channels)
{
    if (file_size < 0 || channels < 1)
        return MUPA_UNKNOWN_NUM_SAMPLES;
    const int64_t count = file_size / (2 * int64_t{channels});
    return count < int64_t{MUPA_UNKNOWN_NUM_SAMPLES} ? uint32_t(count) : MUPA_UNKNOWN_NUM_SAMPLES;
}

// 480000 bytes at 128 kbps last 30 seconds, which at 44100 Hz makes 1323000 samples. The limit is
// tested before the conversion, since casting a double that does not fit uint32_t is undefined.
uint32_t mpeg_length_estimate(int64_t file_size, int bitrate_kbps, int samplerate)
{
    if (file_size < 0 || bitrate_kbps <= 0 || samplerate <= 0)
        return MUPA_UNKNOWN_NUM_SAMPLES;
    const double count =
        double(file_size) * 8.0 / (1000.0 * double(bitrate_kbps)) * double(samplerate);
    return count < double(MUPA_UNKNOWN_NUM_SAMPLES) ? uint32_t(count) : MUPA_UNKNOWN_NUM_SAMPLES;
}

namespace {

// Opens the named input ("-": standard input) and notes whether it is a stream:
// 0, or the exit status after the message.
int open_input_stream(const char* in_path, FILE** stream)
{
    g_input.from_stdin = strcmp(in_path, "-") == 0;
    g_input.input_is_stream = g_input.from_stdin;
    if (g_input.from_stdin) {
        *stream = stdin;
        mupa_set_stream_binary_mode(stdin);
        return 0;
    }
    // A directory opens but cannot be read: refused before and after the opening
    // (the name may have changed in between). A FIFO blocks the opening until its
    // writer comes, as any reader of it does.
    struct stat sb;
    if (stat(in_path, &sb) != 0 || S_ISDIR(sb.st_mode))
        return could_not_find(in_path);
    FILE* musicin = fopen(in_path, "rb");
    if (musicin == nullptr)
        return could_not_find(in_path);
    if (fstat(fileno(musicin), &sb) != 0 || S_ISDIR(sb.st_mode)) {
        fclose(musicin);
        return could_not_find(in_path);
    }
    // Anything but a regular file (a pipe, a FIFO, a process substitution's
    // /dev/fd/N, a device) is read as standard input is: forward only, with no
    // length taken from its size.
    g_input.input_is_stream = !S_ISREG(sb.st_mode);
    *stream = musicin;
    return 0;
}

// Examines the opened input by its kind: 0, or the exit status after the message.
int examine_input(mupa_settings* settings, FILE* musicin, const char* in_path)
{
    switch (g_frontend.input_format) {
    case input_mp1:
    case input_mp2:
    case input_mp3:
        // The MPEG input module sets channels, rate and length (with its own estimate).
        return mpeg_input_open(settings, musicin, in_path, g_input.input_is_stream);
    case input_ogg:
        fputs("MUPA not compiled with libvorbis support.\n", stderr);
        return 1;
    case input_raw:
        raw_note();
        return 0;
    default:
        return parse_file_header(settings, musicin, in_path);
    }
}

}  // namespace

int open_sound_file(mupa_settings* settings, const char* in_path, FILE** stream)
{
    *stream = nullptr;
    mupa_set_num_samples(settings, MUPA_UNKNOWN_NUM_SAMPLES);

    FILE* musicin = nullptr;
    int status = open_input_stream(in_path, &musicin);
    if (status != 0)
        return status;

    g_input.requested_format = g_frontend.input_format;
    g_input.pcm_swap_toggle = 0;
    g_input.pcm_float = 0;
    status = examine_input(settings, musicin, in_path);
    if (status != 0) {
        g_frontend.input_format = g_input.requested_format;
        g_input.pcm_swap_toggle = 0;
        g_input.pcm_float = 0;
        if (musicin != stdin)
            fclose(musicin);
        return status;
    }

    // Raw PCM (and an AIFF that gives no length) gets its length from the file's size; a
    // WAVE file's header has said all there is to say.
    const bool estimate = g_frontend.input_format == input_raw ||
                          g_frontend.input_format == input_aiff;
    if (estimate && !g_input.input_is_stream &&
        uint32_t(mupa_get_num_samples(settings)) == MUPA_UNKNOWN_NUM_SAMPLES) {
        const int64_t size = mupa_get_file_size(in_path);
        if (size >= 0)
            mupa_set_num_samples(settings, raw_length_estimate(size, mupa_get_num_channels(settings)));
    }
    *stream = musicin;
    return 0;
}

FILE* OpenSndFile(mupa_settings* settings, const char* in_path)
{
    FILE* musicin = nullptr;
    const int status = open_sound_file(settings, in_path, &musicin);
    if (status != 0)
        exit(status);
    return musicin;
}

int open_infile(mupa_settings* settings, const char* in_path)
{
    g_input.count_samples_carefully = 0;
    g_input.num_samples_read = 0;
    g_input.pcmbitwidth = g_frontend.in_bitwidth;
    return open_sound_file(settings, in_path, &g_input.musicin);
}

void init_infile(mupa_settings* settings, const char* in_path)
{
    const int status = open_infile(settings, in_path);
    if (status != 0)
        exit(status);
}

void CloseSndFile(input_file_type input, FILE* musicin)
{
    (void)input;
    if (fclose(musicin) != 0) {
        fputs("Could not close audio input file\n", stderr);
        exit(2);
    }
}

void close_infile()
{
    FILE* musicin = g_input.musicin;
    g_input.musicin = nullptr;
    const input_file_type kind = g_frontend.input_format;
    g_frontend.input_format = g_input.requested_format;
    g_input.pcm_swap_toggle = 0;
    g_input.pcm_float = 0;
    CloseSndFile(kind, musicin);
}

int input_output_same_file(const char* in_path, const char* out_path)
{
    if (strcmp(out_path, "-") == 0)
        return 0;
    if (strcmp(in_path, out_path) == 0)
        return 1;
    // stat follows symbolic links, so a link to the input is recognised as the input.
    struct stat out_sb;
    if (stat(out_path, &out_sb) != 0)
        return 0;  // the output does not exist yet: it cannot be the input
    struct stat in_sb;
    const int in_ok = strcmp(in_path, "-") == 0 ? fstat(STDIN_FILENO, &in_sb)
                                                : stat(in_path, &in_sb);
    return in_ok == 0 && same_inode(in_sb, out_sb) ? 1 : 0;
}

int output_is_an_input(const char* out_path, const char* const* in_paths, int count)
{
    for (int k = 0; k < count; ++k) {
        // Null entries are passed over before the comparison, which reads the name as a string.
        if (in_paths[k] != nullptr && input_output_same_file(in_paths[k], out_path))
            return 1;
    }
    return 0;
}

FILE* init_outfile(const char* out_path, int decode)
{
    (void)decode;
    if (strcmp(out_path, "-") == 0) {
        mupa_set_stream_binary_mode(stdout);
        return stdout;
    }
    // Never empty the open input, whatever name it goes by.
    if (g_input.musicin != nullptr) {
        struct stat in_sb;
        struct stat out_sb;
        if (fstat(fileno(g_input.musicin), &in_sb) == 0 && stat(out_path, &out_sb) == 0 &&
            same_inode(in_sb, out_sb))
            return nullptr;
    }
    FILE* out = fopen(out_path, "wb+");
    // A buffer of our own: given none, the C library keeps its default size whatever size
    // is asked for. One output is open at a time (a gapless batch closes each before the
    // next), and the buffer outlives every stream.
    if (out != nullptr)
        setvbuf(out, output_buffer.data(), _IOFBF, output_buffer.size());
    return out;
}

int WriteWaveHeader(FILE* fp, uint32_t pcmbytes, int freq, int channels, int bits)
{
    const uint32_t bytes = uint32_t(bits + 7) / 8u;
    WriteBytes(fp, "RIFF", 4);
    // The RIFF length counts what follows its own field: 4 for "WAVE", 8 + 16 for the fmt chunk
    // and 8 for the data chunk's head make 36, plus the samples.
    Write32BitsLowHigh(fp, int(pcmbytes + 36u));
    WriteBytes(fp, "WAVE", 4);
    WriteBytes(fp, "fmt ", 4);
    Write32BitsLowHigh(fp, 16);
    Write16BitsLowHigh(fp, WAVE_FORMAT_PCM);
    Write16BitsLowHigh(fp, channels);
    Write32BitsLowHigh(fp, freq);
    // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 44100 * 2 * 2
    // = 176400 and 4.
    Write32BitsLowHigh(fp, int(uint32_t(freq) * uint32_t(channels) * bytes));
    Write16BitsLowHigh(fp, int(uint32_t(channels) * bytes));
    Write16BitsLowHigh(fp, bits);
    WriteBytes(fp, "data", 4);
    Write32BitsLowHigh(fp, int(pcmbytes));
    // The error indicator stays set once a write fails, so one test here covers the writes above.
    // It also reports an error left on the stream from before the call.
    return ferror(fp) ? -1 : 0;
}
