// Streams that change their sample rate in mid-stream, and frames at the edges of a stream:
// a stream joined from two encodes of different rates decodes to every frame of both parts,
// and a frame followed by a tag, by zero fill or by the end of the input is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace {

using bytes = std::vector<unsigned char>;

uint32_t next_random(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

struct encode_setup {
    int rate = 44100;
    int kbps = 128;
    int frames = 20;        // input of this many 1152-sample frames
    bool reservoir = true;
    bool tag = false;       // with the VBR/Info tag frame ahead of the audio
    uint32_t seed = 1;
};

// A CBR joint-stereo Layer III stream of our encoder, of a signal of tones and noise well
// below full scale (peaks about 12000).
bytes encode_stream(const encode_setup& e)
{
    mupa_settings* s = mupa_init();
    if (s == nullptr)
        return {};
    mupa_set_in_samplerate(s, e.rate);
    mupa_set_out_samplerate(s, e.rate);
    mupa_set_num_channels(s, 2);
    mupa_set_mode(s, mode_joint_stereo);
    mupa_set_VBR(s, vbr_off);
    mupa_set_brate(s, e.kbps);
    mupa_set_bWriteVbrTag(s, e.tag ? 1 : 0);
    mupa_set_disable_reservoir(s, e.reservoir ? 0 : 1);
    mupa_set_quality(s, 7);
    bytes out;
    if (mupa_init_params(s) != 0) {
        mupa_close(s);
        return out;
    }
    const int n = e.frames * 1152;
    std::vector<int16_t> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    uint32_t x = e.seed * 2654435761u + 7u;
    for (int i = 0; i < n; ++i) {
        const int noise = int(next_random(x) >> 21) - 1024;
        l[size_t(i)] = int16_t((i * 97 % 4000) * 2 - 4000 + noise * 3);
        r[size_t(i)] = int16_t((i * 61 % 3000) * 3 - 4500 + noise * 2);
    }
    std::vector<unsigned char> buf(1 << 17);
    for (int off = 0; off < n; off += 1152) {
        const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, 1152, buf.data(),
                                         int(buf.size()));
        if (k < 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    }
    const int k = mupa_encode_flush(s, buf.data(), int(buf.size()));
    if (k > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    if (e.tag) {
        // The library fills in the tag frame in the written file, as the program has it do.
        const std::string path = fixtures::write_fixture("tagged.mp3", out);
        FILE* f = std::fopen(path.c_str(), "r+b");
        if (f != nullptr) {
            mupa_mp3_tags_fid(s, f);
            std::fclose(f);
        }
        out = fixtures::read_file(path);
    }
    mupa_close(s);
    return out;
}

// Frame starts of a fixed-rate stream of one format, walked by the header's lengths (Layers
// I to III). Empty when the walk does not end exactly at the end of the bytes.
std::vector<size_t> frame_starts(const bytes& s)
{
    static const int kbps[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000},
                                    {44100, 48000, 32000}};
    std::vector<size_t> at;
    size_t p = 0;
    while (p + 4 <= s.size()) {
        const uint32_t h = uint32_t(s[p]) << 24 | uint32_t(s[p + 1]) << 16 | uint32_t(s[p + 2]) << 8 | s[p + 3];
        const int version = (h >> 19) & 3, layer = 4 - ((h >> 17) & 3), index = (h >> 12) & 15;
        const int rate_index = (h >> 10) & 3, pad = (h >> 9) & 1;
        if ((h >> 21) != 0x7ff || version == 1 || layer == 4 || index == 0 || index == 15 || rate_index == 3)
            break;
        const int lsf = version == 3 ? 0 : 1;
        const int rate = rates[version][rate_index];
        const int k = kbps[lsf][layer - 1][index];
        const int len = layer == 1 ? (12000 * k / rate + pad) * 4
                        : layer == 2 ? 144000 * k / rate + pad
                                     : 144000 * k / (rate << lsf) + pad;
        at.push_back(p);
        p += size_t(len);
    }
    if (p != s.size())
        at.clear();
    return at;
}

using fixtures::read_file;

struct decoded {
    std::vector<int16_t> left, right;
    std::vector<int> frame_rates;  // sample rate reported with each frame's samples
    int frames = 0;
    bool failed = false;
    std::string messages;
};

// Feeds the bytes in pieces (0: all at once) with a call without bytes ahead of each piece,
// as the front end does, then calls without bytes until several in a row give nothing.
decoded decode(const bytes& s, size_t piece)
{
    static int16_t l[1152], r[1152];
    decoded d;
    mp3_stream_info info{};
    testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int n) {
        if (n < 0)
            d.failed = true;
        if (n <= 0)
            return n;
        ++d.frames;
        d.frame_rates.push_back(info.sample_rate);
        for (int i = 0; i < n; ++i) {
            d.left.push_back(l[i]);
            d.right.push_back(info.channels == 2 ? r[i] : l[i]);
        }
        return n;
    };
    if (piece == 0)
        piece = s.size() + 1;
    size_t pos = 0;
    int idle = 0;
    for (int calls = 0; calls < 1000000 && !d.failed && idle < 4; ++calls) {
        if (take(mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0) {
            idle = 0;
            continue;
        }
        if (pos == s.size()) {
            ++idle;
            continue;
        }
        const size_t n = std::min(piece, s.size() - pos);
        take(mupa_decode1_headers(s.data() + pos, int(n), l, r, &info));
        pos += n;
    }
    mupa_decode_exit();
    d.messages = testing::internal::GetCapturedStderr();
    return d;
}

int peak(const std::vector<int16_t>& v, size_t from, size_t to)
{
    int m = 0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        m = std::max(m, std::abs(int(v[i])));
    return m;
}

// Samples of `got` from `at` that differ from `want` from `want_at`, over n samples of both
// channels.
size_t differing(const decoded& got, size_t at, const decoded& want, size_t want_at, size_t n)
{
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i)
        bad += got.left[at + i] != want.left[want_at + i] || got.right[at + i] != want.right[want_at + i];
    return bad;
}

