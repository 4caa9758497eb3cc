#include "mpeg_input.h"

#include <cstdlib>
#include <cstring>

#include "frontend_settings.h"
#include "input_files.h"
#include "mupatime.h"

mp3_stream_info mp3input_data;

namespace {

// Samples decoded while the stream was prepared, handed out by the first request.
int16_t pending_pcm[2][1152];
int pending_samples = 0;
int pending_channels = 0;

int first_layer = 0;

constexpr int kSearchPiece = 100;
constexpr int kDecodePiece = 1024;
unsigned char buf[kDecodePiece];

// Layer II allowed bitrate/mode combinations of MPEG-1: at the bitrate index, bits 0-2
// refuse the two-channel modes, bit 3 single channel.
constexpr unsigned char kLayer2Refused[16] = {0, 7, 7, 7, 0, 7, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8};

// Samples of a decoding call kept for later.
void keep_pending(int n, const int16_t* l, const int16_t* r, int channels)
{
    if (n <= 0)
        return;
    if (n > 1152)
        n = 1152;
    std::memcpy(pending_pcm[0], l, size_t(n) * sizeof(int16_t));
    if (channels == 2)
        std::memcpy(pending_pcm[1], r, size_t(n) * sizeof(int16_t));
    pending_samples = n;
    pending_channels = channels;
}

size_t read_bytes(FILE* fd, unsigned char* p, size_t n)
{
    return fread(p, 1, n, fd);
}

}  // namespace

int is_mpeg_syncword(const unsigned char* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    if ((h[1] & 0x18) == 0x08)       // reserved version
        return 0;
    if ((h[1] & 0x06) == 0x00)       // reserved layer
        return 0;
    if ((h[2] & 0xF0) == 0xF0)       // bitrate index 15
        return 0;
    if ((h[2] & 0x0C) == 0x0C)       // sample-rate index 3
        return 0;
    const bool mpeg1 = (h[1] & 0x18) == 0x18;
    const bool layer2 = (h[1] & 0x06) == 0x04;
    if (mpeg1 && layer2) {
        const int bitrate_index = h[2] >> 4;
        const int mode = h[3] >> 6;
        if ((kLayer2Refused[bitrate_index] >> mode) & 1)
            return 0;
    }
    return 1;
}

int64_t id3v2_tag_bytes(const unsigned char* h)
{
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3')
        return 0;
    // Version bytes 0xFF are not allowed; the size is four 7-bit groups.
    if (h[3] == 0xFF || h[4] == 0xFF)
        return 0;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80)
        return 0;
    const int64_t size = (int64_t{h[6]} << 21) | (int64_t{h[7]} << 14) | (int64_t{h[8]} << 7) |
                         int64_t{h[9]};
    const int64_t footer = (h[5] & 0x10) ? 10 : 0;
    return size + 10 + footer;
}

int mpeg_input_layer()
{
    return first_layer;
}

int mupa_decode_initfile(FILE* fd, mp3_stream_info* stream_info)
{
    std::memset(stream_info, 0, sizeof *stream_info);
    mupa_decode_init();
    pending_samples = 0;
    first_layer = 0;

    unsigned char* const w = buf;
    if (read_bytes(fd, w, 4) != 4)
        return -1;

    // An ID3 version 2 tag ahead of the stream: a false sync inside it must not decide
    // the rate and channels.
    if (w[0] == 'I' && w[1] == 'D' && w[2] == '3') {
        if (read_bytes(fd, w + 4, 6) != 6)
            return -1;
        const int64_t tag = id3v2_tag_bytes(w);
        if (tag > 0) {
            if (fskip(fd, long(tag - 10), SEEK_CUR) != 0)
                return -1;
            if (read_bytes(fd, w, 4) != 4)
                return -1;
        } else {
            // Not a tag header after all: search on from its last four bytes.
            std::memmove(w, w + 6, 4);
        }
    }

    if (w[0] == 'A' && w[1] == 'i' && w[2] == 'D' && w[3] == 1) {
        unsigned char len[2];
        if (read_bytes(fd, len, 2) != 2)
            return -1;
        const int aid_length = len[0] + 256 * len[1];
        fprintf(stderr, "Album ID found.  length=%i \n", aid_length);
        (void)fskip(fd, long(aid_length) - 6, SEEK_CUR);
        if (read_bytes(fd, w, 4) != 4)
            return -1;
    }

    while (!is_mpeg_syncword(w)) {
        std::memmove(w, w + 1, 3);
        const int c = fgetc(fd);
        if (c == EOF)
            return -1;
        w[3] = static_cast<unsigned char>(c);
    }
    const int window_layer = 4 - ((w[1] >> 1) & 3);

    static int16_t pcm_l[1152], pcm_r[1152];
    int enc_delay = g_frontend.enc_delay;
    int enc_padding = g_frontend.enc_padding;
    int ret = mupa_decode1_headersB(w, 4, pcm_l, pcm_r, stream_info, &enc_delay, &enc_padding);
    if (ret == -1)
        return -1;
    keep_pending(ret, pcm_l, pcm_r, stream_info->channels);

    // Feed the decoder until it knows the stream's header. A short last piece and the
    // end of the input (a file shorter than the decoder's look-ahead) go to it as well.
    bool at_end = false;
    while (!stream_info->header_parsed && !at_end) {
        const size_t got = read_bytes(fd, buf, kSearchPiece);
        if (got > 0)
            ret = mupa_decode1_headersB(buf, int(got), pcm_l, pcm_r, stream_info, &enc_delay,
                                        &enc_padding);
        else {
            at_end = true;
            ret = mupa_decode1_headersB(nullptr, 0, pcm_l, pcm_r, stream_info, &enc_delay,
                                        &enc_padding);
        }
        if (ret == -1)
            return -1;
        keep_pending(ret, pcm_l, pcm_r, stream_info->channels);
    }
    g_frontend.enc_delay = enc_delay;
    g_frontend.enc_padding = enc_padding;
    if (!stream_info->header_parsed)
        return -1;

    if (stream_info->bitrate_kbps == 0)
        fputs("Input file is freeformat.\n", stderr);
    if (stream_info->total_frames <= 0)
        stream_info->total_samples = MUPA_UNKNOWN_NUM_SAMPLES;

    // The layer of the header the decoder took: the window's, unless the frame size
    // tells otherwise (the decoder may have rejected the window and synced later).
    int layer = window_layer;
    if (stream_info->frame_size == 384)
        layer = 1;
    else if (stream_info->frame_size == 576)
        layer = 3;
    else if (stream_info->frame_size == 1152 && (layer == 1 || stream_info->sample_rate < 32000))
        layer = stream_info->sample_rate < 32000 ? 2 : 3;
    first_layer = layer;
    return 0;
}

