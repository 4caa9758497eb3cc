// Whole streams with the experimental psychoacoustic tuning, written through
// the library's public calls: structure (the shared stream checker), block
// type sequences, the Info tag's tuning bits, and the tuning file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "mupa.h"

namespace {

// Tests share this one directory and open their files for writing with truncation, so two cases
// with the same name would overwrite each other's stream.
const std::string kTmp = MUPA_TEST_TMPDIR;

// ---- A small independent reader of the frames' block types ----

struct bit_reader {
    // Nothing here knows where the data ends; the caller must make sure that the bits it asks for
    // exist.
    const uint8_t* p;
    size_t bit = 0;
    unsigned get(int n) {
        unsigned v = 0;
        // Bits come out most significant first, as MPEG audio stores them: get(2) on a byte
        // 10110000 gives binary 10, that is 2, and leaves bit at 2.
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    }
};

struct stream_view {
    bool ok = false;
    std::vector<std::vector<int>> block_types;  // per channel, per granule in stream order
    // Stays -1 when the first frame carries no tag, which keeps "no tag" apart from a real byte of
    // 0.
    int tag_byte_139 = -1;                      // encoder-information byte of the Info/Xing frame
    int frames = 0;                             // audio frames (tag frame not counted)
};

// Returns the length in bytes of the Layer III frame whose header starts at h, or 0 if the header
// is not one whose length can be computed. The two output values are written only when the header
// is accepted. Reads h[0] to h[2].
size_t frame_bytes(const uint8_t* h, int* version_bits, int* rate) {
    static const int kbps1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kbps2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int v = (h[1] >> 3) & 3;
    // Version value 1 is reserved and has zero rates in the table, so it must be refused before
    // the division below. A layer field of 1 means Layer III.
    if (v == 1 || ((h[1] >> 1) & 3) != 1) return 0;
    const int bi = h[2] >> 4, si = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
    // Bitrate index 0 is free format, whose length the header does not give; index 15 and rate
    // index 3 are not valid, and the latter would read past the three columns of the rate table.
    if (bi == 0 || bi == 15 || si == 3) return 0;
    *version_bits = v;
    *rate = rates[v][si];
    const int kbps = v == 3 ? kbps1[bi] : kbps2[bi];
    // A frame holds 1152 samples in MPEG-1 and 576 otherwise, hence 144 or 72 times the bitrate in
    // bit/s over the rate. At 128 kbit/s and 44100 Hz this is 18432000 / 44100 = 417 after
    // truncation, or 418 with the padding byte.
    return (v == 3 ? 144000 : 72000) * kbps / *rate + pad;
}

// Walks the stream from header to header and decodes just enough side information to collect the
// block types. Any early return leaves ok false, with whatever had been gathered up to that frame
// still in the result.
stream_view view_stream(const std::vector<uint8_t>& b, int channels) {
    stream_view out;
    out.block_types.resize(channels);
    size_t pos = 0;
    if (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        // The ID3v2 size is stored in four bytes of 7 bits each and excludes the 10-byte tag
        // header. Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 267.
        pos = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
    }
    size_t end = b.size();
    // An ID3v1 tag is a fixed 128 bytes at the very end. It has to be cut off here, since its text
    // would otherwise be taken for a broken frame header.
    if (end >= 128 && b[end - 128] == 'T' && b[end - 127] == 'A' && b[end - 126] == 'G') end -= 128;
    bool first = true;
    while (pos + 4 <= end) {
        int v = 0, rate = 0;
        const size_t len = frame_bytes(&b[pos], &v, &rate);
        // A length of 0 has to end the walk, because pos would never advance. A frame cut short by
        // the end of the data also counts as a failure.
        if (len == 0 || pos + len > end) return out;
        const uint8_t* f = &b[pos];
        const bool mono = (f[3] >> 6) == 3;
        const int nch = mono ? 1 : 2;
        if (nch != channels) return out;
        // The protection bit is inverted: 0 means that a 16-bit CRC follows the header and moves
        // the side information by two bytes.
        const bool crc = (f[1] & 1) == 0;
        const bool mpeg1 = v == 3;
        const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        if (first) {
            first = false;
            // The tag starts where the main data of an ordinary frame would, right after the side
            // information. For MPEG-1 stereo without CRC that is 4 + 32 = 36, so the byte read
            // below is f[175].
            const size_t t = 4 + (crc ? 2 : 0) + side;
            if (pos + t + 140 <= end && (std::string(reinterpret_cast<const char*>(f + t), 4) == "Info" ||
                                         std::string(reinterpret_cast<const char*>(f + t), 4) == "Xing")) {
                out.tag_byte_139 = f[t + 139];
                // The tag frame holds no audio. It is stepped over without being counted, so that
                // its side information does not add false block types at the start of the
                // sequence.
                pos += len;
                continue;
            }
        }
        // From here the fields are read in bitstream order, and each width must be right even for
        // values that are dropped, or all later fields shift. The widths can be checked against
        // the side information size: MPEG-1 stereo has 9 + 3 + 8 = 20 bits and four blocks of 59
        // bits, 256 bits or 32 bytes in total.
        bit_reader r{f + 4 + (crc ? 2 : 0)};
        r.get(mpeg1 ? 9 : 8);
        r.get(mpeg1 ? (mono ? 5 : 3) : (mono ? 1 : 2));
        // Only MPEG-1 has the scale factor sharing flags, four for each channel.
        if (mpeg1) r.get(4 * nch);
        const int granules = mpeg1 ? 2 : 1;
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < nch; ++ch) {
                // Length of the scale factors and Huffman data, big values, and global gain; the
                // scale factor compression that follows is 4 bits wide in MPEG-1 and 9 bits in the
                // lower rates.
                r.get(12 + 9 + 8);
                r.get(mpeg1 ? 4 : 9);
                int bt = 0;
                // The window switching flag. Without it the block is a normal long one and has no
                // type field, so bt stays 0. Both branches use up 22 bits: 2 + 20 here and 15 + 4
                // + 3 in the other.
                if (r.get(1)) {
                    bt = static_cast<int>(r.get(2));
                    r.get(1 + 10 + 9);
                } else {
                    r.get(15 + 4 + 3);
                }
                // MPEG-1 has the preflag bit in front of the scale factor scale and the count1
                // table choice; the lower rates leave it out.
                r.get(mpeg1 ? 3 : 2);
                out.block_types[ch].push_back(bt);
            }
        }
        ++out.frames;
        pos += len;
    }
    // The frames must fill the data exactly; even one to three stray bytes make this false. Empty
    // input is ok with zero frames, so ok alone does not show that audio was found.
    out.ok = pos == end;
    return out;
}

