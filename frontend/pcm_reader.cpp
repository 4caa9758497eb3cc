#include "pcm_reader.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend_settings.h"
#include "input_files.h"
#include "mpeg_source.h"

namespace {

std::array<int32_t, PCM_WORK_SAMPLES> work_buffer;
// Raw bytes of one block of floating-point samples (up to 8 bytes each).
std::array<unsigned char, PCM_WORK_SAMPLES * 8> float_bytes;

bool is_mpeg(input_file_type kind)
{
    return kind == input_mp1 || kind == input_mp2 || kind == input_mp3;
}

inline int16_t upper_half(int32_t v)
{
    return static_cast<int16_t>(static_cast<uint32_t>(v) >> 16);
}

}  // namespace

int unpack_read_samples(int samples_to_read, int bytes_per_sample, int swap_order,
                        int32_t* sample_buffer, FILE* pcm_in)
{
    if (samples_to_read <= 0 || bytes_per_sample < 1 || bytes_per_sample > 4)
        return 0;
    const size_t got = fread(sample_buffer, size_t(bytes_per_sample), size_t(samples_to_read),
                             pcm_in);
    const int samples_read = int(got);
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(sample_buffer);

    // Item i's bytes start at bytes_per_sample * i and its value lands at 4 * i, so
    // going from the last item to the first uses every raw byte before it is overwritten.
    for (int i = samples_read - 1; i >= 0; --i) {
        const unsigned char* b = ip + size_t(i) * size_t(bytes_per_sample);
        uint32_t v;
        switch (bytes_per_sample) {
        case 1:
            v = (uint32_t(b[0] ^ 0x80u) << 24) | 0x7F0000u;
            break;
        case 2:
            v = swap_order ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16)
                           : (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 24);
            break;
        case 3:
            v = swap_order
                    ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8)
                    : (uint32_t(b[0]) << 8) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 24);
            break;
        default:
            v = swap_order ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                 (uint32_t(b[2]) << 8) | uint32_t(b[3])
                           : uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                                 (uint32_t(b[3]) << 24);
            break;
        }
        sample_buffer[i] = static_cast<int32_t>(v);
    }
    return samples_read;
}

