// The mupa program: options from "MUPAOPT" and the command line, the input and output
// files, the library's set-up, then the decoding road or the encoding of one file or
// of a gapless batch. The result of main is the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brhist.h"
#include "console.h"
#include "encode_loops.h"
#include "frontend_settings.h"
#include "help_texts.h"
#include "input_files.h"
#include "mupa.h"
#include "parse.h"

namespace {

// Flushes and closes an encoded output: 0, or 1 after the write-error message (unless
// the encode loop reported a failure already).
int close_output(FILE* outf, bool reported)
{
    const bool failed = fflush(outf) != 0 || ferror(outf) != 0;
    const bool close_failed = fclose(outf) != 0;
    if (failed || close_failed) {
        if (!reported)
            fputs("Error writing mp3 output \n", stderr);
        return 1;
    }
    return 0;
}

// A name that does not fit its buffer is refused rather than cut.
bool name_too_long(const char* name, int argc, char* const* argv)
{
    if (!name_was_cut(name, MUPA_PATH_CHARS, argc, argv))
        return false;
    fprintf(stderr, "File name longer than %d characters: %s...\n", MUPA_PATH_CHARS, name);
    return true;
}

// The output name the parser made from an input name too long to leave room for the
// extension: it fills the buffer, starts with the input name and is no word of argv.
bool derived_output_cut(const char* in_path, const char* out_path, int argc, char* const* argv)
{
    const size_t room = size_t(MUPA_PATH_CHARS) - 4;
    if (std::strcmp(in_path, "-") == 0 || std::strlen(in_path) <= room ||
        std::strlen(out_path) != size_t(MUPA_PATH_CHARS) || std::strncmp(out_path, in_path, room) != 0)
        return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], out_path) == 0)
            return false;
    fprintf(stderr, "File name longer than %d characters: %s...\n", MUPA_PATH_CHARS, out_path);
    return true;
}

// Refuses an output that is an input (any input of a gapless batch), then opens the
// input: 0, or the status to end the run with (after the message).
int open_input(mupa_settings* settings, const char* in_path, const char* out_path,
               char* const* inputs, int num_inputs)
{
    const bool same = num_inputs > 0 ? output_is_an_input(out_path, inputs, num_inputs) != 0
                                     : input_output_same_file(in_path, out_path) != 0;
    if (same) {
        fputs("Input file and Output file are the same. Abort.\n", stderr);
        return -1;
    }
    return open_infile(settings, in_path);
}

int open_output(mupa_settings* settings, const char* out_path, FILE** outf)
{
    *outf = init_outfile(out_path, mupa_get_decode_only(settings));
    if (*outf == nullptr) {
        fprintf(stderr, "Can't init outfile '%s'\n", out_path);
        return -1;
    }
    return 0;
}

void setup_histogram(mupa_settings* settings)
{
    if (g_frontend.brhist) {
        if (brhist_init(settings, mupa_get_VBR_min_bitrate_kbps(settings), mupa_get_VBR_max_bitrate_kbps(settings)) != 0)
            g_frontend.brhist = 0;
    } else {
        brhist_init(settings, 128, 128);
    }
}

// Writes the tags of an encoded output and closes it: r, or 1 when the output failed.
int finish_output(mupa_settings* settings, FILE* outf, int r)
{
    if (g_frontend.silent <= 0)
        ReportMupaTagProgress(settings, 1);
    mupa_mp3_tags_fid(settings, outf);
    if (g_frontend.silent <= 0)
        ReportMupaTagProgress(settings, 0);
    if (close_output(outf, r != 0) != 0)
        r = 1;
    return r;
}

// Encodes one opened file and closes both files: the file's status.
int encode_file(mupa_settings* settings, FILE* outf, const char* in_path, const char* out_path)
{
    setup_histogram(settings);
    int r = mupa_encoder(settings, outf, 0, in_path, out_path);
    r = finish_output(settings, outf, r);
    close_infile();
    return r;
}

// What the opening of an input tells the settings; put back when a later file of a
// gapless batch is refused, so that the stream ends as the earlier file's.
struct input_values {
    int samplerate;
    int channels;
    unsigned long num_samples;
};