// Checks each neighbouring pair of block types for one channel: 0 is normal, 1 start, 2 short, 3
// stop. The first entry is taken as it is, and a list with fewer than two entries passes. why is
// written only on failure.
bool valid_sequence(const std::vector<int>& types, std::string* why) {
    for (size_t i = 1; i < types.size(); ++i) {
        const int a = types[i - 1], c = types[i];
        // Long blocks (0, 3) may be followed by 0 or 1, a start block only by 2, and a short block
        // by 2 or 3. So 0 1 2 2 3 1 passes, while 0 2 fails with "granule 1: 0 -> 2", since the
        // window shapes would not overlap properly.
        const bool ok = (a == 0 || a == 3) ? (c == 0 || c == 1) : (a == 1 ? c == 2 : (c == 2 || c == 3));
        if (!ok) {
            *why = "granule " + std::to_string(i) + ": " + std::to_string(a) + " -> " + std::to_string(c);
            return false;
        }
    }
    return true;
}

// ---- Running the shared checker ----

bool checker_available() {
    const std::string path = std::string(MUPA_SHARED_DIR) + "/tools/mp3check.py";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    std::fclose(f);
    // Finding the script is not enough, so a trivial Python program is run to see that the
    // interpreter starts.
    return std::system("python3 -c pass >/dev/null 2>&1") == 0;
}

// Starts the checker on a file; finish_checker collects its exit status and output.
FILE* start_checker(const std::string& file) {
    // The error stream is merged into the pipe so that a Python traceback also reaches the test's
    // failure message.
    const std::string cmd = "python3 '" + std::string(MUPA_SHARED_DIR) + "/tools/mp3check.py' '" + file + "' 2>&1";
    return popen(cmd.c_str(), "r");
}