// A join of two parts decodes to every frame of both, in order: the first part's samples
// exactly as on its own, the second part's at its own rate, exactly as on its own once the
// filter history holds only its frames (from its third frame), and no louder at the join
// than either part is anywhere.
void expect_join_decoded(const bytes& first, const bytes& second, int rate1, int rate2,
                         const std::string& what)
{
    bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    for (const size_t piece : {size_t(0), size_t(1024), size_t(100)}) {
        const std::string at = what + ", pieces of " + std::to_string(piece);
        const decoded a = decode(first, piece);
        const decoded b = decode(second, piece);
        ASSERT_GT(a.frames, 4) << at;
        ASSERT_GT(b.frames, 4) << at;
        const decoded j = decode(joined, piece);
        ASSERT_FALSE(j.failed) << at;
        EXPECT_EQ(j.frames, a.frames + b.frames) << at << "; decoder said: " << j.messages.substr(0, 300);
        ASSERT_EQ(j.left.size(), a.left.size() + b.left.size()) << at;
        EXPECT_EQ(differing(j, 0, a, 0, a.left.size()), 0u) << at << ": first part";
        const size_t frame2 = b.left.size() / size_t(b.frames);
        const size_t skip = 2 * frame2;
        EXPECT_EQ(differing(j, a.left.size() + skip, b, skip, b.left.size() - skip), 0u)
            << at << ": second part from its third frame";
        for (int f = 0; f < j.frames; ++f)
            ASSERT_EQ(j.frame_rates[size_t(f)], f < a.frames ? rate1 : rate2) << at << ": frame " << f;
        const int loudest = std::max({peak(a.left, 0, a.left.size()), peak(a.right, 0, a.right.size()),
                                      peak(b.left, 0, b.left.size()), peak(b.right, 0, b.right.size())});
        const size_t join = a.left.size();
        const int at_join = std::max(peak(j.left, join - frame2, join + skip), peak(j.right, join - frame2, join + skip));
        EXPECT_LE(at_join, loudest + loudest / 8) << at << ": loud burst at the join";
    }
}

}  // namespace

// Our own encodes at 44.1 and 48 kHz, one after the other (and the reverse): the header of
// the new rate stands where the last frame of the old one ends. With the bit reservoir,
// whose first frame never steps back, and without.
TEST(StreamJoin, EncodesOfTwoSampleRatesDecodeToEveryFrame)
{
    for (const bool reservoir : {true, false}) {
        encode_setup e44, e48;
        e44.rate = 44100;
        e48.rate = 48000;
        e44.reservoir = e48.reservoir = reservoir;
        e44.seed = 3;
        e48.seed = 4;
        e48.frames = 24;
        const bytes s44 = encode_stream(e44), s48 = encode_stream(e48);
        ASSERT_FALSE(frame_starts(s44).empty());
        ASSERT_FALSE(frame_starts(s48).empty());
        const std::string what = reservoir ? "with reservoir" : "without reservoir";
        expect_join_decoded(s44, s48, 44100, 48000, "44.1 then 48 kHz, " + what);
        expect_join_decoded(s48, s44, 48000, 44100, "48 then 44.1 kHz, " + what);
    }
}

