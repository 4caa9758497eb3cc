// The frame-by-frame state machine: header search (with the VBR/Info tag at the start of
// a stream), resynchronisation, side information, audio data, free-format lengths and the
// tail of each frame kept for the Layer III back-step.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bit_reader.h"
#include "decode_engine.h"
#include "decoder_state.h"
#include "input_queue.h"
#include "layer3.h"
#include "synth.h"
#include "vbr_tag_reader.h"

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

// Bytes of one padding slot: four for Layer I, one for Layers II and III.
int padding_slot(const frame_header& h)
{
    return h.layer == 1 ? 4 : 1;
}

// Bytes of CRC and Layer III side information of a frame of the header's version and CRC
// with the given channel count.
int layer3_side_bytes(const frame_header* h, int channels)
{
    const int n = h->lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32);
    return h->crc_present ? n + 2 : n;
}

// Reads Layer III side information of header `h` from `side` bytes at `bytes` (CRC
// included) as a trial: the main-data bits it asks for beyond the reservoir, *consistent
// whether its fields are ones an encoder writes, *main_data_begin its back-step. The
// current frame's reading in `sideinfo` and the bit reader are left as they were.
int side_info_trial(frame_header* h, unsigned char* bytes, int side, bool* consistent, int* main_data_begin)
{
    const layer3_side_info own = sideinfo;
    unsigned char* const saved_pointer = wordpointer;
    const int saved_index = bitindex;
    unsigned char* const saved_limit = bitlimit;
    bit_reader_reset(bytes + (h->crc_present ? 2 : 0), bytes + side);
    const int bits = do_layer3_sideinfo_quietly(h);
    *consistent = layer3_side_info_consistent(h) != 0;
    *main_data_begin = static_cast<int>(sideinfo.main_data_begin);
    sideinfo = own;
    wordpointer = saved_pointer;
    bitindex = saved_index;
    bitlimit = saved_limit;
    return bits;
}

// Free-format bitrate the decoder measures frames up to: the encoder's highest.
constexpr int FREE_FORMAT_MAX_KBPS = 640;

// Longest body of a frame of kind's layer, version and rate that the decoder takes: a
// free-format one at FREE_FORMAT_MAX_KBPS with padding (within the frame store). The
// searches for a free-format frame's end and the zero fill after a frame reach this far.
int longest_body(const frame_header& kind)
{
    const long f = freqs[kind.rate_slot];
    const long k = FREE_FORMAT_MAX_KBPS;
    const long body = kind.layer == 1 ? (k * 12000 / f + 1) * 4 - 4
                      : kind.layer == 2 ? k * 144000 / f + 1 - 4
                                        : k * 144000 / (f << kind.lsf) + 1 - 4;
    return static_cast<int>(std::min<long>(body, MAXFRAMESIZE));
}

// A header of kind's layer, version and sample rate; with free_only of free format only.
bool same_kind(uint32_t head, const frame_header& kind, bool free_only)
{
    return head_check(head, kind.layer) && same_format(head, &kind) &&
           (!free_only || ((head >> 12) & 15) == 0);
}

// The start of a tag that follows a stream's last frame: ID3v1 ("TAG"), APE ("APETAGEX")
// or ID3v2 ("ID3" with a plausible version and size). `b` holds n bytes.
bool tag_starts(const unsigned char* b, int n)
{
    if (n >= 3 && b[0] == 'T' && b[1] == 'A' && b[2] == 'G')
        return true;
    if (n >= 8 && std::memcmp(b, "APETAGEX", 8) == 0)
        return true;
    return n >= 8 && b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF &&
           ((b[6] | b[7]) & 0x80) == 0;
}

// Whether the stream goes on plausibly `pos` bytes ahead, where a frame of `kind` ends:
// with a header of the same kind (free_only: a free-format one), a tag, or a run of zero
// bytes that ends in one of these, at the end of the input or is longer than a frame
// store. With at_end the end of the queued input counts as the end of the stream.
// 1 yes, 0 no, -1 not decidable until more input arrives.
int stream_goes_on_at(const decoder_state* m, int pos, const frame_header& kind, bool free_only,
                      int at_end)
{
    const int avail = m->bytes_buffered;
    if (pos > avail)
        return -1;
    int q = pos;
    unsigned char b[8];
    for (;;) {
        const int n = peek_bytes(m, q, b, 8);
        int zeros = 0;
        while (zeros < n && b[zeros] == 0)
            zeros++;
        q += zeros;
        if (q - pos >= longest_body(kind))
            return 1;  // a zero fill longer than any frame
        if (zeros < n || n < 8)
            break;
    }
    const int n = peek_bytes(m, q, b, 8);
    if (n == 0)
        return at_end ? 1 : -1;
    if (n >= 4) {
        const uint32_t w = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                           (static_cast<uint32_t>(b[2]) << 8) | b[3];
        if (same_kind(w, kind, free_only))
            return 1;
    }
    if (tag_starts(b, n))
        return 1;
    return n < 8 && !at_end ? -1 : 0;
}

}  // namespace

bool check_word_drops_frame(decoder_state* m, bool matches)
{
    const bool drop = !matches && m->check_words_trusted;
    m->check_words_trusted = matches;
    return drop;
}

bool codes_drop_frame(decoder_state* m, bool valid)
{
    const bool drop = !valid && (m->frame_end_unconfirmed || m->codes_trusted);
    m->codes_trusted = valid;
    if (drop)
        std::fprintf(stderr, "Layer %s frame dropped: it holds codes no encoder writes!\n",
                     m->header.layer == 1 ? "I" : "II");
    return drop;
}

