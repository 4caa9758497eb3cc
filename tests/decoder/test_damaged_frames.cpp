// Single damaged frames through the decoding interface: the damage costs that frame and
// no other, and turns into no samples instead of noise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using namespace damage_support;

// Largest sample magnitude of a frame, from sample `from` (per channel) on.
int peak(const decoded_frame& f, size_t from = 0)
{
    int m = 0;
    for (size_t i = from * size_t(f.channels); i < f.pcm.size(); ++i)
        m = std::max(m, std::abs(int(f.pcm[i])));
    return m;
}

// A Layer II frame whose allocation asks for more bits than the frame holds (the first
// eight allocation fields raised to their largest value) gives no samples and says so;
// the frames before it decode exactly as in the undamaged stream, and so do the frames
// after it once the synthesis has forgotten the missing frame (512 samples).
TEST(DamagedFrames, OverAllocatedLayer2FrameGivesNoSamples)
{
    const bytes s = read_file(std::string(MUPA_SHARED_DIR) + "/conformance/l2-test32.bit");
    if (s.empty())
        GTEST_SKIP() << "l2-test32 not found in " << MUPA_SHARED_DIR << "/conformance";
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 40u);

    const std::vector<decoded_frame> clean = decode_frames(s, 1000);
    ASSERT_EQ(clean.size(), starts.size());

    for (const size_t k : {size_t(1), size_t(20), starts.size() - 2}) {
        bytes d = s;
        ASSERT_EQ(d[starts[k] + 1] & 1, 1) << "no CRC: the allocation follows the header";
        for (size_t b = 4; b < 8; ++b)
            d[starts[k] + b] = 0xFF;  // subbands 0-3 of both channels: allocation 15
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
        EXPECT_NE(said.find("Layer II allocation needs"), std::string::npos) << said;
        ASSERT_EQ(got.size(), clean.size() - 1) << "frame " << k;
        for (size_t j = 0; j < k; ++j)
            EXPECT_EQ(got[j].pcm, clean[j].pcm) << "frame " << j << " before the damage at " << k;
        for (size_t j = k + 1; j < clean.size(); ++j) {
            const decoded_frame& g = got[j - 1];
            const decoded_frame& c = clean[j];
            ASSERT_EQ(g.pcm.size(), c.pcm.size());
            const size_t from = j == k + 1 ? 512 * size_t(c.channels) : 0;
            EXPECT_TRUE(std::equal(g.pcm.begin() + long(from), g.pcm.end(), c.pcm.begin() + long(from)))
                << "frame " << j << " after the damage at " << k;
        }
        // The frame after the gap starts from its predecessor's history: no burst to full
        // scale (the undamaged stream stays below it).
        ASSERT_LT(std::max(peak(clean[k - 1]), peak(clean[k + 1])), 32767);
        EXPECT_LT(peak(got[k]), 32767) << "frame " << k + 1;
    }
}

}  // namespace

namespace {

// Indices of the undamaged stream's frames that the damaged decode does not reproduce
// exactly (matched in order).
std::vector<size_t> frames_not_reproduced(const std::vector<decoded_frame>& clean,
                                          const std::vector<decoded_frame>& got)
{
    std::vector<size_t> missing;
    size_t g = 0;
    for (size_t j = 0; j < clean.size(); ++j) {
        size_t h = g;
        while (h < got.size() && h < g + 4 && got[h].pcm != clean[j].pcm)
            ++h;
        if (h < got.size() && got[h].pcm == clean[j].pcm)
            g = h + 1;
        else
            missing.push_back(j);
    }
    return missing;
}

std::string list(const std::vector<size_t>& v)
{
    std::string s;
    for (size_t x : v)
        s += std::to_string(x) + " ";
    return s;
}

}  // namespace

