// The Layer III bitrates and sample rates by version row and header index, and the
// bitrate index search that the encoder's set-up and the VBR/Info tag writer share.
#ifndef MUPA_RATE_TABLES_H
#define MUPA_RATE_TABLES_H

// The two tables are part of the public interface (also declared in mupa.h).
#ifndef MUPA_EXPORT
#if defined(__GNUC__) || defined(__clang__)
#define MUPA_EXPORT __attribute__((visibility("default")))
#else
#define MUPA_EXPORT
#endif
#endif

// Bitrates in kbit/s and sample rates in Hz by version row (0 MPEG-2, 1 MPEG-1, 2
// MPEG-2.5) and header index; bitrate index 0 is free format (0), the reserved
// indices hold -1.
extern "C" {
extern MUPA_EXPORT const int bitrate_table[3][16];
extern MUPA_EXPORT const int samplerate_table[3][4];
}

// Index 1-14 of kbps in row `version` of bitrate_table, or -1 (the sample rate is not
// used).
int BitrateIndex(int kbps, int version, int samplerate);

#endif
