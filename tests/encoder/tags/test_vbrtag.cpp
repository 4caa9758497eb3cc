// VBR/Info tag writer: the reserved frame, the frame records and seek table,
// the rewritten tag frame in a finished file, and its failure paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tags/id3tag.h"
#include "test_bitstream_support.h"
#include "vbr_tag_reader.h"
#include "tags/vbr_tag_writer.h"

using namespace bstest;

namespace {

// CRC-16/ARC bit by bit (reflected polynomial 0xA001, initial 0).
uint16_t crc_arc(const uint8_t* p, size_t n) {
    // Bytes enter at the low end and bits leave to the right, so starting from 0 the value never
    // grows past 16 bits. Byte 0x80 shows the order: seven plain shifts bring its bit down to 1,
    // and the eighth step gives 0xA001.
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
}

// Reads four bytes, highest first, so v must hold at least at + 4 bytes. The bytes are widened
// before shifting because 0x80 or more shifted left by 24 would not fit a signed int.
uint32_t be32(const std::vector<uint8_t>& v, size_t at) {
    return (static_cast<uint32_t>(v[at]) << 24) | (static_cast<uint32_t>(v[at + 1]) << 16) |
           (static_cast<uint32_t>(v[at + 2]) << 8) | v[at + 3];
}

// The static lives as long as the program and is shared by each test that installs msg_handler, so
// a test must clear it before comparing.
std::string& messages() {
    static std::string m;
    return m;
}
// Appends rather than replaces, so a line reported in several pieces reads as one string. A single
// piece is cut at 511 characters plus the terminator.
void msg_handler(const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    messages() += line;
}

void set_cbr(writer_fixture& f, int kbps) {
    f.s->VBR = vbr_off;
    f.s->brate = kbps;
}

// A file that cannot be opened comes back as an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening truncates, so a path can be reused without leftovers from a longer file. The stream
// closes on return, which puts the bytes in the file before the caller reopens it.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string tmp(const std::string& name) { return std::string(MUPA_TEST_TMPDIR) + "/" + name; }

TEST(VbrTagCrc, LookupTableIsCrc16Arc) {
    EXPECT_EQ(crc16_lookup[0], 0);
    EXPECT_EQ(crc16_lookup[1], 0xC0C1);
    EXPECT_EQ(crc16_lookup[128], 0xA001);
    uint8_t data[300];
    // The factor 37 is odd, so the first 256 bytes take each byte value once and every table entry
    // has a chance to matter.
    for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    uint16_t crc = 0;
    // The running value is carried through the pointer: 100 bytes and then 200 must equal one pass
    // over all 300.
    UpdateMusicCRC(&crc, data, 100);
    UpdateMusicCRC(&crc, data + 100, 200);
    EXPECT_EQ(crc, crc_arc(data, 300));
    EXPECT_EQ(CRC_update_lookup('1', 0), crc_arc(reinterpret_cast<const uint8_t*>("1"), 1));
}

// Eight bytes a step give the bit-by-bit CRC for every length and start, from
// any running value, and over a run split anywhere.
TEST(VbrTagCrc, WordStepsMatchBitByBitOnEveryLengthAndStart) {
    // The furthest read is offset 7 plus length 64, which is 71 bytes and stays inside the 80.
    uint8_t data[80];
    uint32_t seed = 12345;
    for (uint8_t& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    const uint16_t starts[3] = {0, 0xFFFF, 0x8A3C};
    for (uint16_t initial : starts)
        for (int offset = 0; offset < 8; ++offset)
            for (int n = 0; n <= 64; ++n) {
                // The bit loop is repeated here because crc_arc can only start from 0, while these
                // runs also start from other values.
                uint32_t expect = initial;
                for (int i = 0; i < n; ++i) {
                    expect ^= data[offset + i];
                    for (int k = 0; k < 8; ++k) expect = (expect & 1) ? (expect >> 1) ^ 0xA001 : expect >> 1;
                }
                uint16_t crc = initial;
                UpdateMusicCRC(&crc, data + offset, n);
                ASSERT_EQ(crc, expect) << "start " << offset << " length " << n << " from " << initial;
                uint16_t split = initial;
                // For n below 3 the first piece is empty, so a call with length 0 must leave the
                // value alone. For n = 64 the pieces are 21 and 43 bytes.
                UpdateMusicCRC(&split, data + offset, n / 3);
                UpdateMusicCRC(&split, data + offset + n / 3, n - n / 3);
                ASSERT_EQ(split, expect) << "split run, start " << offset << " length " << n;
            }
}

TEST(VbrTagInit, FrameSizeDecidesWhetherATagIsReserved) {
    struct Case {
        stream_format f;
        int vbr, brate;
        int size;
        bool on;
    };
    // Sizes are whole bytes, rounded down: 144 * 128000 / 44100 = 417.96 gives 417, and the MPEG-2
    // rates use 72, so 72 * 64000 / 22050 = 208.98 gives 208. The tag needs 36 + 156 = 192 bytes,
    // which the 96-byte frame lacks.
    const Case cases[] = {
        {{1, 48000, 1, 1, 1, 0}, 0, 32, 96, false},   // shorter than 36 + 156
        {{1, 44100, 0, 9, 1, 0}, 0, 128, 417, true},  // constant bitrate: its own rate
        {{1, 44100, 0, 9, 1, 0}, 4, 0, 417, true},    // VBR: 128 kbit/s
        {{0, 22050, 0, 8, 1, 0}, 4, 0, 208, true},    // MPEG-2: 64 kbit/s
        {{0, 8000, 2, 4, 3, 0}, 4, 0, 288, true},     // MPEG-2.5: 32 kbit/s
        {{1, 32000, 2, 14, 1, 0}, 0, 320, 1440, true},
    };
    for (const Case& c : cases) {
        writer_fixture f(c.f);
        f.s->VBR = static_cast<vbr_mode>(c.vbr);
        f.s->brate = c.brate;
        f.s->bWriteVbrTag = 1;
        // A count left over from an earlier stream; without it the check for 0 below would pass
        // even if nothing were reset.
        f.s->tag_frame_count = 7;
        EXPECT_EQ(InitVbrTag(f.s), 0);
        // The size is stored even when the tag is switched off: the first case expects 96 together
        // with a cleared flag.
        EXPECT_EQ(f.s->tag_frame_size, c.size);
        EXPECT_EQ(f.s->bWriteVbrTag, c.on ? 1 : 0);
        EXPECT_EQ(f.s->tag_frame_count, 0);
        std::vector<uint8_t> out = f.take();
        EXPECT_EQ(out.size(), c.on ? static_cast<size_t>(c.size) : 0u);
        // The reserved frame is all zeros, holding the place that PutVbrTag fills once the stream
        // is finished.
        for (uint8_t b : out) ASSERT_EQ(b, 0);
    }
}

TEST(VbrTagFrames, SeekTableSamplesAreCompactedWhenFull) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    for (int k = 1; k <= 1600; ++k) {
        AddVbrFrame(f.s);
        const vbr_seek_table& st = f.state->VBR_seek_table;
        if (k == 399) {
            EXPECT_EQ(st.marks_stored, 399);
            EXPECT_EQ(st.frames_per_mark, 1);
        }
        // A full table of 400 marks drops to 200 and the stride doubles. The next fill then takes
        // 200 * 2 = 400 frames and the one after 200 * 4 = 800, hence compaction at 400, 800 and
        // 1600.
        if (k == 400 || k == 800 || k == 1600) {
            EXPECT_EQ(st.marks_stored, 200) << k;
            EXPECT_EQ(st.frames_per_mark, k / 200) << k;
            // Mark j holds the running bitrate sum after (j + 1) * frames_per_mark frames. At k =
            // 800 the stride is 4, so the first mark is 512 and the last 102400, the sum of all
            // 800 frames.
            for (int j = 0; j < 200; ++j)
                ASSERT_EQ(st.marks[static_cast<size_t>(j)], 128LL * (j + 1) * st.frames_per_mark) << k;
        }
    }
    EXPECT_EQ(f.s->tag_frame_count, 1600);
    EXPECT_EQ(f.state->VBR_seek_table.kbps_sum, 128LL * 1600);
}

TEST(VbrTagFrames, FramesCountEvenWhenTheTableCannotBeAllocated) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    vbr_seek_table_alloc_fails = true;
    AddVbrFrame(f.s);
    AddVbrFrame(f.s);
    // The switch is not part of the fixture and would outlast this test. Only EXPECT checks are
    // used, so no early return can skip the reset.
    vbr_seek_table_alloc_fails = false;
    EXPECT_EQ(f.s->tag_frame_count, 2);
    EXPECT_EQ(f.state->VBR_seek_table.kbps_sum, 256);
    EXPECT_EQ(f.state->VBR_seek_table.mark_capacity, 0);
    EXPECT_NE(captured_errors().find("Error: can't allocate VbrFrames buffer\n"), std::string::npos);
    AddVbrFrame(f.s);  // the next frame tries again
    EXPECT_EQ(f.state->VBR_seek_table.mark_capacity, 400);
    EXPECT_EQ(f.s->tag_frame_count, 3);
    // 3 * 128: the two frames that found no table still count in the sum.
    EXPECT_EQ(f.state->VBR_seek_table.kbps_sum, 384);
}

