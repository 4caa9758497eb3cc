// MPEG audio frame header: the decoded record, the rate tables and the header check.
#ifndef MUPA_DECODER_FRAME_HEADER_H
#define MUPA_DECODER_FRAME_HEADER_H

#include <cstdint>

// Largest frame body (after the 4 header bytes) a reservoir buffer stores: the longest
// frame our encoder writes, free format at 640 kbit/s and 8 kHz (5761 bytes with padding),
// fits.
constexpr int MAXFRAMESIZE = 5760;
// Back-step area in front of each stored frame body (Layer III main_data_begin is 9 bits).
constexpr int RESERVOIR_BACKSTEP = 512;
// One reservoir buffer: back-step area followed by room for one frame body.
constexpr int RESERVOIR_SIZE = RESERVOIR_BACKSTEP + MAXFRAMESIZE;

// Mode values of the header.
constexpr int MODE_STEREO = 0;
constexpr int MODE_JOINT_STEREO = 1;
constexpr int MODE_DUAL_CHANNEL = 2;
constexpr int MODE_MONO = 3;

// One entry of a Layer II allocation table: {bits, d}. A subband's first entry is
// {allocation field width, 0}; then one entry per allocation value 1 .. 2^width - 1:
// d > 0 grouped quantizer with d levels (code of `bits` bits for 3 samples),
// d < 0 ungrouped with `bits` bits per sample and offset d.
struct allocation_entry {
    int16_t bits;
    int16_t d;
};

// The decoded header of the current frame.
struct frame_header {
    int32_t channels;       // 1 for mode 3, else 2
    int32_t joint_bound;    // first jointly coded subband (Layers I/II; set by their decoders)
    int32_t lsf;            // 1 for MPEG-2 and MPEG-2.5
    int32_t mpeg25;         // 1 for MPEG-2.5
    int32_t layer;          // 1, 2 or 3; 0 before the first header of a stream
    int32_t crc_present;    // 1 when a 16-bit CRC follows the header
    int32_t bitrate_index;  // 0-14 (0 free format)
    int32_t rate_slot;      // 0-8, index into freqs
    int32_t padding;
    int32_t private_bit;
    int32_t mode;
    int32_t mode_ext;
    int32_t copyright;
    int32_t original;
    int32_t emphasis;
    int32_t body_size;      // bytes after the header; 0 for free format (measured later)
    int32_t sblimit;        // Layer II subbands with allocation (set by the Layer II decoder)
    const allocation_entry* alloc_table;  // Layer II allocation table (set by the Layer II decoder)
};

// Bitrates in kbit/s by [lsf][layer - 1][bitrate index]; entries 0 and 15 are 0.
extern const int tabsel_123[2][3][16];
// Sample rates in Hz by rate_slot.
extern const long freqs[9];

// 1 when `head` is an acceptable header word (layer 0 = any layer, else only that layer).
int head_check(uint32_t head, int layer);
// Fills `fr` from a header word that head_check accepted; returns 1.
int decode_header(frame_header* fr, uint32_t head);

#endif
