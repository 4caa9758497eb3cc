// The sample reader: one block of samples per call, split into left and right arrays,
// every sample left-justified in 32 bits (its most significant bit in bit 31) whatever
// the input's width. MPEG input comes decoded from the MPEG input module.
#ifndef MUPA_PCM_READER_H
#define MUPA_PCM_READER_H

#include <cstdint>
#include <cstdio>

#include "mupa.h"

constexpr int PCM_MAX_BLOCK = 1152;                 // samples per channel per call
constexpr int PCM_WORK_SAMPLES = 2 * PCM_MAX_BLOCK;  // working buffer, all channels

// One block of the library's frame size (fewer at the end of an input of known
// length): samples per channel, 0 at the end. A mono input leaves zeros in the first
// n entries of the right array.
int get_audio(mupa_settings* settings, int32_t buffer[2][1152]);
// The same with 16-bit samples (bits 16-31 of the left-justified value).
int get_audio16(mupa_settings* settings, int16_t buffer[2][1152]);
// The body of both: exactly one of the two array pairs is given, the other is null.
int get_audio_common(mupa_settings* settings, int32_t buffer[2][1152], int16_t buffer16[2][1152]);
// get_audio_common with the block length given (the library's frame size there):
// at most 1152 samples per channel.
int get_audio_block(mupa_settings* settings, int frame_size, int32_t buffer[2][1152],
                    int16_t buffer16[2][1152]);

// Reads up to samples_to_read samples (all channels together, at most 2304) of the
// input's width and byte order into sample_buffer as left-justified 32-bit values;
// the number read. frame_size is not used. An unsupported width or a read error ends
// the process with status 1.
int read_samples_pcm(FILE* musicin, int32_t sample_buffer[2304], int frame_size,
                     int samples_to_read);

// One fread of up to samples_to_read items of bytes_per_sample bytes (1 to 4) into the
// start of sample_buffer, unpacked in place, in runs from the last to the first;
// big-endian when swap_order is set. The number of items read.
int unpack_read_samples(int samples_to_read, int bytes_per_sample, int swap_order,
                        int32_t* sample_buffer, FILE* pcm_in);

// The floating-point form of unpack_read_samples: items of 4 (float) or 8 (double)
// bytes, full scale 1.0 to the full scale of 32 bits, values beyond it clipped, NaN 0.
int unpack_float_samples(int samples_to_read, int bytes_per_sample, int big_endian,
                         int32_t* sample_buffer, FILE* pcm_in);
int32_t float_to_sample(double v);

// Swaps the two bytes of each of `words` 16-bit words in place.
void SwapBytesInWords(int16_t* loc, int words);

#endif
