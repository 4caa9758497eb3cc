// Encoding calls and stream control, through the public interface: whole
// streams checked by the shared checker, frame counts and padding, the bytes
// handed out first, error results, gapless joins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mp3_stream_check.h"
#include "mupa_decode.h"
#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "test_encode_support.h"
#include "vbr_tag_reader.h"

using enctest::encode_all;
using enctest::make_encoder;
using enctest::make_signal;
using enctest::sig_kind;

namespace {

// Audio frames of a stream (the VBR/Info tag frame, when present, is not counted).
int audio_frames(const std::vector<uint8_t>& bytes, bool has_tag) {
    // A stream that does not walk is recorded as a failure, but a count is still returned, so the
    // caller's own comparison runs as well.
    bool ok = false;
    const auto frames = streamcheck::walk_frames(bytes, &ok);
    EXPECT_TRUE(ok) << "stream does not walk to its end";
    // The size is made signed before the tag frame is taken off, so an empty list gives -1 and not
    // a huge unsigned number.
    return static_cast<int>(frames.size()) - (has_tag ? 1 : 0);
}

// Writes the stream, lets the library rewrite its tag frame, reads it back.
std::vector<uint8_t> finish_file(mupa_settings* s, const std::vector<uint8_t>& bytes,
                                 const std::string& name) {
    const std::string path = streamcheck::write_temp(name, bytes);
    EXPECT_FALSE(path.empty());
    // Mode r+b opens the file for update without emptying it, which the rewrite in place needs.
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return bytes;
    // The tag is written from what the encoder gathered, so finish_file has to run after the flush
    // and before mupa_close.
    mupa_mp3_tags_fid(s, f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    // At most the original number of bytes is read back, and the resize below drops whatever a
    // short read did not fill.
    std::vector<uint8_t> out(bytes.size());
    const size_t got = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    out.resize(got);
    return out;
}

}  // namespace

// ---- Whole streams accepted by the checker ----

struct stream_case {
    // Not owned: it points into the strings that stream_cases keeps in a static vector.
    const char* name;
    sig_kind sig;
    int rate;
    int channels;
    int vbr;         // vbr_mode
    int crc;
    int no_reservoir;
    int free_format_kbps;  // 0: no free format
    // The default lets the constant bitrate cases be listed with eight values.
    int yb = 0;            // experimental psychoacoustic tuning
};

class CheckedStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(CheckedStream, CheckerFindsNoError) {
    if (!streamcheck::mp3check_available()) GTEST_SKIP() << "mp3check.py or python3 not available";
    const stream_case& c = GetParam();
    // The options are set in the callback, while the settings can still be changed; make_encoder
    // returns an encoder that is ready for samples.
    mupa_settings* s = make_encoder(c.rate, c.channels, [&](mupa_settings* st) {
        mupa_set_VBR(st, c.vbr);
        if (c.vbr == vbr_abr) mupa_set_VBR_mean_bitrate_kbps(st, 96);
        mupa_set_error_protection(st, c.crc);
        mupa_set_disable_reservoir(st, c.no_reservoir);
        if (c.yb) mupa_set_exp_ybpsytune(st, 1);
        if (c.free_format_kbps > 0) {
            mupa_set_free_format(st, 1);
            mupa_set_brate(st, c.free_format_kbps);
        }
    });
    ASSERT_NE(s, nullptr);
    // Three tenths of a second is 13230 samples at 44100 Hz, a little over eleven frames, and 2400
    // samples at 8000 Hz.
    const int n = c.rate * 3 / 10;
    const auto l = make_signal(c.sig, n, c.rate, 0);
    const auto r = make_signal(c.sig, n, c.rate, 1);
    const auto res = encode_all(s, l, c.channels == 2 ? r : std::vector<int16_t>{});
    ASSERT_EQ(res.status, 0);
    // The checker has to see the finished file, so the stream is written once for the tag rewrite
    // and then again, under the same name, with the final bytes.
    const auto bytes = finish_file(s, res.bytes, std::string("stream_") + c.name + ".mp3");
    const auto check = streamcheck::run_mp3check(streamcheck::write_temp(std::string("stream_") + c.name + ".mp3", bytes));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(streamcheck::json_int(check.output, "count1_overruns", 0), 0);
    mupa_close(s);
}

std::vector<stream_case> stream_cases() {
    std::vector<stream_case> v;
    static std::vector<std::string> names;  // keep the generated names alive
    // The cases hold c_str() pointers, and a reallocation would move short strings, whose
    // characters live inside the string object. One call adds 10 + 16 = 26 names, so the reserved
    // room is enough.
    names.reserve(64);
    const sig_kind sigs[] = {sig_kind::tone, sig_kind::noise, sig_kind::silence, sig_kind::clicks};
    const char* sig_names[] = {"tone", "noise", "silence", "clicks"};
    const int rates[] = {44100, 48000, 32000, 22050, 8000};
    // Every rate in mono and stereo at constant bitrate, the signals taking turns.
    for (int ri = 0; ri < 5; ++ri)
        for (int ch = 1; ch <= 2; ++ch) {
            // The sum shifts the signal with both rate and channel count: 44100 Hz gets noise in
            // mono and silence in stereo, 22050 Hz gets tone in mono and noise in stereo.
            const int si = (ri + ch) % 4;
            names.push_back(std::string("cbr_") + sig_names[si] + "_" + std::to_string(rates[ri]) +
                            (ch == 1 ? "_mono" : "_stereo"));
            v.push_back({names.back().c_str(), sigs[si], rates[ri], ch, vbr_off, 0, 0, 0});
        }
    // Rate control methods and stream options, each on an MPEG-1 stereo and a
    // lower-rate mono stream.
    struct opt { const char* tag; int vbr, crc, nores, ff, yb; };
    // The ff column is only a switch here; the bitrate is chosen further down, once the sample
    // rate is known.
    const opt opts[] = {{"abr", vbr_abr, 0, 0, 0, 0},   {"vbr", vbr_kvzq, 0, 0, 0, 0},
                        {"vbrzq", vbr_zq, 0, 0, 0, 0},  {"crc", vbr_off, 1, 0, 0, 0},
                        {"nores", vbr_off, 0, 1, 0, 0}, {"free", vbr_off, 0, 0, 1, 0},
                        {"yb", vbr_off, 0, 0, 0, 1},    {"ybabr", vbr_abr, 0, 0, 0, 1}};
    int k = 0;
    for (const opt& o : opts)
        for (int variant = 0; variant < 2; ++variant, ++k) {
            // k is odd for the second variant, so k % 4 is 1 or 3 and the mono streams alternate
            // between 8000 and 22050 Hz: abr runs at 8000, vbr at 22050.
            const int rate = variant == 0 ? 44100 : (k % 4 == 1 ? 8000 : 22050);
            const int ch = variant == 0 ? 2 : 1;
            // k is even for the stereo variant, which therefore gets tone or silence, while the
            // mono variant gets noise or clicks.
            const int si = k % 4;
            names.push_back(std::string(o.tag) + "_" + sig_names[si] + "_" + std::to_string(rate));
            // Free format takes 200 kbit/s at 44100 Hz and 40 at the lower rates; 0 leaves it
            // switched off.
            const int ff = o.ff ? (rate >= 32000 ? 200 : 40) : 0;
            v.push_back({names.back().c_str(), sigs[si], rate, ch, o.vbr, o.crc, o.nores, ff, o.yb});
        }
    return v;
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates. Names added to stream_cases have to keep to that.
INSTANTIATE_TEST_SUITE_P(Streams, CheckedStream, ::testing::ValuesIn(stream_cases()),
                         [](const ::testing::TestParamInfo<stream_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Frame counts and padding ----

TEST(EncodeFlush, FrameCountAndPaddingFollowTheSampleCount) {
    // A frames value of -1 means that no fixed count is expected and that only the relation
    // between frames and padding is checked.
    struct row { int n; int frames; };
    // For 44100 samples, 40 frames hold 46080, and taking off the delay of 576 and the input
    // leaves 1404 of padding. With 576 samples, two frames leave exactly 1152, the smallest
    // padding allowed.
    const row rows[] = {{0, 2}, {1152, 3}, {44100, 40}, {1, -1}, {1151, -1}, {1153, -1},
                        {5000, -1}, {2303, -1}, {576, -1}};
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.n);
        mupa_settings* s = make_encoder(44100, 2);
        ASSERT_NE(s, nullptr);
        const auto l = make_signal(sig_kind::tone, rw.n, 44100, 0);
        const auto r = make_signal(sig_kind::tone, rw.n, 44100, 1);
        const auto res = encode_all(s, l, r, 1000);
        ASSERT_EQ(res.status, 0);
        const auto bytes = finish_file(s, res.bytes, "padding.mp3");
        const int f = audio_frames(bytes, true);
        if (rw.frames >= 0) {
            EXPECT_EQ(f, rw.frames);
        }
        const int padding = mupa_get_encoder_padding(s);
        // The frames hold the encoder delay, the input and the padding and nothing else, so the
        // padding is what remains: 3 * 1152 - 576 - 1152 = 1728 for one frame of input.
        EXPECT_EQ(1152 * f - 576 - rw.n, padding);
        EXPECT_GE(padding, 1152);
        // The range from 1152 to 2303 is exactly one frame wide, so for a given sample count a
        // single frame count satisfies it.
        EXPECT_LE(padding, 2303);

        // The tag written into the finished file reports the same padding.
        const size_t at = streamcheck::id3v2_length(bytes);
        vbr_tag_data tag{};
        ASSERT_EQ(GetVbrTag(&tag, bytes.data() + at, static_cast<int>(bytes.size() - at)), 1);
        EXPECT_EQ(tag.enc_padding, padding);
        EXPECT_EQ(tag.enc_delay, 576);
        // The tag's frame count leaves out the tag frame itself, in the same way as audio_frames.
        EXPECT_EQ(tag.frames, f);
        mupa_close(s);
    }
}

TEST(EncodeFlush, MpegTwoPaddingStaysWithinOneFrame) {
    // A frame holds 576 samples at this rate, and the counts lie on both sides of a frame border:
    // 576 samples fill 4 frames with padding 1152, and 577 need a fifth, which gives 5 * 576 - 576
    // - 577 = 1727.
    for (int n : {0, 1, 575, 576, 577, 22050}) {
        SCOPED_TRACE(n);
        mupa_settings* s = make_encoder(22050, 1);
        ASSERT_NE(s, nullptr);
        const auto res = encode_all(s, make_signal(sig_kind::noise, n, 22050, 0), {});
        ASSERT_EQ(res.status, 0);
        // Whether a tag frame was written is asked of the encoder, not assumed for this format,
        // because a wrong guess would shift the count by one frame.
        const int f = audio_frames(finish_file(s, res.bytes, "padding2.mp3"), mupa_get_bWriteVbrTag(s) != 0);
        const int padding = mupa_get_encoder_padding(s);
        EXPECT_EQ(576 * f - 576 - n, padding);
        EXPECT_GE(padding, 1152);
        EXPECT_LE(padding, 1152 + 575);
        mupa_close(s);
    }
}

// Under resampling the padding counts the output samples the input really
// gives, and every one of them is covered by the frames.
TEST(EncodeFlush, ResampledPaddingIsTheRealOne) {
    struct row { int in, out, n; };
    // The sample counts include ones that do not divide evenly: 44101 samples at 2:1 give 22050.5,
    // which counts as 22051.
    const row rows[] = {{44100, 22050, 44100}, {44100, 22050, 44101}, {96000, 48000, 30000},
                        {48000, 44100, 48000}, {22050, 44100, 10000}, {32000, 48000, 7777}};
    for (const row& rw : rows) {
        SCOPED_TRACE(std::to_string(rw.in) + " -> " + std::to_string(rw.out) + ", n " + std::to_string(rw.n));
        mupa_settings* s = make_encoder(rw.in, 2, [&](mupa_settings* st) {
            mupa_set_out_samplerate(st, rw.out);
        });
        ASSERT_NE(s, nullptr);
        // The frame size depends on the output rate, not on the input rate: 576 samples at 22050
        // Hz, 1152 at 44100 and 48000 Hz.
        const int framesize = mupa_get_framesize(s);
        const auto res = encode_all(s, make_signal(sig_kind::tone, rw.n, rw.in, 0),
                                    make_signal(sig_kind::tone, rw.n, rw.in, 1), 1152);
        ASSERT_EQ(res.status, 0);
        const int f = audio_frames(finish_file(s, res.bytes, "resampled.mp3"), true);
        // The ratio goes through single precision. That changes nothing for 96000 to 48000, which
        // is exactly 2, but it does round 48000 / 44100.
        const double ratio = static_cast<double>(static_cast<float>(static_cast<double>(rw.in) / rw.out));
        const int real = static_cast<int>(std::ceil(rw.n / ratio));
        const int padding = mupa_get_encoder_padding(s);
        // Rounding in the resampler may move the end by one sample, hence the tolerance here and
        // the lower bound of 1151 in place of 1152.
        EXPECT_NEAR(framesize * f - 576 - real, padding, 1);
        EXPECT_GE(padding, 1151);
        EXPECT_LE(padding, 1152 + framesize);
        mupa_close(s);
    }
}

TEST(EncodeFlush, FlushRightAfterSetUpEncodesTwoFrames) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    const auto res = encode_all(s, {}, {});
    ASSERT_EQ(res.status, 0);
    EXPECT_EQ(audio_frames(finish_file(s, res.bytes, "empty.mp3"), true), 2);
    // With no input the two frames hold just the delay and the padding: 2 * 1152 - 576 = 1728.
    EXPECT_EQ(mupa_get_encoder_padding(s), 1728);
    mupa_close(s);
}

// ---- The first bytes, results of the calls ----

TEST(EncodeCalls, FirstBytesAreTheId3TagAndTheReservedFrame) {
    // The encoder is set up by hand here so that the ID3 calls come before mupa_init_params.
    mupa_settings* s = mupa_init();
    ASSERT_NE(s, nullptr);
    id3tag_init(s);
    id3tag_add_v2(s);
    id3tag_set_title(s, "A title");
    ASSERT_EQ(mupa_init_params(s), 0);
    // The fill byte is neither 0 nor the start of a tag, so a write by the call without samples
    // would show in buf[0].
    std::vector<uint8_t> buf(65536, 0xAA);
    const auto l = make_signal(sig_kind::tone, 1152, 44100, 0);
    // No samples: nothing handed out yet.
    EXPECT_EQ(mupa_encode_buffer(s, l.data(), l.data(), 0, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(buf[0], 0xAA);
    const int k = mupa_encode_buffer(s, l.data(), l.data(), 1152, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(k, 0);
    std::vector<uint8_t> got(buf.begin(), buf.begin() + k);
    const size_t id3 = streamcheck::id3v2_length(got);
    // An ID3v2 header alone takes 10 bytes, so a longer tag shows that it has content.
    ASSERT_GT(id3, 10u);
    // 128 kbit/s at 44100 Hz: a 417-byte frame of zeros follows.
    ASSERT_EQ(static_cast<size_t>(k), id3 + 417);
    // The zeros only hold the place of the tag frame, whose content is known after the last frame
    // and written by mupa_mp3_tags_fid.
    for (size_t i = id3; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "byte " << i;
    mupa_close(s);
}

TEST(EncodeCalls, EveryCallBeforeSetUpReturnsNotInitialised) {
    mupa_settings* s = mupa_init();
    ASSERT_NE(s, nullptr);
    int16_t pcm16[2][1152] = {};
    float pcmf[1152] = {};
    int32_t pcm32[1152] = {};
    unsigned char buf[4096];
    // The buffers are valid and large enough, so the missing mupa_init_params is the one thing
    // that can cause the -3.
    EXPECT_EQ(mupa_encode_buffer(s, pcm16[0], pcm16[1], 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_interleaved(s, pcm16[0], 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_float(s, pcmf, pcmf, 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_long(s, pcm32, pcm32, 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_long2(s, pcm32, pcm32, 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_int(s, pcm32, pcm32, 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_buffer_sample_t(s, pcmf, pcmf, 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode(s, pcm16, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_frame(s, pcmf, pcmf, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_flush(s, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_flush_nogap(s, buf, 4096), -3);
    // Null settings give the same -3 as settings that were not initialised.
    EXPECT_EQ(mupa_encode_buffer(nullptr, pcm16[0], pcm16[1], 100, buf, 4096), -3);
    EXPECT_EQ(mupa_encode_flush(nullptr, buf, 4096), -3);
    // These settings never went through mupa_init_params, so they are released with
    // mupa_discard_settings, not mupa_close.
    mupa_discard_settings(s);
}

TEST(EncodeCalls, TooSmallBufferReturnsInvalid) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    const auto l = make_signal(sig_kind::tone, 1152, 44100, 0);
    unsigned char buf[64];
    // The reserved tag frame (417 bytes) is waiting and does not fit.
    EXPECT_EQ(mupa_encode_buffer(s, l.data(), l.data(), 1152, buf, sizeof buf), -1);
    mupa_close(s);
}

TEST(EncodeCalls, NegativeCountIsRefusedAndZeroDoesNothing) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    int16_t pcm[2] = {1, 2};
    float f[1] = {1.0f};
    int32_t w[1] = {1};
    unsigned char buf[4096];
    // The number of buffered samples is kept so that the end of the test can show that refused
    // calls took nothing in.
    const int before = mupa_get_mf_samples_to_encode(s);
    EXPECT_EQ(mupa_encode_buffer(s, pcm, pcm, -1, buf, 4096), -1);
    EXPECT_EQ(mupa_encode_buffer_interleaved(s, pcm, -5, buf, 4096), -1);
    EXPECT_EQ(mupa_encode_buffer_float(s, f, f, -1, buf, 4096), -1);
    EXPECT_EQ(mupa_encode_buffer_int(s, w, w, -1, buf, 4096), -1);
    // A count of 0 touches nothing, not even null arrays.
    EXPECT_EQ(mupa_encode_buffer(s, nullptr, nullptr, 0, buf, 4096), 0);
    // Even a null output of size 0 is accepted, since there is nothing to encode or to write.
    EXPECT_EQ(mupa_encode_buffer_long(s, nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(mupa_get_mf_samples_to_encode(s), before);
    mupa_close(s);
}

TEST(EncodeCalls, OggIsRefusedByEveryCallBeforeBuffering) {
    mupa_settings* s = mupa_init();
    ASSERT_NE(s, nullptr);
    mupa_set_ogg(s, 1);
    // Setup itself succeeds; the refusal comes from the encoding calls, with a code of its own,
    // -5, and not the -3 of missing setup.
    ASSERT_EQ(mupa_init_params(s), 0);
    int16_t pcm16[2][1152] = {};
    float pcmf[1152] = {};
    int32_t pcm32[1152] = {};
    unsigned char buf[8192];
    const int before = mupa_get_mf_samples_to_encode(s);
    EXPECT_EQ(mupa_encode_buffer(s, pcm16[0], pcm16[1], 1152, buf, 8192), -5);
    // The count is in pairs, so 576 reads 1152 values, all there are in the one row passed.
    EXPECT_EQ(mupa_encode_buffer_interleaved(s, pcm16[0], 576, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_buffer_float(s, pcmf, pcmf, 1152, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_buffer_long(s, pcm32, pcm32, 1152, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_buffer_long2(s, pcm32, pcm32, 1152, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_buffer_int(s, pcm32, pcm32, 1152, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_buffer_sample_t(s, pcmf, pcmf, 1152, buf, 8192), -5);
    EXPECT_EQ(mupa_encode(s, pcm16, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_frame(s, pcmf, pcmf, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_flush(s, buf, 8192), -5);
    EXPECT_EQ(mupa_encode_flush_nogap(s, buf, 8192), -5);
    // The count must not have moved: a refusal after buffering would leave samples behind that no
    // call could ever encode.
    EXPECT_EQ(mupa_get_mf_samples_to_encode(s), before);
    mupa_close(s);
}

TEST(EncodeCalls, SizeZeroHandsOutEverything) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    const auto l = make_signal(sig_kind::noise, 44100, 44100, 0);
    std::vector<uint8_t> buf(1 << 20);
    // Size 0 stands for no limit, so the caller answers for the room; the 1 MiB vector is far more
    // than one second of audio needs.
    const int k = mupa_encode_buffer(s, l.data(), l.data(), 44100, buf.data(), 0);
    // One second is about 38 frames. The bound asks for the tag frame and 30 more of 417 bytes,
    // which leaves slack for frames still held back until the flush.
    EXPECT_GT(k, 417 + 30 * 417);
    const int k2 = mupa_encode_flush(s, buf.data() + k, 0);
    EXPECT_GT(k2, 0);
    mupa_close(s);
}

TEST(EncodeCalls, EveryInputFormatGivesTheSameStream) {
    const int n = 5000;
    const auto l = make_signal(sig_kind::tone, n, 44100, 0);
    const auto r = make_signal(sig_kind::noise, n, 44100, 1);
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    std::vector<int32_t> l32(l.begin(), l.end()), r32(r.begin(), r.end());
    std::vector<int32_t> lfull(n), rfull(n);
    std::vector<int16_t> inter(2 * n);
    for (int i = 0; i < n; ++i) {
        // Multiplying by 65536 moves a 16-bit sample into the upper half of the 32-bit range: 1
        // becomes 65536, and -32768 becomes exactly the lowest int32 value.
        lfull[i] = l[i] * 65536;
        rfull[i] = r[i] * 65536;
        inter[2 * i] = l[i];
        inter[2 * i + 1] = r[i];
    }
    // Each run uses a fresh encoder and includes the flush, so whole streams are compared and no
    // state passes from one input format to the next.
    auto run = [&](const std::function<int(mupa_settings*, unsigned char*, int)>& call) {
        mupa_settings* s = make_encoder(44100, 2);
        std::vector<uint8_t> out(1 << 20);
        int k = call(s, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(k, 0);
        // The flush continues behind the first k bytes, with the room reduced by the same amount.
        const int k2 = mupa_encode_flush(s, out.data() + k, static_cast<int>(out.size()) - k);
        EXPECT_GE(k2, 0);
        out.resize(static_cast<size_t>(k + k2));
        mupa_close(s);
        return out;
    };
    const auto ref = run([&](mupa_settings* s, unsigned char* b, int z) {
        return mupa_encode_buffer(s, l.data(), r.data(), n, b, z);
    });
    // The interleaved call counts pairs, so n stays 5000 although the array holds 10000 values.
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  return mupa_encode_buffer_interleaved(s, inter.data(), n, b, z);
              }));
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  return mupa_encode_buffer_float(s, lf.data(), rf.data(), n, b, z);
              }));
    // This call takes 32-bit integers that hold 16-bit values, whereas mupa_encode_buffer_int
    // below expects the full 32-bit range. Swapping the two arrays would change the level by a
    // factor of 65536.
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  return mupa_encode_buffer_long(s, l32.data(), r32.data(), n, b, z);
              }));
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  return mupa_encode_buffer_int(s, lfull.data(), rfull.data(), n, b, z);
              }));
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  return mupa_encode_buffer_sample_t(s, lf.data(), rf.data(), n, b, z);
              }));
    // The caller's arrays are left as they were.
    for (int i = 0; i < n; ++i) ASSERT_EQ(lf[i], static_cast<float>(l[i]));
    // Any block size gives the same stream.
    EXPECT_EQ(ref, run([&](mupa_settings* s, unsigned char* b, int z) {
                  int total = 0;
                  // 333 does not divide a frame of 1152, so frames fill up in the middle of a
                  // call; the last block has 5000 - 15 * 333 = 5 samples.
                  for (int off = 0; off < n; off += 333) {
                      const int c = std::min(333, n - off);
                      const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, c, b + total, z - total);
                      // An error code is passed up unchanged, so that it fails the check in run
                      // and is not added to the byte count.
                      if (k < 0) return k;
                      total += k;
                  }
                  return total;
              }));
}

// ---- Gapless ----

TEST(EncodeGapless, TwoInputsJoinIntoOneValidStream) {
    // The tag frame is switched off because one would otherwise be reserved at the start of each
    // part, and the count below takes each frame for audio.
    mupa_settings* s = make_encoder(44100, 2, [](mupa_settings* st) { mupa_set_bWriteVbrTag(st, 0); });
    ASSERT_NE(s, nullptr);
    const auto a = make_signal(sig_kind::tone, 30000, 44100, 0);
    const auto b = make_signal(sig_kind::noise, 20000, 44100, 1);
    // The last argument leaves out the normal flush, which would pad the end of the first input;
    // the gapless flush below takes its place.
    auto first = encode_all(s, a, a, 1152, false);
    ASSERT_EQ(first.status, 0);
    std::vector<uint8_t> buf(1 << 16);
    const int k = mupa_encode_flush_nogap(s, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(k, 0);
    first.bytes.insert(first.bytes.end(), buf.begin(), buf.begin() + k);
    EXPECT_GT(mupa_get_frameNum(s), 0);
    // Restarting the bitstream sets the frame number back to 0 but keeps the encoder, so the
    // second input follows on directly. It has to come after the gapless flush and before the next
    // samples.
    ASSERT_EQ(mupa_init_bitstream(s), 0);
    EXPECT_EQ(mupa_get_frameNum(s), 0);
    const auto second = encode_all(s, b, b, 1152, true);
    ASSERT_EQ(second.status, 0);

    std::vector<uint8_t> joined = first.bytes;
    joined.insert(joined.end(), second.bytes.begin(), second.bytes.end());
    // Frames of both parts: the real samples and one delay, rounded up to frames.
    const int frames = audio_frames(joined, false);
    // The two inputs total 50000 samples and share one delay. With 45 frames, for example, the
    // padding is 51840 - 576 - 50000 = 1264.
    EXPECT_EQ(1152 * frames - 576 - 50000, mupa_get_encoder_padding(s));
    if (streamcheck::mp3check_available()) {
        const auto check = streamcheck::run_mp3check(streamcheck::write_temp("gapless.mp3", joined));
        EXPECT_EQ(check.exit_code, 0) << check.output;
    }
    mupa_close(s);
}

// ---- Decoded streams ----

namespace {

// Decodes a whole stream with the library's decoder; left channel only.
std::vector<int16_t> decode_left(const std::vector<uint8_t>& bits) {
    std::vector<int16_t> pcm;
    int16_t l[1152], r[1152];
    mp3_stream_info info{};
    // The decoder calls take no handle, so its state is shared: one stream is decoded at a time,
    // between this call and mupa_decode_exit.
    mupa_decode_init();
    // The whole stream goes in with the first call. The later calls pass length 0 and only draw
    // out the samples of frames already buffered, until the result is 0 or an error.
    int got = mupa_decode1_headers(bits.data(), static_cast<int>(bits.size()), l, r, &info);
    while (got > 0) {
        pcm.insert(pcm.end(), l, l + got);
        got = mupa_decode1_headers(bits.data(), 0, l, r, &info);
    }
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0) pcm.insert(pcm.end(), l, l + got);
    mupa_decode_exit();
    return pcm;
}

std::vector<int16_t> tone(int n, int rate, double hz, int offset = 0) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    // The offset moves the starting phase, so a second piece can carry on the wave where the first
    // one ended.
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] =
            static_cast<int16_t>(10000.0 * std::sin(2.0 * 3.14159265358979 * hz * (i + offset) / rate));
    return v;
}

// Signal-to-error ratio in dB of decoded[lag + i] against ref[i], i in [from, to).
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& decoded, int lag, int from,
              int to) {
    double sig = 0.0, err = 0.0;
    for (int i = from; i < to; ++i) {
        const size_t k = static_cast<size_t>(lag + i);
        // Samples past the decoded end count as silence, so a stream that stops early lowers the
        // ratio and is never read out of range.
        const double d = k < decoded.size() ? decoded[k] : 0.0;
        sig += static_cast<double>(ref[static_cast<size_t>(i)]) * ref[static_cast<size_t>(i)];
        err += (d - ref[static_cast<size_t>(i)]) * (d - ref[static_cast<size_t>(i)]);
    }
    // The small term keeps an exact match from dividing by zero.
    return 10.0 * std::log10(sig / (err + 1e-9));
}

}  // namespace

// Decoder delay (529) plus encoder delay (576) ahead of the first input sample.
constexpr int kStreamDelay = 529 + 576;

TEST(EncodeGapless, JoinedStreamDecodesToTheConcatenatedInput) {
    mupa_settings* s = make_encoder(44100, 2, [](mupa_settings* st) {
        mupa_set_bWriteVbrTag(st, 0);
        mupa_set_brate(st, 192);
    });
    ASSERT_NE(s, nullptr);
    // 30011 is 26 frames of 1152 and 59 samples, so the join falls inside a frame. The tone
    // repeats after 100 samples, so a second part starting at phase 0 would jump by 11 samples.
    const int na = 30011, nb = 20000;
    const auto a = tone(na, 44100, 441.0);
    const auto b = tone(nb, 44100, 441.0, na);  // the same tone, carried on
    auto first = encode_all(s, a, a, 1152, false);
    ASSERT_EQ(first.status, 0);
    std::vector<uint8_t> buf(1 << 16);
    const int k = mupa_encode_flush_nogap(s, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(k, 0);
    first.bytes.insert(first.bytes.end(), buf.begin(), buf.begin() + k);
    ASSERT_EQ(mupa_init_bitstream(s), 0);
    const auto second = encode_all(s, b, b, 1152, true);
    ASSERT_EQ(second.status, 0);
    std::vector<uint8_t> joined = first.bytes;
    joined.insert(joined.end(), second.bytes.begin(), second.bytes.end());
    mupa_close(s);

    std::vector<int16_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    const auto decoded = decode_left(joined);
    ASSERT_GE(decoded.size(), static_cast<size_t>(kStreamDelay + na + nb));
    // Every stretch, the join included, decodes to the input at the same delay.
    for (int from = 1152; from + 1152 <= na + nb; from += 1152) {
        EXPECT_GT(snr_db(all, decoded, kStreamDelay, from, from + 1152), 20.0) << "samples " << from;
    }
}

// Downsampling 2:1: the end of the input is in the stream, and the stream
// ends where the reported padding says.
TEST(EncodeFlush, ResampledStreamKeepsTheLastSamples) {
    mupa_settings* s = make_encoder(44100, 1, [](mupa_settings* st) {
        mupa_set_out_samplerate(st, 22050);
        mupa_set_bWriteVbrTag(st, 0);
        mupa_set_brate(st, 64);
    });
    ASSERT_NE(s, nullptr);
    const int n = 44100;
    const auto in = tone(n, 44100, 441.0);
    const auto res = encode_all(s, in, {});
    ASSERT_EQ(res.status, 0);
    const int padding = mupa_get_encoder_padding(s);
    mupa_close(s);
    const auto decoded = decode_left(res.bytes);
    // At 2:1 the 44100 input samples become 22050.
    const int real = n / 2;
    // Frames hold the delay, the real samples and the padding.
    EXPECT_EQ(static_cast<int>(decoded.size()), 576 + real + padding);
    // The same tone at 22050 Hz: the last 200 real samples are there.
    const auto ref = tone(real, 22050, 441.0);
    // This compares samples 21818 to 22017, leaving out the last 32, where the input stops. The
    // next line takes a stretch from the middle, held to the same limit.
    EXPECT_GT(snr_db(ref, decoded, kStreamDelay, real - 200 - 32, real - 32), 12.0);
    EXPECT_GT(snr_db(ref, decoded, kStreamDelay, 1000, 3000), 12.0);
}

// ---- Scaling and down-mix (the frame buffer seen from inside) ----

namespace {

// Left coded samples buffered after handing over n samples (before any frame is encoded).
std::vector<float> buffered(mupa_settings* s, int n) {
    const encoder_state* st = s->internal_state;
    // The first sample handed in sits at index 528 of the buffer. That holds until a frame is
    // encoded, so n has to stay too small to complete one.
    return std::vector<float>(st->mf_buffer[0] + 528, st->mf_buffer[0] + 528 + n);
}

}  // namespace

TEST(EncodeCalls, ScaleAppliesToBothChannelsBeforeTheDownMix) {
    const int16_t l[4] = {100, -200, 300, 7};
    const int16_t r[4] = {10, 20, -30, 9};
    unsigned char buf[8192];
    // scale applies to both channels, sl and sr to one each, and a factor of 0 means that it is
    // not applied.
    struct row { float scale, sl, sr; float expect[4]; };
    // In the last row the final pair 7 and 9 becomes 0.5 * 1 * 7 = 3.5 and 0.5 * 4 * 9 = 18, and
    // half their sum is 10.75.
    const row rows[] = {
        {2.0f, 0, 0, {110, -180, 270, 16}},        // (2l + 2r) / 2
        {1.0f, 0, 0, {55, -90, 135, 8}},           // unscaled
        {0.0f, 0, 0, {55, -90, 135, 8}},           // unscaled
        {1.0f, 2.0f, 0, {105, -190, 285, 11.5f}},  // (2l + r) / 2
        {0.5f, 1.0f, 4.0f, {35, -30, 45, 10.75f}},  // (0.5 l + 2 r) / 2
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.scale);
        mupa_settings* s = make_encoder(44100, 2, [&](mupa_settings* st) {
            // Mono mode with two input channels turns on the down-mix, so the result is found in
            // the first coded channel.
            mupa_set_mode(st, mode_mono);
            mupa_set_scale(st, rw.scale);
            mupa_set_scale_left(st, rw.sl);
            mupa_set_scale_right(st, rw.sr);
        });
        ASSERT_NE(s, nullptr);
        ASSERT_GE(mupa_encode_buffer(s, l, r, 4, buf, sizeof buf), 0);
        const auto got = buffered(s, 4);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], rw.expect[i]) << i;
        mupa_close(s);
    }
}

TEST(EncodeCalls, InterleavedCallReadsPairsWhateverTheChannels) {
    // With one input channel the first value of each pair is kept and the second is skipped.
    // Reading the array as plain mono would give 1, 100, 2.
    mupa_settings* s = make_encoder(44100, 1);
    ASSERT_NE(s, nullptr);
    const int16_t pcm[6] = {1, 100, 2, 200, 3, 300};
    unsigned char buf[8192];
    ASSERT_GE(mupa_encode_buffer_interleaved(s, pcm, 3, buf, sizeof buf), 0);
    const auto got = buffered(s, 3);
    EXPECT_EQ(got, (std::vector<float>{1, 2, 3}));
    mupa_close(s);
}

TEST(EncodeCalls, FullScaleIntegersAreBroughtToTheSixteenBitRange) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    // The third value shows that the fraction survives: 32768 / 65536 is 0.5 and is not rounded to
    // a whole number.
    const int32_t l[3] = {65536 * 1000, -65536 * 3, 32768};
    const int32_t r[3] = {0, 0, 0};
    unsigned char buf[8192];
    ASSERT_GE(mupa_encode_buffer_int(s, l, r, 3, buf, sizeof buf), 0);
    EXPECT_EQ(buffered(s, 3), (std::vector<float>{1000, -3, 0.5f}));
    mupa_close(s);
}