// Appends what the checker prints to output and returns its exit status, or -1 if the pipe could
// not be opened or the process did not exit normally. Reading up to the end of the pipe comes
// first: a checker with much to say would otherwise block on a full pipe or fail when the pipe is
// closed.
int finish_checker(FILE* p, std::string* output) {
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_checker(const std::string& file, std::string* output) { return finish_checker(start_checker(file), output); }

// ---- Input and encoding ----

// A tone mixture with noise and sharp attacks now and then, so that blocks switch.
std::vector<int16_t> test_signal(int n, int rate, int channel) {
    std::vector<int16_t> v(n);
    // A fixed seed for each channel (99 and 130) makes the signal the same in every run but gives
    // left and right different noise, so joint stereo has a real side signal to handle.
    uint32_t seed = 99u + 31u * channel;
    for (int i = 0; i < n; ++i) {
        // The multiplication is meant to wrap at 32 bits, which is well defined for unsigned
        // values. The noise uses bits 16 to 27, because the low bits of such a generator have
        // short periods.
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        double x = 6000.0 * std::sin(2 * M_PI * (330.0 + 50 * channel) * t) + 2500.0 * std::sin(2 * M_PI * 2500.0 * t) +
                   ((static_cast<int>(seed >> 16) & 0xFFF) - 2048) * 0.8;
        // An attack begins at sample 0 and again every third of a second, every 14700 samples at
        // 44100 Hz. It alternates in sign from sample to sample and decays from 20000 to about
        // 7360 after 80 samples.
        const int k = i % (rate / 3);
        if (k < 300) x += (k & 1 ? -1 : 1) * 20000.0 * std::exp(-k / 80.0);
        // The parts add up to about 30140 at most, so the limits are a margin; they keep the
        // conversion to 16 bits in range if an amplitude is raised.
        v[i] = static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, x)));
    }
    return v;
}

struct encoded {
    // Also takes a non-zero result of mupa_init_params, and two values of this file: -100 when no
    // settings could be created and -101 when reading the file back fell short.
    int status = 0;  // first negative result of an encoding call
    std::vector<uint8_t> bytes;
    // This and yb are read back after mupa_init_params, so they show the settings in force,
    // including those a preset made, and not just what the test asked for.
    int ath_type = 0;
    int yb = 0;
    int long_parts = 0;
};

// Encodes `seconds` of the test signal with the given configuration into a
// file (so that the tag frame is written through mupa_mp3_tags_fid) and reads it back.
encoded encode_file(const std::string& name, int rate, int channels, double seconds,
                    const std::function<void(mupa_settings*)>& configure) {
    encoded e;
    mupa_settings* s = mupa_init();
    if (s == nullptr) {
        e.status = -100;
        return e;
    }
    mupa_set_in_samplerate(s, rate);
    mupa_set_num_channels(s, channels);
    // Runs after the input format is set and before mupa_init_params, so each configuration can
    // rely on the rate and channel count being there.
    configure(s);
    const int rc = mupa_init_params(s);
    if (rc != 0) {
        e.status = rc;
        return e;
    }
    e.ath_type = mupa_get_ATHtype(s);
    e.yb = mupa_get_exp_ybpsytune(s);
    const std::string path = kTmp + "/" + name;
    // Opened for update because the same handle writes the stream, receives the tag and is then
    // read back.
    FILE* out = std::fopen(path.c_str(), "w+b");
    const int n = static_cast<int>(seconds * rate);
    const std::vector<int16_t> l = test_signal(n, rate, 0), r = test_signal(n, rate, 1);
    std::vector<unsigned char> buf(1 << 16);
    // Input goes in by 1152 samples with a shorter last piece: 44100 samples make 38 full pieces
    // and one of 324. The first error ends the loop, and the flush and the tag are then left out.
    for (int off = 0; off < n && e.status == 0; off += 1152) {
        const int count = std::min(1152, n - off);
        const int k = mupa_encode_buffer(s, l.data() + off, channels == 2 ? r.data() + off : nullptr, count,
                                         buf.data(), static_cast<int>(buf.size()));
        if (k < 0) {
            e.status = k;
        } else {
            std::fwrite(buf.data(), 1, k, out);
        }
    }
    if (e.status == 0) {
        const int k = mupa_encode_flush(s, buf.data(), static_cast<int>(buf.size()));
        if (k < 0) {
            e.status = k;
        } else {
            std::fwrite(buf.data(), 1, k, out);
        }
    }
    // Has to come after the flush, when all audio frames are in the file.
    if (e.status == 0) mupa_mp3_tags_fid(s, out);
    // The internal state belongs to the settings, so the partition count must be copied before
    // mupa_close.
    if (s->internal_state != nullptr) e.long_parts = s->internal_state->partitions.long_parts;
    std::fflush(out);
    // The C library requires a flush or a seek between writing and reading on one stream; this
    // seek also gives the size through ftell.
    std::fseek(out, 0, SEEK_END);
    e.bytes.resize(static_cast<size_t>(std::ftell(out)));
    std::fseek(out, 0, SEEK_SET);
    if (!e.bytes.empty() && std::fread(e.bytes.data(), 1, e.bytes.size(), out) != e.bytes.size()) e.status = -101;
    std::fclose(out);
    mupa_close(s);
    return e;
}

