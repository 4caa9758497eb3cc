// Resynchronisation after junk inside a stream: the unrestricted header search that follows
// lost sync must not settle on a false header of another format found in the junk (it would
// then skip every real frame that follows), and must find the real frames after the junk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mupa.h"
#include "mupa_decode.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr int kFrames = 24;     // frames of the encoded stream
constexpr int kBefore = 10;     // frames ahead of the junk
constexpr int kSamples = 1152;  // MPEG-1 Layer III samples per channel per frame

// MPEG-1 Layer III, 44.1 kHz, 128 kbit/s, joint stereo, without CRC.
constexpr uint32_t kStreamHeader = 0xFFFB9040u;
// MPEG-2.5 Layer III, 12 kHz, 64 kbit/s, joint stereo, without CRC: 384-byte frames.
constexpr uint32_t kFalseHeader = 0xFFE38440u;

uint32_t next(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// A CBR stream without tag frame and without bit reservoir, so that every frame decodes on
// its own (no frame after the junk loses its samples to a back-step into the junk).
bytes encode_stream()
{
    mupa_settings* s = mupa_init();
    if (s == nullptr)
        return {};
    mupa_set_in_samplerate(s, 44100);
    mupa_set_out_samplerate(s, 44100);
    mupa_set_num_channels(s, 2);
    mupa_set_mode(s, mode_joint_stereo);
    mupa_set_VBR(s, vbr_off);
    mupa_set_brate(s, 128);
    mupa_set_bWriteVbrTag(s, 0);
    mupa_set_disable_reservoir(s, 1);
    mupa_set_quality(s, 7);
    bytes out;
    if (mupa_init_params(s) != 0) {
        mupa_close(s);
        return out;
    }
    const int n = (kFrames - 2) * kSamples;
    std::vector<int16_t> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    uint32_t x = 777;
    for (int i = 0; i < n; ++i) {
        l[size_t(i)] = int16_t((i * 97 % 4000) * 4 - 8000 + int(next(x) >> 22));
        r[size_t(i)] = int16_t((i * 61 % 3000) * 5 - 7500);
    }
    std::vector<unsigned char> buf(1 << 17);
    for (int off = 0; off < n; off += kSamples) {
        const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, kSamples, buf.data(),
                                         int(buf.size()));
        if (k < 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    }
    const int k = mupa_encode_flush(s, buf.data(), int(buf.size()));
    if (k > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    mupa_close(s);
    return out;
}

// Start offsets of the frames (all of the stream's one format: 417 bytes, 418 padded).
std::vector<size_t> frame_starts(const bytes& s)
{
    std::vector<size_t> at;
    size_t p = 0;
    while (p + 4 <= s.size()) {
        const uint32_t h = uint32_t(s[p]) << 24 | uint32_t(s[p + 1]) << 16 | uint32_t(s[p + 2]) << 8 | s[p + 3];
        if ((h & 0xFFFFFC00u) != (kStreamHeader & 0xFFFFFC00u))
            break;
        at.push_back(p);
        p += 417 + ((h >> 9) & 1);
    }
    if (p != s.size())
        at.clear();
    return at;
}

void put_word(bytes& b, uint32_t w)
{
    for (int k = 24; k >= 0; k -= 8)
        b.push_back(static_cast<unsigned char>(w >> k));
}

// n random bytes that never start a sync word.
void put_noise(bytes& b, size_t n, uint32_t& seed)
{
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<unsigned char>(next(seed) % 255));
}

struct decoded {
    std::vector<int16_t> left, right;
    int sample_rate = 0;
    int resync_messages = 0;
    bool failed = false;
};

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Decodes as the front end does: a call without bytes first (it drains a queued frame),
// else the next piece of `piece` bytes; at the end calls without bytes until several in a
// row give nothing (a call may only take a header or finish a frame's tail).
decoded decode(const bytes& s, size_t piece)
{
    static int16_t l[kSamples], r[kSamples];
    decoded d;
    mp3_stream_info info{};
    testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int n) {
        if (n < 0)
            d.failed = true;
        for (int i = 0; i < n; ++i) {
            d.left.push_back(l[i]);
            d.right.push_back(r[i]);
        }
        if (info.header_parsed)
            d.sample_rate = info.sample_rate;
        return n;
    };
    size_t pos = 0;
    int idle = 0;
    for (int calls = 0; calls < 1000000 && !d.failed && idle < 3; ++calls) {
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
    d.resync_messages = count_of(testing::internal::GetCapturedStderr(), "bitstream problem: resyncing...\n");
    return d;
}

// The real frames after the junk decode at the stream's rate, and once the decoder's filter
// history holds only frames after the junk again, to the very samples of the undamaged
// stream.
void expect_tail_decoded(const decoded& got, const decoded& ref, int frames_after, const std::string& what)
{
    ASSERT_FALSE(got.failed) << what;
    EXPECT_EQ(got.sample_rate, 44100) << what;
    ASSERT_GE(got.left.size(), ref.left.size()) << what;
    const size_t tail = size_t(frames_after - 1) * kSamples;
    ASSERT_GT(tail, 0u);
    const size_t g0 = got.left.size() - tail, r0 = ref.left.size() - tail;
    size_t bad = 0;
    for (size_t i = 0; i < tail; ++i)
        bad += got.left[g0 + i] != ref.left[r0 + i] || got.right[g0 + i] != ref.right[r0 + i];
    EXPECT_EQ(bad, 0u) << what << ": samples of the last frames differ from the undamaged stream";
}

struct Resync : ::testing::Test {
    bytes stream;
    std::vector<size_t> starts;
    void SetUp() override
    {
        stream = encode_stream();
        starts = frame_starts(stream);
        ASSERT_EQ(starts.size(), size_t(kFrames)) << "unexpected stream layout";
    }
    bytes spliced(const bytes& junk) const
    {
        bytes b(stream.begin(), stream.begin() + long(starts[kBefore]));
        b.insert(b.end(), junk.begin(), junk.end());
        b.insert(b.end(), stream.begin() + long(starts[kBefore]), stream.end());
        return b;
    }
};

}  // namespace