// Each part opens with its VBR/Info tag frame (as files written by the program do): the
// second part's tag frame gives no samples either, so the join decodes to the frames of
// both parts and nothing more.
TEST(StreamJoin, EncodesWithTagFramesDecodeToTheirAudioFrames)
{
    encode_setup e44, e48;
    e44.rate = 44100;
    e48.rate = 48000;
    e44.tag = e48.tag = true;
    e44.seed = 5;
    e48.seed = 6;
    const bytes s44 = encode_stream(e44), s48 = encode_stream(e48);
    ASSERT_FALSE(frame_starts(s44).empty());
    ASSERT_EQ(decode(s44, 0).frames + 1, int(frame_starts(s44).size())) << "no tag frame";
    expect_join_decoded(s44, s48, 44100, 48000, "44.1 then 48 kHz with tag frames");
    expect_join_decoded(s48, s44, 48000, 44100, "48 then 44.1 kHz with tag frames");
}

// Conformance streams of two rates joined: each part decodes to its own reference.
TEST(StreamJoin, ConformanceStreamsOfTwoSampleRates)
{
    struct join_case {
        const char* first;
        const char* second;
        int rate1, rate2;
    };
    const join_case cases[] = {
        {"l3-he_32khz", "l3-he_44khz", 32000, 44100},
        {"l2-fl10", "l2-fl12", 32000, 48000},
        {"l1-fl3", "l1-fl2", 48000, 44100},
    };
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const join_case& c : cases) {
        const bytes first = read_file(dir + c.first + ".bit");
        const bytes second = read_file(dir + c.second + ".bit");
        if (first.empty() || second.empty())
            GTEST_SKIP() << "conformance streams not found in " << dir;
        expect_join_decoded(first, second, c.rate1, c.rate2, std::string(c.first) + " + " + c.second);
    }
}

namespace {

// What may follow a stream's last frame.
struct follower {
    const char* name;
    bytes data;
};

std::vector<follower> followers()
{
    bytes id3v1 = {'T', 'A', 'G'};
    for (int i = 0; i < 125; ++i)
        id3v1.push_back(static_cast<unsigned char>(i < 30 ? 'a' + i % 26 : 0));
    // APE tag: header, one item ("Title" = "x"), footer.
    auto ape_block = [](bool header) {
        bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0, 46, 0, 0, 0, 1, 0, 0, 0,
                   0, 0, 0, static_cast<unsigned char>(header ? 0xA0 : 0x80)};
        b.insert(b.end(), 8, 0);
        return b;
    };
    bytes ape = ape_block(true);
    const bytes item = {1, 0, 0, 0, 0, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0, 'x'};
    ape.insert(ape.end(), item.begin(), item.end());
    const bytes footer = ape_block(false);
    ape.insert(ape.end(), footer.begin(), footer.end());
    // ID3v2.4 tag appended after the audio: header and one text frame.
    bytes id3v2 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 16, 'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 3, 'e', 'n', 'd', 0, 0};
    bytes zeros_then_tag(300, 0);
    zeros_then_tag.insert(zeros_then_tag.end(), id3v1.begin(), id3v1.end());
    return {{"end of input", {}},
            {"ID3v1 tag", id3v1},
            {"APE tag", ape},
            {"ID3v2 tag", id3v2},
            {"zero fill", bytes(700, 0)},
            {"zero fill and ID3v1 tag", zeros_then_tag}};
}

// A stream without bit reservoir, so that the frame after a damage does not lose its
// samples to a back-step into the damage.
struct edge_fixture : ::testing::Test {
    bytes stream;  // 44.1 kHz, 128 kbit/s
    std::vector<size_t> starts;
    decoded whole;
    void SetUp() override
    {
        encode_setup e;
        e.frames = 12;
        e.reservoir = false;
        stream = encode_stream(e);
        starts = frame_starts(stream);
        ASSERT_GT(starts.size(), 8u);
        whole = decode(stream, 0);
        ASSERT_EQ(whole.frames, int(starts.size()));
    }
    bytes frames(size_t from, size_t to) const
    {
        const size_t end = to < starts.size() ? starts[to] : stream.size();
        return bytes(stream.begin() + long(starts[from]), stream.begin() + long(end));
    }
};

using StreamEdges = edge_fixture;

