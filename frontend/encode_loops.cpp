/*
 * Carries one opened input through the encoder library, or through the decoder to PCM output, and
 * prints the progress and summary lines on the way. Encoding repeats read, encode and write until
 * a read gives no samples, then flushes; a stream left open by a gapless flush can be ended later
 * through the same static output block. Decoding writes a provisional WAVE header, then the
 * interleaved samples, and goes back to fill in the real length. The name helpers at the end serve
 * gapless batches. Buffers are static, so two runs must not overlap in one process.
 */
#include "encode_loops.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brhist.h"
#include "byte_io.h"
#include "frontend_settings.h"
#include "input_files.h"
#include "mpeg_input.h"
#include "mupatime.h"
#include "pcm_reader.h"

namespace {

// The first index is the force-ms setting as 0 or 1, the second the library's mode 0 to 3;
// print_encoding_format brings both into range before it looks here.
const char* const kModeNames[2][4] = {
    {"stereo", "j-stereo", "dual-ch", "single-ch"},
    {"stereo", "force-ms", "dual-ch", "single-ch"},
};

const char* shown_name(const char* path, const char* std_name)
{
    return std::strcmp(path, "-") == 0 ? std_name : path;
}

// Modes that are shown by their quality number. Mode 3 is left out because print_encoding_format
// shows it by its average bitrate, and the remaining values by a plain bitrate.
bool is_vbr_quality_mode(int vbr)
{
    return vbr == 1 || vbr == 2 || vbr == 4;
}

// Library errors of the encoding and flush calls.
void report_library_error(int code)
{
    if (code == -1)
        fputs("mp3 buffer is not big enough... \n", stderr);
    else
        fprintf(stderr, "mp3 internal error:  error code=%i\n", code);
}

bool write_all(FILE* outf, const unsigned char* p, int n)
{
    // A call that produced no bytes counts as a success. The early return also keeps a negative
    // count from turning into a huge size_t.
    if (n <= 0)
        return true;
    return fwrite(p, 1, size_t(n), outf) == size_t(n);
}

// The result of an encoding or flush call into outf: 0, or 1 after the message of a
// library error (bytes below 0) or of a failed write.
int write_encoded(FILE* outf, const std::vector<unsigned char>& block, int bytes)
{
    // The sign has to be tested first: write_all takes a negative count as nothing to write and
    // would report success.
    if (bytes < 0) {
        report_library_error(bytes);
        return 1;
    }
    if (!write_all(outf, block.data(), bytes)) {
        fputs("Error writing mp3 output \n", stderr);
        return 1;
    }
    return 0;
}

void draw_progress(mupa_settings* settings, int frame)
{
    if (g_frontend.update_interval > 0.0f) {
        timestatus_dorsk(settings);
        return;
    }
    // Frame 0 passes this test too, so the display appears before the first frame is encoded, and
    // then at the multiples of 50 that the loop meets.
    if (frame % 50 != 0)
        return;
    brhist_jump_back();
    timestatus(mupa_get_out_samplerate(settings), frame, mupa_get_totalframes(settings),
               mupa_get_framesize(settings));
    if (g_frontend.brhist)
        brhist_disp(settings);
}

// The output block, grown to the most bytes the library says the next call can
// write (never shrunk; kept for the next file of a gapless batch). When it
// cannot grow the block keeps its size and the library's -1 reports it.
std::vector<unsigned char>& output_block(int needed)
{
    // Growing may move the bytes, so callers take data() and size() only after this call and not
    // from an earlier one.
    static std::vector<unsigned char> block(MUPA_MP3_BUFFER);
    if (needed > 0 && size_t(needed) > block.size()) {
        try {
            block.resize(size_t(needed));
        } catch (const std::bad_alloc&) {
        }
    }
    return block;
}

}  // namespace

