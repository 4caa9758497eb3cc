// The Layer III bitrates and sample rates by version row and header index, and the
// bitrate index search that the encoder's set-up and the VBR/Info tag writer share.
#ifndef MUPA_RATE_TABLES_H
#define MUPA_RATE_TABLES_H

// Bitrates in kbit/s and sample rates in Hz by version row (0 MPEG-2, 1 MPEG-1, 2
// MPEG-2.5) and header index; bitrate index 0 is free format (0), the reserved
// indices hold -1. Both are part of the public interface (declared in mupa.h too): C
// linkage, exported from the shared library that is otherwise built with hidden
// visibility.
extern "C" {
extern __attribute__((visibility("default"))) const int bitrate_table[3][16];
extern __attribute__((visibility("default"))) const int samplerate_table[3][4];
}

// Index 1-14 of kbps in row `version` of bitrate_table, or -1 (the sample rate is not
// used).
int BitrateIndex(int kbps, int version, int samplerate);

#endif