// One damaged header byte turns a frame of a stereo stream into a mono one, or the reverse.
// Where its side information, read with the wrong layout, does not fit the frame, that
// frame gives no samples and every other frame decodes exactly as in the undamaged stream
// (the one after the gap starts from an older overlap and synthesis history, and with one
// granule per frame that history still shows in the frame after it). Misread fields can
// also happen to fit; then the frame is decoded with them, as a stream that really
// switches would be: most misreadings must not fit.
TEST(DamagedFrames, ChannelModeFlippedInOneHeaderCostsThatFrame)
{
    struct Case {
        const char* name;
        encoding e;
        uint8_t mode_bits;  // the damaged header's mode, in bits 7-6 of its fourth byte
    } cases[] = {
        {"stereo read as mono", {44100, 2, mode_joint_stereo, 128, 40, true, false}, 0xC0},
        {"mono read as stereo", {44100, 1, mode_mono, 64, 40, true, false}, 0x40},
        {"stereo read as mono, CRC", {48000, 2, mode_stereo, 160, 40, true, true}, 0xC0},
        {"MPEG-2 mono read as stereo", {22050, 1, mode_mono, 32, 60, true, false}, 0x00},
        {"MPEG-2 stereo read as mono", {24000, 2, mode_joint_stereo, 64, 60, true, false}, 0xC0},
    };
    for (const Case& c : cases) {
        const bytes s = encode(c.e);
        const std::vector<size_t> starts = frame_starts(s);
        ASSERT_GT(starts.size(), 30u) << c.name;
        const std::vector<decoded_frame> clean = decode_frames(s, 1000);
        ASSERT_EQ(clean.size(), starts.size()) << c.name;
        int rejected = 0;
        int trials = 0;
        for (size_t k = 5; k + 5 < starts.size(); k += 3) {
            bytes d = s;
            d[starts[k] + 3] = uint8_t((d[starts[k] + 3] & 0x3F) | c.mode_bits);
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
            const std::vector<size_t> missing = frames_not_reproduced(clean, got);
            const bool gap = got.size() == clean.size() - 1;
            const bool unfit = said.find("Layer III frame dropped") != std::string::npos;
            EXPECT_TRUE(gap || got.size() == clean.size()) << c.name << " frame " << k;
            if (unfit) {
                EXPECT_TRUE(gap) << c.name << " frame " << k << ": " << said;
                const size_t after = c.e.rate < 32000 ? 2 : 1;
                for (size_t j : missing)
                    EXPECT_TRUE(j >= k && j <= k + after)
                        << c.name << ": damage in frame " << k << ", frames not reproduced: " << list(missing);
                for (const decoded_frame& f : got)
                    EXPECT_LT(peak(f), 32767) << c.name << " frame " << k;
            }
            rejected += unfit;
            trials++;
        }
        // Most misread layouts do not fit.
        EXPECT_GE(4 * rejected, 3 * trials) << c.name << ": " << rejected << " of " << trials;
    }
}

// A damaged bit that the frame's check word covers (Layer I/II allocation, Layer III side
// information) costs that frame: no samples instead of a burst, every frame from the third
// after it (past the synthesis and overlap history) exactly as in the undamaged stream.
TEST(DamagedFrames, DamageUnderTheCheckWordCostsThatFrame)
{
    struct Case {
        const char* name;   // conformance stream, or empty for our encoder's
        size_t byte;        // offset in the frame of the damaged byte
        uint8_t mask;
        const char* said;
    } cases[] = {
        {"l1-fl1", 6, 0x80, "Layer I frame dropped: its check word does not match"},
        {"l2-fl10", 7, 0x10, "Layer II frame dropped: its check word does not match"},
        // MPEG-1 mono with CRC: the top bit of granule 0's global gain (side-information bit 39).
        {"", 6 + 4, 0x01, "Layer III frame dropped: its check word does not match"},
    };
    for (const Case& c : cases) {
        bytes s;
        if (*c.name) {
            s = read_file(std::string(MUPA_SHARED_DIR) + "/conformance/" + c.name + ".bit");
            if (s.empty()) {
                std::printf("%s not found in %s/conformance: case skipped\n", c.name, MUPA_SHARED_DIR);
                continue;
            }
        } else {
            s = encode({44100, 1, mode_mono, 64, 30, true, true});
        }
        const std::vector<size_t> starts = frame_starts(s);
        ASSERT_GT(starts.size(), 20u) << c.name;
        ASSERT_EQ(s[starts[0] + 1] & 1, 0) << c.name << ": has a check word";
        const std::vector<decoded_frame> clean = decode_frames(s, 1000);
        ASSERT_EQ(clean.size(), starts.size()) << c.name;
        for (size_t k : {size_t(3), size_t(12)}) {
            bytes d = s;
            d[starts[k] + c.byte] ^= c.mask;
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
            EXPECT_NE(said.find(c.said), std::string::npos) << c.name << " frame " << k << ": " << said;
            if (got.size() != clean.size() - 1) {
                ADD_FAILURE() << (*c.name ? c.name : "our stream") << " frame " << k << ": " << got.size()
                              << " frames decoded of " << clean.size();
                continue;
            }
            for (size_t j = 0; j < k; ++j)
                EXPECT_EQ(got[j].pcm, clean[j].pcm) << c.name << " frame " << j;
            for (size_t j = k + 3; j < clean.size(); ++j)
                EXPECT_EQ(got[j - 1].pcm, clean[j].pcm) << c.name << " frame " << j;
        }
    }
}

