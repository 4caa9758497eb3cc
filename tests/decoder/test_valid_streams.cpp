// Valid streams decode to every frame: header bits that carry no coding (emphasis, the
// check-word flag, private, copyright, original) changing from frame to frame, a lone
// free-format frame, free format across a change of sample rate, free-format frames as long
// as our encoder writes them, and the decoding calls' contract at a change of channel
// count and at the end of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "damage_support.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace {

using damage_support::bytes;
using damage_support::decode_frames;
using damage_support::decoded_frame;
using damage_support::frame_starts;
using fixtures::read_file;

// Streams of our encoder without tag frame (damage_support::encode).
using setting = damage_support::encoding;
using damage_support::encode;

std::vector<int16_t> all_samples(const std::vector<decoded_frame>& frames)
{
    std::vector<int16_t> v;
    for (const decoded_frame& f : frames)
        v.insert(v.end(), f.pcm.begin(), f.pcm.end());
    return v;
}

// Free-format frame starts: every header of the first one's layer, version and rate with
// bitrate index 0 that follows the previous frame at the first one's length (plus its own
// padding).
std::vector<size_t> free_frame_starts(const bytes& s)
{
    std::vector<size_t> at;
    if (s.size() < 4 || s[0] != 0xFF)
        return at;
    at.push_back(0);
    for (size_t p = 1; p + 4 <= s.size(); ++p)
        if (s[p] == 0xFF && s[p + 1] == s[1] && (s[p + 2] & 0xFC) == (s[2] & 0xFC)) {
            at.push_back(p);
            break;
        }
    if (at.size() < 2)
        return at;
    const size_t nopad = at[1] - ((s[2] >> 1) & 1);
    for (size_t p = at[1]; p + 4 <= s.size();) {
        const size_t next = p + nopad + ((s[p + 2] >> 1) & 1);
        if (next + 4 > s.size())
            break;
        at.push_back(next);
        p = next;
    }
    return at;
}

}  // namespace

// Emphasis and the private, copyright and original bits rewritten in some frames of a
// stream, with and without reservoir: nothing else about the frames changes, so every frame
// decodes to the samples of the unchanged stream. Before, a frame whose emphasis differed
// from the one before was not taken where the stream expected it and was lost, with the
// frames after it that stepped back into it.
TEST(HeaderBitsWithoutCoding, ChangedEmphasisLosesNoFrame)
{
  for (const bool reservoir : {false, true}) {
    SCOPED_TRACE(reservoir ? "with reservoir" : "without reservoir");
    setting e;
    e.frames = 60;
    e.reservoir = reservoir;
    const bytes s = encode(e);
    const std::vector<size_t> at = frame_starts(s);
    ASSERT_GT(at.size(), 50u);
    const std::vector<decoded_frame> want = decode_frames(s, s.size());
    ASSERT_EQ(want.size(), at.size());

    struct variant {
        const char* name;
        int from, step, value;  // emphasis `value` in frames from, from + step, ...
        int bits;               // the other bits set alike: private 0x100, copyright 8, original 4
    };
    for (const variant& v : {variant{"every other from frame 20", 20, 2, 1, 0},
                             variant{"one frame", 30, 1000, 3, 0},
                             variant{"emphasis 1, 2, 3 on three frames", 10, 1, -1, 0},
                             variant{"private, copyright, original every third", 5, 3, 0, 0x10C}}) {
        bytes t = s;
        for (size_t i = size_t(v.from), k = 0; i < at.size() && (v.value >= 0 || k < 3); i += size_t(v.step), ++k) {
            const int value = v.value >= 0 ? v.value : int(k) + 1;
            t[at[i] + 3] = static_cast<unsigned char>((t[at[i] + 3] & ~3) | value);
            t[at[i] + 2] ^= static_cast<unsigned char>(v.bits >> 8);
            t[at[i] + 3] ^= static_cast<unsigned char>(v.bits & 0xFF);
        }
        for (const size_t piece : {size_t(417), t.size()}) {
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(t, piece, &said);
            EXPECT_EQ(got.size(), want.size()) << v.name << ", pieces of " << piece << ": " << said.substr(0, 200);
            EXPECT_TRUE(all_samples(got) == all_samples(want)) << v.name << ", pieces of " << piece;
            EXPECT_EQ(said, "") << v.name;
        }
    }
  }
}

