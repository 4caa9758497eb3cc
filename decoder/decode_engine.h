// The state machine behind decodeMP3, with the end-of-input hint explicit.
#ifndef MUPA_DECODER_DECODE_ENGINE_H
#define MUPA_DECODER_DECODE_ENGINE_H

#include "decoder_state.h"

// As decodeMP3; at_end 1 lets the decoder take what it holds as the end of the stream (a
// first header no later one can confirm, a stream shorter than the tag look-ahead).
int decode_frame(decoder_state* m, const unsigned char* in, int isize, unsigned char* out, int osize,
                 int* done, int at_end);

#endif
