// Sample intake, flushes and stream restart.
#include "driver/encode_calls.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "bitstream/bit_writer.h"
#include "driver/encoder_frame.h"
#include "driver/intake_kernels.h"
#include "encoder_state.h"
#include "driver/resample.h"
#include "settings/stats_report.h"
#include "tags/vbr_tag_writer.h"

namespace {

constexpr int BLOCK = 1152;  // samples per channel converted at a time (in_buffer)

inline bool resampling(const encoder_state* st) {
    return st->resample_ratio < 0.9999f || st->resample_ratio > 1.0001f;
}

inline unsigned char* at(unsigned char* buf, int offset) {
    return buf != nullptr ? buf + offset : nullptr;
}

// Room left after `used` bytes of a copy_buffer room.
inline int room_after(int room, int used) {
    if (room == MUPA_ROOM_UNLIMITED) return room;
    return room > used ? room - used : 0;
}

// Multiplies n samples by f. The products are held within 2^16 times full scale (a NaN
// becomes 0): an absurd factor then neither overflows the analysis into inf or NaN nor
// goes beyond what the coarsest quantizer step codes (it clips instead of going silent).
void scale_samples(sample_t* x, int n, float f) {
    constexpr sample_t limit = 32768.0f * 65536.0f;
    for (int i = 0; i < n; ++i) {
        const sample_t v = x[i] * f;
        x[i] = v > limit ? limit : v < -limit ? -limit : v == v ? v : 0.0f;
    }
}

// The core of every encode call, on n <= BLOCK samples of in_buffer: hands out
// the waiting bytes, scales and down-mixes the block, buffers it and encodes
// every frame that is complete with its look-ahead. With frame_limit above 0 it
// stops after that many frames and leaves the rest of the block unused (the
// flush's silence, of which one block may give several frames when upsampling).
int encode_block(mupa_settings* settings, encoder_state* st, int n, unsigned char* buf, int room,
                 int frame_limit = 0) {
    int total = copy_buffer(st, buf, room, 0);
    if (total < 0) return total;

    sample_t* left = st->in_buffer[0];
    sample_t* right = st->in_buffer[1];
    const bool two_in = st->in_channels == 2;
    // scale applies to both input channels, ahead of any down-mix.
    const float scale = settings->scale;
    if (scale != 0.0f && scale != 1.0f) {
        scale_samples(left, n, scale);
        if (two_in) scale_samples(right, n, scale);
    }
    if (settings->scale_left != 0.0f && settings->scale_left != 1.0f)
        scale_samples(left, n, settings->scale_left);
    if (two_in && settings->scale_right != 0.0f && settings->scale_right != 1.0f)
        scale_samples(right, n, settings->scale_right);
    if (two_in && st->out_channels == 1) {
        // The mean of the two channels into left; right is not read again
        // with one coded channel.
        intake_kernels().mix_to_mono(left, right, n);
    }

    const int framesize = settings->framesize;
    const int mf_needed = std::max(framesize + 752, 576 * st->granules_per_frame + 862);
    int frames = 0;
    while (n > 0 && (frame_limit <= 0 || frames < frame_limit)) {
        int used = 0;
        int produced = 0;
        const int rc = fill_buffer(settings, &st->mf_buffer[0][st->mf_fill],
                                   &st->mf_buffer[1][st->mf_fill], left, right, n, &used, &produced);
        if (rc < 0) return rc;
        if (used <= 0 && produced <= 0) break;  // nothing can move on
        n -= used;
        left += used;
        if (st->out_channels == 2) right += used;
        st->mf_fill += produced;
        st->mf_samples_to_encode += produced;

        if (st->mf_fill >= mf_needed) {
            const int r = encode_mp3_frame_room(settings, st->mf_buffer[0], st->mf_buffer[1],
                                                at(buf, total), room_after(room, total));
            settings->frameNum += 1;
            if (r < 0) return r;
            total += r;
            ++frames;
            st->mf_fill -= framesize;
            st->mf_samples_to_encode -= framesize;
            for (int ch = 0; ch < st->out_channels; ++ch)
                std::memmove(st->mf_buffer[ch], st->mf_buffer[ch] + framesize,
                             sizeof(float) * static_cast<size_t>(st->mf_fill));
        }
    }
    return total;
}

// Entry checks shared by the encode calls: the state, or null with *rc set.
encoder_state* entry(mupa_settings* settings, int n, int* rc) {
    encoder_state* st = mupa_ready_state(settings);
    *rc = 0;
    if (st == nullptr) {
        *rc = mupa_err_not_initialised;
        return nullptr;
    }
    if (settings->ogg) {
        *rc = mupa_err_no_ogg;
        return nullptr;
    }
    if (n < 0) *rc = mupa_err_invalid;
    return n > 0 ? st : nullptr;
}

// Converts the caller's samples block by block into in_buffer and encodes
// them. convert(offset, count, left, right) fills count samples of each
// channel from sample offset on; with one input channel it may leave right
// alone, which is then read only with two coded channels, as silence.
template <class Convert>
int encode_converted(mupa_settings* settings, int n, unsigned char* buf, int size,
                     Convert convert) {
    int rc = 0;
    encoder_state* st = entry(settings, n, &rc);
    if (st == nullptr) return rc;
    const bool silent_right = st->in_channels < 2 && st->out_channels == 2;
    int total = 0;
    for (int offset = 0; offset < n; offset += BLOCK) {
        const int count = std::min(BLOCK, n - offset);
        if (silent_right) std::fill(st->in_buffer[1], st->in_buffer[1] + count, 0.0f);
        convert(static_cast<size_t>(offset), count, st->in_buffer[0], st->in_buffer[1]);
        const int r = encode_block(settings, st, count, at(buf, total), mupa_room_left(size, total));
        if (r < 0) return r;
        total += r;
    }
    return total;
}

// Two separate arrays: left always, right only with two input channels.
// run(in, out, count) converts count samples.
template <class T, class Run>
int encode_planar(mupa_settings* settings, const T* l, const T* r, int n, unsigned char* buf,
                  int size, Run run) {
    const bool two = settings != nullptr && settings->internal_state != nullptr &&
                     settings->internal_state->in_channels > 1;
    if (mupa_ready_state(settings) != nullptr && !settings->ogg && n > 0 &&
        (l == nullptr || (two && r == nullptr)))
        return mupa_err_invalid;
    return encode_converted(settings, n, buf, size,
                            [&](size_t offset, int count, sample_t* left, sample_t* right) {
                                run(l + offset, left, count);
                                if (two) run(r + offset, right, count);
                            });
}

// Largest frame of the stream in bytes: the top bitrate of the version (or the
// free-format rate, which may lie above it) with a padding byte.
int64_t largest_frame_bytes(const mupa_settings* settings) {
    const int top_kbps = settings->version == mpeg_version_1 ? 320 : 160;
    const int kbps = settings->free_format ? std::max(settings->brate, top_kbps) : top_kbps;
    const int rate = std::max(settings->out_samplerate, 1);
    return (int64_t{settings->version == mpeg_version_1 ? 144000 : 72000} * kbps) / rate + 1;
}

// Bytes already written but not handed out, plus the stream still to come up to
// the end of the last frame composed (reservoir space and waiting headers).
int64_t bytes_owed(const encoder_state* st) {
    const bit_stream_state& bs = st->bitbuf;
    const int64_t ahead_bits =
        int64_t{st->header_ring[st->header_prep_slot].write_at} - bs.bits_written;
    return int64_t{bs.byte_index} + 1 + (std::max<int64_t>(ahead_bits, 0) + 7) / 8;
}

int clamp_to_int(int64_t v) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, 0), INT_MAX));
}

}  // namespace

