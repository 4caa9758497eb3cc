/*
 * Checks an MPEG Layer III stream frame by frame and stops at the first breach of the expected
 * settings. walk reads a header, settles the frame's length, compares the header with the
 * expectation and the first frame, and then follows the main data through the bit reservoir. Two
 * running totals tie the frames together: the main data bytes seen so far and the bit at which the
 * last granules ended. The length checks must come before the CRC and side information are read,
 * because those helpers index the bytes without bounds checks of their own.
 */
#include "stream_walk.h"

#include <cstdio>

namespace stream_walk {

namespace {

// Index 0 stands for free format, which coded_length reports as length 0. Index 15 is refused by
// read_header, so its 0 is not mistaken for free format.
constexpr int kKbps[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // MPEG-2, 2.5
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};  // MPEG-1
// Rows follow the header's version bits. Row 1 is the reserved version, which read_header refuses
// before it looks up a rate, so coded_length does not divide by its zeros.
constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000},
                              {44100, 48000, 32000}};

struct header_fields {
    int version_bits;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer_bits;
    int crc;
    int bitrate_index;
    int rate_index;
    int padding;
    int mode;
    int mode_ext;
    int copyright;
    int original;
    int emphasis;
    int sample_rate;
    bool mpeg1() const { return version_bits == 3; }
    // Mode 3 is single channel, which needs less side information. read_side_info consumes exactly
    // this many bytes for each of the four cases.
    int side_info_bytes() const
    {
        return mpeg1() ? (mode == 3 ? 17 : 32) : (mode == 3 ? 9 : 17);
    }
    // Bytes from the header's bitrate; 0 for free format.
    int coded_length() const
    {
        const int kbps = kKbps[mpeg1() ? 1 : 0][bitrate_index];
        if (kbps == 0)
            return 0;
        // The division truncates before the padding byte is added: MPEG-1 at 128 kbit/s and 44100
        // Hz gives 18432000 / 44100 = 417, or 418 with padding.
        return (mpeg1() ? 144000 : 72000) * kbps / sample_rate + padding;
    }
};

// Fills h from the four bytes at the given offset and returns whether they form a usable Layer III
// header. On false, h may be untouched or partly written without a sample rate, so use it only
// after true.
bool read_header(const std::vector<uint8_t>& s, size_t at, header_fields* h)
{
    if (at + 4 > s.size() || s[at] != 0xFF || (s[at + 1] & 0xE0) != 0xE0)
        return false;
    h->version_bits = (s[at + 1] >> 3) & 3;
    h->layer_bits = (s[at + 1] >> 1) & 3;
    // The header bit is inverted: a set bit means that no CRC follows.
    h->crc = (s[at + 1] & 1) ? 0 : 1;
    h->bitrate_index = s[at + 2] >> 4;
    h->rate_index = (s[at + 2] >> 2) & 3;
    h->padding = (s[at + 2] >> 1) & 1;
    h->mode = s[at + 3] >> 6;
    h->mode_ext = (s[at + 3] >> 4) & 3;
    h->copyright = (s[at + 3] >> 3) & 1;
    h->original = (s[at + 3] >> 2) & 1;
    h->emphasis = s[at + 3] & 3;
    if (h->version_bits == 1 || h->layer_bits != 1 || h->bitrate_index == 15 || h->rate_index == 3)
        return false;
    h->sample_rate = kRates[h->version_bits][h->rate_index];
    return true;
}

// The frame's CRC: 16 bits (polynomial 0x8005, start 0xFFFF) over header bytes 2 and 3
// and the side information.
uint16_t frame_crc(const std::vector<uint8_t>& s, size_t at, int side_info_bytes)
{
    // The register takes bits highest first. The caller must already know that the whole side
    // information lies inside the stream.
    uint32_t crc = 0xFFFF;
    auto feed = [&crc](uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = (byte >> bit) & 1u;
            const uint32_t top = (crc >> 15) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (top ^ in)
                crc ^= 0x8005u;
        }
    };
    feed(s[at + 2]);
    feed(s[at + 3]);
    // Starts at offset 6 because bytes 4 and 5 hold the stored CRC itself, which is not part of
    // the sum.
    for (int i = 0; i < side_info_bytes; ++i)
        feed(s[at + 6 + size_t(i)]);
    return static_cast<uint16_t>(crc);
}

// Reads big-endian bit fields from the highest bit of each byte down. It has no end marker, so the
// caller must keep the total within the buffer; a single take can return at most 32 bits.
struct bit_cursor {
    const uint8_t* bytes;
    size_t bit = 0;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit)
            v = (v << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    }
};