// Packs a signed value from -32 to 31 as six-bit two's complement at the given bit position.
// field(-6, 8) is 58 << 8 = 14848, and field(8, 2) is 32. A value outside the range would spill
// into the next field.
int field(int k, int shift) { return (k < 0 ? k + 64 : k) << shift; }

// One row of the stream test; the name also becomes the file name, so it must be unique.
struct config {
    const char* name;
    int rate, channels;
    std::function<void(mupa_settings*)> configure;
};

}  // namespace

// Encodes each configuration, reads the stream back with view_stream and compares block types and
// tag bits with the settings in force. The external checker is started for each file during the
// loop and waited for only after it.
TEST(YbStreams, ExperimentalOptionsGiveCheckedStreams) {
    const bool checker = checker_available();
    const config configs[] = {
        {"yb_cbr_joint", 44100, 2,
         [](mupa_settings* s) {
             mupa_set_exp_ybpsytune(s, 1);
             mupa_set_brate(s, 128);
             mupa_set_mode(s, mode_joint_stereo);
         }},
        {"yb_safejoint_gains", 44100, 2,
         [](mupa_settings* s) {
             // Bits 0 and 1 are switches; the four gains take six bits each from bits 2, 8, 14 and
             // 20, so they do not overlap.
             mupa_set_exp_ybpsytune(s, 3 | field(8, 2) | field(-6, 8) | field(4, 14) | field(-8, 20));
             mupa_set_brate(s, 160);
             mupa_set_mode(s, mode_joint_stereo);
         }},
        {"yb_quality1", 48000, 2,
         [](mupa_settings* s) {
             mupa_set_exp_ybpsytune(s, 1);
             mupa_set_quality(s, 1);
             mupa_set_brate(s, 192);
         }},
        {"yb_abr_preset", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, 128); }},
        {"yb_standard", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, preset_standard); }},
        {"yb_extreme_fast", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, preset_extreme_fast); }},
        {"yb_insane", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, preset_insane); }},
        {"yb_kerrow", 44100, 2, [](mupa_settings* s) { mupa_set_preset(s, preset_kerrow); }},
        {"yb_vbr_zq", 32000, 2,
         [](mupa_settings* s) {
             mupa_set_exp_ybpsytune(s, 1);
             mupa_set_VBR(s, vbr_zq);
             mupa_set_VBR_q(s, 6);
         }},
        {"yb_mono22", 22050, 1,
         [](mupa_settings* s) {
             mupa_set_exp_ybpsytune(s, 3);
             mupa_set_brate(s, 64);
         }},
        {"yb_mono8k_vbr", 8000, 1,
         [](mupa_settings* s) {
             mupa_set_exp_ybpsytune(s, 1);
             mupa_set_VBR(s, vbr_kvzq);
             mupa_set_VBR_q(s, 4);
         }},
        {"yb_stereo16", 16000, 2,
         [](mupa_settings* s) {
             // -32 and 31 are the two ends of what a six-bit field can hold.
             mupa_set_exp_ybpsytune(s, 1 | field(-32, 2) | field(31, 14));
             mupa_set_brate(s, 64);
             mupa_set_mode(s, mode_joint_stereo);
             mupa_set_interChRatio(s, 0.2f);
         }},
    };
    std::vector<std::pair<std::string, FILE*>> running;
    for (const config& c : configs) {
        SCOPED_TRACE(c.name);
        const encoded e = encode_file(std::string(c.name) + ".mp3", c.rate, c.channels, 1.2, c.configure);
        if (e.status != 0) {
            ADD_FAILURE() << "encoding failed: " << e.status;
            // Going on rather than leaving the test lets the other configurations run and makes
            // sure that the checkers already started are still collected.
            continue;
        }
        // The preset rows never set the tuning themselves, so for them this checks that the preset
        // does.
        EXPECT_NE(e.yb & 1, 0) << "the configuration switches the experimental tuning on";
        const stream_view v = view_stream(e.bytes, c.channels);
        EXPECT_TRUE(v.ok);
        // Even the shortest case, 1.2 s at 8000 Hz, has 9600 samples, which is more than 16 frames
        // of 576.
        EXPECT_GT(v.frames, 10);
        int shorts = 0;
        for (const auto& types : v.block_types) {
            std::string why;
            EXPECT_TRUE(valid_sequence(types, &why)) << why;
            for (int t : types) shorts += t == 2;
        }
        EXPECT_GT(shorts, 0) << "the attacks switch to short blocks";
        EXPECT_GE(v.tag_byte_139, 0) << "Info/Xing frame";
        EXPECT_EQ(v.tag_byte_139 & 0xF, e.ath_type & 0xF);
        // Bits 0 and 1 of the setting appear as bits 4 and 5 of the tag byte: a setting of 1 gives
        // 16 and a setting of 3 gives 48. The gain fields do not show up here.
        EXPECT_EQ(v.tag_byte_139 & 0xF0, 16 * (e.yb & 1) + 32 * ((e.yb >> 1) & 1));
        // encode_file has closed the file by now, so the checker sees the complete stream.
        if (checker) running.push_back({c.name, start_checker(kTmp + "/" + c.name + ".mp3")});
    }
    // The checkers run side by side; their results are collected at the end.
    for (auto& r : running) {
        std::string out;
        EXPECT_EQ(finish_checker(r.second, &out), 0) << r.first << ": " << out;
    }
    // The skip stands last so that all checks that need no Python have been made before it.
    if (!checker) GTEST_SKIP() << "python3 or " << MUPA_SHARED_DIR << "/tools/mp3check.py missing: structure not checked";
}

