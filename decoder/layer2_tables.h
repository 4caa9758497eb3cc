// Layer II allocation tables (generated in layer2_tables.cpp).
#ifndef MUPA_DECODER_LAYER2_TABLES_H
#define MUPA_DECODER_LAYER2_TABLES_H

#include "frame_header.h"

// Tables 3-B.2a-d of MPEG-1 and the table of the lower sampling frequencies.
extern const al_table alloc_0[];
extern const al_table alloc_1[];
extern const al_table alloc_2[];
extern const al_table alloc_3[];
extern const al_table alloc_4[];

#endif
