// The decoding interface: splits the engine's interleaved output into left and right
// arrays and keeps the caller's stream information up to date.
#include "mupa_decode.h"

#include <cstring>

#include "decode_engine.h"
#include "decoder_kernels.h"
#include "decoder_state.h"
#include "input_queue.h"

namespace {

// Interleaved PCM of one frame.
unsigned char out[8192];

// One engine call with the stream information filled in; at_end as decode_frame.
int decode_one(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[],
               mp3_stream_info* info, int* enc_delay, int* enc_padding, int at_end)
{
    int processed = 0;
    info->header_parsed = 0;
    const int ret = decode_frame(&mp, buffer, len, out, static_cast<int>(sizeof out), &processed, at_end);

    const frame_header& h = mp.header;
    if (h.layer >= 1 && h.layer <= 3 && (mp.have_header || mp.prev_body_size > 0 || mp.frame_bytes > 0)) {
        info->header_parsed = 1;
        info->channels = h.channels;
        info->sample_rate = static_cast<int32_t>(freqs[h.rate_slot]);
        info->mode = h.mode;
        info->mode_ext = h.mode_ext;
        info->frame_size = smpls[h.lsf][h.layer];
        const int L = mp.prev_body_size > 0 ? mp.prev_body_size : (mp.frame_bytes > 0 ? mp.frame_bytes : 0);
        if (L > 0) {
            const int32_t bits = 8 * (4 + L) * info->sample_rate;
            info->bitrate_kbps = static_cast<int32_t>(bits / (1000.0 * info->frame_size) + 0.5);
        } else {
            info->bitrate_kbps = tabsel_123[h.lsf][h.layer - 1][h.bitrate_index];
        }
        if (mp.tag_frames > 0) {
            info->total_frames = mp.tag_frames;
            info->total_samples = static_cast<uint32_t>(mp.tag_frames) * static_cast<uint32_t>(info->frame_size);
            if (enc_delay)
                *enc_delay = mp.tag_enc_delay;
            if (enc_padding)
                *enc_padding = mp.tag_enc_padding;
        }
    }

    if (ret == -1)
        return -1;
    if (ret != 0)
        return 0;
    // At most one frame's 2304 samples; the interleaved bytes split into the two arrays.
    const int bytes = processed > 4608 ? 4608 : processed;
    if (h.channels == 1) {
        const int n = bytes / 2;
        std::memcpy(pcm_l, out, static_cast<size_t>(n) * 2);
        return n;
    }
    const int n = bytes / 4;
    decoder_kernels().split_channels(out, n, pcm_l, pcm_r);
    return n;
}

struct progress_mark {
    int bytes, have_header, have_side_info, have_main_data, frame_bytes;
};

progress_mark mark()
{
    return {mp.bytes_buffered, mp.have_header, mp.have_side_info, mp.have_main_data, mp.frame_bytes};
}

bool moved(const progress_mark& a, const progress_mark& b)
{
    return a.bytes != b.bytes || a.have_header != b.have_header || a.have_side_info != b.have_side_info ||
           a.have_main_data != b.have_main_data || a.frame_bytes != b.frame_bytes;
}

// The stream's first header has just been taken and nothing decoded yet: a call ends there
// (with the stream information filled in) and the frame is decoded by the next one.
bool stream_header_just_taken()
{
    return mp.have_header && !mp.have_side_info && mp.prev_body_size == -1 && mp.prev_channels == 0;
}

// A frame decoded by mupa_decode_headers after frames of another channel count or sample
// rate: held back, with the stream information of its own, and returned first by the next
// decoding call.
struct held_frame {
    int samples;  // 0 when none is held
    bool in_doubt;  // held until the engine judges it (judge_frame_in_doubt)
    int16_t left[1152];
    int16_t right[1152];
    mp3_stream_info info;
    int enc_delay, enc_padding;
};
held_frame held;

// The last mupa_decode1_headersB call returned samples: a call without bytes after it is a
// caller draining the frames it has handed over rather than the end of its input.
bool last_call_gave_samples = false;

// Keeps a frame just decoded in the held record, for a later call to return.
void hold(int n, const int16_t pcm_l[], const int16_t pcm_r[], const mp3_stream_info* info)
{
    held.samples = n;
    std::memcpy(held.left, pcm_l, static_cast<size_t>(n) * sizeof(int16_t));
    if (info->channels == 2)
        std::memcpy(held.right, pcm_r, static_cast<size_t>(n) * sizeof(int16_t));
    held.info = *info;
    held.enc_delay = mp.tag_enc_delay;
    held.enc_padding = mp.tag_enc_padding;
}

// Returns the held frame into the caller's arrays and record; its sample count.
int give_held(int16_t pcm_l[], int16_t pcm_r[], mp3_stream_info* info, int* enc_delay, int* enc_padding)
{
    const int n = held.samples;
    std::memcpy(pcm_l, held.left, static_cast<size_t>(n) * sizeof(int16_t));
    if (held.info.channels == 2)
        std::memcpy(pcm_r, held.right, static_cast<size_t>(n) * sizeof(int16_t));
    const int32_t frame_num = info->frame_num;
    *info = held.info;
    info->frame_num = frame_num;
    if (enc_delay)
        *enc_delay = held.enc_delay;
    if (enc_padding)
        *enc_padding = held.enc_padding;
    held.samples = 0;
    held.in_doubt = false;
    return n;
}

}  // namespace