// A stream that really switches between mono and stereo from frame to frame (frames of a
// mono and of a stereo encode, without bit reservoir, taken in turn) decodes every frame,
// each with its own channel count, and none is taken for damaged.
TEST(DamagedFrames, StreamSwitchingChannelModeEveryFrameDecodesWhole)
{
    for (const int rate : {44100, 22050}) {
        const int kbps = rate == 44100 ? 128 : 64;
        const bytes mono = encode({rate, 1, mode_mono, kbps, 40, false, false});
        const bytes stereo = encode({rate, 2, mode_joint_stereo, kbps, 40, false, false});
        const std::vector<size_t> ms = frame_starts(mono);
        const std::vector<size_t> ss = frame_starts(stereo);
        ASSERT_GT(std::min(ms.size(), ss.size()), 30u);
        bytes joined;
        std::vector<int> channels;
        for (size_t k = 0; k < 30; ++k) {
            const bool two = (k % 2 == 1) || (k % 7 == 3);  // mostly alternating, some runs
            const bytes& src = two ? stereo : mono;
            const size_t at = two ? ss[k] : ms[k];
            joined.insert(joined.end(), src.begin() + long(at), src.begin() + long(at) + frame_length(src, at));
            channels.push_back(two ? 2 : 1);
        }
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(joined, 1000, &said);
        EXPECT_EQ(said.find("dropped"), std::string::npos) << rate << ": " << said;
        ASSERT_EQ(got.size(), channels.size()) << rate << ": " << said;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k].channels, channels[k]) << rate << " frame " << k;
    }
}

namespace {

// Sets `n` bits at bit `at` of the bytes from p on, most significant first.
void put_bits(bytes& s, size_t p, size_t at, int n, unsigned int v)
{
    for (int i = 0; i < n; ++i, ++at) {
        const uint8_t mask = uint8_t(0x80u >> (at % 8));
        if ((v >> (n - 1 - i)) & 1u)
            s[p + at / 8] |= mask;
        else
            s[p + at / 8] &= uint8_t(~mask);
    }
}

}  // namespace