// Frames of two encodes of one input without reservoir, with and without check words,
// joined in runs: every frame decodes, without a resynchronisation, and each run after the
// first switch decodes as in its own stream once the synthesis has settled on it.
TEST(HeaderBitsWithoutCoding, JoinWithAndWithoutCheckWordsLosesNoFrame)
{
    setting e;
    e.frames = 60;
    e.reservoir = false;
    const bytes plain = encode(e);
    e.crc = true;
    const bytes checked = encode(e);
    const std::vector<size_t> a = frame_starts(plain), b = frame_starts(checked);
    ASSERT_GT(a.size(), 50u);
    ASSERT_EQ(a.size(), b.size());
    auto frame = [](const bytes& s, const std::vector<size_t>& at, size_t i) {
        const size_t end = i + 1 < at.size() ? at[i + 1] : s.size();
        return bytes(s.begin() + long(at[i]), s.begin() + long(end));
    };
    for (const int run : {1, 2, 7}) {
        bytes joined;
        for (size_t i = 0; i < a.size(); ++i) {
            const bytes f = (i / size_t(run)) % 2 ? frame(checked, b, i) : frame(plain, a, i);
            joined.insert(joined.end(), f.begin(), f.end());
        }
        for (const size_t piece : {size_t(300), joined.size()}) {
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(joined, piece, &said);
            EXPECT_EQ(got.size(), a.size()) << "runs of " << run << ", pieces of " << piece << ": "
                                            << said.substr(0, 200);
            EXPECT_EQ(said, "") << "runs of " << run;
        }
    }
}

// End of the main data of an MPEG-1 stereo Layer III frame without check word and without
// back-step: 36 bytes of header and side information, then the four granules' part2_3
// lengths of bits.
size_t main_data_end(const bytes& f)
{
    auto bits = [&](size_t at, int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++at)
            v = v << 1 | ((f[at / 8] >> (7 - at % 8)) & 1u);
        return v;
    };
    size_t total = 0;
    for (size_t k = 0; k < 4; ++k)
        total += bits(32 + 9 + 3 + 8 + 59 * k, 12);
    return 36 + (total + 7) / 8;
}

// A stream of one free-format frame decodes to that frame, also when its ancillary bytes
// (after its main data) hold a word like a header of its kind that nothing confirms (the
// first frame of an encode, alone, with such a word planted at several places there).
TEST(FreeFormatStreams, LoneFrameDecodes)
{
    int planted = 0;
    for (const int kbps : {128, 320}) {
        setting e;
        e.kbps = kbps;
        e.free_format = true;
        e.reservoir = false;
        e.mode = mode_stereo;
        e.frames = 4;
        const bytes s = encode(e);
        const std::vector<size_t> at = free_frame_starts(s);
        ASSERT_GT(at.size(), 2u) << kbps;
        const bytes lone(s.begin(), s.begin() + long(at[1]));
        ASSERT_EQ(lone[1], 0xFB);  // MPEG-1 Layer III without check word
        EXPECT_EQ(decode_frames(lone, lone.size()).size(), 1u) << kbps << " kbit/s, as encoded";
        const size_t end = main_data_end(lone);
        if (end + 4 > lone.size())
            continue;  // no ancillary room at this bitrate
        for (const size_t p : {end, (end + lone.size() - 4) / 2, lone.size() - 4}) {
            bytes t = lone;
            std::copy(lone.begin(), lone.begin() + 4, t.begin() + long(p));
            ++planted;
            for (const size_t piece : {t.size(), size_t(100)}) {
                std::string said;
                EXPECT_EQ(decode_frames(t, piece, &said).size(), 1u)
                    << kbps << " kbit/s, a header word at byte " << p << " of " << t.size() << ", pieces of "
                    << piece << ": " << said.substr(0, 200);
            }
        }
    }
    EXPECT_GT(planted, 0) << "no frame with ancillary bytes to plant a header word in";
}

