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
