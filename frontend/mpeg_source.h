// What the input opener and the sample reader need from the MPEG input module
// (mpeg_input.cpp), which reads MPEG audio through the decoder.
#ifndef MUPA_MPEG_SOURCE_H
#define MUPA_MPEG_SOURCE_H

#include <cstdint>
#include <cstdio>

#include "mupa.h"

// Prepares MPEG input on the open stream (input_format 4 to 6), as the opener's MPEG
// branch: finds and parses the first frame (mupa_decode_initfile); without a usable
// one prints "Error reading headers in mp3 input file %s.\n" with the name and gives
// the exit status 1. Otherwise stores channels (a refused count gives 1 after the
// "Unsupported number of channels" message), sample rate and total samples in the settings
// and, when the stream gives no length and the input has a size, the
// estimate mpeg_length_estimate(mupa_get_file_size(name), bitrate, rate) in both the
// settings and the module's stream record. input_is_stream: the input is standard
// input, a pipe or another file without a size, and gets no estimate. 0 when usable.
int mpeg_input_open(mupa_settings* settings, FILE* stream, const char* name, int input_is_stream);

// Decodes the next frame into pcm (left, right; a mono stream fills only the left
// array): samples per channel, 0 at the end of the input.
int read_samples_mp3(mupa_settings* settings, FILE* musicin, int16_t pcm[2][1152], int num_chan);

#endif
