// Reading the VBR/Info tag frame.
#include "vbr_tag_reader.h"

#include <cstring>

#include "rate_tables.h"

// ---- Reading a tag -------------------------------------------------------------------

namespace {

// Longest frame the tag writer uses; a longer claimed length is not a tag frame.
constexpr int MAX_TAG_FRAME_BYTES = 2880;
// Largest frame count whose sample count (1152 per frame) still fits 32 bits unsigned.
constexpr int32_t MAX_TAG_FRAMES = static_cast<int32_t>(0xFFFFFFFFu / 1152u);

int32_t read_be32(const unsigned char* p)
{
    // Widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24 would
    // overflow an int. Counts from 0x80000000 up come out negative, which the range tests in
    // GetVbrTag rely on.
    const uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                       (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return static_cast<int32_t>(v);
}

// Position of the tag word: after the side information (CRC not counted).
int tag_offset(const unsigned char* buf)
{
    // Needs four readable bytes, which both callers check first. The results are the 4 header
    // bytes plus side information of 32, 17 or 9 bytes; mode 3 is mono.
    const int id = (buf[1] >> 3) & 1;
    const int mode = (buf[3] >> 6) & 3;
    if (id)
        return mode != 3 ? 36 : 21;
    return mode != 3 ? 21 : 13;
}

bool tag_word_at(const unsigned char* p)
{
    return (p[0] == 'X' || p[0] == 'I') && (p[1] == 'i' || p[1] == 'n') &&
           (p[2] == 'n' || p[2] == 'f') && (p[3] == 'g' || p[3] == 'o');
}

}  // namespace

int CheckVbrTag(const unsigned char* buf, int size)
{
    if (buf == nullptr || size < 4)
        return 0;
    const int t = tag_offset(buf);
    if (t + 4 > size)
        return 0;
    return tag_word_at(buf + t) ? 1 : 0;
}

int GetVbrTag(vbr_tag_data* tag, const unsigned char* buf, int size)
{
    if (tag == nullptr || buf == nullptr || size < 4)
        return 0;
    // Cleared before the header tests, so a failed parse leaves no field marked as present.
    tag->flags = 0;
    // A Layer III frame header.
    if (buf[0] != 0xFF || (buf[1] & 0xE0) != 0xE0 || ((buf[1] >> 1) & 3) != 1)
        return 0;
    const int id = (buf[1] >> 3) & 1;
    const int rate_index = (buf[2] >> 2) & 3;
    const int bitrate_index = buf[2] >> 4;
    const int row = (buf[1] >> 4) == 0xE ? 2 : id;
    // The row is id even for MPEG-2.5, whose bitrates equal those of MPEG-2; only the sample rates
    // need row 2.
    const int kbps = bitrate_table[id][bitrate_index];
    const int sample_rate = samplerate_table[row][rate_index];

    int p = tag_offset(buf);
    if (p + 8 > size || !tag_word_at(buf + p))
        return 0;
    p += 4;
    if (sample_rate <= 0 || kbps <= 0)
        return 0;
    // Padding is not counted: MPEG-1 at 128 kbit/s and 44100 Hz gives 2 * 72000 * 128 / 44100 =
    // 417.
    const long frame_bytes = (id + 1L) * 72000L * kbps / sample_rate;
    if (frame_bytes <= 0 || frame_bytes > MAX_TAG_FRAME_BYTES)
        return 0;

    int32_t flags = read_be32(buf + p) & 0xF;
    p += 4;
    int32_t frames = 0, bytes = 0, quality = -1;
    uint8_t toc[SEEK_TABLE_ENTRIES];
    if (flags & FRAMES_FLAG) {
        if (p + 4 > size)
            return 0;
        frames = read_be32(buf + p);
        p += 4;
        // An implausible count only loses its flag; p has already passed the field, so the later
        // ones are still found.
        if (frames < 0 || frames > MAX_TAG_FRAMES)
            flags &= ~FRAMES_FLAG;
    }
    if (flags & BYTES_FLAG) {
        if (p + 4 > size)
            return 0;
        bytes = read_be32(buf + p);
        p += 4;
        if (bytes < 0)
            flags &= ~BYTES_FLAG;
    }
    if (flags & TOC_FLAG) {
        if (p + SEEK_TABLE_ENTRIES > size)
            return 0;
        std::memcpy(toc, buf + p, SEEK_TABLE_ENTRIES);
        p += SEEK_TABLE_ENTRIES;
    }
    if (flags & VBR_SCALE_FLAG) {
        if (p + 4 > size)
            return 0;
        quality = read_be32(buf + p);
        p += 4;
    }

    // Past the last failure return, the results are stored. Frames, bytes and toc keep their old
    // contents when their flag is clear, so callers must test flags first.
    tag->mpeg1 = id;
    tag->sample_rate = sample_rate;
    tag->flags = flags;
    if (flags & FRAMES_FLAG)
        tag->frames = frames;
    if (flags & BYTES_FLAG)
        tag->bytes = bytes;
    if (flags & TOC_FLAG)
        std::memcpy(tag->toc, toc, SEEK_TABLE_ENTRIES);
    tag->quality = quality;
    tag->tag_frame_bytes = static_cast<int32_t>(frame_bytes);

    // The encoder-information block: delay and padding 21 bytes further on.
    p += 21;
    int delay = -1, padding = -1;
    // A buffer that ends before these three bytes still counts as success, with both values -1.
    if (p + 3 <= size) {
        // Two 12-bit numbers share three bytes: 24 04 B0 (hex) gives delay 0x240 = 576 and padding
        // 0x4B0 = 1200.
        delay = (buf[p] << 4) + (buf[p + 1] >> 4);
        padding = ((buf[p + 1] & 0xF) << 8) + buf[p + 2];
        if (delay > 3000)
            delay = -1;
        if (padding > 3000)
            padding = -1;
    }
    tag->enc_delay = delay;
    tag->enc_padding = padding;
    return 1;
}
