// ID3 tags: the version 2.3.0 tag ahead of the first frame and the version 1
// (1.1 with a track) tag after the last one, handed to the bit writer; the
// genre list. The public calls are declared in mupa.h.
#ifndef MUPA_ID3TAG_H
#define MUPA_ID3TAG_H

#include "encoder_state.h"

constexpr int GENRE_COUNT = 148;
constexpr int GENRE_NONE = 255;

// Genre names by number 0-147, and the numbers in alphabetical order of the
// names (case ignored, only letters and digits compared).
extern const char* const genre_names[GENRE_COUNT];
extern const int genre_alpha_map[GENRE_COUNT];

#endif