int mupa_decode_fromfile(FILE* fd, int16_t pcm_l[], int16_t pcm_r[], mp3_stream_info* stream_info)
{
    if (pending_samples > 0) {
        const int n = pending_samples;
        std::memcpy(pcm_l, pending_pcm[0], size_t(n) * sizeof(int16_t));
        if (pending_channels == 2)
            std::memcpy(pcm_r, pending_pcm[1], size_t(n) * sizeof(int16_t));
        pending_samples = 0;
        return n;
    }

    int ret = mupa_decode1_headers(nullptr, 0, pcm_l, pcm_r, stream_info);
    if (ret != 0)
        return ret;
    for (;;) {
        const size_t got = read_bytes(fd, buf, kDecodePiece);
        if (got == 0) {
            ret = mupa_decode1_headers(nullptr, 0, pcm_l, pcm_r, stream_info);
            if (ret > 0)
                return ret;
            mupa_decode_exit();
            return -1;
        }
        ret = mupa_decode1_headers(buf, int(got), pcm_l, pcm_r, stream_info);
        if (ret == -1) {
            mupa_decode_exit();
            return -1;
        }
        if (ret > 0)
            return ret;
    }
}

int mpeg_input_open(mupa_settings* settings, FILE* stream, const char* name, int input_is_stream)
{
    if (mupa_decode_initfile(stream, &mp3input_data) != 0) {
        fprintf(stderr, "Error reading headers in mp3 input file %s.\n", name);
        return 1;
    }
    // The decoder's start delay follows the stream's own layer.
    static constexpr input_file_type kKinds[4] = {input_mp3, input_mp1, input_mp2, input_mp3};
    g_frontend.input_format = kKinds[first_layer & 3];

    if (mupa_set_num_channels(settings, mp3input_data.channels) != 0) {
        fprintf(stderr, "Unsupported number of channels: %ud\n",
                static_cast<unsigned>(mp3input_data.channels));
        return 1;
    }
    mupa_set_in_samplerate(settings, mp3input_data.sample_rate);
    mupa_set_num_samples(settings, mp3input_data.total_samples);
    if (mp3input_data.total_samples == MUPA_UNKNOWN_NUM_SAMPLES && !input_is_stream) {
        const uint32_t estimate = mpeg_length_estimate(
            mupa_get_file_size(name), mp3input_data.bitrate_kbps, mupa_get_in_samplerate(settings));
        mupa_set_num_samples(settings, estimate);
        mp3input_data.total_samples = estimate;
    }
    return 0;
}

int read_samples_mp3(mupa_settings* settings, FILE* musicin, int16_t pcm[2][1152], int num_chan)
{
    const int n = mupa_decode_fromfile(musicin, pcm[0], pcm[1], &mp3input_data);
    if (n < 0) {
        std::memset(pcm, 0, 2 * 1152 * sizeof(int16_t));
        return 0;
    }
    if (mupa_get_num_channels(settings) != mp3input_data.channels)
        fprintf(stderr, "Error: number of channels has changed in %s - not supported\n",
                "MP3 file");
    if (mupa_get_in_samplerate(settings) != mp3input_data.sample_rate)
        fprintf(stderr, "Error: sample frequency has changed in %s - not supported\n",
                "MP3 file");
    // A stream that turned mono wrote only the left channel: the right one repeats it
    // rather than keeping the previous frame's samples.
    if (num_chan == 2 && mp3input_data.channels == 1) {
        const int count = n < 1152 ? n : 1152;
        std::memcpy(pcm[1], pcm[0], size_t(count) * sizeof(int16_t));
    }
    return n;
}