// Side information with a field no encoder writes, in a stream without check word, costs
// that frame: no samples, every frame from the second after it as in the undamaged stream.
// MPEG-1 joint stereo: granule 0 of channel 0 starts at side-information bit 20 (after
// main_data_begin, private bits and the scale-factor selections).
TEST(DamagedFrames, SideInformationNoEncoderWritesCostsThatFrame)
{
    struct Case {
        const char* what;
        size_t bit;  // in the side information
        int width;
        unsigned int value;
    } cases[] = {
        {"big_values beyond 288", 20 + 12, 9, 400},
        {"window switching with block type 0", 20 + 33, 3, 4},  // flag 1, block type 0
    };
    const bytes s = encode({44100, 2, mode_joint_stereo, 128, 30, true, false});
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 20u);
    const std::vector<decoded_frame> clean = decode_frames(s, 1000);
    ASSERT_EQ(clean.size(), starts.size());
    for (const Case& c : cases) {
        for (size_t k : {size_t(4), size_t(15)}) {
            bytes d = s;
            put_bits(d, starts[k] + 4, c.bit, c.width, c.value);
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
            EXPECT_NE(said.find("Layer III frame dropped: its side information holds fields no encoder writes"),
                      std::string::npos)
                << c.what << " in frame " << k << ": " << said;
            if (got.size() != clean.size() - 1) {
                ADD_FAILURE() << c.what << " in frame " << k << ": " << got.size() << " frames decoded of "
                              << clean.size();
                continue;
            }
            for (size_t j = 0; j < k; ++j)
                EXPECT_EQ(got[j].pcm, clean[j].pcm) << c.what << " frame " << j;
            for (size_t j = k + 2; j < clean.size(); ++j)
                EXPECT_EQ(got[j - 1].pcm, clean[j].pcm) << c.what << " frame " << j;
        }
    }
}

// A frame that gives no samples does not end the draining of the frames queued behind it:
// a caller that hands over the whole stream at once and then calls without bytes until 0
// gets every other frame (before, 0 for the dropped frame stopped it there).
TEST(DamagedFrames, FrameWithoutSamplesDoesNotEndTheDraining)
{
    const bytes s = encode({44100, 2, mode_joint_stereo, 128, 30, true, false});
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 20u);
    const std::vector<decoded_frame> clean = decode_frames(s, s.size());
    ASSERT_EQ(clean.size(), starts.size());
    bytes d = s;
    put_bits(d, starts[starts.size() - 4] + 4, 20 + 12, 9, 400);  // big_values beyond 288
    std::string said;
    const std::vector<decoded_frame> got = decode_frames(d, d.size(), &said);
    EXPECT_NE(said.find("Layer III frame dropped"), std::string::npos) << said;
    EXPECT_EQ(got.size(), clean.size() - 1) << said;
}

// A stream whose every check word is wrong (a faulty encoder) decodes exactly as the same
// stream with right ones: a mismatch drops a frame only while the stream's check words
// have been shown right. When the words are right again from some frame on, a frame
// damaged under its check word after that is dropped again, and it alone.
TEST(DamagedFrames, StreamWhoseCheckWordsAreAllWrongDecodesAsIfItHadNone)
{
    struct Case {
        const char* name;  // conformance stream, or empty for our encoder's
        size_t byte;       // offset in the frame of a byte the check word covers
        uint8_t mask;
    } cases[] = {{"l1-fl1", 6, 0x80}, {"l2-fl10", 7, 0x10}, {"", 6 + 4, 0x01}};
    for (const Case& c : cases) {
        bytes s;
        if (*c.name) {
            s = read_file(std::string(MUPA_SHARED_DIR) + "/conformance/" + c.name + ".bit");
            if (s.empty()) {
                std::printf("%s not found in %s/conformance: case skipped\n", c.name, MUPA_SHARED_DIR);
                continue;
            }
        } else {
            s = encode({44100, 1, mode_mono, 64, 30, true, true});
        }
        const char* name = *c.name ? c.name : "our stream";
        const std::vector<size_t> starts = frame_starts(s);
        ASSERT_GT(starts.size(), 20u) << name;
        ASSERT_EQ(s[starts[0] + 1] & 1, 0) << name << ": has a check word";
        const std::vector<decoded_frame> clean = decode_frames(s, 1000);
        ASSERT_EQ(clean.size(), starts.size()) << name;
        bytes wrong = s;
        for (size_t p : starts)
            wrong[p + 4] ^= 0xA5;
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(wrong, 1000, &said);
        EXPECT_EQ(said.find("dropped"), std::string::npos) << name << ": " << said;
        ASSERT_EQ(got.size(), clean.size()) << name;
        for (size_t j = 0; j < clean.size(); ++j)
            EXPECT_EQ(got[j].pcm, clean[j].pcm) << name << " frame " << j;

        // Wrong words in the first ten frames only, then frame 15 damaged.
        bytes mixed = s;
        for (size_t k = 0; k < 10; ++k)
            mixed[starts[k] + 4] ^= 0xA5;
        mixed[starts[15] + c.byte] ^= c.mask;
        const std::vector<decoded_frame> after = decode_frames(mixed, 1000, &said);
        EXPECT_NE(said.find("its check word does not match"), std::string::npos) << name << ": " << said;
        ASSERT_EQ(after.size(), clean.size() - 1) << name << ": " << said;
        for (size_t j = 0; j < 15; ++j)
            EXPECT_EQ(after[j].pcm, clean[j].pcm) << name << " frame " << j;
        for (size_t j = 18; j < clean.size(); ++j)
            EXPECT_EQ(after[j - 1].pcm, clean[j].pcm) << name << " frame " << j;
    }
}

