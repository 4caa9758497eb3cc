// The two roads of a run once the files are open and the library is set up: encoding
// one input into one MP3 output, and decoding the input to a 16-bit WAVE file or raw PCM.
#ifndef MUPA_ENCODE_LOOPS_H
#define MUPA_ENCODE_LOOPS_H

#include <cstdint>
#include <cstdio>

#include "mupa.h"

constexpr int MUPA_MP3_BUFFER = 16384;  // first size of the output block; it grows as calls need

// Encodes the open input (g_input) into outf; nogap 1 ends it with the gapless flush,
// which keeps the last samples for the next file: the caller then either restarts the
// library's bitstream (mupa_init_bitstream) for that file or, when it does not come,
// ends the stream in this output (mupa_encoder_end_stream). 0 after a complete file,
// 1 after a library error or a failed write (with a message).
int mupa_encoder(mupa_settings* settings, FILE* outf, int nogap, const char* in_path,
                 const char* out_path);

// The final flush into outf after a gapless flush whose next file never came: the
// samples held back, the end of the stream and its ID3 version 1 tag. 0, or 1 after
// the message.
int mupa_encoder_end_stream(mupa_settings* settings, FILE* outf);

// Decodes the open input into outf, skipping the decoders' start delay (skip_start: the
// user's delay, 0 when not given), and closes outf. 0, or 1 when the output could not
// be written (with a message).
int mupa_decoder(mupa_settings* settings, FILE* outf, int skip_start, const char* in_path,
                 const char* out_path);

// Samples the decoding road drops at the start: 0 for PCM input; for MPEG input of the
// given kind the user's delay (0: not given) plus 241 for Layers I and II, 529 plus the
// user's delay, else the tag's delay (enc_delay >= 0), else the library's for Layer III.
// Never below 0.
int decode_start_skip(int input_format, int user_delay, int enc_delay, int library_delay);

// The WAVE data length of `samples` samples per channel (at most 4294967248 bytes).
uint32_t decoded_wave_bytes(int64_t samples, int channels);

// The "Encoding as" line's rate and ratio part, after the "Encoding as %g kHz " prefix.
void print_encoding_format(FILE* fp, const mupa_settings* settings);

// Output name of a gapless input (outdir used when have_outdir is set): the input's
// file name after the directory, joined with '/', its ".wav" turned into ".mp3" or
// ".mp3" appended. 0, or -1 (out_path left empty) when the name would not fit the
// name buffer (more than name_chars characters).
int parse_nogap_filenames(int have_outdir, const char* in_path, char* out_path, const char* outdir,
                          int name_chars);

// 1 when a name buffer holds a cut copy of a longer command-line word: the name fills
// the buffer (name_chars characters) and one of argv's words is longer and begins
// with it. 0 otherwise.
int name_was_cut(const char* name, int name_chars, int argc, char* const* argv);

#endif
