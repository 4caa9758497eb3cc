// Header check and decoding of MPEG audio frame headers.
#include "frame_header.h"

// decode_header indexes its tables with fields of this word, so reserved values are refused here
// first: layer code 0, bitrate index 15 and rate code 3, besides a word without its eleven sync
// bits.
int head_check(uint32_t head, int layer)
{
    if ((head & 0xFFE00000u) != 0xFFE00000u)
        return 0;
    const int layer_bits = static_cast<int>((head >> 17) & 3);
    if (layer_bits == 0)
        return 0;
    // The layer code counts backwards: 1 is Layer III and 3 is Layer I.
    if (layer > 0 && 4 - layer_bits != layer)
        return 0;
    const int bitrate_index = static_cast<int>((head >> 12) & 15);
    if (bitrate_index == 15)
        return 0;
    if (((head >> 10) & 3) == 3)
        return 0;
    return 1;
}

int decode_header(frame_header* fr, uint32_t head)
{
    if (head & (1u << 20)) {
        fr->lsf = (head & (1u << 19)) ? 0 : 1;
        fr->mpeg25 = 0;
    } else {
        fr->lsf = 1;
        fr->mpeg25 = 1;
    }
    fr->layer = 4 - static_cast<int>((head >> 17) & 3);
    const int r = static_cast<int>((head >> 10) & 3);
    // MPEG-1 takes slots 0-2, MPEG-2 slots 3-5 and MPEG-2.5 slots 6-8.
    fr->rate_slot = fr->mpeg25 ? 6 + r : r + 3 * fr->lsf;
    fr->crc_present = (head & (1u << 16)) ? 0 : 1;
    fr->bitrate_index = static_cast<int>((head >> 12) & 15);
    fr->padding = static_cast<int>((head >> 9) & 1);
    fr->private_bit = static_cast<int>((head >> 8) & 1);
    fr->mode = static_cast<int>((head >> 6) & 3);
    fr->mode_ext = static_cast<int>((head >> 4) & 3);
    fr->copyright = static_cast<int>((head >> 3) & 1);
    fr->original = static_cast<int>((head >> 2) & 1);
    fr->emphasis = static_cast<int>(head & 3);
    fr->channels = (fr->mode == MODE_MONO) ? 1 : 2;

    const long kbps = tabsel_123[fr->lsf][fr->layer - 1][fr->bitrate_index];
    const long f = freqs[fr->rate_slot];
    long size = 0;
    switch (fr->layer) {
    case 1:
        size = (kbps * 12000 / f + fr->padding) * 4 - 4;
        break;
    case 2:
        size = kbps * 144000 / f + fr->padding - 4;
        break;
    default:
        // 128 kbit/s at 44100 Hz gives 417 bytes, a body of 413, or 414 with padding. The shift
        // halves lsf frames, which carry half the samples.
        size = fr->bitrate_index == 0 ? 0 : kbps * 144000 / (f << fr->lsf) + fr->padding - 4;
        break;
    }
    // Never negative, whatever header reaches here.
    fr->body_size = size < 0 ? 0 : static_cast<int32_t>(size);
    return 1;
}