TEST(VbrTagFrames, EachStreamWithATagStartsAFreshTableAndChecksum) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    f.s->bWriteVbrTag = 1;
    for (int k = 0; k < 10; ++k) AddVbrFrame(f.s);
    // Any nonzero value will do; it makes the reset to 0 visible.
    f.state->music_crc = 0x1234;
    InitVbrTag(f.s);
    EXPECT_EQ(f.state->VBR_seek_table.kbps_sum, 0);
    EXPECT_EQ(f.state->VBR_seek_table.marks_stored, 0);
    EXPECT_EQ(f.state->VBR_seek_table.frames_per_mark, 1);
    EXPECT_EQ(f.state->music_crc, 0);
    EXPECT_EQ(f.s->tag_frame_count, 0);
}

// A finished stream in a file: optional ID3v2, the reserved frame, audio
// frames of stuffing only, optional ID3v1.
struct stream_file {
    std::string path;
    std::vector<uint8_t> audio;  // the audio frames as handed out
    // Also the offset of the reserved frame in the file; 0 when the stream has no ID3v2 tag.
    int id3v2 = 0;
};

// Builds the file in stream order and leaves f holding the frame records and checksum that
// PutVbrTag needs, so the same fixture must be passed on to put_tag. A nonzero kbps_step cycles
// the frames through three neighbouring bitrate indexes.
stream_file make_stream(writer_fixture& f, const std::string& name, int frames, bool id3, int kbps_step) {
    stream_file out;
    out.path = tmp(name);
    std::vector<uint8_t> file;
    f.s->bWriteVbrTag = 1;
    f.s->encoder_delay = 576;
    f.s->encoder_padding = 1234;
    f.s->in_samplerate = 44100;
    f.s->lowpassfreq = 17000;
    f.s->quality = 2;
    f.s->VBR_q = 4;
    f.s->ATHtype = 4;
    f.s->scale_left = f.s->scale_right = 0;
    id3tag_init(f.s);
    if (id3) {
        id3tag_set_title(f.s, "A title");
        id3tag_add_v2(f.s);
        out.id3v2 = id3tag_write_v2(f.s);
    }
    // Must follow id3tag_write_v2: the single take() below collects both outputs, and the ID3v2
    // tag has to come before the reserved frame.
    InitVbrTag(f.s);
    std::vector<uint8_t> head = f.take();
    file.insert(file.end(), head.begin(), head.end());
    const int base_index = f.state->bitrate_index;
    for (int k = 0; k < frames; ++k) {
        if (kbps_step) f.state->bitrate_index = base_index + (k % 3);
        int bits = 0, mean = 0;
        getframebits(f.s, &bits, &mean);
        // All bits beyond the side information become stuffing. With an empty reservoir and
        // main_data_begin at 0, no frame leans on the one before it.
        f.state->l3_side.resv_drain_post = bits - 8 * f.state->sideinfo_bytes;
        f.state->ResvSize = 0;
        f.state->l3_side.main_data_begin = 0;
        EXPECT_EQ(format_bitstream(f.s, bits), 0);
        // byte_index is the position of the last byte written, so the count is one more.
        std::vector<uint8_t> b(static_cast<size_t>(f.state->bitbuf.byte_index + 1));
        EXPECT_EQ(copy_buffer(f.state, b.data(), static_cast<int>(b.size()), 1), static_cast<int>(b.size()));
        // Called once per frame while bitrate_index still belongs to that frame, so the record
        // matches the bytes just copied.
        AddVbrFrame(f.s);
        out.audio.insert(out.audio.end(), b.begin(), b.end());
    }
    f.state->bitrate_index = base_index;
    file.insert(file.end(), out.audio.begin(), out.audio.end());
    if (id3) {
        id3tag_write_v1(f.s);
        std::vector<uint8_t> v1 = f.take();
        file.insert(file.end(), v1.begin(), v1.end());
    }
    write_file(out.path, file);
    return out;
}

