// The decoding interface of the MPEG audio decoder (Layers I, II and III; MPEG-1, MPEG-2
// and MPEG-2.5) to 16-bit PCM.
//
// One decoder per process, used from one thread at a time (its state and tables are
// process-wide; encoders in other threads do not touch them). mupa_decode_init starts a
// stream (freeing input an earlier stream left queued), every decoding call hands over any
// number of input bytes (copied at once, so the caller may reuse its buffer) and returns
// the samples per channel of at most one frame (mupa_decode1*) or of every frame the queued
// input completes (mupa_decode, mupa_decode_headers), 0 when more input is needed (frames
// that give no samples, being damaged, are passed over within the call), -1 on error.
// Sample arrays: left and right, each at least 1152 entries per frame returned; a mono
// stream writes the left array only. At the end of the input, call once more with no
// bytes (null, 0): the decoder then takes what it holds as the end of the stream (a last
// frame that no further header confirms, a stream shorter than the tag look-ahead).
#ifndef MUPA_DECODE_H
#define MUPA_DECODE_H

#include <stdint.h>

// Valid C99 and C++: the calls have C linkage, and the shared library exports
// the names marked MUPA_EXPORT only.
#ifndef MUPA_EXPORT
#if defined(__GNUC__) || defined(__clang__)
#define MUPA_EXPORT __attribute__((visibility("default")))
#else
#define MUPA_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Stream information filled by the decoding calls. Fields 2-7 are written once a frame
// header is known, 8-9 only when a VBR/Info tag gave a frame count; otherwise the caller's
// values stay.
typedef struct mp3_stream_info {
    int32_t header_parsed;   // 1 when the call ended with a frame header of the stream known
    int32_t channels;        // 1 or 2
    int32_t sample_rate;     // Hz
    int32_t bitrate_kbps;    // measured from a frame length; 0 for free format before one is known
    int32_t mode;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int32_t mode_ext;
    int32_t frame_size;      // samples per channel per frame
    uint32_t total_samples;  // tag frame count x frame_size
    int32_t total_frames;    // tag frame count
    int32_t frame_num;       // kept by the caller
} mp3_stream_info;

// Starts a new stream: frees queued input, clears the state, rebuilds the tables. Returns 0.
MUPA_EXPORT int mupa_decode_init(void);

// Decodes at most one frame. enc_delay and enc_padding (may be null) receive the encoder
// delay and padding of a VBR/Info tag once the first audio header is known.
MUPA_EXPORT int mupa_decode1_headersB(const unsigned char* buffer, int len, int16_t pcm_l[],
                                      int16_t pcm_r[], mp3_stream_info* stream_info, int* enc_delay,
                                      int* enc_padding);
MUPA_EXPORT int mupa_decode1_headers(const unsigned char* buffer, int len, int16_t pcm_l[],
                                     int16_t pcm_r[], mp3_stream_info* stream_info);
MUPA_EXPORT int mupa_decode1(const unsigned char* buffer, int len, int16_t pcm_l[],
                             int16_t pcm_r[]);

// Decodes every frame the queued input completes; the arrays must hold all of them.
MUPA_EXPORT int mupa_decode_headers(const unsigned char* buffer, int len, int16_t pcm_l[],
                                    int16_t pcm_r[], mp3_stream_info* stream_info);
MUPA_EXPORT int mupa_decode(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);

// Frees the queued input. Returns 0.
MUPA_EXPORT int mupa_decode_exit(void);

#ifdef __cplusplus
}
#endif

#endif
