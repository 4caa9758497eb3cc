// VBR/Info tag, writer side: reserving the tag frame, recording the frames,
// rewriting the reserved frame in the finished file, and the CRC-16/ARC of the
// tag and of the audio data. The reader side is in vbr_tag.h.
#ifndef MUPA_VBR_TAG_WRITER_H
#define MUPA_VBR_TAG_WRITER_H

#include <cstdint>
#include <cstdio>

struct mupa_settings;

// Lookup table of CRC-16/ARC (reflected polynomial 0xA001, initial value 0), the checksum
// of the tag and of the audio data.
extern const int32_t crc16_lookup[256];

// One step of CRC-16/ARC: crc continued over the byte value.
int CRC_update_lookup(int value, int crc);

// Continues the CRC-16/ARC at *crc over n bytes.
void UpdateMusicCRC(uint16_t* crc, const unsigned char* bytes, int n);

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
