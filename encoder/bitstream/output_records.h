// Records of the output stage kept inside encoder_state: the bit buffer and
// its ring of prepared frame headers, the ID3 record and the seek-table
// samples of the VBR/Info tag. Plain data only; the routines that work on
// them are in bitstream.h, id3tag.h and vbr_tag.h.
#ifndef MUPA_OUTPUT_RECORDS_H
#define MUPA_OUTPUT_RECORDS_H

#include <cstdint>
#include <vector>

constexpr int BIT_BUFFER_SIZE = 16384;          // initial size of the output bit buffer
constexpr int BIT_BUFFER_LIMIT = 16 * 1024 * 1024;  // the buffer never grows beyond this

// The output bit buffer. Bytes are appended most significant bit first.
struct bit_stream_state {
    std::vector<uint8_t> buf;  // the bytes; grows on demand up to buf_limit
    int buf_size;              // bytes usable in buf (its current size)
    int bits_written;          // stream clock: bits since init or the last rebase
    int byte_index;            // byte being filled; -1 when nothing is pending
    int bits_free;             // free bits in that byte; 0 starts a new byte
    int buf_limit;             // largest size the buffer may grow to
    int overflow;              // 1 once a write could not be stored: the stream is broken
};

// One header and side-information block composed ahead of its stream position.
constexpr int PREPARED_HEADER_BYTES = 40;
struct prepared_header {
    int write_at;                          // bits_written at which it is inserted
    int ptr;                               // bit cursor while composing
    uint8_t buf[PREPARED_HEADER_BYTES];    // header, CRC, side information
};

// ---- ID3 record ----
enum id3tag_flag_bits : uint32_t {
    id3_flag_changed = 1,   // some field was set; without it no tag at all
    id3_flag_add_v2 = 2,    // version 2 even when version 1 holds every field
    id3_flag_v1_only = 4,
    id3_flag_v2_only = 8,
    id3_flag_space_v1 = 16, // pad version 1 text fields with blanks
    id3_flag_pad_v2 = 32    // 128 bytes of padding after the version 2 frames
};

struct id3tag_data {
    uint32_t flags;
    const char* title;      // caller's texts, held by reference
    const char* artist;
    const char* album;
    int year;               // 1-9999, 0 none
    const char* comment;
    int track;              // 1-255, 0 none
    int genre = 255;        // 0-147, 255 none (also in a fresh record)
};

// ---- Seek table of the VBR/Info tag ----
constexpr int VBR_SEEK_MARKS = 400;
struct vbr_seek_table {
    int64_t kbps_sum;           // sum of the bitrates of the frames counted (64 bits: no overflow on long streams)
    int32_t frames_since_mark;
    int32_t frames_per_mark;    // 1, doubled at every compaction
    int32_t marks_stored;
    int32_t mark_capacity;      // 400, or 0 while the allocation has failed
    std::vector<int64_t> marks; // marks[k] = kbps_sum after (k + 1) * frames_per_mark frames
};

#endif