namespace {

// A tuning file of `records` records cycling through `letters`, each with
// `parts` factors, and `tail` appended.
std::string tuning_file_text(int records, const std::string& letters, int parts, const std::string& tail = "") {
    std::string s;
    for (int i = 0; i < records; ++i) {
        // Records follow each other with no separator: two records of two factors with "LR" give
        // "L 1 0.3R 1 0.3".
        s += letters[i % letters.size()];
        for (int b = 0; b < parts; ++b) s += b % 2 ? " 0.3" : " 1";
    }
    return s + tail;
}

// Encodes one second with the text as the tuning file, handed over as the front end does.
encoded encode_with_tuning_file(const std::string& name, const std::string& text) {
    const std::string path = kTmp + "/" + name + ".txt";
    FILE* w = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), w);
    std::fclose(w);
    FILE* f = std::fopen(path.c_str(), "r");  // closed by mupa_close
    return encode_file(name + ".mp3", 44100, 2, 1.0, [f](mupa_settings* s) {
        mupa_set_exp_ybpsytune(s, 1);
        mupa_set_exp_ybpsytune2_pointer(s, 0, f);
        mupa_set_brate(s, 128);
        mupa_set_mode(s, mode_joint_stereo);
    });
}

}  // namespace

// A plain encoding first measures how many records and factors a fitting tuning file needs. A file
// of just that size must be accepted and give the same number of frames; files that are short, out
// of order or malformed must make the encoding fail with mupa_err_psymodel.
TEST(YbStreams, TuningFileReadToTheEndOrRefused) {
    // The same encoding without a file gives the number of analysed granules
    // and the partition count.
    const encoded plain = encode_file("yb_tuning_plain.mp3", 44100, 2, 1.0, [](mupa_settings* s) {
        mupa_set_exp_ybpsytune(s, 1);
        mupa_set_brate(s, 128);
        mupa_set_mode(s, mode_joint_stereo);
    });
    // These are assertions because the file sizes below are computed from this result.
    ASSERT_EQ(plain.status, 0);
    const stream_view pv = view_stream(plain.bytes, 2);
    ASSERT_TRUE(pv.ok);
    // At this rate a frame has two granules, so 40 frames would need 320 records.
    const int records = pv.frames * 2 * 4;  // granules x (left, right, mid, side)
    const int parts = plain.long_parts;
    ASSERT_GT(parts, 0);

    {
        const encoded e = encode_with_tuning_file("yb_tuning_good", tuning_file_text(records, "LRMS", parts));
        ASSERT_EQ(e.status, 0);
        const stream_view v = view_stream(e.bytes, 2);
        EXPECT_TRUE(v.ok);
        EXPECT_EQ(v.frames, pv.frames);
        std::string why;
        for (const auto& t : v.block_types) EXPECT_TRUE(valid_sequence(t, &why)) << why;
        if (checker_available()) {
            std::string out;
            EXPECT_EQ(run_checker(kTmp + "/yb_tuning_good.mp3", &out), 0) << out;
        }
    }
    struct bad {
        const char* name;
        std::string text;
    };
    // The first case lacks the four records of one granule, and the second swaps M and S from the
    // third record on. Where text follows a tail, it starts with R, because the tail stands in the
    // place of an L and the letter cycle should go on unbroken.
    const bad cases[] = {
        {"yb_tuning_missing", tuning_file_text(records - 4, "LRMS", parts)},
        {"yb_tuning_letter", tuning_file_text(records, "LRSM", parts)},
        {"yb_tuning_word", tuning_file_text(40, "LRMS", parts, "L 1 one")},
        {"yb_tuning_nan", tuning_file_text(12, "LRMS", parts, "L nan") + tuning_file_text(records, "RMSL", parts)},
        {"yb_tuning_lines", tuning_file_text(1, "L", parts, "\n") + tuning_file_text(records, "RMSL", parts)},
        {"yb_tuning_empty", ""},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        const encoded e = encode_with_tuning_file(c.name, c.text);
        // The error may come from any encoding step; encode_file keeps the first one.
        EXPECT_EQ(e.status, mupa_err_psymodel);
    }
}