// When error is set, granule_bits covers only the granules read before the fault, so test error
// first.
struct side_info_summary {
    int main_data_begin;
    long granule_bits;  // part2_3_length over every granule and channel
    std::string error;
};

// Steps through every field, even those it ignores, to keep the cursor aligned. MPEG-1 stereo
// takes 9 + 3 + 8 bits and then 4 times 59, 256 bits or 32 bytes; MPEG-2 mono takes 8 + 1 + 63, 72
// bits or 9 bytes.
side_info_summary read_side_info(const uint8_t* side, const header_fields& h)
{
    side_info_summary out{0, 0, {}};
    bit_cursor c{side};
    const int channels = h.mode == 3 ? 1 : 2;
    const int granules = h.mpeg1() ? 2 : 1;
    out.main_data_begin = int(c.take(h.mpeg1() ? 9 : 8));
    c.take(h.mpeg1() ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
    if (h.mpeg1())
        c.take(4 * channels);
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const int part2_3_length = int(c.take(12));
            const int big_values = int(c.take(9));
            c.take(8);                          // global gain
            c.take(h.mpeg1() ? 4 : 9);          // scale factor compression
            const int window_switching = int(c.take(1));
            if (window_switching) {
                const int block_type = int(c.take(2));
                // Together with the block type this makes 22 bits, the same as the 15 + 4 + 3 of
                // the other branch, so the fields after it stay in place.
                c.take(1 + 10 + 9);
                if (block_type == 0) {
                    out.error = "window switching with block type 0";
                    return out;
                }
            } else {
                c.take(15 + 4 + 3);
            }
            c.take(h.mpeg1() ? 3 : 2);
            // big_values counts pairs of spectral lines, and a granule has 576 lines, hence at
            // most 288 pairs.
            if (big_values > 288) {
                char text[80];
                snprintf(text, sizeof text, "big_values %d beyond 288", big_values);
                out.error = text;
                return out;
            }
            out.granule_bits += part2_3_length;
        }
    }
    return out;
}

bool tag_text_at(const std::vector<uint8_t>& s, size_t at)
{
    if (at + 4 > s.size())
        return false;
    return (s[at] == 'X' && s[at + 1] == 'i' && s[at + 2] == 'n' && s[at + 3] == 'g') ||
           (s[at] == 'I' && s[at + 1] == 'n' && s[at + 2] == 'f' && s[at + 3] == 'o');
}

// The index counts every frame from 0, the tag frame included, so it can run one ahead of
// walk_result::frames. Text beyond the buffer is cut off.
std::string at_frame(int index, size_t offset, const char* what)
{
    char text[160];
    snprintf(text, sizeof text, "frame %d at byte %zu: %s", index, offset, what);
    return text;
}

}  // namespace

