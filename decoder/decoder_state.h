// The decoder's state: input queue, frame progress, reservoir buffers, the Layer III
// overlap and the synthesis history. One global instance, `mp`.
#ifndef MUPA_DECODER_STATE_H
#define MUPA_DECODER_STATE_H

#include <cstdint>

#include "frame_header.h"

// One piece of queued input: a private copy of the bytes of one call.
struct input_chunk {
    unsigned char* data;  // owned by the chunk
    int size;             // bytes in data
    int capacity;         // bytes data can hold (small appends fill the newest chunk)
    int pos;              // next unread byte
    input_chunk* next;    // next newer chunk, null for the newest
    input_chunk* prev;    // next older chunk, null for the oldest
};

// Layout of a synthesis history buffer: the rows of one column side by side, so two
// neighbouring rows load together; columns padded to 24 values (three cache lines) so that,
// with the buffer on a 64-byte boundary, rows 0-7 and 8-15 of a column each fill one line
// and every group of four rows starting at a multiple of 4 lies inside one.
constexpr int SYNTH_COLUMN_STRIDE = 24;
constexpr int SYNTH_HISTORY_SIZE = 16 * SYNTH_COLUMN_STRIDE;

struct decoder_state {
    input_chunk* newest;
    input_chunk* oldest;
    int tag_found;        // result of the last VBR/Info tag check
    int tag_frames;       // frame count from a VBR/Info tag; 0 unknown
    int tag_enc_delay;    // encoder delay from the tag; -1 unknown
    int tag_enc_padding;  // encoder padding from the tag; -1 unknown
    int have_header;
    int have_side_info;
    int have_main_data;
    int free_format;       // current frame has bitrate index 0, length measured
    int prev_free_format;  // previous frame was free format and its length still holds
    int bytes_buffered;    // unread bytes over all chunks
    int frame_bytes;       // body length of the current frame; 0 outside a frame
    int side_size;         // CRC and Layer III side information bytes
    int data_size;         // audio data bytes this frame decodes (after the side info)
    int prev_body_size;    // bytes stored for the previous frame in the other buffer; -1 none
    int prev_body_nopad;   // measured free-format body length without padding
    frame_header header;   // the current frame's header
    frame_header prev_header;  // the header taken before it (layer 0 before the second)
    // Bit-reservoir buffers: RESERVOIR_BACKSTEP bytes of back-step area, then the frame body.
    unsigned char reservoir[2][RESERVOIR_SIZE];
    // Layer III overlap-add state: [block][channel][18 time slots x 32 subbands];
    // overlap_select[channel] names the block holding the previous granule's second halves.
    double imdct_overlap[2][2][576];
    int overlap_select[2];
    uint32_t raw_header;   // last header word read
    int reservoir_index;   // buffer of the current frame
    // Synthesis history: [channel][buffer][16 columns x 17 rows, a column every
    // SYNTH_COLUMN_STRIDE values], ring position shared.
    alignas(64) double synth_history[2][2][SYNTH_HISTORY_SIZE];
    int synth_pos;
    int resync_pending;    // next header search is unrestricted, with a tag check
    // Bytes of contiguous main data that end where the previous frame's stored data end:
    // the largest back-step the next Layer III frame can make (0 when there is none).
    int main_data_avail;
    // Back-step of the current frame's last successful set_pointer; -1 when none.
    int last_backstep;
    // Channel count, mode and mode extension of the last frame taken to its end whose
    // side information fitted; channel count 0 before the first.
    int prev_channels;
    int prev_mode;
    int prev_mode_ext;
    // When the current Layer III frame's side information does not fit its body, where its
    // main data start in the body (the frame is stored for the back-step of the next ones
    // but gives no samples); 0 when it fits.
    int side_info_unfit;
    // Such a frame was cut short by the next frame's header inside its body: it ends
    // there, and no later frame steps back into it.
    int unfit_frame_cut;
    // The current Layer I/II frame is not followed by a header, tag, zero fill or the end
    // of the input where it ends (bytes stand between it and the next frame, or in it).
    int frame_end_unconfirmed;
    // The most recent frame with a check word matched it: the stream's check words are
    // right, so a mismatch means damage (a stream whose check words keep failing, from a
    // faulty encoder, is decoded as if it had none).
    int check_words_trusted;
    // The most recent Layer I/II frame held only codes an encoder writes: likewise.
    int codes_trusted;
    // Frames taken to their end since the last resynchronisation (large before the first).
    int frames_since_resync;
    // A Layer III frame whose output clips was kept: the stream itself is loud.
    int stream_clipped;
    // Main-data bits of the current Layer III frame beyond the reservoir (may be negative).
    int own_main_bits;
    // Bytes of main data after the previous Layer III frame's own ones, to the end of its
    // body: where an encoder puts the next frame's main data begin. -1 unknown.
    int main_data_unused;
    // The Layer III frame just decoded clips in a stream that has not clipped, and the
    // input ended before its body did: its samples wait for judge_frame_in_doubt.
    int output_in_doubt;
};

// The one decoder of the process.
extern decoder_state mp;

// Layer decoders: decode the frame stored at the bit reader's position, append the PCM to
// `pcm_sample` at byte offset *pcm_point (advanced by the bytes written) and return the
// total clip count of the synthesis.
int do_layer1(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point);
int do_layer2(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point);
int do_layer3(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point);

// Layer III side information of the current frame: parses it at the bit reader's position
// and returns the main-data bits of this frame beyond the reservoir (may be negative).
int do_layer3_sideinfo(frame_header* fr);
// The same for a trial reading: no messages about odd fields.
int do_layer3_sideinfo_quietly(frame_header* fr);
// 0 when the side information last parsed for the header holds fields no encoder writes
// (big_values beyond 288, window switching with block type 0, regions beyond the long
// bands, an unused Huffman table for a region with pairs, part2_3_length shorter than the
// scale factors of a granule that holds data); else 1.
int layer3_side_info_consistent(const frame_header* fr);

// For a frame with a check word: whether it is dropped, given whether the word matched.
// A mismatch drops it only while the stream's check words have been shown right.
bool check_word_drops_frame(decoder_state* mp, bool matches);
// For a Layer I/II frame: whether it is dropped (with a message), given whether all its
// codes are ones an encoder writes. Invalid codes drop it when no header follows it
// (bytes were put into it), or while the stream's codes have been shown valid.
bool codes_drop_frame(decoder_state* mp, bool valid);

// Table builders, run by every InitMP3.
void init_layer2();
void init_layer3(int down_sample_sblimit);

// Engine calls.
int InitMP3(decoder_state* mp);
void ExitMP3(decoder_state* mp);
// Returns 0 when a frame was decoded (*done = its PCM bytes in out), 1 when more input is
// needed, -1 on error. osize must be at least 4608.
int decodeMP3(decoder_state* mp, const unsigned char* in, int isize, unsigned char* out, int osize,
              int* done);

// Samples per channel per frame by [lsf][layer] (layer 1-3).
extern const int smpls[2][4];

#endif
