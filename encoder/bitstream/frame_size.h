// Frame size in bits, which the bit writer, the reservoir and the rate loops read.
#ifndef MUPA_FRAME_SIZE_H
#define MUPA_FRAME_SIZE_H

struct mupa_settings;

// Bits of the current frame (bitrate_index and padding of the state) into
// *bits_per_frame, mean bits of one granule (all channels) into *mean_bits;
// returns the mean bits.
int getframebits(const mupa_settings* settings, int* bits_per_frame, int* mean_bits);

#endif