// Junk holding a planted MPEG-2.5 12 kHz header, with or without a false frame of the
// stream's own format right ahead of it. The false own-format frame (silent) is taken, as
// any header of the stream's format after lost sync is; the unrestricted search after it
// then meets the 12 kHz header where that frame ends and must skip it, since no header
// follows its frame, and go on to the real frames (taking it would restrict the search to
// 12 kHz headers for good). Every real frame is decoded; each stretch of skipped bytes
// gives one message.
TEST_F(Resync, PlantedHeaderOfAnotherFormatInJunkIsSkipped)
{
    struct plan {
        const char* name;
        bool own_format_frame;  // a silent false frame of the stream's format leads the junk
        int messages;
        int extra_frames;       // samples of the false frame, in frames
    };
    const plan plans[] = {
        {"12 kHz header alone", false, 1, 0},
        {"own-format false frame, then 12 kHz header", true, 2, 1},
    };
    for (const size_t piece : {size_t(1024), size_t(100), size_t(1) << 20}) {
        const decoded ref = decode(stream, piece);
        ASSERT_EQ(ref.left.size(), size_t(kFrames) * kSamples);
        EXPECT_EQ(ref.resync_messages, 0);
        for (const plan& p : plans) {
            const std::string what = std::string(p.name) + ", pieces of " + std::to_string(piece);
            uint32_t seed = 0x2026u;
            bytes junk;
            put_noise(junk, 300, seed);
            if (p.own_format_frame) {
                put_word(junk, kStreamHeader);
                junk.insert(junk.end(), 413, 0);  // zero side information: a silent frame
            }
            put_word(junk, kFalseHeader);
            // Plausible side information and data: main_data_begin 0, then noise.
            junk.push_back(0);
            put_noise(junk, 379 + 500, seed);

            const decoded got = decode(spliced(junk), piece);
            EXPECT_EQ(got.left.size(), size_t(kFrames + p.extra_frames) * kSamples) << what;
            EXPECT_EQ(got.resync_messages, p.messages) << what;
            expect_tail_decoded(got, ref, kFrames - kBefore, what);
        }
    }
}

// About 700 KB of random bytes between two frames: false headers of every format lie in
// them, some of the stream's own; whatever the decoder makes of the junk (false frames of
// the stream's format give samples), it comes back to the real frames after it. Without
// the confirmation of the header after lost sync, the search ends tied to a false format
// for every seed here when the junk is queued at once, and for seed 3 in pieces of 1 KB.
// (A false frame of the stream's format just ahead of the real frames may still take
// their bytes as its main data, as damaged side information does; none of these seeds
// has one.)
TEST_F(Resync, LongRandomJunkDoesNotLoseTheFramesAfterIt)
{
    for (const size_t piece : {size_t(1024), size_t(1) << 21}) {
        const decoded ref = decode(stream, piece);
        ASSERT_EQ(ref.left.size(), size_t(kFrames) * kSamples);
        for (uint32_t s = 1; s <= 8; ++s) {
            uint32_t seed = s * 2654435761u + 1u;
            bytes junk(700000 + next(seed) % 1000);
            for (auto& c : junk)
                c = static_cast<unsigned char>(next(seed));
            const decoded got = decode(spliced(junk), piece);
            const std::string what = "seed " + std::to_string(s) + ", pieces of " + std::to_string(piece);
            EXPECT_GE(got.resync_messages, 1) << what;
            expect_tail_decoded(got, ref, kFrames - kBefore, what);
        }
    }
}
