// The decoding interface of the MPEG audio decoder (Layers I, II and III; MPEG-1, MPEG-2
// and MPEG-2.5) to 16-bit PCM.
//
// One decoder per process, used from one thread at a time (its state and tables are
// process-wide; encoders in other threads do not touch them). mupa_decode_init starts a
// stream (freeing input an earlier stream left queued).
//
// The calls' contract:
// - Every decoding call hands over any number of input bytes (copied at once, so the caller
//   may reuse its buffer; null or 0 bytes hand over none) and returns samples per channel,
//   0 when nothing more can be decoded until more input comes, or -1 on error. Frames that
//   give no samples, being damaged, are passed over within the call.
// - mupa_decode1*: at most one frame. A call with bytes that takes the stream's first
//   header returns 0 with the stream information filled in; the frame comes with the next
//   call.
// - mupa_decode_headers, mupa_decode: every frame the queued input completes, as long as
//   they share one channel count and sample rate: a call stops before a frame that changes
//   either (it comes first with the next call), so the stream information describes all
//   the samples of the call and the caller knows how to interleave them.
// - A call without bytes marks the end of the input: the decoder takes what it holds as
//   the end of the stream (a last frame that no further header confirms, a stream shorter
//   than the tag look-ahead, a lone free-format frame) and decodes what remains: all of it
//   for mupa_decode_headers (up to a change of channel count or rate, as above), the next
//   frame for the one-frame calls. It returns 0 only when nothing is left, so a caller at
//   the end of its input calls without bytes until a call gives 0.
// - Sample arrays: left and right, each at least 1152 entries per frame returned; a mono
//   stream writes the left array only.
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

// Decodes every frame the queued input completes, up to a change of channel count or sample
// rate; the arrays must hold all of them.
MUPA_EXPORT int mupa_decode_headers(const unsigned char* buffer, int len, int16_t pcm_l[],
                                    int16_t pcm_r[], mp3_stream_info* stream_info);
MUPA_EXPORT int mupa_decode(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);

// Frees the queued input. Returns 0.
MUPA_EXPORT int mupa_decode_exit(void);

#ifdef __cplusplus
}
#endif

#endif