// ---- Through the program ----

#ifdef MUPA_BINARY

namespace {

// A one-second 16-bit stereo WAVE file of the test signal.
std::string write_wave(const std::string& name) {
    const int rate = 44100, n = rate;
    const std::vector<int16_t> l = test_signal(n, rate, 0), r = test_signal(n, rate, 1);
    std::vector<uint8_t> b;
    auto put32 = [&b](uint32_t v) {
        // WAVE numbers are little-endian: 44100 is 0xAC44 and is stored as 44 AC 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&b](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    // Copies exactly four characters, leaving out the string's terminating zero.
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data header make 36, plus 4 bytes for each sample pair. Here that is 176436.
    put32(36 + 4 * n);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    // Format 1 is plain PCM. The fields after it must agree with each other: 2 channels of 16 bits
    // make 4 bytes per sample pair and 4 * rate bytes per second.
    put16(1);
    put16(2);
    put32(rate);
    put32(4 * rate);
    put16(4);
    put16(16);
    tag("data");
    put32(4 * n);
    // Samples are interleaved with left first; the cast to unsigned keeps the bit pattern of
    // negative values.
    for (int i = 0; i < n; ++i) {
        put16(static_cast<uint16_t>(l[i]));
        put16(static_cast<uint16_t>(r[i]));
    }
    const std::string path = kTmp + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

struct program_run {
    bool exited = false;  // ended normally (no signal)
    int status = -1;
    std::string output;   // standard error and standard output
};

// Runs the program through the shell and waits for it. The options are split into words there, so
// callers must put quotes around paths. If the pipe cannot be opened, exited stays false and
// status stays -1.
program_run run_program(const std::string& args) {
    program_run r;
    const std::string cmd = std::string("'") + MUPA_BINARY + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    return r;
}

// Gives an empty vector when the file cannot be opened, which looks the same as an empty file to
// the caller.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    // Must be an int: in a char, the byte 0xFF that begins each frame header could not be told
    // from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return b;
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace

// Repeats the stream and tuning file checks from the command line, where options, presets and
// error reporting come into play. The option rows run first, because the frame count of the first
// one fixes the size of the tuning files used afterwards.
TEST(YbProgram, ExperimentalOptionsAndTuningFiles) {
    const std::string wav = write_wave("yb_prog_in.wav");
    const bool checker = checker_available();
    struct row {
        const char* name;
        const char* options;
        int tag_bits;  // bits 4 and 5 of the encoder-information byte
    };
    const row rows[] = {
        {"yb_prog_tune", "--ybpsytune -m j", 16},
        {"yb_prog_gains", "--ybpsytune --ybsafejoint --yb-bass 2 --yb-alto -1.5 --yb-treble 1 --yb-sfb21 -2", 48},
        {"yb_prog_extreme", "-m s --ybpsytune --yb-bass -8 --yb-treble 7.75 -b 192", 16},
        {"yb_prog_standard", "--preset standard", 48},
        {"yb_prog_abr", "--preset 160", 16},
    };
    int frames = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const std::string out = kTmp + "/" + c.name + ".mp3";
        const program_run r = run_program(std::string(c.options) + " '" + wav + "' '" + out + "'");
        // An assertion, since without a finished stream there is nothing to examine and no frame
        // count for the second half.
        ASSERT_TRUE(r.exited && r.status == 0) << r.output;
        const stream_view v = view_stream(read_file(out), 2);
        EXPECT_TRUE(v.ok);
        for (const auto& t : v.block_types) {
            std::string why;
            EXPECT_TRUE(valid_sequence(t, &why)) << why;
        }
        EXPECT_EQ(v.tag_byte_139 & 0x30, c.tag_bits);
        if (checker) {
            std::string report;
            EXPECT_EQ(run_checker(out, &report), 0) << report;
        }
        // Keeps the count of the first row, which is joint stereo like the tuning file runs below
        // and uses the same input.
        if (frames == 0) frames = v.frames;
    }

    // Tuning files for the first configuration's stream: 2 granules x 4 channels per frame.
    ASSERT_GT(frames, 0);
    // Must agree with the encoder's own partition count, which the program does not hand out; with
    // a wrong number the good file would no longer fit.
    const int parts = 63;  // long partitions at 44.1 kHz
    const int records = frames * 2 * 4;
    struct file_case {
        const char* name;
        std::string text;
        bool good;
    };
    // The short file lacks a single record here, not a whole granule, and the wrong letter X
    // stands in place of each S. The number and NaN cases put their fault early, with a full set
    // of records after it.
    const file_case files[] = {
        {"yb_prog_good", tuning_file_text(records, "LRMS", parts), true},
        {"yb_prog_missing", tuning_file_text(records - 1, "LRMS", parts), false},
        {"yb_prog_letter", tuning_file_text(records, "LRMX", parts), false},
        {"yb_prog_number", tuning_file_text(20, "LRMS", parts, "L 1 1 , 1") + tuning_file_text(records, "LRMS", parts),
         false},
        {"yb_prog_nan", tuning_file_text(8, "LRMS", parts, "L NaN") + tuning_file_text(records, "LRMS", parts), false},
    };
    for (const file_case& c : files) {
        SCOPED_TRACE(c.name);
        const std::string txt = kTmp + "/" + c.name + ".txt";
        write_text(txt, c.text);
        const std::string out = kTmp + "/" + c.name + ".mp3";
        const program_run r = run_program("-m j --ybpsytune2 '" + txt + "' '" + wav + "' '" + out + "'");
        ASSERT_TRUE(r.exited) << "ended by a signal";
        if (c.good) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(view_stream(read_file(out), 2).frames, frames);
        } else {
            // A refused file must lead to an error exit with a message that names the tuning file,
            // not just to a missing or short stream.
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("tuning file"), std::string::npos) << r.output;
        }
    }
}

#else

// Keeps the same test name, so a build without the program reports it as skipped rather than
// leaving it out.
TEST(YbProgram, ExperimentalOptionsAndTuningFiles) { GTEST_SKIP() << "the program is not built"; }

#endif
