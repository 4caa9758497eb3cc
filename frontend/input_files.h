// Opening the input and output of a run: detecting the kind of input, reading WAVE and
// AIFF/AIFC headers, telling the encoder library's settings the input's channels, rate
// and length, writing the decoder's WAVE header, closing the input.
#ifndef MUPA_INPUT_FILES_H
#define MUPA_INPUT_FILES_H

#include <cstdint>
#include <cstdio>

#include "frontend_settings.h"
#include "mupa.h"

// Sample count meaning "unknown" in the settings object.
constexpr uint32_t MUPA_UNKNOWN_NUM_SAMPLES = 0xFFFFFFFFu;

// State of the open input, shared with the sample reader and the loops.
struct input_file_state {
    FILE* musicin;                 // the open input
    int pcmbitwidth;               // bits per PCM sample
    int count_samples_carefully;   // the length came from a header: read nothing beyond it
    uint32_t num_samples_read;     // samples per channel read so far
    // This file's data lies in the byte order opposite to its kind's own (AIFC "sowt");
    // combined with the user's swapbytes by the reader. Per file: cleared at opening.
    int pcm_swap_toggle;
    // input_format as the options left it before this file was examined; close_infile
    // puts it back so that the kind found in one file does not carry into the next.
    input_file_type requested_format;
    int from_stdin;                // the input is standard input ("-")
    // The input cannot seek and has no size: standard input, a pipe, a FIFO, a device.
    int input_is_stream;
    // The samples are IEEE floating point (pcmbitwidth 32 or 64), full scale 1.0.
    int pcm_float = 0;
};

extern input_file_state g_input;

// Description of an AIFF sound gathered from its chunks (all fields start at 0).
struct aiff_info {
    int16_t channels;
    uint32_t sample_frames;
    int16_t sample_size;
    double sample_rate;
    uint32_t sample_type;   // "SSND" once the sound data chunk is found
    uint32_t block_offset;
    uint32_t block_size;
};

// Clears the per-file state, takes the sample width from in_bitwidth and opens the
// input (open_sound_file) into g_input.musicin: 0, or the exit status after the
// failure's message (nothing is left open then).
int open_infile(mupa_settings* settings, const char* in_path);
// open_infile that ends the process on failure.
void init_infile(mupa_settings* settings, const char* in_path);

// Opens and examines the input: kind, header, channels, rate and length into the
// settings. "-" is standard input; any other file that is not a regular file (a pipe,
// a FIFO, /dev/fd/N) is read like it, as a stream of unknown length. 0 with the stream
// in *stream, or the exit status after the message (a missing or unreadable file or a
// directory: "Could not find ..." and 1).
int open_sound_file(mupa_settings* settings, const char* in_path, FILE** stream);
// open_sound_file that ends the process on failure; returns the stream.
FILE* OpenSndFile(mupa_settings* settings, const char* in_path);

// Detection by the first four bytes ("RIFF", "FORM", else raw PCM from byte 0); sets
// input_format and count_samples_carefully. name is used in the AIFF messages.
// 0, or the exit status of a refused header after its message.
int parse_file_header(mupa_settings* settings, FILE* sf, const char* name);

// After "RIFF": 1 for a usable WAVE file (settings, pcmbitwidth, pcm_float set), 0 for
// one to read as raw PCM, -1 (after the message) for a channel count other than 1 or 2
// or a sample width that cannot be read. PCM is read in 8, 16, 24 or 32 bits, IEEE
// floating point in 32 or 64, under their own format tags or WAVE_FORMAT_EXTENSIBLE.
// A data length of 0 or 0xFFFFFFFF, or one past the end of a regular file, means the
// rest of the input: the file's size gives it, a stream's is unknown.
int parse_wave_header(mupa_settings* settings, FILE* sf);

// After "FORM": 1 for a usable AIFF or AIFC file, 0 when not usable, -1 (after the
// message) when its channel count is refused.
int parse_aiff_header(mupa_settings* settings, FILE* sf, const char* name);

// Acceptance checks of an AIFF description, each printing its message with the file's
// name: 0 usable, 1 not.
int aiff_check2(const char* file_name, const aiff_info* pii);

// Skips offset bytes (origin SEEK_CUR), by reading when the stream cannot seek:
// 0 on success, -1 on failure.
int fskip(FILE* fp, long offset, int whence);

// Closes the input; a failure ends the process with status 2. Puts input_format back
// to what the options asked for.
void close_infile();
void CloseSndFile(input_file_type input, FILE* musicin);

// "-" gives standard output; any other name is created or emptied ("wb+"). Returns
// null (printing nothing) when it cannot be created or when it is the open input.
FILE* init_outfile(const char* out_path, int decode);

// 1 when the output would be the input: the same name, or the same file (same device
// and inode: "a.wav" and "./a.wav", links). An output of "-" is never the input; an
// input of "-" is compared through standard input's file. 0 otherwise.
int input_output_same_file(const char* in_path, const char* out_path);

// 1 when out_path is the same file as any of the count names (a gapless batch: the
// output of one file must not empty a later input), else 0.
int output_is_an_input(const char* out_path, const char* const* in_paths, int count);

// The 44-byte WAVE header of decoded output at the stream's position: 0, or -1 when
// the stream's error indicator is set afterwards.
int WriteWaveHeader(FILE* fp, uint32_t pcmbytes, int freq, int channels, int bits);

// Length estimates from the file size (samples per channel; MUPA_UNKNOWN_NUM_SAMPLES
// when nothing can be estimated or the count does not fit).
uint32_t raw_length_estimate(int64_t file_size, int channels);
uint32_t mpeg_length_estimate(int64_t file_size, int bitrate_kbps, int samplerate);

#endif