// A Layer I/II frame read across a cut (the next frame's header stands inside it) or with
// random bytes put into it (no header where it ends, and codes no encoder writes) gives no
// samples instead of a burst; every frame before it decodes exactly, and every frame from
// the one that follows the synthesis history's reach (512 samples) on.
TEST(DamagedFrames, Layer12FrameAcrossACutOrAnInsertionGivesNoSamples)
{
    struct Case {
        const char* name;
        bool cut;      // else random bytes inserted
        size_t at;     // offset in frame 10
        size_t bytes;  // cut or inserted
        const char* said;
    } cases[] = {
        {"l1-fl5", true, 100, 30, "Layer I frame dropped: it is cut short by the next frame"},
        {"l1-fl5", false, 40, 50, "Layer I frame dropped: it holds codes no encoder writes"},
        {"l2-test32", true, 200, 61, "Layer II frame dropped: it is cut short by the next frame"},
        {"l2-test32", false, 150, 120, "Layer II frame dropped: it holds codes no encoder writes"},
    };
    for (const Case& c : cases) {
        bytes s = read_file(std::string(MUPA_SHARED_DIR) + "/conformance/" + c.name + ".bit");
        if (s.empty()) {
            std::printf("%s not found in %s/conformance: case skipped\n", c.name, MUPA_SHARED_DIR);
            continue;
        }
        std::vector<size_t> starts = frame_starts(s);
        ASSERT_GT(starts.size(), 30u) << c.name;
        s.resize(starts[30]);
        starts.resize(30);
        const std::vector<decoded_frame> clean = decode_frames(s, 1000);
        ASSERT_EQ(clean.size(), starts.size()) << c.name;
        bytes d = s;
        const long p = long(starts[10] + c.at);
        if (c.cut) {
            d.erase(d.begin() + p, d.begin() + p + long(c.bytes));
        } else {
            uint32_t x = 2463534242u;
            bytes junk(c.bytes);
            for (auto& b : junk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = uint8_t(x);
            }
            d.insert(d.begin() + p, junk.begin(), junk.end());
        }
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        ASSERT_EQ(got.size(), clean.size() - 1) << c.name << ": " << said;
        for (size_t j = 0; j < 10; ++j)
            EXPECT_EQ(got[j].pcm, clean[j].pcm) << c.name << " frame " << j;
        const size_t history = got[0].pcm.size() / size_t(got[0].channels) >= 512 ? 1 : 2;
        for (size_t j = 11 + history; j < clean.size(); ++j)
            EXPECT_EQ(got[j - 1].pcm, clean[j].pcm) << c.name << " frame " << j;
        for (const decoded_frame& f : got)
            EXPECT_LT(peak(f), 32767) << c.name;
    }
}