int64_t resampled_length(int in_samplerate, int out_samplerate, int64_t input_samples) {
    if (in_samplerate <= 0 || out_samplerate <= 0 || input_samples <= 0) return 0;
    // ceil(n x out / in) in integers: with n below 2^40 and out below 2^23 nothing overflows.
    const int64_t n = std::min<int64_t>(input_samples, int64_t{1} << 40);
    const int64_t out = std::min(out_samplerate, 1 << 23);
    return (n * out + in_samplerate - 1) / in_samplerate;
}

int fill_buffer(mupa_settings* settings, sample_t* mf0, sample_t* mf1, const sample_t* in0,
                const sample_t* in1, int n, int* used, int* produced) {
    encoder_state* st = settings->internal_state;
    const int framesize = settings->framesize;
    if (resampling(st)) {
        int k = 0;
        int u = 0;
        for (int ch = 0; ch < st->out_channels; ++ch) {
            k = fill_buffer_resample(settings, ch == 0 ? mf0 : mf1, framesize, ch == 0 ? in0 : in1,
                                     n, &u, ch);
            if (k < 0) {
                *used = *produced = 0;
                return k;
            }
        }
        *used = u;
        *produced = k;
        st->resample_input_total += u;
        st->resample_output_total += k;
        return 0;
    }
    const int k = std::min(n, framesize);
    std::copy(in0, in0 + k, mf0);
    if (st->out_channels == 2) std::copy(in1, in1 + k, mf1);
    *used = k;
    *produced = k;
    return 0;
}

