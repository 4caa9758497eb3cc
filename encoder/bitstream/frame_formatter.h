// Frame formatter: header and side information composed in the bit writer's ring, then
// the main data (scalefactors and Huffman codes) of every granule and channel.
#ifndef MUPA_FRAME_FORMATTER_H
#define MUPA_FRAME_FORMATTER_H

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "encoder_state.h"

// Writes one frame of bitsPerFrame bits. 0, or mupa_err_header_ring_full.
int format_bitstream(mupa_settings* settings, int bitsPerFrame);

// Composes header and side information in the ring and schedules the next
// header. 0, or mupa_err_header_ring_full (nothing composed).
int encodeSideInfo2(mupa_settings* settings, int bitsPerFrame);

// Writes the main data of every granule and channel; returns its bits.
int writeMainData(mupa_settings* settings);

// Writes the big-values pairs of lines start..end-1 with table t; returns bits.
int Huffmancodebits(encoder_state* state, int t, int start, int end,
                    const granule_coding* gi);

// Frame CRC over header bytes 2-3 and bytes 6..sideinfo_bytes-1 into bytes 4-5.
void CRC_writeheader(const encoder_state* state, uint8_t* header);

#endif
