// MPEG audio input through the decoder: preparing the stream (ID3v2 tag and Album-ID
// block stepped over, first frame header found and parsed) and one decoded frame per
// request of the sample reader. The opener's and reader's entry points are declared in
// mpeg_source.h.
#ifndef MUPA_MPEG_INPUT_H
#define MUPA_MPEG_INPUT_H

#include <cstdint>
#include <cstdio>

#include "mpeg_source.h"
#include "mupa_decode.h"

// The front end's description of the open MPEG input (the decoder road fills it for
// PCM input too).
extern mp3_stream_info mp3input_data;

// Prepares the input: 0, or -1 when no usable first frame was found.
int mupa_decode_initfile(FILE* fd, mp3_stream_info* stream_info);

// Samples per channel of the next decoded frame, or -1 at the end of the input or on
// a decoding error. A mono stream fills only pcm_l.
int mupa_decode_fromfile(FILE* fd, int16_t pcm_l[], int16_t pcm_r[], mp3_stream_info* stream_info);

// Accepts a 4-byte window as a frame header for the search (sync, no reserved version,
// layer, bitrate or rate index, and for MPEG-1 Layer II an allowed bitrate and mode).
int is_mpeg_syncword(const unsigned char* header);

// The layer (1 to 3) of the first header mupa_decode_initfile handed to the decoder,
// checked against the frame size the decoder reported; 0 before a stream is prepared.
int mpeg_input_layer();

// Bytes of an ID3 version 2 tag from its 10-byte header (header, body and the footer
// when flagged), 0 when the bytes are no such header.
int64_t id3v2_tag_bytes(const unsigned char* header);

#endif