walk_result walk(const std::vector<uint8_t>& s, const expectation& expect)
{
    walk_result result;
    size_t at = 0;
    int index = 0;
    int free_length = expect.free_length;  // free format: the length without padding
    long reservoir_bytes = 0;     // main data bytes of the audio frames so far
    long used_end_bits = 0;       // where the previous frame's granules end in them
    header_fields first{};
    // An empty stream skips the loop and gives no error and zero frames, so a caller that expects
    // audio must check the count too.
    while (at < s.size()) {
        header_fields h{};
        if (!read_header(s, at, &h)) {
            result.error = at_frame(index, at, "no Layer III header");
            return result;
        }
        if (index == 0)
            first = h;
        const int side_bytes = h.side_info_bytes();
        const size_t side_at = at + 4 + (h.crc ? 2 : 0);
        // The tag word follows the side information as it stands without a CRC: the CRC
        // does not move it.
        const bool tag = index == 0 && tag_text_at(s, at + 4 + size_t(side_bytes));

        int length = h.coded_length();
        // Once the free-format length is known, from the settings or from the first measured
        // frame, later frames use it and add only their own padding. The search below is then no
        // longer needed.
        if (length == 0 && free_length > 0) {
            length = free_length + h.padding;
        } else if (length == 0) {
            // Free format: up to the next header of the same version and rate (or the end).
            size_t next = at + 4;
            header_fields g{};
            while (next < s.size() && !(read_header(s, next, &g) && g.bitrate_index == 0 &&
                                        g.version_bits == h.version_bits &&
                                        g.rate_index == h.rate_index))
                ++next;
            // A measured distance of 1045 bytes with the padding bit set is kept as 1044, so that
            // frames with and without padding can share one base length.
            length = int(next - at);
            const int unpadded = length - h.padding;
            if (next < s.size()) {
                if (free_length < 0)
                    free_length = unpadded;
                else if (unpadded != free_length) {
                    result.error = at_frame(index, at, "free-format length changes");
                    return result;
                }
            } else if (free_length >= 0 && unpadded != free_length) {
                result.error = at_frame(index, at, "last free-format frame has another length");
                return result;
            }
        }
        // This and the next check make the raw indexing in frame_crc and read_side_info valid, so
        // they must stay ahead of both.
        if (at + size_t(length) > s.size()) {
            result.error = at_frame(index, at, "frame cut short by the end of the stream");
            return result;
        }
        if (length < 4 + (h.crc ? 2 : 0) + side_bytes) {
            result.error = at_frame(index, at, "frame shorter than its side information");
            return result;
        }
        // Only the first mismatch is reported. The tag frame is held to the common header fields
        // and the CRC but is exempt from the bitrate rules.
        if (h.sample_rate != expect.sample_rate)
            result.error = at_frame(index, at, "sample rate differs from the settings");
        else if (h.version_bits != first.version_bits || h.rate_index != first.rate_index)
            result.error = at_frame(index, at, "version or rate differs from the first frame");
        else if ((h.mode == 3) != expect.mono)
            result.error = at_frame(index, at, "channel mode differs from the settings");
        else if (h.mode != 1 && h.mode_ext != 0)
            result.error = at_frame(index, at, "mode extension outside joint stereo");
        else if (h.crc != (expect.crc ? 1 : 0))
            result.error = at_frame(index, at, "CRC flag differs from the settings");
        else if (h.emphasis != expect.emphasis || h.copyright != expect.copyright ||
                 h.original != expect.original)
            result.error = at_frame(index, at, "emphasis, copyright or original bit differs");
        else if (!tag && expect.free_format && h.bitrate_index != 0)
            result.error = at_frame(index, at, "bitrate index in a free-format stream");
        else if (!tag && !expect.free_format && h.bitrate_index == 0)
            result.error = at_frame(index, at, "free-format frame in a stream of set bitrates");
        else if (!tag && expect.constant_index >= 0 && h.bitrate_index != expect.constant_index)
            result.error = at_frame(index, at, "bitrate index differs from the constant bitrate");
        else if (h.crc && frame_crc(s, at, side_bytes) != ((uint16_t(s[at + 4]) << 8) | s[at + 5]))
            result.error = at_frame(index, at, "CRC does not match");
        if (!result.error.empty())
            return result;

        // A tag frame carries no audio, so its bytes are not added to the reservoir and it is left
        // out of the frame count.
        if (tag) {
            result.tag_frame = true;
        } else {
            const side_info_summary side = read_side_info(&s[side_at], h);
            if (!side.error.empty()) {
                result.error = at_frame(index, at, side.error.c_str());
                return result;
            }
            // This frame's main data begin main_data_begin bytes before its own body, in
            // bytes no earlier frame used, and its granules end within its own body.
            const long body = long(length) - 4 - (h.crc ? 2 : 0) - side_bytes;
            // The first audio frame has nothing behind it, so its main_data_begin must be 0.
            const long start_byte = reservoir_bytes - side.main_data_begin;
            if (start_byte < 0) {
                result.error = at_frame(index, at, "main data begin before the stream's first data");
                return result;
            }
            // If the first body has 300 bytes and its granules use 2000 bits, the next frame may
            // point back at most 50 bytes: 250 * 8 = 2000 passes, while 51 gives 1992 and
            // overlaps. Unused bytes between frames are allowed.
            if (start_byte * 8 < used_end_bits) {
                result.error = at_frame(index, at, "main data overlap the previous frame's");
                return result;
            }
            const long end_bits = start_byte * 8 + side.granule_bits;
            if (end_bits > (reservoir_bytes + body) * 8) {
                result.error = at_frame(index, at, "granules run past the frame's body");
                return result;
            }
            used_end_bits = end_bits;
            reservoir_bytes += body;
            ++result.frames;
        }
        result.samples_per_frame = h.mpeg1() ? 1152 : 576;
        // The length covers at least the header and side information, so the walk moves forward,
        // and it cannot pass the end because of the check above.
        at += size_t(length);
        ++index;
    }
    return result;
}

}  // namespace stream_walk
