// VBR/Info tag frame: the first frame of a stream carrying frame and byte counts, a seek
// table and the encoder's delay and padding.
#ifndef MUPA_VBR_TAG_READER_H
#define MUPA_VBR_TAG_READER_H

#include <cstdint>

// ---- Reading a tag -------------------------------------------------------------------

// Flag bits of the tag: which optional fields follow the flags word.
constexpr int32_t FRAMES_FLAG = 0x0001;
constexpr int32_t BYTES_FLAG = 0x0002;
constexpr int32_t TOC_FLAG = 0x0004;
constexpr int32_t VBR_SCALE_FLAG = 0x0008;

constexpr int SEEK_TABLE_ENTRIES = 100;

// What GetVbrTag reads from a tag frame.
struct vbr_tag_data {
    int32_t mpeg1;            // header ID bit: 1 MPEG-1, 0 MPEG-2 or MPEG-2.5
    int32_t sample_rate;      // Hz
    int32_t flags;            // FRAMES_FLAG, BYTES_FLAG, TOC_FLAG, VBR_SCALE_FLAG
    int32_t frames;           // frame count (valid with FRAMES_FLAG)
    int32_t bytes;            // byte count (valid with BYTES_FLAG)
    int32_t quality;          // -1 without VBR_SCALE_FLAG
    uint8_t toc[SEEK_TABLE_ENTRIES];  // seek table (valid with TOC_FLAG)
    int32_t tag_frame_bytes;  // tag frame length without its padding byte
    int32_t enc_delay;        // 0-3000 samples, -1 unknown
    int32_t enc_padding;      // 0-3000 samples, -1 unknown
};

// Bytes a reader should hand to GetVbrTag from the frame header on to see the whole tag
// including the delay and padding (two-channel MPEG-1 needs 180).
constexpr int VBR_TAG_READ_BYTES = 194;

// Reads the tag of the frame at `buf`, of which `size` bytes may be read (header
// included). Returns 1 and fills `tag` when the frame is a Layer III frame carrying a tag
// with a usable frame length, else 0. A frame or byte count out of range clears its flag
// bit; delay and padding beyond `size` read as -1.
int GetVbrTag(vbr_tag_data* tag, const unsigned char* buf, int size);

// 1 when the tag word stands at the tag position of the frame at `buf` (size bytes).
int CheckVbrTag(const unsigned char* buf, int size);

#endif
