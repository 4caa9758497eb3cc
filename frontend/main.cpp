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
#include "lifecycle.h"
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
bool derived_output_cut(const char* inPath, const char* outPath, int argc, char* const* argv)
{
    const size_t room = size_t(MUPA_PATH_CHARS) - 4;
    if (std::strcmp(inPath, "-") == 0 || std::strlen(inPath) <= room ||
        std::strlen(outPath) != size_t(MUPA_PATH_CHARS) || std::strncmp(outPath, inPath, room) != 0)
        return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], outPath) == 0)
            return false;
    fprintf(stderr, "File name longer than %d characters: %s...\n", MUPA_PATH_CHARS, outPath);
    return true;
}

// Refuses an output that is an input (any input of a gapless batch), then opens the
// input: 0, or the status to end the run with.
int open_input(mupa_settings* gfp, const char* inPath, const char* outPath,
               char* const* inputs, int num_inputs)
{
    const bool same = num_inputs > 0 ? output_is_an_input(outPath, inputs, num_inputs) != 0
                                     : input_output_same_file(inPath, outPath) != 0;
    if (same) {
        fputs("Input file and Output file are the same. Abort.\n", stderr);
        return -1;
    }
    init_infile(gfp, inPath);
    return 0;
}

int open_output(mupa_settings* gfp, const char* outPath, FILE** outf)
{
    *outf = init_outfile(outPath, mupa_get_decode_only(gfp));
    if (*outf == nullptr) {
        fprintf(stderr, "Can't init outfile '%s'\n", outPath);
        return -1;
    }
    return 0;
}

void setup_histogram(mupa_settings* gfp)
{
    if (g_frontend.brhist) {
        if (brhist_init(gfp, mupa_get_VBR_min_bitrate_kbps(gfp), mupa_get_VBR_max_bitrate_kbps(gfp)) != 0)
            g_frontend.brhist = 0;
    } else {
        brhist_init(gfp, 128, 128);
    }
}