// Junk between two Layer III frames costs no frame: the frame after it steps back into the
// main data before it when its main data begin exactly where the previous frame's ended
// (before, the two frames after the junk could not step back). And after the frames stop
// lining up, a header of the stream's own format is taken without waiting for the frames
// after it only with the stream's check-word flag and emphasis: a false one at the start
// of the junk (here with a check word, in a stream without) is not taken, so its claimed
// length does not swallow the real next header.
TEST(DamagedFrames, JunkBetweenLayer3FramesCostsNoFrame)
{
    const bytes s = encode({44100, 2, mode_joint_stereo, 128, 30, true, false});
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 20u);
    ASSERT_EQ(s[starts[0] + 1], 0xFB);  // no check word
    const std::vector<decoded_frame> clean = decode_frames(s, 1000);
    ASSERT_EQ(clean.size(), starts.size());
    for (const bool false_header : {false, true}) {
        bytes junk;
        if (false_header)
            junk = {0xFF, 0xFA, 0x92, 0x14};  // MPEG-1 Layer III, 44.1 kHz, with a check word
        for (int i = 0; i < 20; ++i)
            junk.push_back(uint8_t(37 * i + 11));
        bytes d = s;
        d.insert(d.begin() + long(starts[13]), junk.begin(), junk.end());
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
        ASSERT_EQ(got.size(), clean.size()) << false_header << ": " << said;
        for (size_t j = 0; j < clean.size(); ++j)
            EXPECT_EQ(got[j].pcm, clean[j].pcm) << false_header << " frame " << j;
    }
}

// A damaged header that drops the check-word flag and claims another bitrate, in a stream
// with check words: it is not taken for the stream's next frame (a header that changes the
// flag is taken only when the header at its end keeps the change, and never unconfirmed),
// so the frames its claimed length covers are not swallowed: only frames next to it are
// lost, and every frame from the fourth after it decodes exactly.
TEST(DamagedFrames, DamagedHeaderChangingTheCheckWordFlagCostsNearbyFramesOnly)
{
    const bytes s = encode({48000, 1, mode_mono, 64, 30, true, true});
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 20u);
    ASSERT_EQ(s[starts[0] + 1], 0xFA);  // check words
    const std::vector<decoded_frame> clean = decode_frames(s, 1000);
    ASSERT_EQ(clean.size(), starts.size());
    bytes d = s;
    d[starts[9] + 1] ^= 0x01;  // no check word
    d[starts[9] + 2] ^= 0x82;  // bitrate index 5 -> 13, padding
    for (const size_t piece : {size_t(100), size_t(1000)}) {
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(d, piece, &said);
        ASSERT_GE(got.size() + 4, clean.size()) << piece << ": " << said;
        const size_t missing = clean.size() - got.size();
        for (size_t j = 13; j < clean.size(); ++j)
            EXPECT_EQ(got[j - missing].pcm, clean[j].pcm) << piece << " frame " << j;
    }
}

// A cut through a Layer III frame's side information or body: the next frame's header
// stands inside its body. The frame gives no samples and ends at that header (before, it
// was decoded from shifted or foreign bytes, or, when its side information did not fit,
// taken to its claimed length, which swallowed the next header): only it and the two
// frames whose main data it held are lost, every frame after them decodes exactly.
TEST(DamagedFrames, CutThroughLayer3FrameCostsNearbyFramesOnly)
{
    const bytes s = encode({32000, 2, mode_stereo, 96, 30, true, false});
    const std::vector<size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 20u);
    const std::vector<decoded_frame> clean = decode_frames(s, 1000);
    ASSERT_EQ(clean.size(), starts.size());
    for (const size_t at : {size_t(8), size_t(12), size_t(16), size_t(24), size_t(40), size_t(200)}) {
        bytes d = s;
        d.erase(d.begin() + long(starts[5] + at), d.begin() + long(starts[5] + at + 30));
        std::string said;
        const std::vector<decoded_frame> got = decode_frames(d, 1000, &said);
        EXPECT_NE(said.find("Layer III frame dropped"), std::string::npos) << at << ": " << said;
        ASSERT_GE(got.size() + 3, clean.size()) << at << ": " << said;
        const size_t missing = clean.size() - got.size();
        for (size_t j = 0; j < 5; ++j)
            EXPECT_EQ(got[j].pcm, clean[j].pcm) << at << " frame " << j;
        for (size_t j = 9; j < clean.size(); ++j)
            EXPECT_EQ(got[j - missing].pcm, clean[j].pcm) << at << " frame " << j;
    }
}
