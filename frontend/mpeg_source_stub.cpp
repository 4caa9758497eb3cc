// Stand-in for the MPEG input module while the decoder is not wired in: MPEG input
// cannot be read. Delete this file when the real module provides these calls.
#include "mpeg_source.h"

#include <cstdlib>

void mpeg_input_open(mupa_settings* gfp, FILE* stream, const char* name, int from_stdin)
{
    (void)gfp;
    (void)stream;
    (void)from_stdin;
    fprintf(stderr, "Error reading headers in mp3 input file %s.\n", name);
    exit(1);
}

int read_samples_mp3(mupa_settings* gfp, FILE* musicin, int16_t pcm[2][1152], int num_chan)
{
    (void)gfp;
    (void)musicin;
    (void)pcm;
    (void)num_chan;
    return 0;
}