// Encodes one opened file and closes both files: the file's status.
int encode_file(mupa_settings* gfp, FILE* outf, int nogap, const char* inPath, const char* outPath)
{
    setup_histogram(gfp);
    int r = mupa_encoder(gfp, outf, nogap, inPath, outPath);
    if (g_frontend.silent <= 0)
        ReportMupaTagProgress(gfp, 1);
    mupa_mp3_tags_fid(gfp, outf);
    if (g_frontend.silent <= 0)
        ReportMupaTagProgress(gfp, 0);
    if (close_output(outf, r != 0) != 0)
        r = 1;
    close_infile();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away makes writes fail (and be reported), not end the process.
    signal(SIGPIPE, SIG_IGN);
    console_use_stderr_buffer();

    std::vector<char> nogap_storage(size_t(MUPA_MAX_NOGAP) * MUPA_PATH_BUFFER, '\0');
    std::vector<char*> nogap_inPath(MUPA_MAX_NOGAP);
    for (int i = 0; i < MUPA_MAX_NOGAP; ++i)
        nogap_inPath[size_t(i)] = &nogap_storage[size_t(i) * MUPA_PATH_BUFFER];
    static char inPath[MUPA_PATH_BUFFER];
    static char outPath[MUPA_PATH_BUFFER];
    static char outdir[MUPA_PATH_BUFFER];
    inPath[0] = '\0';
    frontend_settings_init(&g_frontend);
    g_frontend.input_format = input_unknown;

    mupa_settings* gfp = mupa_init();
    if (gfp == nullptr) {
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
    } release_on_return{gfp};
    if (argc <= 1) {
        usage(gfp, stderr, argv[0]);
        return 1;
    }

    const char* env = getenv("MUPAOPT");
    if (env != nullptr && env[0] != '\0')
        (void)parse_args_from_string(gfp, env, inPath, outPath);

    int num_nogap = MUPA_MAX_NOGAP;
    const int parsed = parse_args(gfp, argc, argv, inPath, outPath, nogap_inPath.data(), &num_nogap);
    if (parsed == -2)
        return 0;
    if (parsed < 0)
        return 1;
    if (g_frontend.update_interval < 0.0f)
        g_frontend.update_interval = 2.0f;

    const bool gapless = num_nogap > 0;
    if (gapless && mupa_get_decode_only(gfp)) {
        fputs("Error: --decode cannot be combined with --nogap\n", stderr);
        return 1;
    }

    if (name_too_long(inPath, argc, argv) || name_too_long(outPath, argc, argv))
        return 1;
    if (!gapless && derived_output_cut(inPath, outPath, argc, argv))
        return 1;
    for (int i = 0; i < num_nogap; ++i)
        if (name_too_long(nogap_inPath[size_t(i)], argc, argv))
            return 1;

    bool have_outdir = false;
    if (gapless && outPath[0] != '\0') {
        std::memcpy(outdir, outPath, sizeof outdir);
        have_outdir = true;
    }

    const char* first_in = gapless ? nogap_inPath[0] : inPath;
    if (gapless && parse_nogap_filenames(have_outdir, first_in, outPath, outdir, MUPA_PATH_CHARS) != 0) {
        fprintf(stderr, "File name longer than %d characters: output of %s\n", MUPA_PATH_CHARS, first_in);
        return 1;
    }

    int r = open_input(gfp, first_in, outPath, gapless ? nogap_inPath.data() : nullptr,
                       gapless ? num_nogap : 0);
    if (r != 0)
        return r;
    if (gapless && mupa_get_bWriteVbrTag(gfp)) {
        fputs("Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n", stderr);
        mupa_set_bWriteVbrTag(gfp, 0);
    }

    // The settings are checked before the output is created, so that a refused option
    // never empties an existing file.
    const int init = mupa_init_params(gfp);
    if (init < 0) {
        if (init == -1)
            display_bitrates(stderr);
        fputs("fatal error during initialization\n", stderr);
        return init;
    }

    FILE* outf = nullptr;
    r = open_output(gfp, outPath, &outf);
    if (r != 0)
        return r;

    if (g_frontend.silent > 0 || mupa_get_VBR(gfp) == 0)
        g_frontend.brhist = 0;

    if (mupa_get_decode_only(gfp) == 1) {
        r = mupa_decoder(gfp, outf, g_frontend.mp3_delay_set ? g_frontend.mp3_delay : 0, inPath,
                         outPath);
        mupa_close(gfp);
        gfp = nullptr;
        return r;
    }

    if (!gapless) {
        r = encode_file(gfp, outf, 0, inPath, outPath);
        mupa_close(gfp);
        gfp = nullptr;
        return r;
    }

    // Gapless: the library keeps the first file's configuration, so every later file
    // must have its rate and channel count.
    const int first_rate = mupa_get_in_samplerate(gfp);
    const int first_channels = mupa_get_num_channels(gfp);
    int status = 0;
    for (int i = 0; i < num_nogap; ++i) {
        const char* in = nogap_inPath[size_t(i)];
        if (i > 0) {
            if (parse_nogap_filenames(have_outdir, in, outPath, outdir, MUPA_PATH_CHARS) != 0) {
                fprintf(stderr, "File name longer than %d characters: output of %s\n",
                        MUPA_PATH_CHARS, in);
                status = 1;
                break;
            }
            r = open_input(gfp, in, outPath, nogap_inPath.data(), num_nogap);
            if (r != 0) {
                status = r;
                break;
            }
            if (mupa_get_in_samplerate(gfp) != first_rate ||
                mupa_get_num_channels(gfp) != first_channels) {
                fprintf(stderr,
                        "Error: %s has %d Hz and %d channel(s), unlike the first file of the "
                        "--nogap batch (%d Hz, %d channel(s))\n",
                        in, mupa_get_in_samplerate(gfp), mupa_get_num_channels(gfp), first_rate,
                        first_channels);
                close_infile();
                status = 1;
                break;
            }
            r = open_output(gfp, outPath, &outf);
            if (r != 0) {
                close_infile();
                status = r;
                break;
            }
        }
        r = encode_file(gfp, outf, i < num_nogap - 1 ? 1 : 0, in, outPath);
        if (r != 0) {
            // The library's stream stopped inside this file: what follows could not
            // join it without a gap, so the batch ends here.
            status = 1;
            if (i < num_nogap - 1)
                fputs("Stopping the --nogap batch after the failed file\n", stderr);
            break;
        }
    }
    mupa_close(gfp);
    gfp = nullptr;
    return status;
}