void print_encoding_format(FILE* fp, const mupa_settings* settings)
{
    if (mupa_get_ogg(settings)) {
        fputs("VBR Ogg Vorbis\n", fp);
        return;
    }
    const int vbr = mupa_get_VBR(settings);
    if (is_vbr_quality_mode(vbr))
        fprintf(fp, "VBR(q=%i)", mupa_get_VBR_q(settings));
    else if (vbr == 3)
        fprintf(fp, "average %d kbps", mupa_get_VBR_mean_bitrate_kbps(settings));
    else
        fprintf(fp, "%3d kbps", mupa_get_brate(settings));

    int mode = mupa_get_mode(settings);
    // The mode indexes a table of four names, so a value outside 0 to 3 is shown as stereo instead
    // of reading past the row.
    if (mode < 0 || mode > 3)
        mode = 0;
    const int force_ms = mupa_get_force_ms(settings) ? 1 : 0;
    const double ratio = double(mupa_get_compression_ratio(settings));
    // Version 1 prints as MPEG-1 and 0 as MPEG-2, with ".5" added below 16000 Hz, so 11025 Hz
    // reads MPEG-2.5. The ratio is rounded to a tenth: 11.025 gives int(110.75) = 110 and prints
    // as 11x.
    fprintf(fp, " %s MPEG-%u%s Layer III (%s%gx) qval=%i\n", kModeNames[force_ms][mode],
            unsigned(2 - mupa_get_version(settings)), mupa_get_out_samplerate(settings) < 16000 ? ".5" : "",
            is_vbr_quality_mode(vbr) ? "ca. " : "", 0.1 * int(10.0 * ratio + 0.5),
            mupa_get_quality(settings));
}

int mupa_encoder(mupa_settings* settings, FILE* outf, int nogap, const char* in_path,
                 const char* out_path)
{
    static int32_t buffer[2][1152];

    if (g_frontend.silent < 10) {
        mupa_print_config(settings);
        const char* in = shown_name(in_path, "<stdin>");
        const char* out = shown_name(out_path, "<stdout>");
        fprintf(stderr, "Encoding %s%s to %s\n", in,
                std::strlen(in) + std::strlen(out) > 65 ? "\n     " : "", out);
        fprintf(stderr, "Encoding as %g kHz ", 0.001 * mupa_get_out_samplerate(settings));
        print_encoding_format(stderr, settings);
        if (g_frontend.silent <= -10)
            mupa_print_internals(settings);
        fflush(stderr);
    }

    int frame = 0;
    int samples;
    // The body also runs for the read that returns 0 samples: one encode call is made with nothing
    // new, its bytes are written, and only then does the loop end.
    do {
        samples = get_audio(settings, buffer);
        // Taken before the encode call, so the display does not count the block just read. The
        // last value is used again for the closing display.
        frame = mupa_get_frameNum(settings);
        if (g_frontend.silent <= 0)
            draw_progress(settings, frame);
        std::vector<unsigned char>& block = output_block(mupa_max_encode_bytes(settings, samples));
        const int bytes = mupa_encode_buffer_int(settings, buffer[0], buffer[1], samples, block.data(),
                                                 int(block.size()));
        if (write_encoded(outf, block, bytes) != 0)
            return 1;
    } while (samples > 0);

    std::vector<unsigned char>& block = output_block(mupa_max_flush_bytes(settings));
    int bytes;
    if (nogap) {
        bytes = mupa_encode_flush_nogap(settings, block.data(), int(block.size()));
    } else {
        bytes = mupa_encode_flush(settings, block.data(), int(block.size()));
    }
    // A library error ends the run before the closing display; the flushed bytes themselves are
    // written after it.
    if (bytes < 0) {
        report_library_error(bytes);
        return 1;
    }

    if (g_frontend.silent <= 0) {
        brhist_jump_back();
        timestatus(mupa_get_out_samplerate(settings), frame, mupa_get_totalframes(settings),
                   mupa_get_framesize(settings));
        if (g_frontend.brhist)
            brhist_disp(settings);
        brhist_disp_total(settings);
        timestatus_finish();
    }

    if (!write_all(outf, block.data(), bytes)) {
        fputs("Error writing mp3 output \n", stderr);
        return 1;
    }
    return 0;
}