// Returns -99 when the file does not open, which cannot be confused with the -1 expected from
// PutVbrTag. The default mode "r+b" overwrites in place without truncating, and closing the file
// makes the change visible to read_file.
int put_tag(writer_fixture& f, const std::string& path, const char* mode = "r+b") {
    FILE* fp = std::fopen(path.c_str(), mode);
    if (fp == nullptr) return -99;
    int r = PutVbrTag(f.s, fp);
    std::fclose(fp);
    return r;
}

TEST(VbrTagWrite, TagFrameFieldsInAFinishedFile) {
    for (int crc = 0; crc < 2; ++crc) {
        writer_fixture f({1, 44100, 0, 9, 1, crc});
        set_cbr(f, 128);
        f.state->noise_shaping = 1;
        f.s->preset = static_cast<preset_id>(1001);
        stream_file sf = make_stream(f, "tag_" + std::to_string(crc) + ".mp3", 5, true, 0);
        // A 10-byte tag header, 11 bytes of frame header and text encoding, and the 7 letters of
        // "A title".
        ASSERT_EQ(sf.id3v2, 10 + 11 + 7);
        ASSERT_EQ(put_tag(f, sf.path), 0);
        std::vector<uint8_t> file = read_file(sf.path);
        const size_t at = static_cast<size_t>(sf.id3v2);
        std::vector<uint8_t> fr(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 417);
        const size_t T = 36;  // the tag does not move with the CRC
        EXPECT_EQ(fr[0], 0xFF);
        // The lowest bit is set when the frame carries no CRC.
        EXPECT_EQ(fr[1], crc ? 0xFA : 0xFB);
        EXPECT_EQ(fr[2], 0x90);  // 128 kbit/s, 44100 Hz, padding bit cleared
        EXPECT_EQ(std::string(fr.begin() + T, fr.begin() + T + 4), "Info");
        // All four optional parts are present: frame count, byte count, seek table and quality.
        EXPECT_EQ(be32(fr, T + 4), 0x0Fu);
        EXPECT_EQ(be32(fr, T + 8), 5u);
        EXPECT_EQ(be32(fr, T + 12), static_cast<uint32_t>(file.size()));
        EXPECT_EQ(fr[T + 16], 0);
        EXPECT_EQ(fr[T + 16 + 50], 256 * 3 / 5);  // sample floor(0.5 x 5) = 2 of five equal frames
        // Ten points off for each step of VBR_q (4) and one for each step of quality (2), which
        // gives 58.
        EXPECT_EQ(be32(fr, T + 116), static_cast<uint32_t>(100 - 40 - 2));
        EXPECT_EQ(std::string(fr.begin() + T + 120, fr.begin() + T + 129), "MUPA3.93 ");
        EXPECT_EQ(fr[T + 129], 1);    // constant bitrate
        EXPECT_EQ(fr[T + 130], 170);  // 17000 Hz
        EXPECT_EQ(fr[T + 139], 4);
        EXPECT_EQ(fr[T + 140], 128);
        // Two 12-bit numbers share three bytes: 576 is 0x240 and 1234 is 0x4D2, so the bytes are
        // 0x24, 0x04 and 0xD2.
        EXPECT_EQ(fr[T + 141], 576 >> 4);
        EXPECT_EQ(fr[T + 142], ((576 & 0xF) << 4) + (1234 >> 8));
        EXPECT_EQ(fr[T + 143], 1234 & 0xFF);
        EXPECT_EQ(fr[T + 144], 1 + (3 << 2) + (1 << 6));  // joint stereo, 44100 Hz source
        EXPECT_EQ(fr[T + 146], 1001 >> 8);
        EXPECT_EQ(fr[T + 147], 1001 & 0xFF);
        EXPECT_EQ(be32(fr, T + 148), static_cast<uint32_t>(file.size() - at - 128));
        // Covers the audio frames alone, without the reserved frame or either ID3 tag.
        const uint16_t music = crc_arc(sf.audio.data(), sf.audio.size());
        EXPECT_EQ((fr[T + 152] << 8) | fr[T + 153], music);
        // Covers the first 190 bytes, including the music checksum and, when present, the frame
        // CRC in bytes 4 and 5. It can therefore only be computed after both are in place.
        EXPECT_EQ((fr[T + 154] << 8) | fr[T + 155], crc_arc(fr.data(), T + 154));
        EXPECT_TRUE(std::all_of(fr.begin() + T + 156, fr.end(), [](uint8_t b) { return b == 0; }));
        if (crc) {
            std::vector<uint8_t> covered = {fr[2], fr[3]};
            // Bytes 4 and 5 hold the CRC itself and are skipped. The 32 covered bytes run to 37,
            // so they take in the first two letters of the tag at 36.
            covered.insert(covered.end(), fr.begin() + 6, fr.begin() + 38);
            EXPECT_EQ((fr[4] << 8) | fr[5], frame_crc(covered));
        }
        // The reader gets back what the writer put.
        vbr_tag_data tag{};
        ASSERT_EQ(GetVbrTag(&tag, fr.data(), static_cast<int>(fr.size())), 1);
        EXPECT_EQ(tag.frames, 5);
        EXPECT_EQ(tag.bytes, static_cast<int>(file.size()));
        EXPECT_EQ(tag.enc_delay, 576);
        EXPECT_EQ(tag.enc_padding, 1234);
        EXPECT_EQ(tag.tag_frame_bytes, 417);
        // The audio frames are untouched.
        EXPECT_TRUE(std::equal(sf.audio.begin(), sf.audio.end(), file.begin() + static_cast<long>(at) + 417));
    }
}

