// VBR/Info tag, writer side: reserving the tag frame, recording the frames,
// rewriting the reserved frame in the finished file. The CRC-16/ARC of the tag and
// of the audio data is in bitstream/music_crc.h, the reader in vbr_tag_reader.h.
#ifndef MUPA_VBR_TAG_WRITER_H
#define MUPA_VBR_TAG_WRITER_H

#include <cstdint>
#include <cstdio>

#include "bitstream/music_crc.h"

struct mupa_settings;

// Start of a stream: reserves the tag frame (zero bytes through the bit writer) or turns
// the tag off when the frame cannot hold it; restarts the seek table and the audio
// checksum. Returns 0.
int InitVbrTag(mupa_settings* settings);

// Records the frame just written (its bitrate) for the seek table and the frame count.
void AddVbrFrame(mupa_settings* settings);

// Rewrites the reserved frame of the finished file (open for reading and writing).
// 0, or -1 when anything cannot be read, checked or written (nothing is written then).
int PutVbrTag(mupa_settings* settings, FILE* file);

// Writes the 40-byte encoder-information block at out, continuing the tag CRC crc over
// its first 38 bytes and storing it in the last two. file_size and id3v2_size are the
// output file's and its ID3v2 tag's sizes. Returns 40.
int PutMupaVBR(mupa_settings* settings, unsigned char* out, uint32_t file_size,
               uint32_t id3v2_size, int crc);

// For tests: while set, growing the seek table fails as if memory were exhausted.
extern bool vbr_seek_table_alloc_fails;

#endif
