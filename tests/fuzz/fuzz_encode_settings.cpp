// Fuzz target: the encoder with settings and samples taken from the input. Every stream
// it returns is walked frame by frame (stream_walk.h) and decoded back with our decoder:
// each audio frame must decode to one frame of samples of the output's rate and channels
// (free-format streams are walked only, for now: see check_stream).
//
// Input layout (11 setting bytes, then 16-bit little-endian samples, interleaved for two
// input channels):
//   0  bits 0-3 input rate (kInRates); bit 4 two input channels; bits 5-7 mode 0-4
//      (5-7 leave it unset)
//   1  bits 0-3 output rate (0 automatic, 1-9 kOutRates, else automatic); bits 4-6 VBR
//      mode 0-4 (else off); bit 7 free format
//   2  bits 0-4 bitrate or mean bitrate (kBitrates; 0 leaves it unset)
//   3  bits 0-3 quality 0-9 (else unset); bits 4-7 VBR quality 0-9 (else unset)
//   4  flags: CRC, VBR/Info tag, no reservoir, strict ISO, copyright, original,
//      hard minimum bitrate, forced mid/side
//   5  bits 0-1 padding policy; bits 2-3 emphasis 0, 1, 3 (2: none); bits 4-7 lowpass
//   6  bits 0-2 highpass; bits 3-5 short-block policy; bit 6 automatic mid/side;
//      bit 7 two streams: the first half of the samples ends with the gapless flush,
//      the second, after mupa_init_bitstream, with the final one (no VBR/Info tag)
//   7  bits 0-3 lowest, 4-7 highest VBR bitrate (kBitrates index; 0 unset)
//   8  bits 0-2 the encoding call; bits 3-5 samples per call (kChunks); bits 6-7 the
//      output buffer: 0 size 0 in a buffer of mupa_max_encode_bytes, 1 that bound
//      exactly as the size, 2 a small buffer (the call may refuse it), 3 as 0
//   9  bits 0-3 scale (kScales); bits 4-7 preset (0 none, kPresets)
//  10  bits 0-2 repetitions of the samples (1-8)
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_report.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "mupa_decode.h"
#include "stream_walk.h"