TEST(VbrTagWrite, SeekTableUsesADoubleIndex) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    stream_file sf = make_stream(f, "toc.mp3", 100, false, 0);
    // 100 frames stay below the first compaction, so sample i stands for exactly i + 1 frames.
    ASSERT_EQ(f.state->VBR_seek_table.marks_stored, 100);
    ASSERT_EQ(put_tag(f, sf.path), 0);
    std::vector<uint8_t> file = read_file(sf.path);
    const size_t toc = 36 + 16;
    // (29 / 100.0) * 100 is just below 29: the entry comes from sample 28.
    EXPECT_EQ(file[toc + 29], 256 * 29 / 100);
    EXPECT_EQ(file[toc + 57], 256 * 57 / 100);
    // 30 comes out exact and uses sample 30, which is 31 frames: 256 * 31 / 100 = 79. Entry 57
    // above falls just short, like 29, and uses sample 56.
    EXPECT_EQ(file[toc + 30], 256 * 31 / 100);
    EXPECT_EQ(file[toc + 1], 256 * 2 / 100);
    // The last sample is the whole stream, 256 * 100 / 100 = 256, which is limited to 255 to fit a
    // byte.
    EXPECT_EQ(file[toc + 99], 255);
}

TEST(VbrTagWrite, VariableBitrateStreamPassesTheChecker) {
    const std::string checker = shared_path("tools/mp3check.py");
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    f.s->VBR = vbr_kvzq;
    f.s->brate = 0;
    // Indexes 7, 8 and 9 take turns, four frames each over the 12 frames.
    f.state->bitrate_index = 7;
    stream_file sf = make_stream(f, "vbr.mp3", 12, true, 1);
    ASSERT_EQ(put_tag(f, sf.path), 0);
    std::vector<uint8_t> file = read_file(sf.path);
    const size_t at = static_cast<size_t>(sf.id3v2);
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(at) + 36, file.begin() + static_cast<long>(at) + 40), "Xing");
    EXPECT_EQ(file[at + 36 + 129], 4);
    // The seek table rises with the bytes of frames of 96, 112 and 128 kbit/s.
    for (size_t i = 1; i < 100; ++i) EXPECT_LE(file[at + 52 + i - 1], file[at + 52 + i]);
    // The checks above need no outside tool and have already run when the test is skipped here.
    if (!file_exists(checker) || std::system("python3 -c pass >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mp3check.py or python3 not available";
    std::string cmd = "python3 " + checker + " " + sf.path + " --json > " + sf.path + ".json 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream js(sf.path + ".json");
    std::string report((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("\"vbr_tag\": \"Xing\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"tag_frames\": 12"), std::string::npos) << report;
    EXPECT_NE(report.find("\"encoder_info\": \"MUPA3.93 \""), std::string::npos) << report;
    EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
}

TEST(VbrTagWrite, AnythingUnexpectedWritesNothing) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    stream_file sf = make_stream(f, "bad.mp3", 4, true, 0);
    const std::vector<uint8_t> good = read_file(sf.path);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* mode;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> v = good;
    // The size is four bytes of seven bits each, so 0x7F in the top one claims more than 266
    // million bytes.
    v[6] = 0x7F;  // ID3v2 size far beyond the file
    cases.push_back({"oversized ID3v2", v, "r+b"});
    v = good;
    v[7] = 0x80;  // not a syncsafe size
    cases.push_back({"broken ID3v2 size", v, "r+b"});
    v = good;
    v[static_cast<size_t>(sf.id3v2) + 417] = 0x00;  // no frame sync after the reserved frame
    cases.push_back({"no sync", v, "r+b"});
    v = good;
    // 0xF3 still completes a valid sync, so only the version differs from the stream's own 0xFB.
    v[static_cast<size_t>(sf.id3v2) + 417 + 1] = 0xF3;  // an MPEG-2 frame follows
    cases.push_back({"other version", v, "r+b"});
    // The file ends 300 bytes into the 417-byte reserved frame, so no audio frame follows to take
    // a header from.
    v = std::vector<uint8_t>(good.begin(), good.begin() + sf.id3v2 + 300);
    cases.push_back({"cut short", v, "r+b"});
    cases.push_back({"empty file", {}, "r+b"});
    // The bytes are good here; only the stream's refusal to be written can cause the failure.
    cases.push_back({"read-only stream", good, "rb"});
    for (const Case& c : cases) {
        const std::string path = tmp("bad_case.mp3");
        write_file(path, c.bytes);
        EXPECT_EQ(put_tag(f, path, c.mode), -1) << c.name;
        EXPECT_EQ(read_file(path), c.bytes) << c.name;
    }
    // No frame recorded: nothing to write.
    writer_fixture g({1, 44100, 0, 9, 1, 0});
    set_cbr(g, 128);
    // Set by hand because InitVbrTag is not called on g. With a good file and a valid size, the
    // missing frame records are the only reason left to refuse.
    g.s->tag_frame_size = 417;
    write_file(tmp("bad_case.mp3"), good);
    EXPECT_EQ(put_tag(g, tmp("bad_case.mp3")), -1);
    EXPECT_EQ(read_file(tmp("bad_case.mp3")), good);
    EXPECT_EQ(PutVbrTag(f.s, nullptr), -1);
}

TEST(VbrTagWrite, TagsFidAndProgressFollowTheTagSwitch) {
    writer_fixture f({1, 44100, 0, 9, 1, 0});
    set_cbr(f, 128);
    f.state->report_msgf = msg_handler;
    stream_file sf = make_stream(f, "fid.mp3", 3, false, 0);
    const std::vector<uint8_t> before = read_file(sf.path);
    messages().clear();
    // The stream was built with the tag on, so this flag alone must keep both the file and the
    // messages unchanged.
    f.s->bWriteVbrTag = 0;
    ReportMupaTagProgress(f.s, 1);
    FILE* fp = std::fopen(sf.path.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    mupa_mp3_tags_fid(f.s, fp);
    std::fclose(fp);
    EXPECT_EQ(read_file(sf.path), before);
    EXPECT_EQ(messages(), "");
    f.s->bWriteVbrTag = 1;
    ReportMupaTagProgress(f.s, 1);
    fp = std::fopen(sf.path.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    mupa_mp3_tags_fid(f.s, fp);
    std::fclose(fp);
    ReportMupaTagProgress(f.s, 0);
    // The starting call and the finishing call together give one line, and the earlier calls with
    // the switch off have added nothing.
    EXPECT_EQ(messages(), "Writing MUPA Tag...done\n");
    std::vector<uint8_t> after = read_file(sf.path);
    // Without an ID3v2 tag the reserved frame starts at byte 0, which puts the tag at 36.
    EXPECT_EQ(std::string(after.begin() + 36, after.begin() + 40), "Info");
}

}  // namespace