// Every input format's conversion, over a run long enough for the many-at-a-time
// loops and with a tail after them, equals the one-sample cast bit for bit:
// extremes, odd 32-bit values that round, and both channels of each pair.
TEST(EncodeCalls, ConversionsEqualTheOneSampleCastBitForBit) {
    // 1003 is 3 more than a multiple of 4 or 8, so loops that take that many at a time leave a
    // tail.
    const int n = 1003;
    std::mt19937 rng(5);
    std::vector<int16_t> l16(n), r16(n), inter(2 * n);
    std::vector<int32_t> l32(n), r32(n);
    for (int i = 0; i < n; ++i) {
        l16[i] = static_cast<int16_t>(rng());
        r16[i] = static_cast<int16_t>(rng());
        l32[i] = static_cast<int32_t>(rng());
        // Setting the lowest bit makes the values odd, and an odd number above 2^24 does not fit a
        // float's 24 bits, so most of these have to be rounded.
        r32[i] = static_cast<int32_t>(rng() | 1u);
    }
    l16[3] = INT16_MIN;
    r16[4] = INT16_MAX;
    l32[5] = INT32_MIN;
    r32[6] = INT32_MAX;
    l32[n - 1] = INT32_MAX;  // in the tail
    for (int i = 0; i < n; ++i) {
        inter[2 * i] = l16[i];
        inter[2 * i + 1] = r16[i];
    }
    // Comparing memory also tells 0.0 from -0.0, which == would not.
    auto same_bits = [](const float* got, const std::vector<float>& want) {
        return std::memcmp(got, want.data(), sizeof(float) * want.size()) == 0;
    };
    // Each format gets its own encoder, so the samples start at the same place in the buffer, and
    // both channels are compared.
    auto check = [&](const std::function<int(mupa_settings*, unsigned char*, int)>& call,
                     const std::vector<float>& want_l, const std::vector<float>& want_r, const char* what) {
        mupa_settings* s = make_encoder(44100, 2);
        ASSERT_NE(s, nullptr);
        std::vector<unsigned char> buf(1 << 16);
        ASSERT_GE(call(s, buf.data(), static_cast<int>(buf.size())), 0) << what;
        const encoder_state* st = s->internal_state;
        EXPECT_TRUE(same_bits(st->mf_buffer[0] + 528, want_l)) << what << " left";
        EXPECT_TRUE(same_bits(st->mf_buffer[1] + 528, want_r)) << what << " right";
        mupa_close(s);
    };
    std::vector<float> fl16(n), fr16(n), fl32(n), fr32(n), sl32(n), sr32(n);
    for (int i = 0; i < n; ++i) {
        fl16[i] = static_cast<float>(l16[i]);
        fr16[i] = static_cast<float>(r16[i]);
        fl32[i] = static_cast<float>(l32[i]);
        fr32[i] = static_cast<float>(r32[i]);
        // The factor is exactly 1 / 65536. The product is formed in double, where it is exact, so
        // the value is rounded once, on the way to float.
        sl32[i] = static_cast<float>(l32[i] * 1.52587890625e-05);
        sr32[i] = static_cast<float>(r32[i] * 1.52587890625e-05);
    }
    check([&](mupa_settings* s, unsigned char* b, int z) { return mupa_encode_buffer(s, l16.data(), r16.data(), n, b, z); },
          fl16, fr16, "int16");
    check([&](mupa_settings* s, unsigned char* b, int z) { return mupa_encode_buffer_interleaved(s, inter.data(), n, b, z); },
          fl16, fr16, "interleaved");
    check([&](mupa_settings* s, unsigned char* b, int z) { return mupa_encode_buffer_long(s, l32.data(), r32.data(), n, b, z); },
          fl32, fr32, "int32");
    check([&](mupa_settings* s, unsigned char* b, int z) { return mupa_encode_buffer_int(s, l32.data(), r32.data(), n, b, z); },
          sl32, sr32, "full-scale int32");
    // The two sides come from different sources, 32-bit values on the left and 16-bit values on
    // the right, so swapped channels could not go unnoticed.
    check([&](mupa_settings* s, unsigned char* b, int z) { return mupa_encode_buffer_float(s, fl32.data(), fr16.data(), n, b, z); },
          fl32, fr16, "float");
}