int32_t float_to_sample(double v)
{
    // Full scale 1.0 is the full scale of the integer widths; beyond it, clipped.
    const double scaled = v * 2147483648.0;
    if (!(scaled > -2147483648.0))
        return std::isnan(scaled) ? 0 : INT32_MIN;
    if (scaled >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(std::floor(scaled + 0.5));
}

int unpack_float_samples(int samples_to_read, int bytes_per_sample, int big_endian,
                         int32_t* sample_buffer, FILE* pcm_in)
{
    if (samples_to_read <= 0 || (bytes_per_sample != 4 && bytes_per_sample != 8))
        return 0;
    if (samples_to_read > PCM_WORK_SAMPLES)
        samples_to_read = PCM_WORK_SAMPLES;
    const size_t got =
        fread(float_bytes.data(), size_t(bytes_per_sample), size_t(samples_to_read), pcm_in);
    for (size_t i = 0; i < got; ++i) {
        const unsigned char* b = float_bytes.data() + i * size_t(bytes_per_sample);
        uint64_t bits = 0;
        for (int k = 0; k < bytes_per_sample; ++k) {
            const int at = big_endian ? k : bytes_per_sample - 1 - k;
            bits = (bits << 8) | b[at];
        }
        double v;
        if (bytes_per_sample == 4) {
            const uint32_t narrow = uint32_t(bits);
            float f;
            std::memcpy(&f, &narrow, sizeof f);
            v = f;
        } else {
            std::memcpy(&v, &bits, sizeof v);
        }
        sample_buffer[i] = float_to_sample(v);
    }
    return int(got);
}

int read_samples_pcm(FILE* musicin, int32_t sample_buffer[2304], int frame_size,
                     int samples_to_read)
{
    (void)frame_size;
    if (samples_to_read > PCM_WORK_SAMPLES)
        samples_to_read = PCM_WORK_SAMPLES;

    // WAVE data is little-endian, AIFF and raw data big-endian; the user's -x and
    // the file's own toggle (AIFC "sowt") each turn that round.
    const int swap = (g_frontend.swapbytes ? 1 : 0) ^ (g_input.pcm_swap_toggle ? 1 : 0);
    const int big_endian = (swap == 0) != (g_frontend.input_format == input_wave);

    int samples_read;
    if (g_input.pcm_float) {
        samples_read = unpack_float_samples(samples_to_read, g_input.pcmbitwidth / 8, big_endian,
                                            sample_buffer, musicin);
        if (ferror(musicin)) {
            fputs("Error reading input file\n", stderr);
            exit(1);
        }
        return samples_read;
    }
    switch (g_input.pcmbitwidth) {
    case 32:
    case 24:
    case 16:
        samples_read = unpack_read_samples(samples_to_read, g_input.pcmbitwidth / 8, big_endian,
                                           sample_buffer, musicin);
        break;
    case 8:
        samples_read = unpack_read_samples(samples_to_read, 1, 0, sample_buffer, musicin);
        break;
    default:
        fputs("Only 8, 16, 24 and 32 bit input files supported \n", stderr);
        exit(1);
    }
    if (ferror(musicin)) {
        fputs("Error reading input file\n", stderr);
        exit(1);
    }
    return samples_read;
}

int get_audio_block(mupa_settings* settings, int frame_size, int32_t buffer[2][1152],
                    int16_t buffer16[2][1152])
{
    const int num_channels = mupa_get_num_channels(settings);
    if (num_channels < 1 || num_channels > 2 || frame_size <= 0)
        return 0;
    if (frame_size > PCM_MAX_BLOCK)
        frame_size = PCM_MAX_BLOCK;

    const uint32_t num_samples = static_cast<uint32_t>(mupa_get_num_samples(settings));
    uint32_t samples_to_read = uint32_t(frame_size);
    if (g_input.count_samples_carefully) {
        const uint32_t done = g_input.num_samples_read < num_samples ? g_input.num_samples_read
                                                                     : num_samples;
        const uint32_t remaining = num_samples - done;
        if (remaining < samples_to_read)
            samples_to_read = remaining;
    }

    int samples_read;
    if (is_mpeg(g_frontend.input_format)) {
        static int16_t decoded[2][1152];
        int16_t(*target)[1152] = buffer16 != nullptr ? buffer16 : decoded;
        samples_read = read_samples_mp3(settings, g_input.musicin, target, num_channels);
        if (samples_read < 0)
            samples_read = 0;
        if (samples_read > PCM_MAX_BLOCK)
            samples_read = PCM_MAX_BLOCK;
        if (buffer != nullptr) {
            for (int i = 0; i < samples_read; ++i)
                buffer[0][i] = int32_t(target[0][i]) * 65536;
            for (int i = 0; i < samples_read; ++i)
                buffer[1][i] = num_channels == 2 ? int32_t(target[1][i]) * 65536 : 0;
        }
    } else {
        int32_t* raw = work_buffer.data();
        const int items = read_samples_pcm(g_input.musicin, raw, num_channels * frame_size,
                                           num_channels * int(samples_to_read));
        samples_read = items / num_channels;
        if (buffer != nullptr) {
            if (num_channels == 2) {
                for (int i = 0; i < samples_read; ++i) {
                    buffer[0][i] = raw[2 * i];
                    buffer[1][i] = raw[2 * i + 1];
                }
            } else {
                for (int i = 0; i < samples_read; ++i) {
                    buffer[0][i] = raw[i];
                    buffer[1][i] = 0;
                }
            }
        } else {
            if (num_channels == 2) {
                for (int i = 0; i < samples_read; ++i) {
                    buffer16[0][i] = upper_half(raw[2 * i]);
                    buffer16[1][i] = upper_half(raw[2 * i + 1]);
                }
            } else {
                for (int i = 0; i < samples_read; ++i) {
                    buffer16[0][i] = upper_half(raw[i]);
                    buffer16[1][i] = 0;
                }
            }
        }
    }

    if (num_samples != MUPA_UNKNOWN_NUM_SAMPLES)
        g_input.num_samples_read += uint32_t(samples_read);
    return samples_read;
}

int get_audio_common(mupa_settings* settings, int32_t buffer[2][1152], int16_t buffer16[2][1152])
{
    return get_audio_block(settings, mupa_get_framesize(settings), buffer, buffer16);
}

int get_audio(mupa_settings* settings, int32_t buffer[2][1152])
{
    return get_audio_common(settings, buffer, nullptr);
}

int get_audio16(mupa_settings* settings, int16_t buffer16[2][1152])
{
    return get_audio_common(settings, nullptr, buffer16);
}

void SwapBytesInWords(int16_t* loc, int words)
{
    for (int i = 0; i < words; ++i) {
        const uint16_t w = static_cast<uint16_t>(loc[i]);
        loc[i] = static_cast<int16_t>(static_cast<uint16_t>((w << 8) | (w >> 8)));
    }
}
