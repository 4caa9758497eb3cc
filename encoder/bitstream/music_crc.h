// CRC-16/ARC over the audio bytes of a stream (the music CRC of the VBR/Info tag) and
// over the tag frame.
#ifndef MUPA_MUSIC_CRC_H
#define MUPA_MUSIC_CRC_H

#include <cstdint>

// Lookup table of CRC-16/ARC (reflected polynomial 0xA001, initial value 0), the checksum
// of the tag and of the audio data.
extern const int32_t crc16_lookup[256];

// One step of CRC-16/ARC: crc continued over the byte value.
int CRC_update_lookup(int value, int crc);

// Continues the CRC-16/ARC at *crc over n bytes.
void UpdateMusicCRC(uint16_t* crc, const unsigned char* bytes, int n);

#endif
