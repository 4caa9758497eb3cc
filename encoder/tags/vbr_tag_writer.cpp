// VBR/Info tag: reserving the tag frame, recording every frame's bitrate, and
// rewriting the reserved frame in the finished file.
#include <cmath>
#include <cstring>
#include <new>

#include "bitstream/bit_writer.h"
#include "bitstream/frame_formatter.h"
#include "bitstream/music_crc.h"
#include "encoder_state.h"
#include "rate_tables.h"
#include "tags/vbr_tag_writer.h"

// Reserves a frame of zero bytes at the start of a stream, gathers bitrate statistics while frames
// are encoded, then overwrites that frame in the finished file with a valid header, the Xing or
// Info fields and a 40-byte encoder block. InitVbrTag comes first, AddVbrFrame once per encoded
// frame, and mupa_mp3_tags_fid or PutVbrTag last, on a seekable file open for reading and writing.
// They share the seek table and music checksum in encoder_state and tag_frame_size,
// tag_frame_count and bWriteVbrTag in the settings. The reserved size must still match when the
// frame is rewritten, because the first audio frame is looked for directly behind it.
bool vbr_seek_table_alloc_fails = false;

namespace {

// Also the size of the stack buffer in PutVbrTag, so both entry points reject larger frames.
constexpr int MAX_TAG_FRAME = 2880;      // largest tag frame
// 116 bytes of tag word, flags, frame count, file size and seek entries, plus the 40 bytes of
// PutMupaVBR.
constexpr int TAG_MIN_PAYLOAD = 156;     // tag bytes after the side information
constexpr int TOC_ENTRIES = 100;

// Bitrate of the tag frame: the stream's own for constant bitrate, else a
// fixed one per version.
int tag_kbps(const mupa_settings* s) {
    // InitVbrTag derives the frame size from this value and PutVbrTag the header's bitrate index,
    // so the settings it reads must not change between the two calls.
    if (s->VBR == vbr_off) return s->brate;
    if (s->version == 1) return 128;
    return s->out_samplerate >= 16000 ? 64 : 32;
}

// Position of the tag word: after the side information, CRC not counted.
int tag_offset(const mupa_settings* s, const encoder_state* state) {
    return state->sideinfo_bytes - (s->error_protection ? 2 : 0);
}

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Leaves marks and mark_capacity alone, so a buffer already allocated serves the next stream.
void reset_seek_table(vbr_seek_table& st) {
    st.kbps_sum = 0;
    st.frames_since_mark = 0;
    st.frames_per_mark = 1;
    st.marks_stored = 0;
}

// The caller sets mark_capacity after success; a false return leaves it to the caller to report.
bool allocate_marks(vbr_seek_table& st) {
    if (vbr_seek_table_alloc_fails) return false;
    try {
        st.marks.assign(VBR_SEEK_MARKS, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The 100 seek-table entries from the bitrate samples. The index is computed
// in double, as the table's readers expect.
void build_toc(const vbr_seek_table& st, unsigned char* toc) {
    std::memset(toc, 0, TOC_ENTRIES);
    // Without a mark or a positive sum the table stays all zero, which also avoids dividing by
    // zero below.
    if (st.marks_stored <= 0 || st.kbps_sum <= 0) return;
    for (int i = 1; i < TOC_ENTRIES; ++i) {
        int j = static_cast<int>(std::floor((i / 100.0) * st.marks_stored));
        if (j > st.marks_stored - 1) j = st.marks_stored - 1;
        // Marks are running sums of kbps, so this is the share of the stream's bits up to mark j,
        // scaled to 256. With 100 frames of 128 kbps and one mark per frame, entry 50 is 256 *
        // 6528 / 12800 = 130. A last mark equal to the whole sum gives 256, hence the cap at 255.
        const int64_t v = 256 * st.marks[static_cast<size_t>(j)] / st.kbps_sum;
        toc[i] = static_cast<unsigned char>(v > 255 ? 255 : v);
    }
}

bool read_at(FILE* f, long offset, unsigned char* out, size_t n) {
    if (std::fseek(f, offset, SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
}

}  // namespace

int InitVbrTag(mupa_settings* s) {
    encoder_state* state = s->internal_state;
    s->tag_frame_count = 0;
    const int kbps = tag_kbps(s);
    int size = 0;
    // At version 1, 128 kbps and 44100 Hz this is 144000 * 128 / 44100 = 417 bytes, rounded down;
    // a missing rate leaves 0, which the next check rejects.
    if (s->out_samplerate > 0 && kbps > 0)
        size = static_cast<int>((s->version + 1) * 72000LL * kbps / s->out_samplerate);
    s->tag_frame_size = size;
    // A frame that cannot hold the tag, or whose bitrate has no header index
    // (a free-format rate), gets no tag.
    if (size < state->sideinfo_bytes + TAG_MIN_PAYLOAD || size > MAX_TAG_FRAME ||
        BitrateIndex(kbps, s->version, s->out_samplerate) <= 0) {
        // At version 1, 32 kbps and 44100 Hz the size is 104, below the payload alone. Clearing
        // the flag makes the later tag calls do nothing; the return value is 0 either way.
        s->bWriteVbrTag = 0;
        return 0;
    }
    // A stream with its own tag frame gets its own seek table and checksum.
    reset_seek_table(state->VBR_seek_table);
    state->music_crc = 0;
    for (int i = 0; i < size; ++i) add_dummy_byte(s, 0);
    return 0;
}

void AddVbrFrame(mupa_settings* s) {
    encoder_state* state = s->internal_state;
    vbr_seek_table& st = state->VBR_seek_table;
    const int row = s->version == 1 ? 1 : 0;
    const int index = state->bitrate_index;
    // An index outside the table, or an entry without a positive rate, adds 0 kbps but still
    // counts as a frame.
    const int kbps = index >= 0 && index < 16 && bitrate_table[row][index] > 0
                         ? bitrate_table[row][index]
                         : 0;
    // Covers a table that was never reset, where a spacing of zero would otherwise stay zero when
    // doubled.
    if (st.frames_per_mark <= 0) reset_seek_table(st);
    // Allocation waits for the first frame. After a failure the capacity stays 0, so the next
    // frame tries again; sums and counts go on meanwhile.
    if (st.mark_capacity <= 0) {
        if (allocate_marks(st)) {
            st.mark_capacity = VBR_SEEK_MARKS;
        } else {
            st.mark_capacity = 0;
            mupa_errorf(state, "Error: can't allocate VbrFrames buffer\n");
        }
    }
    // The frame counts whether or not its sample can be kept.
    st.frames_since_mark += 1;
    st.kbps_sum += kbps;
    if (st.mark_capacity > 0 && st.frames_since_mark >= st.frames_per_mark) {
        if (st.marks_stored < st.mark_capacity) {
            st.marks[static_cast<size_t>(st.marks_stored)] = st.kbps_sum;
            st.marks_stored += 1;
            st.frames_since_mark = 0;
        }
        // A full table is thinned in place: every second mark is kept and the spacing doubles, so
        // a fixed buffer covers a stream of any length. With four marks after frames 1, 2, 3 and
        // 4, those after 2 and 4 remain and the next is taken after frame 6. Keeping the odd
        // positions is what leaves the marks evenly spaced.
        if (st.marks_stored == st.mark_capacity) {
            for (int k = 1; k < st.mark_capacity; k += 2)
                st.marks[static_cast<size_t>(k / 2)] = st.marks[static_cast<size_t>(k)];
            st.frames_per_mark *= 2;
            st.marks_stored /= 2;
        }
    }
    s->tag_frame_count += 1;
}

// Needs 40 writable bytes at out, and crc must already cover the frame up to out, since the stored
// checksum spans both parts.
int PutMupaVBR(mupa_settings* s, unsigned char* out, uint32_t file_size, uint32_t id3v2_size,
               int crc) {
    const encoder_state* state = s->internal_state;
    // VBR_q 4 with quality 5 gives 100 - 40 - 5 = 55.
    int quality = 100 - 10 * s->VBR_q - s->quality;
    if (quality < 0) quality = 0;
    put_be32(out, static_cast<uint32_t>(quality));

    const char* version = get_mupa_very_short_version();
    const size_t vlen = std::strlen(version);
    // Exactly nine bytes without a terminator: longer versions are cut, shorter ones padded with
    // spaces.
    for (size_t i = 0; i < 9; ++i) out[4 + i] = i < vlen ? static_cast<unsigned char>(version[i]) : ' ';

    int method = 0;
    switch (s->VBR) {
        case vbr_off: method = 1; break;
        case vbr_abr: method = 2; break;
        case vbr_zq: method = 3; break;
        case vbr_kvzq: method = 4; break;
        case vbr_kv: method = 5; break;
        default: method = 0; break;
    }
    out[13] = static_cast<unsigned char>((0 << 4) | method);

    // Units of 100 Hz, rounded: 19500 gives 195, anything from 25500 up is held at 255, and -1
    // becomes 0.
    int lowpass = static_cast<int>(s->lowpassfreq / 100.0 + 0.5);
    if (lowpass > 255) lowpass = 255;
    if (lowpass < 0) lowpass = 0;
    out[14] = static_cast<unsigned char>(lowpass);
    std::memset(out + 15, 0, 8);  // peak, radio and audiophile gain: not measured

    // ATHtype fills the low four bits and the two lowest bits of exp_ybpsytune go to bits 4 and 5.
    out[23] = static_cast<unsigned char>(((s->ATHtype & 0xF) + 16 * (s->exp_ybpsytune & 1) +
                                          32 * ((s->exp_ybpsytune >> 1) & 1)) & 0x3F);

    // One byte, so 320 kbps is stored as 255.
    int kbps = s->VBR == vbr_abr ? s->VBR_mean_bitrate_kbps : s->brate;
    if (kbps >= 255) kbps = 255;
    if (kbps < 0) kbps = 0;
    out[24] = static_cast<unsigned char>(kbps);

    // Two 12-bit numbers share three bytes: delay 576 (0x240) and padding 1000 (0x3E8) become 24
    // 03 E8.
    const int delay = s->encoder_delay & 0xFFF;
    const int padding = s->encoder_padding & 0xFFF;
    out[25] = static_cast<unsigned char>(delay >> 4);
    out[26] = static_cast<unsigned char>(((delay & 0xF) << 4) + (padding >> 8));
    out[27] = static_cast<unsigned char>(padding & 0xFF);

    int stereo = 0;
    switch (s->mode) {
        case mode_mono: stereo = 0; break;
        case mode_stereo: stereo = 1; break;
        case mode_dual_channel: stereo = 2; break;
        case mode_joint_stereo: stereo = s->force_ms ? 4 : 3; break;
        default: stereo = 7; break;
    }
    // Overrides whatever the switch chose.
    if (s->mode_automs) stereo = 5;
    int source = 0;
    if (s->in_samplerate <= 32000)
        source = 0;
    else if (s->in_samplerate < 48000)
        source = 1;
    else if (s->in_samplerate == 48000)
        source = 2;
    else
        source = 3;
    const bool nonstandard = s->short_blocks == short_blocks_dispensed ||
                             s->short_blocks == short_blocks_forced ||
                             (s->lowpassfreq == -1 && s->highpassfreq == -1) ||
                             s->scale_left != s->scale_right || s->disable_reservoir || s->noATH ||
                             s->ATHonly || s->ATHtype == 0 || s->in_samplerate <= 32000;
    // Noise shaping takes bits 0-1, stereo 2-4, the nonstandard flag 5 and the source rate 6-7.
    // Values 1, 3, 0 and 1 give 1 + 12 + 0 + 64 = 77.
    out[28] = static_cast<unsigned char>((state->noise_shaping & 3) + (stereo << 2) +
                                         ((nonstandard ? 1 : 0) << 5) + (source << 6));
    out[29] = 0;
    out[30] = static_cast<unsigned char>((static_cast<uint32_t>(s->preset) >> 8) & 0xFF);
    out[31] = static_cast<unsigned char>(static_cast<uint32_t>(s->preset) & 0xFF);

    // Counts the tag frame itself but neither ID3 tag; the 128 bytes of a version 1 tag come off
    // only when the tag was changed and is not restricted to version 2.
    uint32_t music_length = file_size - id3v2_size;
    if ((state->tag_spec.flags & (id3_flag_changed | id3_flag_v2_only)) == id3_flag_changed)
        music_length -= 128;
    put_be32(out + 32, music_length);
    out[36] = static_cast<unsigned char>(state->music_crc >> 8);
    out[37] = static_cast<unsigned char>(state->music_crc & 0xFF);

    for (int i = 0; i < 38; ++i) crc = CRC_update_lookup(out[i], crc);
    out[38] = static_cast<unsigned char>((crc >> 8) & 0xFF);
    out[39] = static_cast<unsigned char>(crc & 0xFF);
    return 40;
}

int PutVbrTag(mupa_settings* s, FILE* file) {
    if (s == nullptr || s->internal_state == nullptr || file == nullptr) return -1;
    encoder_state* state = s->internal_state;
    const vbr_seek_table& st = state->VBR_seek_table;
    if (s->tag_frame_count <= 0 || st.marks_stored <= 0) return -1;
    const int frame_size = s->tag_frame_size;
    const int T = tag_offset(s, state);
    // T must lie past the four header bytes, and the upper limit protects the fixed buffer below.
    if (T < 4 || frame_size < T + TAG_MIN_PAYLOAD || frame_size > MAX_TAG_FRAME) return -1;
    const int index = BitrateIndex(tag_kbps(s), s->version, s->out_samplerate);
    if (index <= 0) return -1;

    // The file as it stands: its size, an ID3v2 tag, the first audio frame.
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long file_size = std::ftell(file);
    if (file_size <= 0 || static_cast<unsigned long>(file_size) > 0xFFFFFFFFul) return -1;

    unsigned char head[10];
    if (!read_at(file, 0, head, sizeof head)) return -1;
    long id3v2_size = 0;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
        if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return -1;  // not a syncsafe size
        // Each size byte carries seven bits and the ten header bytes are not included: 0, 0, 2, 1
        // means 257, so the tag occupies 267 bytes.
        id3v2_size = ((static_cast<long>(head[6]) << 21) | (head[7] << 14) | (head[8] << 7) | head[9]) + 10;
    }
    const long first_frame = id3v2_size + frame_size;
    if (first_frame + 4 > file_size) return -1;

    unsigned char header[4];
    // A real audio frame here confirms that the reserved frame lies where expected before anything
    // is overwritten, and supplies the header bits to copy.
    if (!read_at(file, first_frame, header, sizeof header)) return -1;
    const bool sync = header[0] == 0xFF && (header[1] & 0xE0) == 0xE0;
    const bool layer3 = ((header[1] >> 1) & 3) == 1;
    const bool version_ok = ((header[1] >> 3) & 1) == (s->version == 1 ? 1 : 0);
    if (!sync || !layer3 || !version_ok) return -1;

    unsigned char frame[MAX_TAG_FRAME] = {};
    frame[0] = 0xFF;
    // Keeps the sync and protection bits of the audio frame and sets version and layer III.
    frame[1] = static_cast<unsigned char>((header[1] & 0xF1) | (s->version == 1 ? 0x0A : 0x02));
    // The mask 0x0D drops the padding bit, as the reserved size was rounded down without a padding
    // byte; the sample rate bits stay.
    frame[2] = static_cast<unsigned char>((index << 4) | (header[2] & 0x0D));
    frame[3] = header[3];

    std::memcpy(frame + T, s->VBR == vbr_off ? "Info" : "Xing", 4);
    // All four optional fields are present: frames, bytes, seek table and quality, the last being
    // the first four bytes PutMupaVBR writes.
    put_be32(frame + T + 4, 0x0000000Fu);
    put_be32(frame + T + 8, static_cast<uint32_t>(s->tag_frame_count));
    put_be32(frame + T + 12, static_cast<uint32_t>(file_size));
    build_toc(st, frame + T + 16);

    // Must follow the header bytes and precede the loop below, so that what it stores in the frame
    // is part of the tag checksum.
    if (s->error_protection) CRC_writeheader(state, frame);

    int crc = 0;
    for (int i = 0; i < T + 116; ++i) crc = CRC_update_lookup(frame[i], crc);
    PutMupaVBR(s, frame + T + 116, static_cast<uint32_t>(file_size),
               static_cast<uint32_t>(id3v2_size), crc);

    // Returns to the reserved frame; C also requires a reposition between reading and writing on
    // one stream.
    if (std::fseek(file, id3v2_size, SEEK_SET) != 0) return -1;
    if (std::fwrite(frame, 1, static_cast<size_t>(frame_size), file) != static_cast<size_t>(frame_size))
        return -1;
    if (std::fflush(file) != 0) return -1;
    return 0;
}

void ReportMupaTagProgress(mupa_settings* s, int start) {
    if (s == nullptr || !s->bWriteVbrTag) return;
    encoder_state* state = s->internal_state;
    // No line end here: the closing call completes the same line.
    if (start)
        mupa_msgf(state, "Writing MUPA Tag...");
    else
        mupa_msgf(state, "done\n");
}

void mupa_mp3_tags_fid(mupa_settings* s, FILE* file) {
    if (s == nullptr || !s->bWriteVbrTag || file == nullptr) return;
    // Gives up quietly on a stream that cannot seek, such as a pipe. The outcome of PutVbrTag is
    // not passed on, so a caller that needs it calls that function directly.
    if (std::fseek(file, 0, SEEK_SET) != 0) return;
    PutVbrTag(s, file);
}