input_values input_values_of(const mupa_settings* settings)
{
    return {mupa_get_in_samplerate(settings), mupa_get_num_channels(settings), mupa_get_num_samples(settings)};
}

void restore_input_values(mupa_settings* settings, const input_values& v)
{
    mupa_set_in_samplerate(settings, v.samplerate);
    mupa_set_num_channels(settings, v.channels);
    mupa_set_num_samples(settings, v.num_samples);
}

// The names and the open batch of a gapless run.
struct gapless_batch {
    char* const* in_paths;
    int count;
    bool have_outdir;
    const char* outdir;
    char* out_path;
    input_values first;  // the first file's: every later file must have its rate and channels
};

// Opens file i of a batch (i > 0) as the input and names its output: 0, or the exit
// status after the message (nothing of file i is left open then).
int open_batch_input(mupa_settings* settings, const gapless_batch& b, int i)
{
    const char* in = b.in_paths[i];
    if (parse_nogap_filenames(b.have_outdir, in, b.out_path, b.outdir, MUPA_PATH_CHARS) != 0) {
        fprintf(stderr, "File name longer than %d characters: output of %s\n", MUPA_PATH_CHARS, in);
        return 1;
    }
    const int r = open_input(settings, in, b.out_path, b.in_paths, b.count);
    if (r != 0)
        return r;
    if (mupa_get_in_samplerate(settings) != b.first.samplerate ||
        mupa_get_num_channels(settings) != b.first.channels) {
        fprintf(stderr,
                "Error: %s has %d Hz and %d channel(s), unlike the first file of the "
                "--nogap batch (%d Hz, %d channel(s))\n",
                in, mupa_get_in_samplerate(settings), mupa_get_num_channels(settings), b.first.samplerate,
                b.first.channels);
        close_infile();
        return 1;
    }
    return 0;
}