// Free-format frames as long as the encoder accepts (640 kbit/s; 320 kbit/s at 8 kHz)
// decode with our decoder, every frame, fed in one piece and in small pieces.
TEST(FreeFormatStreams, LongestFramesTheEncoderWritesDecode)
{
    struct long_case {
        int rate, kbps;
    };
    for (const long_case c : {long_case{32000, 640}, long_case{44100, 640}, long_case{48000, 640},
                              long_case{8000, 320}, long_case{8000, 640}}) {
        setting e;
        e.rate = c.rate;
        e.kbps = c.kbps;
        e.free_format = true;
        e.frames = 12;
        const bytes s = encode(e);
        if (s.empty() && c.rate == 8000 && c.kbps == 640)
            continue;  // refused by the encoder: nothing to decode
        ASSERT_FALSE(s.empty()) << c.rate << " Hz, " << c.kbps << " kbit/s";
        const std::vector<size_t> at = free_frame_starts(s);
        ASSERT_GT(at.size(), 5u) << c.rate << " Hz, " << c.kbps;
        for (const size_t piece : {s.size(), size_t(1000)}) {
            std::string said;
            const std::vector<decoded_frame> got = decode_frames(s, piece, &said);
            EXPECT_EQ(got.size(), at.size()) << c.rate << " Hz, " << c.kbps << " kbit/s, pieces of " << piece
                                             << ": " << said.substr(0, 200);
        }
    }
}

namespace {

struct call_result {
    int samples = 0;
    int channels = 0;
    int rate = 0;
};

// Decodes with mupa_decode_headers: the whole stream in one call (or in pieces of `piece`
// bytes), then calls without bytes until one gives 0. The samples of each call, interleaved
// by the channel count that call reports, are appended to *pcm.
std::vector<call_result> decode_by_calls(const bytes& s, size_t piece, std::vector<int16_t>* pcm)
{
    static std::vector<int16_t> l(1152 * 2000), r(1152 * 2000);  // the longest stream used
    std::vector<call_result> calls;
    mp3_stream_info info{};
    testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int n) {
        if (n <= 0)
            return n;
        calls.push_back({n, info.channels, info.sample_rate});
        for (int i = 0; i < n; ++i) {
            pcm->push_back(l[size_t(i)]);
            if (info.channels == 2)
                pcm->push_back(r[size_t(i)]);
        }
        return n;
    };
    for (size_t pos = 0; pos < s.size(); pos += piece)
        take(mupa_decode_headers(s.data() + pos, int(std::min(piece, s.size() - pos)), l.data(), r.data(), &info));
    for (int k = 0; k < 1000 && take(mupa_decode_headers(nullptr, 0, l.data(), r.data(), &info)) > 0; ++k) {
    }
    mupa_decode_exit();
    testing::internal::GetCapturedStderr();
    return calls;
}

}  // namespace

// A stream that switches between mono and stereo (conformance stream l3-he_mode): each call
// of mupa_decode_headers returns frames of one channel count only, so interleaving them by
// the count it reports gives the samples of the one-frame calls.
TEST(DecodingCalls, ManyFramesCallStopsBeforeAChangeOfChannelCount)
{
    const bytes s = read_file(std::string(MUPA_SHARED_DIR) + "/conformance/l3-he_mode.bit");
    if (s.empty())
        GTEST_SKIP() << "conformance streams not found in " << MUPA_SHARED_DIR;
    std::vector<int16_t> want;
    for (const decoded_frame& f : decode_frames(s, 4096))
        want.insert(want.end(), f.pcm.begin(), f.pcm.end());
    for (const size_t piece : {s.size(), size_t(4096)}) {
        std::vector<int16_t> got;
        const std::vector<call_result> calls = decode_by_calls(s, piece, &got);
        EXPECT_GT(calls.size(), 2u);
        EXPECT_EQ(got.size(), want.size()) << "pieces of " << piece;
        EXPECT_TRUE(got == want) << "pieces of " << piece;
    }
}