void append(bytes& to, const bytes& what)
{
    to.insert(to.end(), what.begin(), what.end());
}

}  // namespace

// A stream of one frame, then a tag, zero fill or the end of the input: the frame is decoded
// (its first frame never steps back, so it decodes as in the whole stream).
TEST_F(StreamEdges, OneFrameThenTagZeroFillOrEnd)
{
    for (const follower& f : followers()) {
        for (const size_t piece : {size_t(0), size_t(100)}) {
            bytes s = frames(0, 1);
            append(s, f.data);
            const decoded d = decode(s, piece);
            const std::string what = std::string(f.name) + ", pieces of " + std::to_string(piece);
            EXPECT_FALSE(d.failed) << what;
            ASSERT_EQ(d.frames, 1) << what;
            EXPECT_EQ(differing(d, 0, whole, 0, 1152), 0u) << what;
        }
    }
}

// Junk inside the stream holding a silent false frame of the stream's format: that frame
// is taken (as any header of the stream's format after lost sync is), and the search after
// the junk that follows it must confirm the header it finds. The real last frame, before
// a tag, zero fill or the end of the input, is confirmed by what follows it.
TEST_F(StreamEdges, LastFrameAfterJunkThenTagZeroFillOrEnd)
{
    const size_t last = starts.size() - 1;
    for (const follower& f : followers()) {
        bytes s = frames(0, last);
        uint32_t seed = 99;
        for (int i = 0; i < 300; ++i)
            s.push_back(static_cast<unsigned char>(next_random(seed) % 255));
        const bytes false_frame = {0xFF, 0xFB, 0x90, 0x40};  // 44.1 kHz, 128 kbit/s
        append(s, false_frame);
        s.insert(s.end(), 413, 0);
        for (int i = 0; i < 100; ++i)
            s.push_back(static_cast<unsigned char>(next_random(seed) % 255));
        append(s, frames(last, last + 1));
        append(s, f.data);
        for (const size_t piece : {size_t(0), size_t(100), size_t(1024)}) {
            const decoded d = decode(s, piece);
            const std::string what = std::string(f.name) + ", pieces of " + std::to_string(piece);
            EXPECT_FALSE(d.failed) << what;
            ASSERT_EQ(d.frames, int(starts.size()) + 1) << what << "; decoder said: " << d.messages;
        }
    }
}

// Zero fill between two frames, after the first or a later frame: every frame is decoded.
TEST_F(StreamEdges, ZeroFillBetweenFrames)
{
    for (const size_t after : {size_t(1), size_t(5)}) {
        for (const size_t fill : {size_t(1), size_t(37), size_t(1500)}) {
            bytes s = frames(0, after);
            s.insert(s.end(), fill, 0);
            append(s, frames(after, starts.size()));
            for (const size_t piece : {size_t(0), size_t(100)}) {
                const decoded d = decode(s, piece);
                const std::string what = std::to_string(fill) + " zero bytes after frame " +
                                         std::to_string(after) + ", pieces of " + std::to_string(piece);
                EXPECT_FALSE(d.failed) << what;
                EXPECT_EQ(d.frames, int(starts.size())) << what << "; decoder said: " << d.messages;
                EXPECT_EQ(differing(d, 0, whole, 0, after * 1152), 0u) << what;
            }
        }
    }
}

// What users see: the program decodes a file of one frame followed by a tag or zero fill
// to the same WAVE bytes as the frame alone, where it ended with "Error reading headers".
TEST_F(StreamEdges, ProgramDecodesOneFrameBeforeATag)
{
#ifndef MUPA_BINARY
    GTEST_SKIP() << "the mupa program is not built";
#else
    auto run_decode = [](const bytes& mp3, const std::string& name, std::vector<uint8_t>* wav) {
        const std::string in = fixtures::write_fixture(name + ".mp3", mp3);
        const std::string out = fixtures::scratch_path(name + ".wav");
        const std::string err = fixtures::scratch_path(name + ".err");
        const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + MUPA_BINARY + "' --decode '" +
                                in + "' '" + out + "' >/dev/null 2>'" + err + "'";
        const int status = std::system(cmd.c_str());
        *wav = fixtures::read_file(out);
        return status;
    };
    std::vector<uint8_t> alone;
    ASSERT_EQ(run_decode(frames(0, 1), "alone", &alone), 0);
    ASSERT_GT(alone.size(), 44u);  // the samples after the decoder and encoder delays
    int k = 0;
    for (const follower& f : followers()) {
        bytes s = frames(0, 1);
        append(s, f.data);
        std::vector<uint8_t> wav;
        const std::string name = "followed" + std::to_string(k++);
        EXPECT_EQ(run_decode(s, name, &wav), 0) << f.name;
        EXPECT_EQ(wav, alone) << f.name;
    }
#endif
}