namespace {

constexpr int kSettingBytes = 11;
constexpr int kInRates[16] = {8000,  11025, 12000, 16000, 22050, 24000, 32000, 44100,
                              48000, 7350,  9000,  37800, 64000, 88200, 96000, 44100};
constexpr int kOutRates[10] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr int kBitrates[32] = {0,   8,   16,  24,  32,  40,  48,  56,  64,  80,  96,
                               112, 128, 144, 160, 192, 224, 256, 320, 0,   0,   0,
                               0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
constexpr int kLowpass[16] = {0,    -1,   1000,  2000,  4000,  5500,  8000,  11000,
                              15000, 16500, 18000, 19500, 20500, 22000, 24000, 0};
constexpr int kHighpass[8] = {0, -1, 20, 100, 500, 1500, 4000, 0};
constexpr int kShortBlocks[8] = {-1, 0, 1, 2, 3, -1, -1, -1};
constexpr int kChunks[8] = {1152, 1, 17, 576, 1000, 2304, 4096, 333};
constexpr float kScales[16] = {0.0f, 1.0f, 0.5f, 2.0f, 8.0f, 0.01f, -1.0f, 100.0f,
                               0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
constexpr int kPresets[16] = {0,    1000, 1001, 1002, 1003, 1004, 1005, 1006,
                              1007, 8,    32,   64,   96,   128,  192,  320};
constexpr int kMaxSamplesPerChannel = 12 * 1152;

FILE* tag_file = nullptr;  // the stream as a file, for the VBR/Info tag rewrite

int bitrate_index_of(int kbps, bool mpeg1)
{
    static constexpr int kKbps[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    for (int i = 1; i < 15; ++i)
        if (kKbps[mpeg1 ? 1 : 0][i] == kbps)
            return i;
    return -1;
}

struct encode_input {
    std::vector<int16_t> left, right;  // right is empty for one input channel
    int count = 0;                     // samples per channel
};

encode_input samples_from(const uint8_t* bytes, size_t size, bool two_channels, int repeats)
{
    encode_input in;
    const size_t frame_bytes = two_channels ? 4 : 2;
    const size_t frames = size / frame_bytes;
    for (int r = 0; r < repeats && in.count < kMaxSamplesPerChannel; ++r) {
        for (size_t i = 0; i < frames && in.count < kMaxSamplesPerChannel; ++i) {
            const uint8_t* p = bytes + i * frame_bytes;
            in.left.push_back(int16_t(uint16_t(p[0] | (p[1] << 8))));
            if (two_channels)
                in.right.push_back(int16_t(uint16_t(p[2] | (p[3] << 8))));
            ++in.count;
        }
    }
    return in;
}

// One encoding call of the chosen kind on samples [from, from + n).
int encode_call(mupa_settings* settings, int kind, const encode_input& in, int from, int n,
                unsigned char* out, int size)
{
    const int16_t* l = in.left.data() + from;
    const int16_t* r = in.right.empty() ? l : in.right.data() + from;
    switch (kind) {
    case 1: {
        std::vector<int16_t> interleaved(size_t(n) * 2);
        for (int i = 0; i < n; ++i) {
            interleaved[size_t(2 * i)] = l[i];
            interleaved[size_t(2 * i + 1)] = r[i];
        }
        return mupa_encode_buffer_interleaved(settings, interleaved.data(), n, out, size);
    }
    case 2: {
        std::vector<float> fl(static_cast<size_t>(n)), fr(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            fl[size_t(i)] = float(l[i]);
            fr[size_t(i)] = float(r[i]);
        }
        return mupa_encode_buffer_float(settings, fl.data(), fr.data(), n, out, size);
    }
    case 3:
    case 4:
    case 5: {
        std::vector<int32_t> wl(static_cast<size_t>(n)), wr(static_cast<size_t>(n));
        const int shift = kind == 3 ? 0 : 16;  // _long takes the 16-bit range
        for (int i = 0; i < n; ++i) {
            wl[size_t(i)] = int32_t(uint32_t(int32_t(l[i])) << shift);
            wr[size_t(i)] = int32_t(uint32_t(int32_t(r[i])) << shift);
        }
        if (kind == 3)
            return mupa_encode_buffer_long(settings, wl.data(), wr.data(), n, out, size);
        if (kind == 4)
            return mupa_encode_buffer_long2(settings, wl.data(), wr.data(), n, out, size);
        return mupa_encode_buffer_int(settings, wl.data(), wr.data(), n, out, size);
    }
    case 6: {
        std::vector<sample_t> sl(static_cast<size_t>(n)), sr(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            sl[size_t(i)] = sample_t(l[i]);
            sr[size_t(i)] = sample_t(r[i]);
        }
        return mupa_encode_buffer_sample_t(settings, sl.data(), sr.data(), n, out, size);
    }
    default:
        return mupa_encode_buffer(settings, l, in.right.empty() ? nullptr : r, n, out, size);
    }
}

// Appends one call's output; false when the call refused (its result in *ret).
bool run_call(std::vector<uint8_t>* stream, int ret, const unsigned char* out, int size)
{
    if (ret < 0)
        return false;
    if (size > 0 && ret > size)
        fuzz_report::fail("encoding call returned %d bytes for a buffer of %d", ret, size);
    stream->insert(stream->end(), out, out + ret);
    return true;
}

// With MUPA_FUZZ_STREAM_DUMP set, a refused stream is written to the file it names.
void dump_stream(const std::vector<uint8_t>& stream)
{
    const char* path = getenv("MUPA_FUZZ_STREAM_DUMP");
    if (path == nullptr || path[0] == '\0')
        return;
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return;
    if (!stream.empty())
        (void)!fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
}

// The stream with its VBR/Info tag frame rewritten in a file, as the program does.
void rewrite_tag(mupa_settings* settings, std::vector<uint8_t>* stream)
{
    if (tag_file == nullptr || !mupa_get_bWriteVbrTag(settings))
        return;
    if (ftruncate(fileno(tag_file), 0) != 0)
        fuzz_report::fail("cannot empty the tag file");
    rewind(tag_file);
    if (!stream->empty() && fwrite(stream->data(), 1, stream->size(), tag_file) != stream->size())
        fuzz_report::fail("cannot write the tag file");
    fflush(tag_file);
    mupa_mp3_tags_fid(settings, tag_file);
    fflush(tag_file);
    if (fseek(tag_file, 0, SEEK_END) != 0)
        fuzz_report::fail("cannot seek the tag file");
    const long size = ftell(tag_file);
    if (size != long(stream->size()))
        fuzz_report::fail("the tag rewrite changed the file size from %zu to %ld", stream->size(),
                          size);
    rewind(tag_file);
    if (size > 0 && fread(stream->data(), 1, stream->size(), tag_file) != stream->size())
        fuzz_report::fail("cannot read the tag file back");
}

// Decodes the stream in one piece, then calls without bytes (a tag frame and the first
// header may each take a call that gives nothing); every audio frame gives one frame of
// samples.
void decode_back(const std::vector<uint8_t>& stream, const stream_walk::walk_result& walked,
                 int sample_rate, int channels)
{
    static int16_t left[1152], right[1152];
    mp3_stream_info info{};
    mupa_decode_init();
    int frames = 0;
    int ret = mupa_decode1_headers(stream.data(), int(stream.size()), left, right, &info);
    for (int guard = 0; ret != -1 && guard < walked.frames + 4; ++guard) {
        if (ret > 0) {
            ++frames;
            if (ret != walked.samples_per_frame)
                fuzz_report::fail("decoded frame %d has %d samples, not %d", frames, ret,
                                  walked.samples_per_frame);
            if (info.sample_rate != sample_rate || info.channels != channels)
                fuzz_report::fail("decoded frame %d: %d Hz, %d channels; encoded %d Hz, %d",
                                  frames, info.sample_rate, info.channels, sample_rate, channels);
        }
        ret = mupa_decode1_headers(nullptr, 0, left, right, &info);
    }
    mupa_decode_exit();
    if (ret == -1)
        fuzz_report::fail("the decoder refused the stream after %d frames", frames);
    if (frames != walked.frames) {
        dump_stream(stream);
        fuzz_report::fail("%d audio frames encoded, %d decoded", walked.frames, frames);
    }
}

// Encodes samples [first, last) and ends the stream with a flush (the gapless one when
// nogap_end): false when a call refused a small buffer (buffer_mode 2), which is allowed.
bool encode_stream(mupa_settings* settings, int call_kind, int chunk, int buffer_mode,
                   const encode_input& in, int first, int last, bool nogap_end,
                   std::vector<uint8_t>* stream)
{
    for (int from = first; from < last; from += chunk) {
        const int n = last - from < chunk ? last - from : chunk;
        // The bound the library promises for this call: a buffer of that size is never
        // refused, and no call writes more.
        const int worst = mupa_max_encode_bytes(settings, n);
        if (worst <= 0)
            fuzz_report::fail("no output bound for %d samples (%d)", n, worst);
        const int size_arg = buffer_mode == 1 ? worst : buffer_mode == 2 ? 64 + (n & 511) : 0;
        std::vector<unsigned char> out(size_t(size_arg > 0 ? size_arg : worst));
        const int ret = encode_call(settings, call_kind, in, from, n, out.data(), size_arg);
        if (!run_call(stream, ret, out.data(), size_arg)) {
            if (buffer_mode != 2)
                fuzz_report::fail("encoding call refused %d samples (result %d, bound %d)", n, ret,
                                  worst);
            return false;
        }
        if (ret > worst)
            fuzz_report::fail("encoding call wrote %d bytes for %d samples, bound %d", ret, n, worst);
    }
    const int flush_worst = mupa_max_flush_bytes(settings);
    if (flush_worst <= 0)
        fuzz_report::fail("no flush bound (%d)", flush_worst);
    std::vector<unsigned char> out(size_t(buffer_mode == 2 ? 512 : flush_worst));
    const int size_arg = buffer_mode == 2 ? 512 : buffer_mode == 1 ? flush_worst : 0;
    const int ret = nogap_end ? mupa_encode_flush_nogap(settings, out.data(), size_arg)
                              : mupa_encode_flush(settings, out.data(), size_arg);
    if (!run_call(stream, ret, out.data(), size_arg)) {
        if (buffer_mode != 2)
            fuzz_report::fail("the flush refused (result %d, bound %d)", ret, flush_worst);
        return false;
    }
    if (ret > flush_worst)
        fuzz_report::fail("the flush wrote %d bytes, bound %d", ret, flush_worst);
    return true;
}

// Rewrites the tag, walks the stream against the settings and decodes it back.
void check_stream(mupa_settings* settings, std::vector<uint8_t>& stream, int samples_in)
{
    rewrite_tag(settings, &stream);
    const bool mpeg1 = mupa_get_version(settings) == mpeg_version_1;
    const int out_rate = mupa_get_out_samplerate(settings);
    const bool mono = mupa_get_mode(settings) == mode_mono;
    const bool free_format = mupa_get_free_format(settings) != 0;
    stream_walk::expectation expect{};
    expect.sample_rate = out_rate;
    expect.mono = mono;
    expect.crc = mupa_get_error_protection(settings) != 0;
    expect.free_format = free_format;
    expect.free_length =
        free_format ? (mpeg1 ? 144000 : 72000) * mupa_get_brate(settings) / out_rate : -1;
    expect.constant_index = -1;
    if (mupa_get_VBR(settings) == vbr_off && !free_format) {
        expect.constant_index = bitrate_index_of(mupa_get_brate(settings), mpeg1);
        if (expect.constant_index < 0)
            fuzz_report::fail("constant bitrate %d kbit/s is no bitrate of the output",
                              mupa_get_brate(settings));
    }
    expect.emphasis = mupa_get_emphasis(settings);
    expect.copyright = mupa_get_copyright(settings);
    expect.original = mupa_get_original(settings);
    const stream_walk::walk_result walked = stream_walk::walk(stream, expect);
    if (!walked.error.empty()) {
        dump_stream(stream);
        fuzz_report::fail("encoded stream (%zu bytes, %d samples in): %s", stream.size(),
                          samples_in, walked.error.c_str());
    }
    if (walked.frames > 0)
        decode_back(stream, walked, out_rate, mono ? 1 : 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_report::keep_stderr();
    tag_file = tmpfile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < size_t(kSettingBytes))
        return 0;
    const uint8_t* b = data;
    const bool two_in = (b[0] & 0x10) != 0;
    const int repeats = 1 + (b[10] & 7);
    const encode_input in = samples_from(data + kSettingBytes, size - kSettingBytes, two_in, repeats);

    mupa_settings* settings = mupa_init();
    if (settings == nullptr)
        fuzz_report::fail("mupa_init failed");
    mupa_set_num_samples(settings, uint32_t(in.count));
    mupa_set_in_samplerate(settings, kInRates[b[0] & 15]);
    mupa_set_num_channels(settings, two_in ? 2 : 1);
    if ((b[0] >> 5) <= 4)
        mupa_set_mode(settings, b[0] >> 5);
    if ((b[1] & 15) <= 9)
        mupa_set_out_samplerate(settings, kOutRates[b[1] & 15]);
    if (((b[1] >> 4) & 7) <= 4)
        mupa_set_VBR(settings, (b[1] >> 4) & 7);
    mupa_set_free_format(settings, b[1] >> 7);
    if (kBitrates[b[2] & 31] != 0) {
        if (mupa_get_VBR(settings) == vbr_abr)
            mupa_set_VBR_mean_bitrate_kbps(settings, kBitrates[b[2] & 31]);
        else
            mupa_set_brate(settings, kBitrates[b[2] & 31]);
    }
    if ((b[3] & 15) <= 9)
        mupa_set_quality(settings, b[3] & 15);
    if ((b[3] >> 4) <= 9)
        mupa_set_VBR_q(settings, b[3] >> 4);
    mupa_set_error_protection(settings, b[4] & 1);
    mupa_set_bWriteVbrTag(settings, (b[4] >> 1) & 1);
    mupa_set_disable_reservoir(settings, (b[4] >> 2) & 1);
    mupa_set_strict_ISO(settings, (b[4] >> 3) & 1);
    mupa_set_copyright(settings, (b[4] >> 4) & 1);
    mupa_set_original(settings, (b[4] >> 5) & 1);
    mupa_set_VBR_hard_min(settings, (b[4] >> 6) & 1);
    mupa_set_force_ms(settings, (b[4] >> 7) & 1);
    mupa_set_padding_type(settings, b[5] & 3);
    static constexpr int kEmphasis[4] = {0, 1, 0, 3};
    mupa_set_emphasis(settings, kEmphasis[(b[5] >> 2) & 3]);
    mupa_set_lowpassfreq(settings, kLowpass[b[5] >> 4]);
    mupa_set_highpassfreq(settings, kHighpass[b[6] & 7]);
    if (kShortBlocks[(b[6] >> 3) & 7] >= 0) {
        const int policy = kShortBlocks[(b[6] >> 3) & 7];
        if (policy == 0 || policy == 1)
            mupa_set_allow_diff_short(settings, policy == 0 ? 1 : 0);
        else if (policy == 2)
            mupa_set_no_short_blocks(settings, 1);
        else
            mupa_set_force_short_blocks(settings, 1);
    }
    mupa_set_mode_automs(settings, (b[6] >> 6) & 1);
    const bool gapless_flush = (b[6] >> 7) != 0;
    if (gapless_flush)
        mupa_set_bWriteVbrTag(settings, 0);
    if (kBitrates[b[7] & 15] != 0)
        mupa_set_VBR_min_bitrate_kbps(settings, kBitrates[b[7] & 15]);
    if (kBitrates[b[7] >> 4] != 0)
        mupa_set_VBR_max_bitrate_kbps(settings, kBitrates[b[7] >> 4]);
    const int call_kind = b[8] & 7;
    const int chunk = kChunks[(b[8] >> 3) & 7];
    const int buffer_mode = b[8] >> 6;
    if (kScales[b[9] & 15] != 0.0f)
        mupa_set_scale(settings, kScales[b[9] & 15]);
    if (kPresets[b[9] >> 4] != 0)
        mupa_set_preset(settings, kPresets[b[9] >> 4]);

    if (mupa_init_params(settings) < 0) {
        mupa_discard_settings(settings);
        return 0;
    }

    // Gapless: the first half ends with the gapless flush, the library restarts the
    // bitstream and the second half makes a stream of its own, as a --nogap batch does
    // (which also leaves the VBR/Info tag out). Each stream is checked on its own.
    const int parts = gapless_flush ? 2 : 1;
    for (int part = 0; part < parts; ++part) {
        const int first = part == 0 ? 0 : in.count / 2;
        const int last = parts == 2 && part == 0 ? in.count / 2 : in.count;
        const bool nogap_end = parts == 2 && part == 0;
        if (part == 1)
            mupa_init_bitstream(settings);
        std::vector<uint8_t> stream;
        if (!encode_stream(settings, call_kind, chunk, buffer_mode, in, first, last, nogap_end, &stream))
            break;  // a small buffer refused: nothing to check
        check_stream(settings, stream, last - first);
    }
    mupa_close(settings);
    return 0;
}
