// The state machine behind decodeMP3, with the end-of-input hint explicit.
#ifndef MUPA_DECODER_DECODE_ENGINE_H
#define MUPA_DECODER_DECODE_ENGINE_H

#include "decoder_state.h"

// As decodeMP3; at_end 1 lets the decoder take what it holds as the end of the stream (a
// first header no later one can confirm, a stream shorter than the tag look-ahead).
int decode_frame(decoder_state* m, const unsigned char* in, int isize, unsigned char* out, int osize,
                 int* done, int at_end);

// For a frame decoded with output_in_doubt set, its body not yet wholly queued (nothing
// else decoded since): 1 the stream goes on where it ends, so it is kept; 0 it does not,
// so it is taken for damaged (its samples are to be dropped; the synthesis and overlap
// start afresh and no later frame steps back into it); -1 not decidable yet. With at_end
// the end of the queued input counts as the stream's end.
int judge_frame_in_doubt(decoder_state* m, int at_end);

#endif
