// The frame-by-frame state machine: header search (with the VBR/Info tag at the start of
// a stream), resynchronisation, side information, audio data, free-format lengths and the
// tail of each frame kept for the Layer III back-step.
#include <cstdio>
#include <cstring>

#include "bit_reader.h"
#include "decode_engine.h"
#include "decoder_state.h"
#include "input_queue.h"
#include "synth.h"
#include "tags/vbr_tag.h"

decoder_state mp;

const int smpls[2][4] = {{0, 384, 1152, 1152}, {0, 384, 1152, 576}};

namespace {

unsigned char* current_buffer(decoder_state* m)
{
    return m->reservoir[m->reservoir_index];
}

// Bytes stored for the frame in the current buffer (after the back-step area).
int stored_bytes(decoder_state* m)
{
    return static_cast<int>(wordpointer - (current_buffer(m) + RESERVOIR_BACKSTEP));
}

// Copies n queued bytes to the reader's position without moving it; the readable data end
// there if it lay before.
void store_at_reader(decoder_state* m, int n)
{
    copy_mp(m, n, wordpointer);
    if (wordpointer + n > bitlimit)
        bitlimit = wordpointer + n;
}

// When no usable header is in sight, keep only the unread tail a later resynchronisation
// can still use: what fits the reservoir plus three bytes of a header's start.
void trim_unsynced_input(decoder_state* m)
{
    const int keep = MAXFRAMESIZE + 3;
    if (m->bytes_buffered > keep)
        skip_bytes(m, m->bytes_buffered - keep);
}

uint32_t peek_word(const decoder_state* m, int offset)
{
    unsigned char b[4] = {0, 0, 0, 0};
    peek_bytes(m, offset, b, 4);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// A stream's first header must be followed by a matching one (same layer, version and
// sample rate) where its frame ends, or by the end of the stream. 1 accept, 0 reject,
// -1 not decidable until more input arrives.
int confirm_first_header(const decoder_state* m, int off, int at_end)
{
    frame_header cand{};
    decode_header(&cand, peek_word(m, off));
    const int avail = m->bytes_buffered;
    if (cand.body_size > 0) {
        const int next = off + 4 + cand.body_size;
        if (avail >= next + 4) {
            const uint32_t w = peek_word(m, next);
            return head_check(w, cand.layer) && same_format(w, &cand) ? 1 : 0;
        }
        if (at_end && avail >= next)
            return 1;
        return -1;
    }
    // Free format: the next free-format header of the same kind within one frame's reach.
    const int reach = off + 4 + MAXFRAMESIZE + 1;
    int pos = find_header(m, off + 5, cand.layer, &cand);
    while (pos >= 0 && pos <= reach && ((peek_word(m, pos) >> 12) & 15) != 0)
        pos = find_header(m, pos + 1, cand.layer, &cand);
    if (pos >= 0 && pos <= reach)
        return 1;
    if (pos > reach || avail >= reach + 4)
        return 0;
    return at_end ? 1 : -1;
}

// Offset of the first header that its successor confirms; -1 none, -2 a candidate at
// *cand waits for more input. `ref` null: a stream's first header, of any layer. Else the
// unrestricted search after lost sync, of ref's layer: a false header found in junk would
// tie the stream to its version and sample rate. There, at the end of the input, a
// candidate nothing more can confirm is taken when it has the stream's version and sample
// rate, else skipped: a call without bytes may only be draining queued frames, and a
// format change needs a successor to vouch for it.
int find_confirmed_header(const decoder_state* m, const frame_header* ref, int at_end, int* cand)
{
    int start = 0;
    for (;;) {
        const int off = find_header(m, start, ref ? ref->layer : 0, nullptr);
        if (off < 0)
            return -1;
        int v = confirm_first_header(m, off, ref ? 0 : at_end);
        if (v < 0 && ref && at_end)
            v = same_format(peek_word(m, off), ref) ? 1 : 0;
        if (v == 1)
            return off;
        if (v < 0) {
            *cand = off;
            return -2;
        }
        start = off + 1;
    }
}

// Bytes before a header: message, and keep them after the previous frame's data for the
// next back-step.
void resync(decoder_state* m, int offset)
{
    std::fprintf(stderr, "bitstream problem: resyncing...\n");
    m->prev_free_format = 0;
    m->resync_pending = 1;
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    int stored = stored_bytes(m);
    if (stored > MAXFRAMESIZE || stored < 0) {
        std::fprintf(stderr, "nurvo: wordpointer trashed.  size=%i (%i)  bytes=%i \n", stored,
                     MAXFRAMESIZE, offset);
        stored = 0;
        bit_reader_reset(data, data);
    }
    if (stored + offset > MAXFRAMESIZE) {
        const int drop = stored + offset - MAXFRAMESIZE;
        skip_bytes(m, drop);
        offset -= drop;
    }
    store_at_reader(m, offset);
    m->prev_body_size = stored + offset;
    // The skipped bytes are kept but are no main data: the next frame can only step back
    // into frames decoded after this point (as a reference decoder that drops them).
    m->main_data_avail = 0;
}

// A frame that cannot be stored (damaged side information, oversized body): no samples,
// the reservoir starts afresh, the search goes on after the header.
void drop_frame(decoder_state* m)
{
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    bit_reader_reset(data, data);
    m->prev_body_size = -1;
    m->main_data_avail = 0;
    m->prev_free_format = 0;
    m->frame_bytes = 0;
    m->have_header = m->have_side_info = m->have_main_data = 0;
}

// Header step. 0 when a header was taken and decoding goes on, 1 when the call ends.
int take_header(decoder_state* m, int at_end)
{
    int offset;
    if (m->prev_body_size == -1 || m->resync_pending) {
        const int pending = m->resync_pending;
        m->resync_pending = 0;
        int cand = -1;
        offset = find_confirmed_header(m, m->header.layer ? &m->header : nullptr, at_end, &cand);
        if (offset == -1) {
            trim_unsynced_input(m);
            return 1;
        }
        if (offset == -2) {
            m->resync_pending = pending;  // the same search again when more input is there
            if (cand > MAXFRAMESIZE)
                skip_bytes(m, cand - MAXFRAMESIZE);
            return 1;
        }
        if (m->bytes_buffered < offset + VBR_TAG_READ_BYTES && !at_end)
            return 1;
        unsigned char look[VBR_TAG_READ_BYTES];
        const int n = peek_bytes(m, offset, look, VBR_TAG_READ_BYTES);
        vbr_tag_data tag;
        std::memset(&tag, 0, sizeof tag);
        m->tag_found = GetVbrTag(&tag, look, n);
        if (m->tag_found) {
            // The tag frame with its padding byte.
            const int len = tag.tag_frame_bytes + ((look[2] >> 1) & 1);
            if (offset + len <= m->bytes_buffered) {
                m->tag_frames = (tag.flags & FRAMES_FLAG) ? tag.frames : 0;
                m->tag_enc_delay = tag.enc_delay;
                m->tag_enc_padding = tag.enc_padding;
                skip_bytes(m, offset + len);
                return 1;
            }
            if (!at_end)
                return 1;
            // The stream ends inside the claimed tag frame: not a tag.
            m->tag_found = 0;
        }
    } else {
        offset = sync_buffer(m, 1);
        if (offset < 0) {
            trim_unsynced_input(m);
            return 1;
        }
    }

    if (offset > 0)
        resync(m, offset);

    read_head(m);
    decode_header(&m->header, m->raw_header);
    m->have_header = 1;
    m->frame_bytes = m->header.body_size;
    m->free_format = m->frame_bytes == 0;
    if (m->header.lsf)
        m->side_size = m->header.channels == 1 ? 9 : 17;
    else
        m->side_size = m->header.channels == 1 ? 17 : 32;
    if (m->header.crc_present)
        m->side_size += 2;

    m->reservoir_index ^= 1;
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    bit_reader_reset(data, data);

    if (m->prev_body_size == -1)
        return 1;  // the stream's first frame is decoded on the next call
    return 0;
}

}  // namespace

int InitMP3(decoder_state* m)
{
    std::memset(m, 0, sizeof *m);
    m->tag_enc_delay = -1;
    m->tag_enc_padding = -1;
    m->prev_body_size = -1;
    m->reservoir_index = 0;
    unsigned char* const data = m->reservoir[0] + RESERVOIR_BACKSTEP;
    bit_reader_reset(data, data);
    m->synth_pos = 1;
    m->resync_pending = 1;
    m->last_backstep = -1;
    make_decode_tables(DECODER_OUTPUT_SCALE);
    init_layer3(32);
    init_layer2();
    return 1;
}

void ExitMP3(decoder_state* m)
{
    free_queue(m);
}

int decode_frame(decoder_state* m, const unsigned char* in, int isize, unsigned char* out, int osize,
                 int* done, int at_end)
{
    if (osize < 4608) {
        std::fprintf(stderr, "To less out space\n");
        return -1;
    }
    if (in != nullptr && isize > 0 && queue_append(m, in, isize) != 0)
        return -1;

    int ret = 1;
    if (!m->have_header && take_header(m, at_end) != 0)
        return 1;

    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    if (!m->have_side_info) {
        if (m->header.layer == 3) {
            if (m->bytes_buffered < m->side_size)
                return ret;
            store_at_reader(m, m->side_size);
            if (m->header.crc_present)
                getbits(16);
            int bits = do_layer3_sideinfo(&m->header);
            if (bits < 0)
                bits = 0;
            m->data_size = (bits + 7) / 8;
            if (m->side_size + m->data_size > MAXFRAMESIZE) {
                // Side information asking for more main data than a buffer holds.
                drop_frame(m);
                return 1;
            }
        } else {
            if (m->bytes_buffered < m->header.body_size)
                return ret;
            m->data_size = m->header.body_size;
            m->side_size = 0;
            if (m->data_size > MAXFRAMESIZE) {
                std::fprintf(stderr, "fatal error.  MAXFRAMESIZE not large enough.\n");
                skip_bytes(m, m->data_size);
                drop_frame(m);
                return 1;
            }
        }
        m->have_side_info = 1;
    }

    if (!m->have_main_data) {
        if (m->bytes_buffered < m->data_size)
            return ret;
        unsigned char* const main_data = data + m->side_size;
        bit_reader_reset(main_data, main_data);
        store_at_reader(m, m->data_size);
        *done = 0;
        m->last_backstep = -1;
        switch (m->header.layer) {
        case 1:
            if (m->header.crc_present)
                getbits(16);
            do_layer1(m, out, done);
            break;
        case 2:
            if (m->header.crc_present)
                getbits(16);
            do_layer2(m, out, done);
            break;
        default:
            do_layer3(m, out, done);
            break;
        }
        unsigned char* const end = main_data + m->data_size;
        bit_reader_reset(end, end);
        m->have_main_data = 1;
        ret = 0;
    }

    if (m->free_format) {
        if (m->prev_free_format) {
            m->frame_bytes = m->prev_body_nopad + m->header.padding;
        } else {
            const int off = sync_buffer(m, 1);
            if (off < 0) {
                // No next header within a frame's reach: the frame ends with its data.
                if (m->bytes_buffered <= MAXFRAMESIZE + 4)
                    return ret;
                m->frame_bytes = m->side_size + m->data_size;
            } else {
                m->frame_bytes = off + m->side_size + m->data_size;
            }
            m->prev_body_nopad = m->frame_bytes - m->header.padding;
        }
    }

    const int n = m->frame_bytes - m->side_size - m->data_size;
    if (n > m->bytes_buffered)
        return ret;
    int stored = stored_bytes(m);
    if (n > 0) {
        int fit = MAXFRAMESIZE - stored;
        if (fit < 0)
            fit = 0;
        if (n > fit) {
            std::fprintf(stderr, "fatal error.  MAXFRAMESIZE not large enough.\n");
            store_at_reader(m, fit);
            skip_bytes(m, n - fit);
            wordpointer += fit;
            stored += fit;
        } else {
            store_at_reader(m, n);
            wordpointer += n;
            stored += n;
        }
        bitindex = 0;
    }

    m->prev_body_size = m->frame_bytes < stored ? m->frame_bytes : stored;
    if (m->prev_body_size < 0)
        m->prev_body_size = 0;
    if (m->header.layer == 3) {
        // Main data now run from this frame's back-step start to the end of its body.
        int avail = (m->last_backstep > 0 ? m->last_backstep : 0) + m->prev_body_size - m->side_size;
        if (avail > m->prev_body_size + RESERVOIR_BACKSTEP - m->side_size)
            avail = m->prev_body_size + RESERVOIR_BACKSTEP - m->side_size;
        m->main_data_avail = avail < 0 ? 0 : avail;
    } else {
        m->main_data_avail = m->prev_body_size;
    }
    m->prev_free_format = m->free_format;
    m->frame_bytes = 0;
    m->have_header = m->have_side_info = m->have_main_data = 0;
    return ret;
}

int decodeMP3(decoder_state* m, const unsigned char* in, int isize, unsigned char* out, int osize, int* done)
{
    return decode_frame(m, in, isize, out, osize, done, in == nullptr || isize <= 0);
}
