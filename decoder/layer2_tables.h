// Layer II allocation tables (generated in layer2_tables.cpp).
#ifndef MUPA_DECODER_LAYER2_TABLES_H
#define MUPA_DECODER_LAYER2_TABLES_H

#include "frame_header.h"

// Tables 3-B.2a-d of MPEG-1 and the table of the lower sampling frequencies.
extern const allocation_entry alloc_0[];
extern const allocation_entry alloc_1[];
extern const allocation_entry alloc_2[];
extern const allocation_entry alloc_3[];
extern const allocation_entry alloc_4[];

// Subbands with allocation of alloc_0 .. alloc_4.
extern const int sblims[5];
// MPEG-1 table choice by [rate slot][0 two channels, 1 one channel][bitrate index].
extern const int translate[3][2][16];

// Requantisation factors: muls[k][i] = mulmul[k] x 2^((3 - i) / 3), column 63 zero.
extern double muls[27][64];
extern const double mulmul[27];
// Grouped codes of 3, 5 and 9 levels: for each code the three muls rows, lowest digit first.
extern unsigned char grp_3tab[27 * 3];
extern unsigned char grp_5tab[125 * 3];
extern unsigned char grp_9tab[729 * 3];

#endif