namespace {

// Offset of the first fixed-rate header of the current frame's layer, version and rate
// at offsets from..below of the queued bytes after which the stream goes on
// (stream_goes_on_at); -1 none. *undecided tells whether one before it (or any, when none
// is found) could not be judged until more input arrives.
int followed_header(const decoder_state* m, int from, int below, int at_end, bool* undecided)
{
    *undecided = false;
    for (int p = find_header(m, from, m->header.layer, &m->header); p >= 0 && p < below;
         p = find_header(m, p + 1, m->header.layer, &m->header)) {
        frame_header cand{};
        decode_header(&cand, peek_word(m, p));
        if (cand.bitrate_index == 0)
            continue;
        const int v = stream_goes_on_at(m, p + 4 + cand.body_size, cand, false, at_end);
        if (v == 1)
            return p;
        *undecided |= v < 0;
    }
    return -1;
}

// Whether the Layer I/II frame of the current header, wholly queued, is followed where its
// body ends (frame_bytes ahead) as the header search would confirm it: a header of the
// same layer (of another version or rate too: a joined stream goes on there, its header is
// confirmed when taken), a tag, zero fill or the end of the input. At the end of the input
// a few bytes that can still start a header or a tag count as its end too (a call without
// bytes may come while the queue ends inside the next header), and so does the end of the
// queued input itself (a caller handing over whole frames). 1 yes; 0 cut short: a header
// of the same kind, itself followed so, stands inside the body; 2 neither: bytes stand
// between this frame and the next or were put into it; -1 not decidable until more input
// arrives.
int layer12_frame_end_confirmed(const decoder_state* m, int at_end)
{
    const int pos = m->frame_bytes;
    const int v = stream_goes_on_at(m, pos, m->header, m->free_format != 0, at_end);
    if (v == 1)
        return 1;
    unsigned char b[8];
    const int n = peek_bytes(m, pos, b, 8);
    if (v < 0 && n > 0)
        return -1;
    if (n >= 4) {
        const uint32_t w = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        if (!m->free_format && head_check(w, m->header.layer))
            return 1;
    }
    if (at_end && n < 8) {
        static const char* const starts[] = {"APETAGEX", "TAG", "ID3"};
        for (const char* t : starts) {
            const int compared = std::min(n, static_cast<int>(std::strlen(t)));
            if (std::memcmp(b, t, static_cast<size_t>(compared)) == 0)
                return 1;
        }
        if (n < 4 && b[0] == 0xFF && (n < 2 || (b[1] & 0xE0) == 0xE0))
            return 1;
    }
    // Nothing plausible at the end (or the queue ends there). When a header of the same
    // kind that is itself followed so stands inside the body, the frame was cut short
    // there. Else bytes were put between frames (junk, a splice) or into this one, which
    // the layout cannot tell apart.
    bool undecided = false;
    const int inside = followed_header(m, 1, pos, at_end, &undecided);
    if (undecided && v == 0)
        return -1;
    if (inside >= 0)
        return 0;
    return v < 0 ? 1 : 2;
}

// Whether a header word has the check-word flag and the emphasis of `ref`: fields an
// encoder keeps for the whole stream, which a false header in the data matches by chance.
bool same_stream_constants(uint32_t head, const frame_header* ref)
{
    const int crc_present = (head & (1u << 16)) ? 0 : 1;
    return crc_present == ref->crc_present && static_cast<int>(head & 3) == ref->emphasis;
}

// Offset of a header of the current frame's layer, version and rate within the next
// `body` queued bytes (after the first) that the stream goes on after, as stream_goes_on_at
// checks: where a frame cut short ends. 0 none, -1 not decidable until more input arrives.
int header_inside_body(const decoder_state* m, int body, int at_end)
{
    for (int p = find_header(m, 1, m->header.layer, &m->header); p >= 0 && p < body;
         p = find_header(m, p + 1, m->header.layer, &m->header)) {
        frame_header cand{};
        decode_header(&cand, peek_word(m, p));
        // A free-format header counts in a free-format stream whose frame length is
        // measured: its frame is as long, with its own padding.
        const bool measured_free = cand.bitrate_index == 0 && m->free_format && m->prev_free_format;
        if (cand.bitrate_index == 0 && !measured_free)
            continue;
        const int cand_body = measured_free ? m->prev_body_nopad + cand.padding * padding_slot(cand) : cand.body_size;
        // The next frame's header keeps the check-word flag and emphasis of this frame's or
        // of the frame before (this header may be the one that changed them).
        const uint32_t w = peek_word(m, p);
        if (!same_stream_constants(w, &m->header) &&
            !(m->prev_header.layer != 0 && same_stream_constants(w, &m->prev_header)))
            continue;
        const int c = stream_goes_on_at(m, p + 4 + cand_body, cand, measured_free, at_end);
        if (c < 0 && !at_end)
            return -1;
        if (c == 1)
            return p;  // (at the end of the input a frame running past it confirms nothing)
    }
    return 0;
}

// Offset of the first fixed-rate header within the next `body` queued bytes (after the
// first) from which headers of the current frame's layer, version, rate, check-word flag
// and emphasis, each where the frame before ends, run on to exactly the body's end, two
// or more: whole frames that a damaged bitrate field took into this frame's body (no
// encoder writes frames into a frame). 0 none.
int frames_inside_body(const decoder_state* m, int body)
{
    for (int p = find_header(m, 1, m->header.layer, &m->header); p >= 0 && p < body;
         p = find_header(m, p + 1, m->header.layer, &m->header)) {
        int q = p;
        int frames = 0;
        while (q < body) {
            const uint32_t w = peek_word(m, q);
            if (!same_kind(w, m->header, false) || ((w >> 12) & 15) == 0 || !same_stream_constants(w, &m->header))
                break;
            frame_header h{};
            decode_header(&h, w);
            q += 4 + h.body_size;
            ++frames;
        }
        if (q == body && frames >= 2)
            return p;
    }
    return 0;
}

// Measures a free-format frame of header `kind` whose body starts `body_start` bytes ahead
// (negative when already consumed): the next free-format header of the same kind, at or
// after `search_from`, gives the body length (padding included) when the frame it starts,
// sized alike plus its own padding, is followed as stream_goes_on_at checks; a false
// header inside the data cannot give the length then. Bodies up to longest_body.
// 1 measured (*body), 0 no such header within the store's reach, -1 more input needed.
int measure_free_format(const decoder_state* m, int body_start, int search_from,
                        const frame_header& kind, int at_end, int* body)
{
    const int slot = padding_slot(kind);
    const int last = body_start + longest_body(kind);
    bool undecided = false;
    int p = find_header(m, search_from, kind.layer, &kind);
    for (; p >= 0 && p <= last; p = find_header(m, p + 1, kind.layer, &kind)) {
        const uint32_t w = peek_word(m, p);
        if (((w >> 12) & 15) != 0)
            continue;
        const int length = p - body_start;
        const int without_padding = length - kind.padding * slot;
        if (without_padding <= 0)
            continue;
        const int next_length = without_padding + static_cast<int>((w >> 9) & 1) * slot;
        const int v = stream_goes_on_at(m, p + 4 + next_length, kind, true, at_end);
        if (v == 1) {
            *body = length;
            return 1;
        }
        if (v < 0)
            undecided = true;
    }
    if (p < 0 && m->bytes_buffered < last + 4)
        undecided = true;  // the search ran out of input before the store's reach
    return undecided ? -1 : 0;
}

// For a stream's first frame, free-format Layer III with its header at `off`, that no
// later header confirms yet: whether its side information reads as an encoder writes it,
// without back-step, and its main data are wholly queued. At the end of the input such a
// frame is taken (words like headers after it, inside its data or ancillary bytes, that
// nothing confirms do not keep it back): it is decoded, and its length is measured once
// a next header is confirmed.
bool first_free_frame_plausible(const decoder_state* m, int off, frame_header cand)
{
    if (cand.layer != 3)
        return false;
    const int side = layer3_side_bytes(&cand, cand.channels);
    unsigned char bytes[40] = {};
    if (peek_bytes(m, off + 4, bytes, side) < side)
        return false;
    bool consistent = false;
    int main_data_begin = 0;
    const int bits = side_info_trial(&cand, bytes, side, &consistent, &main_data_begin);
    return consistent && main_data_begin == 0 && bits > 0 &&
           off + 4 + side + (bits + 7) / 8 <= m->bytes_buffered;
}

// Whether a header at `off` starts a real frame: where its frame ends the stream goes on
// (stream_goes_on_at); a free-format one must be measurable. 1 yes, 0 no, -1 not
// decidable until more input arrives. With lone_free_frame_at_end a free-format frame
// that no header follows is taken at the end of the input (a stream of one frame).
int confirm_candidate(const decoder_state* m, int off, int at_end, bool lone_free_frame_at_end)
{
    frame_header cand{};
    decode_header(&cand, peek_word(m, off));
    if (cand.bitrate_index != 0)
        return stream_goes_on_at(m, off + 4 + cand.body_size, cand, false, at_end);
    int body = 0;
    const int v = measure_free_format(m, off + 4, off + 5, cand, at_end, &body);
    if (v < 0 && at_end && lone_free_frame_at_end &&
        (find_header(m, off + 5, cand.layer, &cand) < 0 || first_free_frame_plausible(m, off, cand)))
        return 1;
    return v;
}


// Offset of the first header that its successor confirms; -1 none, -2 a candidate at
// *cand waits for more input. `ref` null: a stream's first header, of any layer. Else the
// search after lost sync, of ref's layer: a false header found in junk would tie the
// stream to its version and sample rate, so one of another version or sample rate is taken
// only when confirmed by what follows (not by the end of the input: a call without bytes
// may only be draining queued frames). An undecided candidate waits unless a later one is
// confirmed; at the end of the input a fixed-rate one of the stream's version, sample
// rate, check-word flag and emphasis that nothing more can confirm is taken (a free-format
// one never is: its length is unknown). With own_format_first (the search right after the stream's frames stopped
// lining up) a fixed-rate header of the stream's version, sample rate, check-word flag and
// emphasis ahead of any undecided candidate is taken unconfirmed.
int find_confirmed_header(const decoder_state* m, const frame_header* ref, int at_end, int* cand,
                          bool own_format_first)
{
    int start = 0;
    int undecided = -1;
    for (;;) {
        const int off = find_header(m, start, ref ? ref->layer : 0, nullptr);
        if (off < 0)
            break;
        start = off + 1;
        const uint32_t w = peek_word(m, off);
        const bool own_format = ref && same_format(w, ref);
        if (own_format_first && own_format && undecided < 0 && ((w >> 12) & 15) != 0 &&
            same_stream_constants(w, ref))
            return off;
        int v = confirm_candidate(m, off, ref == nullptr || own_format ? at_end : 0, ref == nullptr);
        if (v == 1 && ref && !same_stream_constants(w, ref) && ((w >> 12) & 15) != 0) {
            // A header that changes the check-word flag or emphasis (a damaged one, or a
            // joined stream) is confirmed only by a next header that keeps the change.
            frame_header changed{};
            decode_header(&changed, w);
            const uint32_t next = peek_word(m, off + 4 + changed.body_size);
            if (head_check(next, changed.layer) && !same_stream_constants(next, &changed))
                v = 0;
        }
        if (v == 1)
            return off;
        if (v < 0 && undecided < 0) {
            undecided = off;
            if (ref == nullptr)
                break;  // a stream's first header: wait for its successor
        }
    }
    if (undecided < 0)
        return -1;
    const uint32_t w = peek_word(m, undecided);
    if (ref && at_end && same_format(w, ref) && ((w >> 12) & 15) != 0 && same_stream_constants(w, ref))
        return undecided;
    *cand = undecided;
    return -2;
}

// The next frame's header `offset` bytes ahead, when it is a Layer III header of the
// stream's version and rate: its channel count and the bytes of main data it takes from
// the end of this frame (its main_data_begin, after its header and CRC). False when no
// such header is there (or not yet buffered).
bool peek_next_frame(const decoder_state* m, int offset, int* channels, int* main_data_begin)
{
    unsigned char b[8] = {};
    if (peek_bytes(m, offset, b, 8) < 8)
        return false;
    const uint32_t w = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (!head_check(w, 3) || !same_format(w, &m->header))
        return false;
    *channels = ((w >> 6) & 3) == MODE_MONO ? 1 : 2;
    const int at = (w & (1u << 16)) ? 4 : 6;
    const unsigned int v = (unsigned(b[at]) << 8) | b[at + 1];
    *main_data_begin = static_cast<int>(m->header.lsf ? v >> 8 : v >> 7);
    return true;
}

// Bytes before a header: message, and keep them after the previous frame's data for the
// next back-step.
void resync(decoder_state* m, int offset)
{
    std::fprintf(stderr, "bitstream problem: resyncing...\n");
    m->prev_free_format = 0;
    m->resync_pending = 1;
    if (m->prev_channels != 0)
        m->frames_since_resync = 0;  // (junk before a stream's first frame is no damage)
    int next_channels = 0;
    int next_begin = 0;
    if (m->header.layer == 3 && m->main_data_unused > 0 &&
        peek_next_frame(m, offset, &next_channels, &next_begin) && next_begin == m->main_data_unused) {
        // The next frame's main data begin exactly where the previous frame's ended: the
        // skipped bytes were put between the two (junk, a splice) and the main data before
        // them are the right ones for it. They stay; the skipped bytes go.
        skip_bytes(m, offset);
        return;
    }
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

// Body length of the current frame when it is known before its data: the header's, or the
// measured length of a free-format stream; 0 when it is not known yet.
int known_body_bytes(const decoder_state* m)
{
    if (m->frame_bytes > 0)
        return m->frame_bytes;
    if (m->free_format && m->prev_free_format)
        return m->prev_body_nopad + m->header.padding;
    return 0;
}

// The current header's channel count differs from the previous frame's.
bool channel_count_changed(const decoder_state* m)
{
    return m->prev_channels != 0 && m->prev_channels != m->header.channels;
}

// The side information of the current frame (stored at side_info, the rest still queued)
// read again with the previous frame's channel mode: the main-data bits it asks for beyond
// the reservoir; *consistent tells whether its fields are ones an encoder writes. The
// frame's own reading in `sideinfo` and the bit reader are left as they were.
int main_data_with_previous_layout(decoder_state* m, const unsigned char* side_info, bool* consistent)
{
    frame_header alt = m->header;
    alt.mode = m->prev_mode;
    alt.mode_ext = m->prev_mode_ext;
    alt.channels = m->prev_channels;
    const int alt_side = layer3_side_bytes(&alt, alt.channels);
    // The first side_size bytes are stored at the reader, the others are still queued.
    unsigned char bytes[40] = {};
    std::memcpy(bytes, side_info, static_cast<size_t>(m->side_size));
    if (alt_side > m->side_size)
        peek_bytes(m, 0, bytes + m->side_size, alt_side - m->side_size);
    int main_data_begin = 0;
    return side_info_trial(&alt, bytes, alt_side, consistent, &main_data_begin);
}

// Bytes a Layer III frame with check word takes before its main data at most: header,
// check word and the side information of two channels.
constexpr int LAYER3_CHECKED_HEAD_BYTES = 4 + 2 + 32;

// Whether a Layer III frame of the stream's version and rate with a check word stands
// `offset` bytes ahead, wholly queued up to its main data, and its check word matches.
bool next_check_word_matches(const decoder_state* m, int offset)
{
    unsigned char b[LAYER3_CHECKED_HEAD_BYTES] = {};
    if (offset < 0 || peek_bytes(m, offset, b, 4) < 4)
        return false;
    const uint32_t w = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (!head_check(w, 3) || !same_format(w, &m->header) || (w & (1u << 16)) != 0)
        return false;
    frame_header next{};
    decode_header(&next, w);
    const int side = layer3_side_bytes(&next, next.channels);
    if (peek_bytes(m, offset, b, 4 + side) < 4 + side)
        return false;
    const unsigned int stored = (unsigned(b[4]) << 8) | b[5];
    return frame_check_word(w, b + 6, 8L * (side - 2)) == stored;
}

// Layer III side information just parsed (stored at side_info; own_bits is what
// do_layer3_sideinfo returned) that cannot belong to the frame: a check word that does not
// match, main data running past the frame's body (the next frame's main data begin inside
// this body, so no frame's data can go beyond its own), or fields no encoder writes; and,
// when the header's channel count differs from the neighbours', a reading the previous
// frame's layout explains better. Most often a damaged byte. Such a frame gives no
// samples; its body is stored so that the next frames can step back into it, with its
// main data taken to start where the previous frame's channel count puts them when the
// count changed (a damaged channel mode then leaves the back-step chain as it was).
// Returns that start in the body, or 0 when the side information fits.
int unfit_main_data_start(decoder_state* m, const unsigned char* side_info, int own_bits)
{
    const int body = known_body_bytes(m);
    if (body <= 0)
        return 0;
    const bool other_layout = channel_count_changed(m);
    const char* why = nullptr;
    if (m->header.crc_present) {
        const unsigned int stored = (unsigned(side_info[0]) << 8) | side_info[1];
        const unsigned int computed = frame_check_word(m->raw_header, side_info + 2, 8L * (m->side_size - 2));
        if (computed != stored && !m->check_words_trusted && next_check_word_matches(m, body - m->side_size))
            m->check_words_trusted = 1;  // the stream's words are right: this frame is damaged
        if (check_word_drops_frame(m, computed == stored))
            why = "its check word does not match";
    }
    if (!why && m->data_size > body - m->side_size)
        why = "its main data run past its end";
    if (!why && !layer3_side_info_consistent(&m->header))
        why = "its side information holds fields no encoder writes";
    int next_channels = 0;
    int next_begin = 0;
    const bool next_seen = peek_next_frame(m, body - m->side_size, &next_channels, &next_begin);
    if (!why && other_layout && !(next_seen && next_channels == m->header.channels)) {
        // A channel count that differs from the neighbours' is in doubt (a stream that
        // switches keeps the new count in the next frame). The frame's main data must end
        // where the next frame's begin at the latest (when that is in sight). When the
        // previous frame's layout reads the side information so too, with main data that
        // end within 8 bytes of the next frame's start (an encoder leaves no room between
        // them) and closer to it than the frame's own reading, the header is taken for
        // damaged.
        const int room = 8 * (body - m->side_size - next_begin);
        if (own_bits > room) {
            why = "its main data run into the next frame's";
        } else {
            bool alt_consistent = false;
            const int alt_bits = main_data_with_previous_layout(m, side_info, &alt_consistent);
            const int alt_room = 8 * (body - layer3_side_bytes(&m->header, m->prev_channels) - next_begin);
            const int alt_slack = alt_room - alt_bits;
            if (alt_consistent && alt_slack >= 0 && alt_slack < 64 && alt_slack < room - own_bits)
                why = "the previous frame's channel mode reads it better";
        }
    }
    if (!why)
        return 0;
    std::fprintf(stderr, "Layer III frame dropped: %s!\n", why);
    return other_layout ? layer3_side_bytes(&m->header, m->prev_channels) : m->side_size;
}

// After a Layer I/II frame that gave no samples the synthesis starts afresh, as at the
// stream's start: the next frame's subband samples set against the history of the frame
// before the gap would jump and can overshoot to full scale in a loud stream.
void forget_synthesis(decoder_state* m)
{
    std::memset(m->synth_history, 0, sizeof m->synth_history);
}

// A frame that cannot be stored (damaged side information, oversized body): no samples,
// the reservoir starts afresh, the search goes on after the header.
void drop_frame(decoder_state* m)
{
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    bit_reader_reset(data, data);
    m->prev_body_size = -1;
    m->main_data_avail = 0;
    m->main_data_unused = -1;
    m->prev_free_format = 0;
    m->frame_bytes = 0;
    m->side_info_unfit = 0;
    m->unfit_frame_cut = 0;
    m->frame_end_unconfirmed = 0;
    m->have_header = m->have_side_info = m->have_main_data = 0;
}

// A part of another version or sample rate that follows the stream (a joined file) may
// open with its own VBR/Info tag frame: it gives no samples and is stepped over with the
// bytes before it; the stream's tag figures stay. 1 when the tag frame was skipped, -1
// when more input is needed to tell, else 0.
int skip_tag_frame_of_new_part(decoder_state* m, int offset, int at_end)
{
    if (m->bytes_buffered < offset + VBR_TAG_READ_BYTES && !at_end)
        return -1;
    unsigned char look[VBR_TAG_READ_BYTES];
    const int n = peek_bytes(m, offset, look, VBR_TAG_READ_BYTES);
    vbr_tag_data tag;
    std::memset(&tag, 0, sizeof tag);
    if (!GetVbrTag(&tag, look, n))
        return 0;
    const int len = tag.tag_frame_bytes + ((look[2] >> 1) & 1);
    if (offset + len > m->bytes_buffered)
        return at_end ? 0 : -1;
    if (offset > 0)
        std::fprintf(stderr, "bitstream problem: resyncing...\n");
    skip_bytes(m, offset + len);
    return 1;
}

// Offset of the first such header within the frame store's reach; -1 none, -2 not
// decidable until more input arrives.
int next_confirmed_header(const decoder_state* m, int at_end)
{
    bool undecided = false;
    const int p = followed_header(m, 0, MAXFRAMESIZE + 1, at_end, &undecided);
    if (p >= 0)
        return undecided ? -2 : p;
    return undecided || m->bytes_buffered < MAXFRAMESIZE ? -2 : -1;
}

// Whether the header where the previous frame ends is refuted by the layout: the stream
// does not go on where its frame would end, while a header of the stream's kind within its
// side information is followed so (bytes put between two frames that start like a header).
bool refuted_at_frame_start(const decoder_state* m, int at_end)
{
    frame_header cand{};
    decode_header(&cand, peek_word(m, 0));
    if (cand.bitrate_index == 0 || stream_goes_on_at(m, 4 + cand.body_size, cand, false, at_end) != 0)
        return false;
    bool undecided = false;
    return followed_header(m, 1, 4 + layer3_side_bytes(&cand, cand.channels), at_end, &undecided) >= 0;
}

// The current free-format Layer III header follows a fixed-rate frame of the stream's
// version and rate (most often a damaged bitrate field).
bool free_header_amid_fixed_rate(const decoder_state* m)
{
    return m->header.layer == 3 && m->prev_header.layer == 3 && m->prev_header.bitrate_index != 0 &&
           same_format(m->raw_header, &m->prev_header);
}

// Body length of such a frame, its body queued from the start: measured at a next
// free-format header when one confirms it (a stream that goes on in free format), else up
// to the stream's next confirmed header. 0 neither within the frame store's reach, -1
// not decidable until more input arrives.
int free_frame_amid_fixed_rate_body(const decoder_state* m, int at_end)
{
    int body = 0;
    const int v = measure_free_format(m, 0, 0, m->header, at_end, &body);
    if (v == 1)
        return body;
    if (v < 0 && !at_end)
        return -1;
    const int next = next_confirmed_header(m, at_end);
    if (next == -2 && !at_end)
        return -1;
    return next > 0 ? next : 0;
}

// Header step. 0 when a header was taken and decoding goes on, 1 when the call ends.
int take_header(decoder_state* m, int at_end)
{
    int offset;
    if (m->prev_body_size == -1 || m->resync_pending) {
        const int pending = m->resync_pending;
        m->resync_pending = 0;
        int cand = -1;
        offset = find_confirmed_header(m, m->header.layer ? &m->header : nullptr, at_end, &cand, false);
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
        // A header of the stream's layer, version and rate right where the previous frame
        // ends is the next frame, whatever its emphasis, check-word flag and the other
        // bits that carry no coding say.
        offset = sync_buffer(m, 1);
        if (offset == 0 && refuted_at_frame_start(m, at_end))
            offset = -1;
        if (offset != 0) {
            // The frames stopped lining up: the stream may go on in another version or
            // sample rate (a joined stream), whose header a confirmed search finds; a header
            // of the stream's own format ahead of it is taken as before.
            int cand = -1;
            offset = find_confirmed_header(m, &m->header, at_end, &cand, true);
            if (offset == -1) {
                trim_unsynced_input(m);
                return 1;
            }
            if (offset == -2) {
                if (cand > MAXFRAMESIZE)
                    skip_bytes(m, cand - MAXFRAMESIZE);
                return 1;
            }
            if (!same_format(peek_word(m, offset), &m->header)) {
                const int tag = skip_tag_frame_of_new_part(m, offset, at_end);
                if (tag != 0)
                    return 1;
            }
        }
    }

    if (offset > 0)
        resync(m, offset);

    const frame_header before = m->header;
    m->prev_header = before;
    read_head(m);
    decode_header(&m->header, m->raw_header);
    if (before.layer != 0 && (!same_format(m->raw_header, &before) || before.layer != m->header.layer)) {
        // No back-step into frames of another version, rate or layer, and a free-format
        // frame of the new kind is measured afresh.
        m->main_data_avail = 0;
        m->prev_free_format = 0;
    }
    m->have_header = 1;
    m->frame_bytes = m->header.body_size;
    m->free_format = m->header.bitrate_index == 0;
    m->side_size = layer3_side_bytes(&m->header, m->header.channels);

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
    m->main_data_unused = -1;
    m->frames_since_resync = 1000;
    make_decode_tables(DECODER_OUTPUT_SCALE);
    init_layer3(32);
    init_layer2();
    return 1;
}

void ExitMP3(decoder_state* m)
{
    free_queue(m);
}

namespace {

// Side step: the CRC and side information of a Layer III frame, or the whole body of a
// Layer I/II frame (a free-format one measured first), is buffered and checked. 0 when the
// frame goes on to its data, 1 when the call ends (more input needed, or the frame dropped).
int take_side_info(decoder_state* m, int at_end)
{
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    if (m->header.layer == 3) {
        if (m->bytes_buffered < m->side_size)
            return 1;
        if (m->free_format && !m->prev_free_format && m->frame_bytes == 0 && free_header_amid_fixed_rate(m)) {
            // Its length is found before its data are read: damaged side information could
            // else take the next frames' bytes for its main data.
            const int body = free_frame_amid_fixed_rate_body(m, at_end);
            if (body < 0)
                return 1;
            if (body > 0) {
                m->frame_bytes = body;
                m->prev_body_nopad = body - m->header.padding;
            }
        }
        // A changed channel count is checked against the next frame's start too.
        if (channel_count_changed(m) && !at_end && known_body_bytes(m) > 0 &&
            m->bytes_buffered < known_body_bytes(m) + 8)
            return 1;
        // Before the stream's check words have shown right, a frame's word is checked
        // against the next frame's too.
        if (m->header.crc_present && !m->check_words_trusted && !at_end && known_body_bytes(m) > 0 &&
            m->bytes_buffered < known_body_bytes(m) + LAYER3_CHECKED_HEAD_BYTES)
            return 1;
        store_at_reader(m, m->side_size);
        if (m->header.crc_present)
            getbits(16);
        const int own_bits = do_layer3_sideinfo(&m->header);
        m->own_main_bits = own_bits;
        m->data_size = own_bits > 0 ? (own_bits + 7) / 8 : 0;
        m->side_info_unfit = unfit_main_data_start(m, data, own_bits);
        if (m->side_info_unfit)
            m->data_size = known_body_bytes(m) - m->side_size;
        if (m->side_size + m->data_size > MAXFRAMESIZE) {
            // Side information asking for more main data than a buffer holds.
            drop_frame(m);
            return 1;
        }
    } else {
        // A free-format frame is measured before its data are decoded.
        if (m->free_format) {
            const int slot = padding_slot(m->header);
            if (m->prev_free_format) {
                m->frame_bytes = m->prev_body_nopad + m->header.padding * slot;
            } else {
                int body = 0;
                const int v = measure_free_format(m, 0, 0, m->header, at_end, &body);
                if (v < 0)
                    return 1;
                if (v == 0) {
                    // No next header within the frame store's reach.
                    std::fprintf(stderr, "fatal error.  MAXFRAMESIZE not large enough.\n");
                    drop_frame(m);
                    return 1;
                }
                m->frame_bytes = body;
                m->prev_body_nopad = body - m->header.padding * slot;
            }
        }
        if (m->bytes_buffered < m->frame_bytes)
            return 1;
        if (m->frame_bytes <= MAXFRAMESIZE) {
            const int goes_on = layer12_frame_end_confirmed(m, at_end);
            if (goes_on < 0)
                return 1;
            if (goes_on == 0) {
                // The search goes on from the body's start; the frame gives no samples.
                std::fprintf(stderr, "Layer %s frame dropped: it is cut short by the next frame!\n",
                             m->header.layer == 1 ? "I" : "II");
                drop_frame(m);
                forget_synthesis(m);
                return 1;
            }
            m->frame_end_unconfirmed = goes_on == 2;
        }
        m->data_size = m->frame_bytes;
        m->side_size = 0;
        if (m->data_size > MAXFRAMESIZE) {
            std::fprintf(stderr, "fatal error.  MAXFRAMESIZE not large enough.\n");
            skip_bytes(m, m->data_size);
            drop_frame(m);
            return 1;
        }
    }
    m->have_side_info = 1;
    return 0;
}

// A Layer I/II frame through its decoder. Right after a resynchronisation the synthesis
// history may hold what a frame damaged at its end left there (bytes put into it shift
// its last samples: valid codes, wrong values), which sets the next whole frame against
// it and can drive it to full scale. When such a frame clips in a stream that has not
// clipped, it is decoded again with the synthesis started afresh, and that is kept unless
// it clips too (then the stream itself is loud).
void run_layer12_decoder(decoder_state* m, unsigned char* out, int* done)
{
    unsigned char* const start = wordpointer;
    const int start_index = bitindex;
    const int start_done = *done;
    const bool in_doubt = m->frames_since_resync == 0 && !m->stream_clipped;
    static decltype(decoder_state::synth_history) history;
    int pos = 0;
    if (in_doubt) {
        std::memcpy(history, m->synth_history, sizeof history);
        pos = m->synth_pos;
    }
    auto decode = [&]() {
        if (m->header.crc_present)
            getbits(16);
        return m->header.layer == 1 ? do_layer1(m, out, done) : do_layer2(m, out, done);
    };
    int clipped = decode();
    if (in_doubt && clipped > 0 && *done > start_done) {
        wordpointer = start;
        bitindex = start_index;
        *done = start_done;
        forget_synthesis(m);
        m->synth_pos = pos;
        clipped = decode();
        if (clipped > 0) {
            // Loud in both readings: the first one stands.
            wordpointer = start;
            bitindex = start_index;
            *done = start_done;
            std::memcpy(m->synth_history, history, sizeof history);
            m->synth_pos = pos;
            clipped = decode();
        }
    }
    if (clipped > 0 && *done > start_done)
        m->stream_clipped = 1;
}

// The frame's stored data through its layer decoder, PCM to out (*done its bytes). goes_on
// tells whether the stream goes on where a Layer III frame ends (-1 not decidable with the
// input at hand, 2 not looked at).
void run_layer_decoder(decoder_state* m, unsigned char* out, int* done, int goes_on)
{
    switch (m->header.layer) {
    case 1:
    case 2:
        run_layer12_decoder(m, out, done);
        break;
    default: {
        const int clipped = do_layer3(m, out, done);
        // A frame gives all its granules or none: a granule that failed to decode leaves
        // the frame without samples (one granule alone would shift all later output).
        const int frame_output = smpls[m->header.lsf][3] * m->header.channels * 2;
        if (*done != 0 && *done != frame_output) {
            // The granule that decoded went into the overlap and synthesis history: from
            // damaged data (it often clips), so they start afresh.
            forget_synthesis(m);
            std::memset(m->imdct_overlap, 0, sizeof m->imdct_overlap);
        }
        if (*done != frame_output)
            *done = 0;
        if (*done != 0 && clipped > 0 &&
            (goes_on == 0 || (!m->stream_clipped && m->frames_since_resync < 2))) {
            // Its output clips while bytes stand where it ends (so bytes may have been put
            // into it), or right after a resynchronisation in a stream that has not clipped
            // (its back-step may reach bytes the damage displaced): taken for damaged. No
            // samples, the synthesis and overlap start afresh, and no later frame steps
            // back into its data.
            std::fprintf(stderr, "Layer III frame dropped: it clips and no header follows it!\n");
            *done = 0;
            forget_synthesis(m);
            std::memset(m->imdct_overlap, 0, sizeof m->imdct_overlap);
            m->unfit_frame_cut = 1;
        } else if (*done != 0 && clipped > 0 && goes_on == -1 && !m->stream_clipped) {
            // It clips in a stream that has not, and the input ends before its body does (a
            // caller draining what it has handed over): whether the stream goes on where
            // it ends is judged once more input is there (judge_frame_in_doubt).
            m->output_in_doubt = 1;
        } else if (*done != 0 && clipped > 0) {
            m->stream_clipped = 1;
        }
        break;
    }
    }
    if (m->header.layer != 3 && *done == 0)
        forget_synthesis(m);
}

// Data step: the frame's audio data are stored after its side information and decoded
// (a frame whose side information does not fit is stored without decoding). 0 when done,
// 1 when the call ends waiting for more input.
int decode_main_data(decoder_state* m, unsigned char* out, int* done, int at_end)
{
    unsigned char* const data = current_buffer(m) + RESERVOIR_BACKSTEP;
    if (m->bytes_buffered < m->data_size)
        return 1;
    const int rest = known_body_bytes(m) - m->side_size;
    int goes_on = 2;  // whether the stream goes on where this Layer III frame ends
    bool end_assumed = false;
    if (m->header.layer == 3 && !m->unfit_frame_cut && rest > 0) {
        // A Layer III frame cut short (its side information then read from shifted bytes
        // or its main data from the next frame's): the next frame's header stands
        // inside its body. It gives no samples and ends there.
        if (m->bytes_buffered < rest && !at_end)
            return 1;
        // A frame after which the stream goes on where its body ends is whole: a header
        // inside it is then a false one in the data.
        goes_on = stream_goes_on_at(m, rest, m->header, m->free_format != 0, at_end);
        if (goes_on < 0 && !at_end)
            return 1;  // the bytes where it ends are not all there yet
        // At the end of the input it may only be the end of what a draining caller handed
        // over: not decided by what follows it.
        end_assumed = at_end && stream_goes_on_at(m, rest, m->header, m->free_format != 0, 0) < 0;
        // (Whole frames fit inside only a frame of a higher bitrate than the one before.)
        const bool longer = m->prev_header.layer == 3 && m->header.bitrate_index > m->prev_header.bitrate_index &&
                            m->prev_header.bitrate_index != 0;
        const int cut = goes_on == 1 ? (longer ? frames_inside_body(m, rest) : 0) : header_inside_body(m, rest, at_end);
        if (cut < 0)
            return 1;
        if (cut > 0) {
            if (!m->side_info_unfit) {
                std::fprintf(stderr, "Layer III frame dropped: it is cut short by the next frame!\n");
                m->side_info_unfit = m->side_size;
            }
            m->data_size = cut;
            m->frame_bytes = m->side_size + cut;
            m->unfit_frame_cut = 1;
        }
    }
    unsigned char* const main_data = data + m->side_size;
    bit_reader_reset(main_data, main_data);
    store_at_reader(m, m->data_size);
    *done = 0;
    m->last_backstep = -1;
    m->output_in_doubt = 0;
    if (m->side_info_unfit) {
        // No samples; the main data before this frame's own go in front of them.
        const int start = m->side_info_unfit;
        const int body = m->side_size + m->data_size;
        bit_reader_reset(data + start, data + body);
        set_pointer(m, sideinfo.main_data_begin);
        m->side_size = start;
        m->data_size = body - start;
    } else {
        run_layer_decoder(m, out, done, end_assumed ? -1 : goes_on);
    }
    unsigned char* const end = data + m->side_size + m->data_size;
    bit_reader_reset(end, end);
    m->have_main_data = 1;
    return 0;
}

// The length of a free-format Layer III frame, known once its data are decoded: the first
// frame's is measured at the next header, later ones reuse it. False while more input is
// needed.
bool layer3_free_format_length(decoder_state* m, int at_end)
{
    if (m->frame_bytes > 0)
        return true;  // measured before its data
    if (m->prev_free_format) {
        m->frame_bytes = m->prev_body_nopad + m->header.padding;
    } else {
        const int used = m->side_size + m->data_size;
        int body = 0;
        int v = measure_free_format(m, -used, 0, m->header, at_end, &body);
        if (v != 1 && free_header_amid_fixed_rate(m)) {
            // A free-format header amid fixed-rate frames (most often a damaged bitrate
            // field): no free-format header follows to measure it, so it ends where the
            // stream's next confirmed header stands.
            const int next = next_confirmed_header(m, at_end);
            if (next >= 0) {
                body = used + next;
                v = 1;
            } else if (next == -1 && v == 0) {
                v = 0;
            } else {
                v = -1;
            }
        }
        if (v < 0)
            return false;
        // No next header within the frame store's reach: the frame ends with its data.
        m->frame_bytes = v == 1 ? body : used;
        m->prev_body_nopad = m->frame_bytes - m->header.padding;
    }
    return true;
}

// Output step: the rest of the frame's body is stored after its data (for the next
// frame's back-step); false while it is not all buffered.
bool store_frame_rest(decoder_state* m)
{
    const int n = m->frame_bytes - m->side_size - m->data_size;
    if (n > m->bytes_buffered)
        return false;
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
    return true;
}

// End of frame: what the next frame's header, back-step and checks need of this one, and
// the frame progress back to searching.
void end_frame(decoder_state* m)
{
    if (m->header.layer == 3) {
        // Main data now run from this frame's back-step start to the end of its body.
        int avail = (m->last_backstep > 0 ? m->last_backstep : 0) + m->prev_body_size - m->side_size;
        if (avail > m->prev_body_size + RESERVOIR_BACKSTEP - m->side_size)
            avail = m->prev_body_size + RESERVOIR_BACKSTEP - m->side_size;
        m->main_data_avail = avail < 0 || m->unfit_frame_cut ? 0 : avail;
    } else {
        m->main_data_avail = m->prev_body_size;
    }
    m->prev_free_format = m->free_format;
    m->main_data_unused = -1;
    if (m->header.layer == 3 && !m->side_info_unfit) {
        const int own = m->own_main_bits;
        const int own_bytes = own >= 0 ? (own + 7) / 8 : -((-own) / 8);
        m->main_data_unused = m->frame_bytes - m->side_size - own_bytes;
    }
    if (!m->side_info_unfit) {
        m->prev_channels = m->header.channels;
        m->prev_mode = m->header.mode;
        m->prev_mode_ext = m->header.mode_ext;
    }
    m->side_info_unfit = 0;
    m->unfit_frame_cut = 0;
    m->frame_end_unconfirmed = 0;
    m->frame_bytes = 0;
    m->have_header = m->have_side_info = m->have_main_data = 0;
    if (m->frames_since_resync < 1000)
        m->frames_since_resync++;
}

}  // namespace

int judge_frame_in_doubt(decoder_state* m, int at_end)
{
    const int rest = known_body_bytes(m) - m->side_size - m->data_size;
    if (!m->have_main_data || rest < 0) {
        m->output_in_doubt = 0;
        return 1;
    }
    const int v = stream_goes_on_at(m, rest, m->header, m->free_format != 0, at_end);
    if (v < 0)
        return -1;
    m->output_in_doubt = 0;
    if (v == 1) {
        m->stream_clipped = 1;
        return 1;
    }
    std::fprintf(stderr, "Layer III frame dropped: it clips and no header follows it!\n");
    forget_synthesis(m);
    std::memset(m->imdct_overlap, 0, sizeof m->imdct_overlap);
    m->unfit_frame_cut = 1;
    return 0;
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

    if (!m->have_header && take_header(m, at_end) != 0)
        return 1;
    if (!m->have_side_info && take_side_info(m, at_end) != 0)
        return 1;
    int ret = 1;
    if (!m->have_main_data) {
        if (decode_main_data(m, out, done, at_end) != 0)
            return 1;
        ret = 0;
        if (m->output_in_doubt)
            return ret;  // the frame stays open until judge_frame_in_doubt has looked at it
    }
    if (m->free_format && m->header.layer == 3 && !layer3_free_format_length(m, at_end))
        return ret;
    if (!store_frame_rest(m))
        return ret;
    end_frame(m);
    return ret;
}

int decodeMP3(decoder_state* m, const unsigned char* in, int isize, unsigned char* out, int osize, int* done)
{
    return decode_frame(m, in, isize, out, osize, done, in == nullptr || isize <= 0);
}