// Encodes the files of a gapless batch, the first one open with its output outf, into
// one stream without gaps: the status of the run. The next file is opened before the
// stream leaves the current one, so that a batch stopped by a file that cannot join
// ends as the last file of a batch does: its held-back samples flushed, its tags written.
int encode_gapless_batch(mupa_settings* settings, const gapless_batch& b, FILE* outf)
{
    for (int i = 0; i < b.count; ++i) {
        const char* in = b.in_paths[i];
        const bool more = i < b.count - 1;
        setup_histogram(settings);
        int r = mupa_encoder(settings, outf, more ? 1 : 0, in, b.out_path);
        if (r != 0 || !more) {
            // The library's stream stopped inside this file: what follows could not
            // join it without a gap, so the batch ends here.
            r = finish_output(settings, outf, r);
            close_infile();
            if (r != 0 && more)
                fputs("Stopping the --nogap batch after the failed file\n", stderr);
            return r != 0 ? 1 : 0;
        }
        close_infile();
        const input_values current = input_values_of(settings);
        const int next = open_batch_input(settings, b, i + 1);
        if (next != 0) {
            restore_input_values(settings, current);
            finish_output(settings, outf, mupa_encoder_end_stream(settings, outf));
            return next;
        }
        mupa_init_bitstream(settings);
        if (finish_output(settings, outf, 0) != 0) {
            close_infile();
            fputs("Stopping the --nogap batch after the failed file\n", stderr);
            return 1;
        }
        if (open_output(settings, b.out_path, &outf) != 0) {
            close_infile();
            return -1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away makes writes fail (and be reported), not end the process.
    signal(SIGPIPE, SIG_IGN);
    console_use_stderr_buffer();

    std::vector<char> nogap_storage(size_t(MUPA_MAX_NOGAP) * MUPA_PATH_BUFFER, '\0');
    std::vector<char*> nogap_in_paths(MUPA_MAX_NOGAP);
    for (int i = 0; i < MUPA_MAX_NOGAP; ++i)
        nogap_in_paths[size_t(i)] = &nogap_storage[size_t(i) * MUPA_PATH_BUFFER];
    static char in_path[MUPA_PATH_BUFFER];
    static char out_path[MUPA_PATH_BUFFER];
    static char outdir[MUPA_PATH_BUFFER];
    in_path[0] = '\0';
    frontend_settings_init(&g_frontend);
    g_frontend.input_format = input_unknown;

    mupa_settings* settings = mupa_init();
    if (settings == nullptr) {
        fputs("fatal error during initialization\n", stderr);
        return 1;
    }
    // Every return before the closing calls below frees the settings too.
    struct settings_release {
        mupa_settings*& settings;
        ~settings_release()
        {
            if (settings != nullptr)
                mupa_discard_settings(settings);
        }
    } release_on_return{settings};
    if (argc <= 1) {
        usage(settings, stderr, argv[0]);
        return 1;
    }

    const char* env = getenv("MUPAOPT");
    if (env != nullptr && env[0] != '\0')
        (void)parse_args_from_string(settings, env, in_path, out_path);

    int num_nogap = MUPA_MAX_NOGAP;
    const int parsed = parse_args(settings, argc, argv, in_path, out_path, nogap_in_paths.data(), &num_nogap);
    if (parsed == -2)
        return 0;
    if (parsed < 0)
        return 1;
    if (g_frontend.update_interval < 0.0f)
        g_frontend.update_interval = 2.0f;

    const bool gapless = num_nogap > 0;
    if (gapless && mupa_get_decode_only(settings)) {
        fputs("Error: --decode cannot be combined with --nogap\n", stderr);
        return 1;
    }

    if (name_too_long(in_path, argc, argv) || name_too_long(out_path, argc, argv))
        return 1;
    if (!gapless && derived_output_cut(in_path, out_path, argc, argv))
        return 1;
    for (int i = 0; i < num_nogap; ++i)
        if (name_too_long(nogap_in_paths[size_t(i)], argc, argv))
            return 1;

    bool have_outdir = false;
    if (gapless && out_path[0] != '\0') {
        std::memcpy(outdir, out_path, sizeof outdir);
        have_outdir = true;
    }

    const char* first_in = gapless ? nogap_in_paths[0] : in_path;
    if (gapless && parse_nogap_filenames(have_outdir, first_in, out_path, outdir, MUPA_PATH_CHARS) != 0) {
        fprintf(stderr, "File name longer than %d characters: output of %s\n", MUPA_PATH_CHARS, first_in);
        return 1;
    }

    int r = open_input(settings, first_in, out_path, gapless ? nogap_in_paths.data() : nullptr,
                       gapless ? num_nogap : 0);
    if (r != 0)
        return r;
    if (gapless && mupa_get_bWriteVbrTag(settings)) {
        fputs("Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n", stderr);
        mupa_set_bWriteVbrTag(settings, 0);
    }

    // The settings are checked before the output is created, so that a refused option
    // never empties an existing file.
    const int init = mupa_init_params(settings);
    if (init < 0) {
        if (init == -1 && display_free_format_limit(stderr, settings) == 0)
            display_bitrates(stderr);
        fputs("fatal error during initialization\n", stderr);
        return init;
    }

    FILE* outf = nullptr;
    r = open_output(settings, out_path, &outf);
    if (r != 0)
        return r;

    if (g_frontend.silent > 0 || mupa_get_VBR(settings) == 0)
        g_frontend.brhist = 0;

    if (mupa_get_decode_only(settings) == 1) {
        r = mupa_decoder(settings, outf, g_frontend.mp3_delay_set ? g_frontend.mp3_delay : 0, in_path,
                         out_path);
        mupa_close(settings);
        settings = nullptr;
        return r;
    }

    if (!gapless) {
        r = encode_file(settings, outf, in_path, out_path);
        mupa_close(settings);
        settings = nullptr;
        return r;
    }

    const gapless_batch batch = {nogap_in_paths.data(), num_nogap, have_outdir, outdir, out_path,
                                 input_values_of(settings)};
    const int status = encode_gapless_batch(settings, batch, outf);
    mupa_close(settings);
    settings = nullptr;
    return status;
}