int mupa_encoder_end_stream(mupa_settings* settings, FILE* outf)
{
    std::vector<unsigned char>& block = output_block(mupa_max_flush_bytes(settings));
    return write_encoded(outf, block, mupa_encode_flush(settings, block.data(), int(block.size())));
}

// For Layer III with no user delay and a tag delay of 576 the result is 529 + 576 = 1105. With a
// tag delay of -1 the library's delay takes its place. The sums are made in 64 bits, so a large
// user delay cannot overflow before the clamp.
int decode_start_skip(int input_format, int user_delay, int enc_delay, int library_delay)
{
    int64_t skip = 0;
    switch (input_format) {
    case input_mp1:
    case input_mp2:
        skip = int64_t{user_delay} + 241;
        break;
    case input_mp3:
        if (user_delay != 0)
            skip = 529 + int64_t{user_delay};
        else if (enc_delay >= 0)
            skip = 529 + int64_t{enc_delay};
        else
            skip = 529 + int64_t{library_delay};
        break;
    default:
        break;
    }
    // A negative delay cannot bring samples back: nothing is skipped then.
    if (skip < 0)
        skip = 0;
    if (skip > INT32_MAX)
        skip = INT32_MAX;
    return int(skip);
}

uint32_t decoded_wave_bytes(int64_t samples, int channels)
{
    constexpr uint64_t kLimit = 4294967248u;
    if (samples <= 0 || channels <= 0)
        return 0;
    // Dividing the limit instead of multiplying the samples keeps the test itself from
    // overflowing. For two channels the limit is 1073741812 samples; 1000 samples give 4000 bytes.
    if (uint64_t(samples) > kLimit / (2u * uint64_t(channels)))
        return uint32_t(kLimit);
    return uint32_t(uint64_t(samples) * 2u * uint64_t(channels));
}