int mupa_encode_buffer_sample_t(mupa_settings* settings, sample_t* left, sample_t* right,
                                int nsamples, unsigned char* out_buf, int size) {
    // The caller's arrays are copied, not scaled in place.
    return encode_planar(settings, left, right, nsamples, out_buf, size,
                         [](const sample_t* in, sample_t* out, int n) { std::copy(in, in + n, out); });
}

int mupa_encode_buffer(mupa_settings* settings, const int16_t* left, const int16_t* right,
                       int nsamples, unsigned char* out_buf, int size) {
    return encode_planar(settings, left, right, nsamples, out_buf, size,
                         intake_kernels().int16_to_samples);
}

int mupa_encode_buffer_float(mupa_settings* settings, const float* left, const float* right,
                             int nsamples, unsigned char* out_buf, int size) {
    return encode_planar(settings, left, right, nsamples, out_buf, size,
                         [](const float* in, sample_t* out, int n) {
                             for (int i = 0; i < n; ++i) out[i] = static_cast<sample_t>(in[i]);
                         });
}

int mupa_encode_buffer_long(mupa_settings* settings, const int32_t* left, const int32_t* right,
                            int nsamples, unsigned char* out_buf, int size) {
    return encode_planar(settings, left, right, nsamples, out_buf, size,
                         intake_kernels().int32_to_samples);
}

int mupa_encode_buffer_long2(mupa_settings* settings, const int32_t* left, const int32_t* right,
                             int nsamples, unsigned char* out_buf, int size) {
    return encode_planar(settings, left, right, nsamples, out_buf, size,
                         intake_kernels().int32_scaled_to_samples);
}

int mupa_encode_buffer_int(mupa_settings* settings, const int32_t* left, const int32_t* right,
                           int nsamples, unsigned char* out_buf, int size) {
    return mupa_encode_buffer_long2(settings, left, right, nsamples, out_buf, size);
}

int mupa_encode_buffer_interleaved(mupa_settings* settings, const int16_t* pcm, int nsamples,
                                   unsigned char* out_buf, int size) {
    // Both halves of every pair are read, whatever the channel count.
    return encode_converted(settings, nsamples, out_buf, size,
                            [&](size_t offset, int count, sample_t* left, sample_t* right) {
                                intake_kernels().interleaved_int16_to_samples(pcm + 2 * offset, left,
                                                                              right, count);
                            });
}

int mupa_encode(mupa_settings* settings, const int16_t pcm[2][1152], unsigned char* out_buf,
                int size) {
    if (mupa_ready_state(settings) == nullptr) return mupa_err_not_initialised;
    const int n = std::min(settings->framesize, 1152);
    if (n <= 0) return 0;
    return mupa_encode_buffer(settings, pcm[0], pcm[1], n, out_buf, size);
}

int mupa_encode_frame(mupa_settings* settings, const sample_t* left, const sample_t* right,
                      unsigned char* out_buf, int size) {
    encoder_state* st = mupa_ready_state(settings);
    if (st == nullptr) return mupa_err_not_initialised;
    if (settings->ogg) return mupa_err_no_ogg;
    if (left == nullptr || (st->out_channels == 2 && right == nullptr)) return mupa_err_invalid;
    const int r = mupa_encode_mp3_frame(settings, left, right, out_buf, size);
    settings->frameNum += 1;
    return r;
}