// Junk holding false free-format headers of the stream's own format, none at the distance
// from another that a frame of the first one's length would put it: no frame is taken from
// them (before, the first was taken and its length measured at the second), so the junk
// gives no samples, and every real frame decodes, those after the junk exactly.
TEST_F(StreamEdges, FalseFreeFormatHeadersInJunkAreRefused)
{
    const bytes free_header = {0xFF, 0xFB, 0x00, 0x40};  // 44.1 kHz, free format
    for (const int gap : {300, 611, 1200}) {
        const size_t cut = 6;
        bytes s = frames(0, cut);
        uint32_t seed = 7u + uint32_t(gap);
        auto noise = [&](int n) {
            for (int i = 0; i < n; ++i)
                s.push_back(static_cast<unsigned char>(next_random(seed) % 255));
        };
        noise(200);
        append(s, free_header);
        noise(gap);
        append(s, free_header);
        noise(gap / 2 + 50);
        append(s, free_header);
        noise(700);
        append(s, frames(cut, starts.size()));
        for (const size_t piece : {size_t(0), size_t(100), size_t(1024)}) {
            const decoded d = decode(s, piece);
            const std::string what = "gap " + std::to_string(gap) + ", pieces of " + std::to_string(piece);
            EXPECT_FALSE(d.failed) << what;
            ASSERT_EQ(d.frames, int(starts.size())) << what << "; decoder said: " << d.messages;
            const size_t tail = (starts.size() - cut - 1) * 1152;
            EXPECT_EQ(differing(d, d.left.size() - tail, whole, whole.left.size() - tail, tail), 0u) << what;
        }
    }
}

// A free-format stream of our encoder (44.1 kHz stereo, 160 kbit/s, CRC; four frames of
// 522 bytes) whose first frame's data hold FF FA 50 6A 13 bytes before the second header:
// a header of the same kind but with a fixed bitrate, which must not end a free-format frame.
TEST(FreeFormatSearch, HeaderLikeBytesInsideAFrame)
{
    const bytes s = read_file(std::string(MUPA_TEST_DATA_DIR) + "/free_format_header_like_bytes.mp3");
    ASSERT_EQ(s.size(), 4u * 522u);
    for (const size_t piece : {size_t(0), size_t(100), size_t(1024)}) {
        const decoded d = decode(s, piece);
        EXPECT_FALSE(d.failed);
        EXPECT_EQ(d.frames, 4) << "pieces of " << piece << "; decoder said: " << d.messages;
        EXPECT_EQ(d.messages, "") << "pieces of " << piece;
    }
}

// A free-format MPEG-2.5 stream of our encoder (8 kHz stereo; five frames of 217 bytes) whose
// last frame but one holds a header of the same kind with a fixed bitrate; that header's
// frame would run past the end of the input, so it confirms nothing and every frame decodes.
TEST(FreeFormatSearch, FalseHeaderWhoseFrameRunsPastTheEnd)
{
    const bytes s = read_file(std::string(MUPA_TEST_DATA_DIR) + "/free_format_false_header_near_end.mp3");
    ASSERT_EQ(s.size(), 1085u);
    for (const size_t piece : {size_t(0), size_t(100), size_t(1024)}) {
        const decoded d = decode(s, piece);
        EXPECT_FALSE(d.failed);
        EXPECT_EQ(d.frames, 5) << "pieces of " << piece << "; decoder said: " << d.messages;
    }
}

// A free-format MPEG-2 stream of our encoder (22.05 kHz stereo, an Info tag frame and five
// audio frames) one of whose frames holds a false header that the bytes after it happen to
// confirm; the frame's own end is followed by the next header, so it is whole.
TEST(FreeFormatSearch, FalseHeaderInsideAWholeFrame)
{
    const bytes s = read_file(std::string(MUPA_TEST_DATA_DIR) + "/free_format_false_header_inside_frame.mp3");
    ASSERT_EQ(s.size(), 1252u);
    for (const size_t piece : {size_t(0), size_t(100), size_t(1024)}) {
        const decoded d = decode(s, piece);
        EXPECT_FALSE(d.failed);
        EXPECT_EQ(d.frames, 5) << "pieces of " << piece << "; decoder said: " << d.messages;
    }
}