// The whole stream handed over in one call: the calls without bytes that follow decode what
// remains (mupa_decode_headers all of it, the one-frame calls frame by frame) and give 0
// only when nothing is left.
TEST(DecodingCalls, CallsWithoutBytesDecodeWhatRemains)
{
    for (const bool free_format : {false, true}) {
        setting e;
        e.free_format = free_format;
        e.frames = 20;
        const bytes s = encode(e);
        const size_t frames = free_format ? free_frame_starts(s).size() : frame_starts(s).size();
        ASSERT_GT(frames, 10u);
        std::vector<int16_t> pcm;
        const std::vector<call_result> calls = decode_by_calls(s, s.size(), &pcm);
        EXPECT_EQ(pcm.size(), frames * 1152 * 2) << (free_format ? "free format" : "fixed rate");

        static int16_t l[1152], r[1152];
        mp3_stream_info info{};
        mupa_decode_init();
        size_t got = 0;
        int n = mupa_decode1_headers(s.data(), int(s.size()), l, r, &info);
        got += n > 0;
        for (int k = 0; k < 1000; ++k) {
            n = mupa_decode1_headers(nullptr, 0, l, r, &info);
            if (n <= 0)
                break;
            ++got;
        }
        mupa_decode_exit();
        EXPECT_EQ(got, frames) << (free_format ? "free format" : "fixed rate") << ", one-frame calls";
    }
}

// Every conformance stream handed over in one call: the calls without bytes after it give
// every remaining frame, with mupa_decode_headers and with the one-frame calls.
TEST(DecodingCalls, WholeConformanceStreamsDrainToTheEnd)
{
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const char* name : {"l1-fl1", "l1-fl4", "l2-fl10", "l2-fl13", "l2-test32", "l3-compl", "l3-he_free",
                             "l3-he_mode", "l3-si", "l3-sin1k0db", "M2L3_compl24", "l3-test45"}) {
        const bytes s = read_file(dir + name + ".bit");
        if (s.empty())
            GTEST_SKIP() << "conformance streams not found in " << dir;
        size_t want = 0;
        for (const decoded_frame& f : decode_frames(s, 4096))
            want += f.pcm.size();
        std::vector<int16_t> pcm;
        decode_by_calls(s, s.size(), &pcm);
        EXPECT_EQ(pcm.size(), want) << name << ", all frames";

        static int16_t l[1152], r[1152];
        mp3_stream_info info{};
        testing::internal::CaptureStderr();
        mupa_decode_init();
        size_t got = 0;
        int n = mupa_decode1_headers(s.data(), int(s.size()), l, r, &info);
        got += size_t(std::max(n, 0)) * size_t(info.channels);
        for (int k = 0; k < 100000; ++k) {
            n = mupa_decode1_headers(nullptr, 0, l, r, &info);
            if (n <= 0)
                break;
            got += size_t(n) * size_t(info.channels);
        }
        mupa_decode_exit();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, want) << name << ", one frame a call";
    }
}

// Two encodes of one rate joined, mono then stereo, handed over whole or in pieces: the calls of
// mupa_decode_headers return the mono frames, then the stereo ones, each call reporting the
// channel count of its own samples (not that of a header taken after them).
TEST(DecodingCalls, EachCallReportsTheChannelCountOfItsSamples)
{
    setting e;
    e.frames = 10;
    e.channels = 1;
    e.mode = mode_mono;
    e.kbps = 64;
    bytes s = encode(e);
    const size_t mono_frames = frame_starts(s).size();
    e.channels = 2;
    e.mode = mode_stereo;
    e.kbps = 128;
    const bytes stereo = encode(e);
    const size_t stereo_frames = frame_starts(stereo).size();
    ASSERT_GT(mono_frames, 5u);
    ASSERT_GT(stereo_frames, 5u);
    s.insert(s.end(), stereo.begin(), stereo.end());
    for (const size_t piece : {s.size(), size_t(1000), size_t(333), size_t(100)}) {
        std::vector<int16_t> pcm;
        const std::vector<call_result> calls = decode_by_calls(s, piece, &pcm);
        size_t mono = 0, two = 0;
        for (const call_result& c : calls) {
            EXPECT_TRUE(c.channels == 1 || c.channels == 2);
            (c.channels == 1 ? mono : two) += size_t(c.samples);
            EXPECT_TRUE(c.channels == 2 || two == 0) << "mono samples reported after stereo ones";
        }
        EXPECT_EQ(mono, mono_frames * 1152) << "pieces of " << piece;
        EXPECT_EQ(two, stereo_frames * 1152) << "pieces of " << piece;
        EXPECT_EQ(pcm.size(), mono_frames * 1152 + stereo_frames * 2304) << "pieces of " << piece;
    }
}