int mupa_decode_init(void)
{
    // A new stream: what an earlier one left queued goes first.
    ExitMP3(&mp);
    InitMP3(&mp);
    held.samples = 0;
    held.in_doubt = false;
    last_call_gave_samples = false;
    return 0;
}

namespace {

int decode1_call(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[],
                 mp3_stream_info* stream_info, int* enc_delay, int* enc_padding)
{
    // A frame that gives no samples (damaged, or unable to step back) is passed over within
    // the same call: 0 must mean that more input is needed, or a caller draining the queued
    // frames until 0 would stop there and lose the frames behind it.
    const int at_end = buffer == nullptr || len <= 0;
    if (held.samples > 0) {
        if (!at_end && queue_append(&mp, buffer, len) != 0)
            return -1;
        buffer = nullptr;
        len = 0;
        if (!held.in_doubt)
            return give_held(pcm_l, pcm_r, stream_info, enc_delay, enc_padding);
        const int v = judge_frame_in_doubt(&mp, at_end);
        if (v < 0 && !at_end)
            return 0;
        held.in_doubt = false;
        if (v != 0)
            return give_held(pcm_l, pcm_r, stream_info, enc_delay, enc_padding);
        held.samples = 0;  // damaged: the decoding goes on after it
    }
    // A frame in doubt decoded while draining waits for the caller's next bytes: they tell
    // whether the stream goes on where it ends.
    const bool draining = at_end && last_call_gave_samples;
    progress_mark before = mark();
    int r = decode_one(buffer, len, pcm_l, pcm_r, stream_info, enc_delay, enc_padding, at_end);
    for (;;) {
        if (r > 0 && draining && mp.output_in_doubt) {
            hold(r, pcm_l, pcm_r, stream_info);
            held.in_doubt = true;
            return 0;
        }
        if (r != 0)
            return r;
        const progress_mark now = mark();
        // A call with bytes ends at the stream's first header (the stream information is
        // then known before any samples come); a call without bytes goes on to the frame.
        if (!moved(before, now) || (!at_end && stream_header_just_taken()))
            return 0;
        before = now;
        r = decode_one(nullptr, 0, pcm_l, pcm_r, stream_info, enc_delay, enc_padding, at_end);
    }
}

}  // namespace

int mupa_decode1_headersB(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[],
                          mp3_stream_info* stream_info, int* enc_delay, int* enc_padding)
{
    const int n = decode1_call(buffer, len, pcm_l, pcm_r, stream_info, enc_delay, enc_padding);
    last_call_gave_samples = n > 0;
    return n;
}

int mupa_decode1_headers(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[],
                         mp3_stream_info* stream_info)
{
    int delay, padding;
    return mupa_decode1_headersB(buffer, len, pcm_l, pcm_r, stream_info, &delay, &padding);
}

int mupa_decode1(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    mp3_stream_info info{};
    return mupa_decode1_headers(buffer, len, pcm_l, pcm_r, &info);
}

int mupa_decode_headers(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[],
                        mp3_stream_info* stream_info)
{
    // Only a call without bytes marks the end of the input; the follow-up calls just drain.
    // Frames are returned while their channel count and sample rate stay those of the
    // call's first frame: a frame that changes them is held back for the next call.
    const int at_end = buffer == nullptr || len <= 0;
    int delay, padding;
    int total = 0;
    if (held.samples > 0) {
        if (!at_end && queue_append(&mp, buffer, len) != 0)
            return -1;
        total = give_held(pcm_l, pcm_r, stream_info, &delay, &padding);
        buffer = nullptr;
        len = 0;
    }
    int channels = total > 0 ? stream_info->channels : 0;
    int rate = total > 0 ? stream_info->sample_rate : 0;
    mp3_stream_info returned = *stream_info;
    progress_mark before = mark();
    for (;;) {
        const int r = decode_one(buffer, len, held.left, held.right, stream_info, &held.enc_delay,
                                 &held.enc_padding, at_end);
        buffer = nullptr;
        len = 0;
        if (r < 0)
            return -1;
        if (r > 0) {
            if (total > 0 && (stream_info->channels != channels || stream_info->sample_rate != rate)) {
                held.samples = r;
                held.info = *stream_info;
                *stream_info = returned;
                return total;
            }
            channels = stream_info->channels;
            rate = stream_info->sample_rate;
            std::memcpy(pcm_l + total, held.left, static_cast<size_t>(r) * sizeof(int16_t));
            if (channels == 2)
                std::memcpy(pcm_r + total, held.right, static_cast<size_t>(r) * sizeof(int16_t));
            total += r;
            returned = *stream_info;
        }
        const progress_mark now = mark();
        // Go on while a call produced samples or moved the state (whole frames queued).
        if (r == 0 && !moved(before, now))
            break;
        before = now;
    }
    // A header of another kind taken after the frames (its frame not decoded yet) does not
    // change what the call reports about its samples.
    if (total > 0)
        *stream_info = returned;
    return total;
}

int mupa_decode(const unsigned char* buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    mp3_stream_info info{};
    return mupa_decode_headers(buffer, len, pcm_l, pcm_r, &info);
}

int mupa_decode_exit(void)
{
    ExitMP3(&mp);
    return 0;
}