namespace {

// Looks at the first byte in memory of a 16-bit 1, which is 1 only when the low byte is stored
// first.
bool host_little_endian()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

int mupa_decoder(mupa_settings* settings, FILE* outf, int skip_start, const char* in_path,
                 const char* out_path)
{
    static int16_t buffer[2][1152];
    static unsigned char block[2 * 2 * 1152];
    const int n_ch = mupa_get_num_channels(settings);
    const bool talk = g_frontend.silent < 10;
    const int kind = g_frontend.input_format;

    if (talk) {
        const char* in = shown_name(in_path, "<stdin>");
        fprintf(stderr, "\rinput:  %s%s(%g kHz, %i channel%s, ", in,
                std::strlen(in) < 27 ? "  " : "\n\t", mupa_get_in_samplerate(settings) / 1000.0, n_ch,
                n_ch == 1 ? "" : "s");
    }

    const bool mpeg = kind == input_mp1 || kind == input_mp2 || kind == input_mp3;
    const int skip_total =
        decode_start_skip(kind, skip_start, g_frontend.enc_delay, mupa_get_encoder_delay(settings));
    if (mpeg) {
        // The kind is one of the consecutive values 4, 5 and 6 here, so its distance from
        // input_mp1 picks the layer name. Reordering the enum would break this.
        if (talk) {
            static const char* const kLayers[3] = {"I", "II", "III"};
            fprintf(stderr, "MPEG-%u%s Layer %s", unsigned(2 - mupa_get_version(settings)),
                    mupa_get_out_samplerate(settings) < 16000 ? ".5" : "", kLayers[kind - input_mp1]);
        }
    } else {
        if (talk) {
            fputs(kind == input_wave   ? "Microsoft WAVE"
                  : kind == input_aiff ? "SGI/Apple AIFF"
                                       : "raw PCM data",
                  stderr);
        }
        // PCM input gets its totals here, so that the frame counting and progress calls below can
        // use the same record for both kinds of input.
        mp3input_data.total_samples = mupa_get_num_samples(settings);
        mp3input_data.frame_size = 1152;
    }

    if (talk) {
        const char* out = shown_name(out_path, "<stdout>");
        fprintf(stderr, ")\noutput: %s%s(16 bit, Microsoft WAVE)\n", out,
                std::strlen(out) < 46 ? "  " : "\n\t");
        if (skip_total > 0)
            fprintf(stderr, "skipping initial %i samples (encoder+decoder delay)\n", skip_total);
    }

    const int freq = mupa_get_in_samplerate(settings);
    // The length is not known yet, so a large placeholder goes out first. It stays in the file
    // when the output cannot seek.
    if (!g_frontend.disable_wav_header)
        WriteWaveHeader(outf, 0x7FFFFFFF, freq, n_ch, 16);

    const uint32_t frame_size = mp3input_data.frame_size > 0 ? uint32_t(mp3input_data.frame_size) : 0;
    // An unknown length (a free-format stream without tag) is no count: the total shows 0
    // until a regular file's frame count can be estimated from its size and the measured
    // frame length.
    const bool length_unknown = mp3input_data.total_samples == MUPA_UNKNOWN_NUM_SAMPLES;
    const int64_t file_size = length_unknown && !g_input.input_is_stream ? mupa_get_file_size(in_path) : -1;
    auto count_frames = [&]() {
        // Without a frame length there is nothing to divide by, and the total stays 0.
        if (frame_size == 0)
            return int32_t{0};
        if (!length_unknown)
            return int32_t(mp3input_data.total_samples / frame_size);
        const uint32_t estimate =
            mpeg_length_estimate(file_size, mp3input_data.bitrate_kbps, mupa_get_in_samplerate(settings));
        return estimate == MUPA_UNKNOWN_NUM_SAMPLES ? int32_t{0} : int32_t(estimate / frame_size);
    };
    mp3input_data.total_frames = count_frames();

    // Starts below zero by the samples to be dropped, so after the loop it holds the samples per
    // channel that were really written, or a value of 0 or less when the input was shorter than
    // the skip.
    int64_t length = -int64_t{skip_total};
    int skip = skip_total;
    int samples;
    do {
        samples = get_audio16(settings, buffer);
        // The estimate needs the bitrate and rate in the record and settings, which may become
        // known only while decoding, so it is tried after each read until it gives a count.
        if (length_unknown && mp3input_data.total_frames == 0)
            mp3input_data.total_frames = count_frames();
        if (frame_size > 0)
            mp3input_data.frame_num += int32_t(uint32_t(samples) / frame_size);
        length += samples;
        if (g_frontend.silent <= 0)
            decoder_progress(settings, &mp3input_data);
        // The skip can span several reads. With 1105 to drop and a read of 1152, i starts at 1105
        // and 47 samples per channel are written; with 1681 the whole first read is dropped and
        // 529 remain for the next.
        int i = skip < samples ? skip : samples;
        skip -= i;
        // One block per call: the samples of every channel interleaved, two bytes each, as
        // the byte writers would put them one at a time (little-endian in a WAVE file; raw
        // output in memory order, or reversed with byte swapping).
        const int channels_out = n_ch < 2 ? n_ch : 2;
        const bool reversed = g_frontend.disable_wav_header ? g_frontend.swapbytes != 0 : !host_little_endian();
        unsigned char* o = block;
        // The common case of two channels in memory order needs no inner loop or swap; the other
        // branch gives the same layout for one channel or reversed bytes.
        if (!reversed && channels_out == 2) {
            for (; i < samples; ++i, o += 4) {
                std::memcpy(o, &buffer[0][i], 2);
                std::memcpy(o + 2, &buffer[1][i], 2);
            }
        } else {
            for (; i < samples; ++i) {
                for (int ch = 0; ch < channels_out; ++ch, o += 2) {
                    uint16_t v;
                    std::memcpy(&v, &buffer[ch][i], 2);
                    if (reversed)
                        v = uint16_t((v >> 8) | (v << 8));
                    std::memcpy(o, &v, 2);
                }
            }
        }
        // A read that was skipped completely, and the last one with 0 samples, leave nothing to
        // write.
        if (o > block)
            fwrite(block, 1, size_t(o - block), outf);
    } while (samples > 0);

    if (talk && length <= 0)
        fputs("WAVE file contains 0 PCM samples\n", stderr);
    else if (talk && n_ch > 0 && uint64_t(length) > 4294967248u / (2u * uint64_t(n_ch)))
        fputs("Very huge WAVE file, can't set filesize accordingly\n", stderr);
    const uint32_t bytes = decoded_wave_bytes(length, n_ch);

    // The writes in the loop are not checked one by one. The flush and the stream's error flag
    // catch their failures here, and this must come before clearerr wipes the flag.
    bool failed = fflush(outf) != 0 || ferror(outf) != 0;
    if (!g_frontend.disable_wav_header && !failed && fseek(outf, 0, SEEK_SET) == 0) {
        if (WriteWaveHeader(outf, bytes, freq, n_ch, 16) != 0)
            failed = true;
        if (fflush(outf) != 0)
            failed = true;
    }
    // A stream that cannot seek (a pipe) keeps the provisional header; that is no error.
    clearerr(outf);
    // The stream is closed on success and failure alike, so the caller must not use outf
    // afterwards.
    if (fclose(outf) != 0)
        failed = true;
    decoder_progress_finish(settings);
    if (failed) {
        fputs("Error writing decoded output \n", stderr);
        return 1;
    }
    return 0;
}

int parse_nogap_filenames(int have_outdir, const char* in_path, char* out_path, const char* outdir,
                          int name_chars)
{
    std::string name;
    if (!have_outdir) {
        name = in_path;
    } else {
        name = outdir;
        const bool dir_ends_with_separator = !name.empty() && name.back() == '/';
        // The input's last separator, a leading one not counted.
        const char* sep = nullptr;
        // The search begins at the second character, so "/a.wav" counts as having no separator,
        // while an empty path is not read past its end.
        for (const char* p = in_path + (in_path[0] != '\0' ? 1 : 0); *p != '\0'; ++p)
            if (*p == '/')
                sep = p;
        // "/music/a.wav" with "out" gives "out" + "/a.wav"; with "out/" the separator is passed
        // over, so it is not doubled.
        if (sep != nullptr) {
            name += dir_ends_with_separator ? sep + 1 : sep;
        } else {
            if (!dir_ends_with_separator)
                name += '/';
            name += in_path;
        }
    }
    // The comparison is case-sensitive: "a.wav" becomes "a.mp3", but "a.WAV" becomes "a.WAV.mp3".
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
        name.replace(name.size() - 3, 3, "mp3");
    else
        name += ".mp3";
    // name_chars does not count the terminating zero, so out_path must have room for name_chars +
    // 1 bytes.
    if (name.size() > size_t(name_chars)) {
        out_path[0] = '\0';
        return -1;
    }
    std::memcpy(out_path, name.c_str(), name.size() + 1);
    return 0;
}

int name_was_cut(const char* name, int name_chars, int argc, char* const* argv)
{
    if (std::strlen(name) != size_t(name_chars))
        return 0;
    // Starts at 1 to pass over the program name. With name_chars 5, the name "abcde" and the word
    // "abcdefg" give 1, while the word "abcde" itself is not longer and gives 0.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strlen(argv[i]) > size_t(name_chars) &&
            std::strncmp(argv[i], name, size_t(name_chars)) == 0)
            return 1;
    }
    return 0;
}