// The down-mix of two input channels to one coded channel, over a run long
// enough for the four-at-a-time loop and a tail, equals the one-sample form
// bit for bit, sums that round and huge values among them.
TEST(EncodeCalls, DownMixEqualsTheOneSampleFormBitForBit) {
    const int n = 1003;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    std::vector<float> l(n), r(n), want(n);
    for (int i = 0; i < n; ++i) {
        l[i] = dist(rng);
        // The right channel is about a thousand times smaller than the left, so the sum usually
        // needs more bits than a float has and must round.
        r[i] = dist(rng) * 1e-3f;
    }
    // The expected value is infinity, because the sum is taken in float before it is halved. A
    // form that halved each channel first would give 3.0e38 and fail.
    l[7] = 3.0e38f;
    r[7] = 3.0e38f;  // the float sum overflows
    // Index 1001 lies behind the 250 groups of four, so the tail loop handles this pair.
    l[n - 2] = 16777217.0f;
    r[n - 2] = 1.0f;
    for (int i = 0; i < n; ++i) want[i] = static_cast<float>((l[i] + r[i]) * 0.5);
    mupa_settings* s = make_encoder(44100, 2, [](mupa_settings* st) { mupa_set_mode(st, mode_mono); });
    ASSERT_NE(s, nullptr);
    std::vector<unsigned char> buf(1 << 16);
    ASSERT_GE(mupa_encode_buffer_float(s, l.data(), r.data(), n, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(0, std::memcmp(s->internal_state->mf_buffer[0] + 528, want.data(), sizeof(float) * n));
    mupa_close(s);
}

TEST(EncodeCalls, FinishFlushesAndReleases) {
    mupa_settings* s = make_encoder(44100, 2, [](mupa_settings* st) { mupa_set_bWriteVbrTag(st, 0); });
    ASSERT_NE(s, nullptr);
    const auto l = make_signal(sig_kind::tone, 5000, 44100, 0);
    auto res = encode_all(s, l, l, 1152, false);
    ASSERT_EQ(res.status, 0);
    std::vector<uint8_t> buf(1 << 16);
    // This call flushes and also frees the settings, so neither mupa_close nor a query may follow
    // it.
    const int k = mupa_encode_finish(s, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(k, 0);
    res.bytes.insert(res.bytes.end(), buf.begin(), buf.begin() + k);
    bool ok = false;
    const auto frames = streamcheck::walk_frames(res.bytes, &ok);
    EXPECT_TRUE(ok);
    // The padding is worked out from the frames because the encoder can no longer be asked: six
    // frames give 6912 - 576 - 5000 = 1336.
    EXPECT_EQ(1152 * static_cast<int>(frames.size()) - 576 - 5000 >= 1152, true);
}

TEST(EncodeCalls, OlderOneFrameCalls) {
    const int frames = 4;
    const auto l = make_signal(sig_kind::tone, 1152 * frames, 44100, 0);
    const auto r = make_signal(sig_kind::noise, 1152 * frames, 44100, 1);
    std::vector<uint8_t> a(1 << 18), b(1 << 18);
    mupa_settings* s1 = make_encoder(44100, 2);
    mupa_settings* s2 = make_encoder(44100, 2);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    int na = 0, nb = 0;
    static int16_t pcm[2][1152];
    for (int f = 0; f < frames; ++f) {
        std::copy(l.begin() + 1152 * f, l.begin() + 1152 * (f + 1), pcm[0]);
        std::copy(r.begin() + 1152 * f, r.begin() + 1152 * (f + 1), pcm[1]);
        // mupa_encode takes exactly one frame of 1152 samples per channel. Four such calls must
        // hand out the same bytes as one call with all 4608 samples.
        const int k = mupa_encode(s1, pcm, a.data() + na, static_cast<int>(a.size()) - na);
        ASSERT_GE(k, 0);
        na += k;
    }
    nb = mupa_encode_buffer(s2, l.data(), r.data(), 1152 * frames, b.data(), static_cast<int>(b.size()));
    ASSERT_GE(nb, 0);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + na), std::vector<uint8_t>(b.begin(), b.begin() + nb));
    mupa_close(s1);
    mupa_close(s2);

    // The caller's arrays as the frame and its look-ahead.
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    // The frame itself takes 1152 samples, and the other 862 are the look-ahead behind it.
    // mupa_encode_frame is given no count, so the arrays must be long enough.
    std::vector<float> fl(2014), fr(2014);
    for (int i = 0; i < 2014; ++i) {
        fl[static_cast<size_t>(i)] = l[static_cast<size_t>(i)];
        fr[static_cast<size_t>(i)] = r[static_cast<size_t>(i)];
    }
    const int k = mupa_encode_frame(s, fl.data(), fr.data(), a.data(), static_cast<int>(a.size()));
    EXPECT_GE(k, 0);
    EXPECT_EQ(mupa_get_frameNum(s), 1);
    mupa_close(s);
}

// ---- The reported largest output of a call ----

// A buffer of exactly the size the library reports for the next call is always
// enough: at extreme upsampling, with free-format frames of 5760 bytes, with a
// long ID3v2 tag ahead of the reserved tag frame, with headers waiting in the
// reservoir, and across a gapless restart.
TEST(EncodeCalls, BufferOfTheReportedSizeIsAlwaysEnough) {
    struct row {
        const char* name;
        int in_rate, out_rate, channels, n, block;
        sig_kind sig;
        // May be empty. Calling an empty std::function throws, so it is tested before use.
        std::function<void(mupa_settings*)> configure;
    };
    // The lambda in the table captures this string by reference, so it has to be declared before
    // the rows and outlive them.
    const std::string long_title(16000, 'T');
    // In the free-format row a frame takes 72 * 640000 / 8000 = 5760 bytes, the largest in the
    // table.
    const row rows[] = {
        {"1k_to_48k", 1000, 48000, 2, 3000, 1152, sig_kind::noise, {}},
        {"8k_to_48k", 8000, 48000, 1, 9000, 1000, sig_kind::tone, {}},
        {"freeformat_640_at_8k", 44100, 8000, 2, 30000, 1152, sig_kind::noise,
         [](mupa_settings* s) { mupa_set_free_format(s, 1); mupa_set_brate(s, 640); }},
        {"crc_silence_24k", 44100, 24000, 2, 44100 * 7, 1152, sig_kind::silence,
         [](mupa_settings* s) { mupa_set_error_protection(s, 1); mupa_set_brate(s, 8); }},
        {"long_id3v2", 44100, 44100, 2, 5000, 1152, sig_kind::tone,
         [&long_title](mupa_settings* s) { id3tag_init(s); id3tag_set_title(s, long_title.c_str()); }},
        {"vbr_at_48k", 48000, 48000, 2, 20000, 1152, sig_kind::noise,
         [](mupa_settings* s) { mupa_set_VBR(s, vbr_kvzq); mupa_set_VBR_q(s, 0); }},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        mupa_settings* s = make_encoder(rw.in_rate, rw.channels, [&](mupa_settings* st) {
            mupa_set_out_samplerate(st, rw.out_rate);
            if (rw.configure) rw.configure(st);
        });
        ASSERT_NE(s, nullptr);
        const auto l = make_signal(rw.sig, rw.n, rw.in_rate, 0);
        const auto r = make_signal(rw.sig, rw.n, rw.in_rate, 1);
        std::vector<uint8_t> stream;
        std::vector<uint8_t> buf;
        // Two streams joined gaplessly, the second with its own ID3v2 tag and tag frame.
        for (int stream_no = 0; stream_no < 2; ++stream_no) {
            for (int off = 0; off < rw.n; off += rw.block) {
                const int count = std::min(rw.block, rw.n - off);
                // The size is asked for again before each call, because what is waiting inside the
                // encoder changes from call to call, and the buffer gets exactly that many bytes.
                buf.assign(static_cast<size_t>(mupa_max_encode_bytes(s, count)), 0);
                // A reported size of 0 must stop the test, since passing it on would mean no limit
                // and the call could write past the buffer.
                ASSERT_GT(buf.size(), 0u);
                const int k = mupa_encode_buffer(s, l.data() + off, r.data() + off, count,
                                                 buf.data(), static_cast<int>(buf.size()));
                ASSERT_GE(k, 0) << "stream " << stream_no << ", samples from " << off;
                stream.insert(stream.end(), buf.begin(), buf.begin() + k);
            }
            // The flush has a bound of its own, which takes no sample count.
            buf.assign(static_cast<size_t>(mupa_max_flush_bytes(s)), 0);
            // The first stream ends with the gapless flush, so that mupa_init_bitstream can start
            // the second on the same encoder; the second ends with the normal flush.
            const int k = stream_no == 0 ? mupa_encode_flush_nogap(s, buf.data(), static_cast<int>(buf.size()))
                                    : mupa_encode_flush(s, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GE(k, 0) << "flush of stream " << stream_no;
            stream.insert(stream.end(), buf.begin(), buf.begin() + k);
            if (stream_no == 0) mupa_init_bitstream(s);
        }
        EXPECT_GT(stream.size(), 0u);
        // The usual case keeps to the program's first block of 16384 bytes.
        if (std::string(rw.name) == "vbr_at_48k") {
            EXPECT_LE(mupa_max_encode_bytes(s, 1152), 16384);
        }
        mupa_close(s);
    }
}
