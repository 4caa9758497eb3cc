// Fuzz target: the decoding interface fed arbitrary bytes in pieces whose sizes come
// from the input.
//
// Input layout:
//   byte 0        call pattern: bits 0-1 the decoding call (0 mupa_decode1_headersB with
//                 delay and padding wanted, 1 the same without, 2 mupa_decode1_headers,
//                 3 mupa_decode1); bit 2 set: no end-of-input call; bit 3 set: the
//                 queued frames are not drained after each piece (one call per piece; by
//                 default calls without bytes follow each piece until one gives nothing,
//                 as the front end makes them);
//                 bit 4 set: the decoder is restarted half way through the stream.
//   byte 1        low 4 bits: number n of piece-size bytes that follow (0: one piece)
//   n bytes       piece sizes, used in turn: v < 128 gives v + 1 bytes, else
//                 (v - 127) * 32 bytes
//   the rest      the stream
// Each returned count and the stream information are checked for plausibility; any
// sanitizer report, a count outside -1..1152 or an impossible header field aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_report.h"
#include "mupa_decode.h"

namespace {

constexpr int kMaxSamplesPerFrame = 1152;
// Exactly 1152 entries each: AddressSanitizer reports a write beyond them.
int16_t pcm_left[kMaxSamplesPerFrame];
int16_t pcm_right[kMaxSamplesPerFrame];

[[noreturn]] void fail(const char* what, long value)
{
    fuzz_report::fail("decoding interface: %s (%ld)", what, value);
}

bool known_rate(int rate)
{
    static constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    for (int r : kRates)
        if (r == rate)
            return true;
    return false;
}

void check_info(const mp3_stream_info& info)
{
    if (!info.header_parsed)
        return;
    if (info.channels != 1 && info.channels != 2)
        fail("channel count", info.channels);
    if (!known_rate(info.sample_rate))
        fail("sample rate", info.sample_rate);
    if (info.frame_size != 384 && info.frame_size != 576 && info.frame_size != 1152)
        fail("frame size", info.frame_size);
    if (info.mode < 0 || info.mode > 3)
        fail("mode", info.mode);
    if (info.bitrate_kbps < 0)
        fail("bitrate", info.bitrate_kbps);
}

struct decode_run {
    int call_kind;
    mp3_stream_info info;
    int enc_delay;
    int enc_padding;

    // One decoding call; returns its count after checking it.
    int call(const unsigned char* bytes, int len)
    {
        int ret = 0;
        switch (call_kind) {
        case 0:
            ret = mupa_decode1_headersB(bytes, len, pcm_left, pcm_right, &info, &enc_delay,
                                        &enc_padding);
            break;
        case 1:
            ret = mupa_decode1_headersB(bytes, len, pcm_left, pcm_right, &info, nullptr, nullptr);
            break;
        case 2:
            ret = mupa_decode1_headers(bytes, len, pcm_left, pcm_right, &info);
            break;
        default:
            ret = mupa_decode1(bytes, len, pcm_left, pcm_right);
            break;
        }
        if (ret < -1 || ret > kMaxSamplesPerFrame)
            fail("sample count", ret);
        if (call_kind != 3)
            check_info(info);
        if (ret > 0 && call_kind != 3 && info.header_parsed && ret > info.frame_size)
            fail("more samples than the frame size", ret);
        return ret;
    }

    // Takes the frames the queued input completes, as the front end does between reads.
    void drain(size_t limit)
    {
        for (size_t k = 0; k < limit; ++k)
            if (call(nullptr, 0) <= 0)
                return;
    }
};

int piece_size(uint8_t v)
{
    return v < 128 ? int(v) + 1 : (int(v) - 127) * 32;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_report::keep_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t pattern = data[0];
    const size_t num_sizes = data[1] & 0x0F;
    if (size < 2 + num_sizes)
        return 0;
    const uint8_t* sizes = data + 2;
    const uint8_t* stream = data + 2 + num_sizes;
    const size_t stream_len = size - 2 - num_sizes;

    decode_run run{};
    run.call_kind = pattern & 3;
    run.enc_delay = -1;
    run.enc_padding = -1;
    const bool end_call = (pattern & 4) == 0;
    const bool drain_each = (pattern & 8) == 0;
    const bool restart_half_way = (pattern & 16) != 0;

    mupa_decode_init();
    // No frame is shorter than a header: more calls than bytes never yield samples.
    const size_t drain_limit = stream_len / 4 + 4;
    size_t pos = 0;
    size_t next_size = 0;
    bool restarted = false;
    while (pos < stream_len) {
        size_t piece = num_sizes == 0 ? stream_len : size_t(piece_size(sizes[next_size]));
        if (num_sizes != 0)
            next_size = (next_size + 1) % num_sizes;
        if (piece > stream_len - pos)
            piece = stream_len - pos;
        // The caller's buffer is copied at once: each piece lives in its own allocation,
        // freed after the call, so that a decoder keeping the pointer is caught.
        unsigned char* copy = static_cast<unsigned char*>(malloc(piece));
        memcpy(copy, stream + pos, piece);
        (void)run.call(copy, int(piece));
        free(copy);
        pos += piece;
        if (drain_each)
            run.drain(drain_limit);
        if (restart_half_way && !restarted && pos >= stream_len / 2) {
            restarted = true;
            mupa_decode_init();
        }
    }
    if (end_call)
        run.drain(drain_limit);
    mupa_decode_exit();
    return 0;
}
