#include "pcm_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend_settings.h"
#include "input_files.h"
#include "mpeg_source.h"

namespace {

// Raw bytes of one block: up to PCM_WORK_SAMPLES items of up to 8 bytes, after the
// lead bytes that the item readers below may touch (8 keep the items aligned).
constexpr size_t raw_lead = 8;
std::array<unsigned char, raw_lead + PCM_WORK_SAMPLES * 8> raw_block;
unsigned char* const raw_items = raw_block.data() + raw_lead;

bool is_mpeg(input_file_type kind)
{
    return kind == input_mp1 || kind == input_mp2 || kind == input_mp3;
}

// Keeps bits 16-31 by truncation, without rounding: 0x1234FFFF gives 0x1234. The shift works on
// the unsigned value, so the sign bit simply moves to bit 15.
inline int16_t upper_half(int32_t v)
{
    return static_cast<int16_t>(static_cast<uint32_t>(v) >> 16);
}

constexpr bool host_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The bytes at b as an unsigned integer in the given byte order, whatever the host's.
inline uint16_t load16(const unsigned char* b, bool big_endian)
{
    uint16_t w;
    std::memcpy(&w, b, sizeof w);
    return big_endian != host_big_endian ? __builtin_bswap16(w) : w;
}

inline uint32_t load32(const unsigned char* b, bool big_endian)
{
    uint32_t w;
    std::memcpy(&w, b, sizeof w);
    return big_endian != host_big_endian ? __builtin_bswap32(w) : w;
}

inline uint64_t load64(const unsigned char* b, bool big_endian)
{
    uint64_t w;
    std::memcpy(&w, b, sizeof w);
    return big_endian != host_big_endian ? __builtin_bswap64(w) : w;
}

// Item formats: the bytes of one item and its left-justified 32-bit value. Each is a
// type of its own, so the conversion loops below have the width and order built in.
// in_groups marks the formats whose loops the compiler vectorises when they run in
// groups of a fixed length; the others are quicker in a plain loop.
// value() may read the byte just before the item: every buffer of raw items handed
// to it keeps one lead byte ahead of the first item.
struct unsigned8_item {
    static constexpr int bytes = 1;
    static constexpr bool in_groups = true;
    // Offset 128, with bits 16-22 set.
    static int32_t value(const unsigned char* b)
    {
        return static_cast<int32_t>(((uint32_t(b[0]) ^ 0x80u) << 24) | 0x7F0000u);
    }
};

template <int Width, bool BigEndian>
struct integer_item {
    static constexpr int bytes = Width;
    static constexpr bool in_groups = Width == 2 || (Width == 4 && !BigEndian);
    static int32_t value(const unsigned char* b)
    {
        uint32_t v;
        if constexpr (Width == 2) {
            v = uint32_t(load16(b, BigEndian)) << 16;
        } else if constexpr (Width == 3) {
            // Four bytes ending with the item's last; the lead byte drops out.
            v = load32(b - 1, BigEndian);
            v = BigEndian ? v << 8 : v & 0xFFFFFF00u;
        } else {
            v = load32(b, BigEndian);
        }
        return static_cast<int32_t>(v);
    }
};

template <int Width, bool BigEndian>
struct float_item {
    static constexpr int bytes = Width;
    static constexpr bool in_groups = false;
    static int32_t value(const unsigned char* b)
    {
        double v;
        if constexpr (Width == 4) {
            const uint32_t bits = load32(b, BigEndian);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            v = f;
        } else {
            const uint64_t bits = load64(b, BigEndian);
            std::memcpy(&v, &bits, sizeof v);
        }
        return float_to_sample(v);
    }
};

// Calls fn with the item format of the given width and order (8-bit items have no
// order); 0 without calling it when there is no such format.
template <class Fn>
int with_item_format(int bytes, bool is_float, bool big_endian, Fn&& fn)
{
    if (is_float) {
        switch (bytes) {
        case 4:
            return big_endian ? fn(float_item<4, true>{}) : fn(float_item<4, false>{});
        case 8:
            return big_endian ? fn(float_item<8, true>{}) : fn(float_item<8, false>{});
        default:
            return 0;
        }
    }
    switch (bytes) {
    case 1:
        return fn(unsigned8_item{});
    case 2:
        return big_endian ? fn(integer_item<2, true>{}) : fn(integer_item<2, false>{});
    case 3:
        return big_endian ? fn(integer_item<3, true>{}) : fn(integer_item<3, false>{});
    case 4:
        return big_endian ? fn(integer_item<4, true>{}) : fn(integer_item<4, false>{});
    default:
        return 0;
    }
}

inline void store(int32_t* to, int32_t v)
{
    *to = v;
}

inline void store(int16_t* to, int32_t v)
{
    *to = upper_half(v);
}

// Runs body(i) for i from 0 to n-1; with InGroups in groups of eight first, loops of a
// fixed length that the compiler can vectorise.
template <bool InGroups, class Body>
inline void for_each_index(int n, Body&& body)
{
    int i = 0;
    if constexpr (InGroups) {
        constexpr int group = 8;
        for (; i + group <= n; i += group)
            for (int k = 0; k < group; ++k)
                body(i + k);
    }
    for (; i < n; ++i)
        body(i);
}

// n items from src, one every Step items, into to[0..n-1]. Kept out of line so that
// the compiler knows the source and target apart.
template <class Item, int Step, class Out>
__attribute__((noinline)) void convert_items(const unsigned char* __restrict src, int n,
                                             Out* __restrict to)
{
    constexpr size_t stride = size_t(Item::bytes) * Step;
    for_each_index<Item::in_groups>(
        n, [&](int i) { store(to + i, Item::value(src + stride * size_t(i))); });
}

// n frames of interleaved items into the left and right arrays; with one channel the
// right array gets n zeros.
template <class Item, class Out>
__attribute__((noinline)) void split_frames(const unsigned char* __restrict src, int n,
                                            int channels, Out* __restrict left,
                                            Out* __restrict right)
{
    if (channels == 2) {
        constexpr size_t frame = size_t(2 * Item::bytes);
        for_each_index<Item::in_groups>(n, [&](int i) {
            store(left + i, Item::value(src + frame * size_t(i)));
            store(right + i, Item::value(src + frame * size_t(i) + Item::bytes));
        });
    } else {
        convert_items<Item, 1>(src, n, left);
        std::fill(right, right + n, Out(0));
    }
}

// The byte order the data is read in: WAVE data is little-endian, AIFF and raw data
// big-endian; the user's -x and the file's own toggle (AIFC "sowt") each turn that round.
bool input_is_big_endian()
{
    const int swap = (g_frontend.swapbytes ? 1 : 0) ^ (g_input.pcm_swap_toggle ? 1 : 0);
    return (swap == 0) != (g_frontend.input_format == input_wave);
}

// Bytes per item of the input's PCM, 8-bit always read unsigned; an unsupported
// integer width ends the process with status 1.
int input_item_bytes()
{
    if (g_input.pcm_float)
        return g_input.pcmbitwidth / 8;
    switch (g_input.pcmbitwidth) {
    case 32:
    case 24:
    case 16:
    case 8:
        return g_input.pcmbitwidth / 8;
    default:
        fputs("Only 8, 16, 24 and 32 bit input files supported \n", stderr);
        exit(1);
    }
}

void exit_on_read_error(FILE* in)
{
    if (ferror(in)) {
        fputs("Error reading input file\n", stderr);
        exit(1);
    }
}

// One fread of up to count items (at most PCM_WORK_SAMPLES) of the input's format
// into raw_items, converted by fn(item format, items read); the number of items read.
// A floating-point width other than 4 or 8 bytes reads nothing.
template <class Fn>
int read_pcm_items(FILE* in, int count, Fn&& fn)
{
    const int bytes = input_item_bytes();
    const bool big_endian = bytes > 1 && input_is_big_endian();
    if (count > PCM_WORK_SAMPLES)
        count = PCM_WORK_SAMPLES;
    const int items = with_item_format(bytes, g_input.pcm_float != 0, big_endian, [&](auto item) {
        if (count <= 0)
            return 0;
        const int got = int(fread(raw_items, size_t(bytes), size_t(count), in));
        fn(item, got);
        return got;
    });
    exit_on_read_error(in);
    return items;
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
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(sample_buffer);

    // Item i's bytes start at bytes_per_sample * i and its value lands at 4 * i. Going
    // from the last run of items to the first, and copying each run's bytes aside
    // before its values are stored, uses every raw byte before it is overwritten.
    with_item_format(bytes_per_sample, false, swap_order != 0, [&](auto item) {
        using Item = decltype(item);
        constexpr int run = 256;
        unsigned char aside[1 + run * Item::bytes];
        aside[0] = 0;  // the lead byte
        for (int end = samples_read; end > 0; end -= run) {
            const int first = end > run ? end - run : 0;
            std::memcpy(aside + 1, raw + size_t(first) * Item::bytes,
                        size_t(end - first) * Item::bytes);
            convert_items<Item, 1>(aside + 1, end - first, sample_buffer + first);
        }
        return 0;
    });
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
        fread(raw_items, size_t(bytes_per_sample), size_t(samples_to_read), pcm_in);
    with_item_format(bytes_per_sample, true, big_endian != 0, [&](auto item) {
        convert_items<decltype(item), 1>(raw_items, int(got), sample_buffer);
        return 0;
    });
    return int(got);
}

int read_samples_pcm(FILE* musicin, int32_t sample_buffer[2304], int frame_size,
                     int samples_to_read)
{
    (void)frame_size;
    return read_pcm_items(musicin, samples_to_read, [&](auto item, int got) {
        convert_items<decltype(item), 1>(raw_items, got, sample_buffer);
    });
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
            if (num_channels == 2) {
                for (int i = 0; i < samples_read; ++i)
                    buffer[1][i] = int32_t(target[1][i]) * 65536;
            } else {
                std::fill(buffer[1], buffer[1] + samples_read, 0);
            }
        }
    } else {
        // The items go straight from the file's bytes into the caller's arrays; a
        // trailing item without its partner is dropped.
        samples_read = 0;
        read_pcm_items(g_input.musicin, num_channels * int(samples_to_read),
                       [&](auto item, int got) {
                           using Item = decltype(item);
                           samples_read = got / num_channels;
                           if (buffer != nullptr)
                               split_frames<Item>(raw_items, samples_read, num_channels,
                                                  buffer[0], buffer[1]);
                           else
                               split_frames<Item>(raw_items, samples_read, num_channels,
                                                  buffer16[0], buffer16[1]);
                       });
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
    // Going through uint16_t keeps the right shift from dragging in sign bits: 0x80FF becomes
    // 0xFF80. A count of zero or less changes nothing.
    for (int i = 0; i < words; ++i) {
        const uint16_t w = static_cast<uint16_t>(loc[i]);
        loc[i] = static_cast<int16_t>(static_cast<uint16_t>((w << 8) | (w >> 8)));
    }
}