int mupa_encode_flush(mupa_settings* settings, unsigned char* out_buf, int size) {
    encoder_state* st = mupa_ready_state(settings);
    if (st == nullptr) return mupa_err_not_initialised;
    if (settings->ogg) return mupa_err_no_ogg;
    const int framesize = settings->framesize;
    if (framesize <= 0) return mupa_err_invalid;

    // Real samples still inside the resampler's reach: the outputs whose input
    // time lies before the end of the input come out with the first silence.
    // Their count is exact: the whole stream has ceil(N x out / in) outputs.
    if (resampling(st) && st->resampler_ready) {
        const int64_t owed = resampled_length(settings->in_samplerate, settings->out_samplerate,
                                              st->resample_input_total) -
                             st->resample_output_total;
        if (owed > 0) st->mf_samples_to_encode += static_cast<int>(std::min<int64_t>(owed, 1 << 20));
    }

    // Silence until the real samples and the initial delay are covered by
    // frames; the silence itself is not counted. One frame per block, so that
    // an upsampled block cannot run past the end.
    int total = 0;
    while (st->mf_samples_to_encode > 0) {
        std::fill(&st->in_buffer[0][0], &st->in_buffer[0][0] + 2 * BLOCK, 0.0f);
        const int before = st->mf_samples_to_encode;
        const int frames = settings->frameNum;
        const int r = encode_block(settings, st, std::min(framesize, BLOCK), at(out_buf, total),
                                   mupa_room_left(size, total), 1);
        const int encoded = settings->frameNum - frames;
        const int produced = st->mf_samples_to_encode - before + framesize * encoded;
        st->mf_samples_to_encode -= produced;
        if (r < 0) return r;
        total += r;
        if (produced <= 0 && encoded == 0) break;  // the intake cannot move on
    }
    const int end_padding = 1152 - std::min(0, st->mf_samples_to_encode);

    flush_bitstream(settings);
    int r = copy_buffer(st, at(out_buf, total), mupa_room_left(size, total), 1);
    if (r < 0) return r;
    total += r;

    id3tag_write_v1(settings);
    r = copy_buffer(st, at(out_buf, total), mupa_room_left(size, total), 0);
    if (r < 0) return r;
    total += r;

    settings->encoder_padding = end_padding;
    return total;
}

int mupa_max_encode_bytes(const mupa_settings* settings, int nsamples) {
    const encoder_state* st = mupa_ready_state(settings);
    if (st == nullptr || settings->framesize <= 0) return 0;
    const int64_t n = std::max(nsamples, 0);
    // Samples this call can add to the frame buffer; when resampling also those
    // the filter's reach held back from earlier calls.
    int64_t produced = n;
    if (resampling(st) && settings->in_samplerate > 0 && settings->out_samplerate > 0)
        produced = resampled_length(settings->in_samplerate, settings->out_samplerate, n + 2 * 33) + 2;
    const int64_t frames = produced / settings->framesize + 2;
    return clamp_to_int(bytes_owed(st) + frames * largest_frame_bytes(settings) + 16);
}

int mupa_max_flush_bytes(const mupa_settings* settings) {
    const encoder_state* st = mupa_ready_state(settings);
    if (st == nullptr || settings->framesize <= 0) return 0;
    int64_t to_encode = st->mf_samples_to_encode;
    if (resampling(st) && st->resampler_ready)
        to_encode += std::max<int64_t>(resampled_length(settings->in_samplerate,
                                                        settings->out_samplerate,
                                                        st->resample_input_total) -
                                           st->resample_output_total,
                                       0);
    const int64_t frames = std::max<int64_t>(to_encode, 0) / settings->framesize + 2;
    constexpr int id3v1_bytes = 128;
    return clamp_to_int(bytes_owed(st) + frames * largest_frame_bytes(settings) + id3v1_bytes + 16);
}

int mupa_encode_flush_nogap(mupa_settings* settings, unsigned char* out_buf, int size) {
    encoder_state* st = mupa_ready_state(settings);
    if (st == nullptr) return mupa_err_not_initialised;
    if (settings->ogg) return mupa_err_no_ogg;
    flush_bitstream(settings);
    return copy_buffer(st, out_buf, mupa_room_left(size, 0), 1);
}

int mupa_init_bitstream(mupa_settings* settings) {
    if (settings == nullptr || settings->internal_state == nullptr) return mupa_err_not_initialised;
    encoder_state* st = settings->internal_state;
    settings->frameNum = 0;
    if (!settings->ogg) id3tag_write_v2(settings);
    clear_stats(st);
    if (settings->bWriteVbrTag) InitVbrTag(settings);
    return 0;
}
