// Round trips between the encoder library and the decoder: generated signals are encoded
// through the public encoding calls, decoded through the decoding interface and compared
// with the input at the delays the Info tag reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mp3_stream_check.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Samples the Layer III decoder's hybrid and synthesis filters put ahead of the signal.
constexpr int kDecoderDelay = 529;

using pcm = std::vector<int16_t>;
using bytes = std::vector<uint8_t>;

enum class wave { tone, two_tone, noise, bursts, loud };

const char* signal_name(wave s) {
    switch (s) {
        case wave::tone: return "tone";
        case wave::two_tone: return "twotone";
        case wave::noise: return "noise";
        case wave::bursts: return "bursts";
        case wave::loud: return "loud";
    }
    return "?";
}

// n samples of channel ch at the rate; channel 1 differs from channel 0. The noise is a
// sum of sinusoids at pseudo-random frequencies and phases below rate/5, so it stays
// under every lowpass the encoder picks and has no period a misalignment could hide in.
// eval_rate (0: rate) is the rate at which the samples are taken, for references of a
// resampled signal.
pcm make_signal(wave kind, int n, int rate, int ch, int start = 0, int eval_rate = 0) {
    if (eval_rate == 0) eval_rate = rate;
    pcm v(static_cast<size_t>(n));
    std::vector<double> freq, phase, amp;
    switch (kind) {
        case wave::tone:
            freq = {ch == 0 ? 440.0 : 660.0};
            amp = {12000.0};
            phase = {0.0};
            break;
        case wave::two_tone:
            freq = {ch == 0 ? 523.0 : 587.0, ch == 0 ? 1777.0 : 2311.0};
            amp = {8000.0, 5000.0};
            phase = {0.0, 1.0};
            break;
        case wave::loud:  // two tones peaking just below full scale
            freq = {ch == 0 ? 97.0 : 131.0, ch == 0 ? 3001.0 : 4003.0};
            amp = {21000.0, 11700.0};
            phase = {0.0, 0.3};
            break;
        case wave::bursts:  // tone bursts with sharp onsets, every 100 ms
            freq = {ch == 0 ? 1000.0 : 1250.0, 300.0};
            amp = {9000.0, 4000.0};
            phase = {0.0, 0.5};
            break;
        case wave::noise: {
            uint32_t seed = 2463534242u + 7919u * static_cast<uint32_t>(ch);
            auto next = [&seed]() {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                return (seed >> 8) / 16777216.0;
            };
            for (int k = 0; k < 48; ++k) {
                freq.push_back(60.0 + next() * (rate / 5.0 - 60.0));
                phase.push_back(2.0 * kPi * next());
                amp.push_back(700.0 + 500.0 * next());
            }
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        double x = 0.0;
        for (size_t k = 0; k < freq.size(); ++k)
            x += amp[k] * std::sin(2.0 * kPi * freq[k] * (start + i) / eval_rate + phase[k]);
        if (kind == wave::bursts && ((start + i) % (rate / 10)) >= rate / 40) x = 0.0;
        v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(std::clamp(x, -32768.0, 32767.0)));
    }
    return v;
}

struct encoder_setup {
    int rate = 44100;
    int channels = 2;
    int kbps = 320;
    bool short_blocks = false;
    bool tag = true;
    std::function<void(mupa_settings*)> configure;  // further settings, after the above
};

mupa_settings* make_encoder(const encoder_setup& e) {
    mupa_settings* s = mupa_init();
    if (s == nullptr) return nullptr;
    mupa_set_in_samplerate(s, e.rate);
    mupa_set_out_samplerate(s, e.rate);
    mupa_set_num_channels(s, e.channels);
    mupa_set_mode(s, e.channels == 1 ? mode_mono : mode_joint_stereo);
    mupa_set_VBR(s, vbr_off);
    mupa_set_brate(s, e.kbps);
    mupa_set_bWriteVbrTag(s, e.tag ? 1 : 0);
    if (e.short_blocks) mupa_set_force_short_blocks(s, 1);
    if (e.configure) e.configure(s);
    if (mupa_init_params(s) != 0) {
        mupa_close(s);
        return nullptr;
    }
    return s;
}

// Hands left/right over in blocks of uneven length; appends the bytes to out. 0 or the
// first negative result.
int encode_part(mupa_settings* s, const pcm& left, const pcm& right, bytes& out) {
    std::vector<uint8_t> buf(1 << 18);
    const int n = static_cast<int>(left.size());
    int block = 1000;
    for (int off = 0; off < n; off += block, block = block == 1000 ? 1733 : 1000) {
        const int count = std::min(block, n - off);
        const int16_t* r = right.empty() ? nullptr : right.data() + off;
        const int k = mupa_encode_buffer(s, left.data() + off, r, count, buf.data(),
                                         static_cast<int>(buf.size()));
        if (k < 0) return k;
        out.insert(out.end(), buf.begin(), buf.begin() + k);
    }
    return 0;
}

int flush_into(mupa_settings* s, bytes& out, bool nogap) {
    std::vector<uint8_t> buf(1 << 18);
    const int k = nogap ? mupa_encode_flush_nogap(s, buf.data(), static_cast<int>(buf.size()))
                        : mupa_encode_flush(s, buf.data(), static_cast<int>(buf.size()));
    if (k < 0) return k;
    out.insert(out.end(), buf.begin(), buf.begin() + k);
    return 0;
}

// Writes the finished stream to a scratch file, lets the library rewrite its tag frame
// there and reads the file back.
bytes rewrite_tag(mupa_settings* s, const bytes& stream, const std::string& name) {
    const std::string path = streamcheck::write_temp(name, stream);
    if (path.empty()) return {};
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return {};
    mupa_mp3_tags_fid(s, f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    bytes out(stream.size() + 16);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return out;
}

struct encoded {
    int status = 0;       // 0, or the first failing step's result (-100: set-up failed)
    bytes stream;         // with the rewritten tag frame when the tag is on
    int delay = -1;       // encoder's own figures after the flush
    int padding = -1;
    int frames = -1;      // frames the encoder ran (the tag frame not counted)
    int out_rate = 0;
    int version = -1;
};

encoded encode_signal(const encoder_setup& e, const pcm& left, const pcm& right,
                      const std::string& name) {
    encoded r;
    mupa_settings* s = make_encoder(e);
    if (s == nullptr) {
        r.status = -100;
        return r;
    }
    r.out_rate = mupa_get_out_samplerate(s);
    r.version = mupa_get_version(s);
    bytes raw;
    r.status = encode_part(s, left, e.channels == 2 ? right : pcm{}, raw);
    if (r.status == 0) r.status = flush_into(s, raw, false);
    r.delay = mupa_get_encoder_delay(s);
    r.padding = mupa_get_encoder_padding(s);
    r.frames = mupa_get_frameNum(s);
    r.stream = e.tag ? rewrite_tag(s, raw, name) : raw;
    mupa_close(s);
    return r;
}

struct decoded {
    pcm left, right;
    mp3_stream_info info{};
    int delay = -1;
    int padding = -1;
    int frames = 0;         // calls that returned samples
    int errors = 0;         // calls that returned -1
    std::string messages;   // what the decoder printed on the standard error stream
};

// Feeds the stream in pieces of `piece` bytes (0: all at once), then marks the end of
// the input and drains what the decoder holds.
decoded decode_stream(const bytes& stream, size_t piece = 0) {
    decoded d;
    std::vector<int16_t> l(1152), r(1152);
    d.info.total_frames = -7;  // the decoder writes it only from a tag's frame count
    ::testing::internal::CaptureStderr();
    mupa_decode_init();
    auto take = [&](int got) {
        if (got < 0) {
            ++d.errors;
            return;
        }
        if (got == 0) return;
        ++d.frames;
        d.left.insert(d.left.end(), l.begin(), l.begin() + got);
        if (d.info.channels == 2) d.right.insert(d.right.end(), r.begin(), r.begin() + got);
    };
    const size_t step = piece == 0 ? stream.size() : piece;
    for (size_t off = 0; off < stream.size(); off += step) {
        const int len = static_cast<int>(std::min(step, stream.size() - off));
        take(mupa_decode1_headersB(stream.data() + off, len, l.data(), r.data(), &d.info,
                                   &d.delay, &d.padding));
    }
    // End of input: every further call with no bytes decodes one queued frame. A few
    // answers of 0 in a row mean nothing is left (a call may only finish a frame).
    for (int idle = 0, guard = 0; idle < 4 && guard < 100000; ++guard) {
        const int got = mupa_decode1_headersB(nullptr, 0, l.data(), r.data(), &d.info, &d.delay,
                                              &d.padding);
        take(got);
        idle = got > 0 ? 0 : idle + 1;
    }
    mupa_decode_exit();
    d.messages = ::testing::internal::GetCapturedStderr();
    return d;
}

// Correlation of decoded[lag + i] with ref[i] over [from, to), normalised by the decoded
// energy there, so that a louder stretch elsewhere cannot win.
double correlation(const pcm& ref, const pcm& dec, int lag, int from, int to) {
    to = std::min(to, static_cast<int>(ref.size()));
    double c = 0.0, e = 0.0;
    for (int i = from; i < to; ++i) {
        const long k = static_cast<long>(lag) + i;
        const double d = k >= 0 && k < static_cast<long>(dec.size()) ? dec[static_cast<size_t>(k)] : 0.0;
        c += d * ref[static_cast<size_t>(i)];
        e += d * d;
    }
    return e > 0.0 ? c / std::sqrt(e) : -1e300;
}

// The lag in [expected - reach, expected + reach] where the correlation peaks.
int best_lag(const pcm& ref, const pcm& dec, int expected, int reach, int from, int to) {
    int best = expected - reach;
    double top = -1e300;
    for (int lag = expected - reach; lag <= expected + reach; ++lag) {
        const double c = correlation(ref, dec, lag, from, to);
        if (c > top) {
            top = c;
            best = lag;
        }
    }
    return best;
}

// Signal-to-error ratio in dB of decoded[lag + i] against ref[i] over [from, to).
double snr_db(const pcm& ref, const pcm& dec, int lag, int from, int to) {
    to = std::min(to, static_cast<int>(ref.size()));
    double sig = 0.0, err = 0.0;
    for (int i = from; i < to; ++i) {
        const size_t k = static_cast<size_t>(lag + i);
        const double x = ref[static_cast<size_t>(i)];
        const double d = k < dec.size() ? dec[k] : 0.0;
        sig += x * x;
        err += (d - x) * (d - x);
    }
    return 10.0 * std::log10((sig + 1e-9) / (err + 1e-9));
}

// Audio frames of a stream with the tag frame (first frame) left out when present.
int audio_frames(const bytes& stream, bool tag, bool* ok) {
    const auto frames = streamcheck::walk_frames(stream, ok);
    return static_cast<int>(frames.size()) - (tag && !frames.empty() ? 1 : 0);
}

}  // namespace

// ---- 320 kbit/s constant bitrate at the MPEG-1 rates ----

struct hifi_case {
    int rate;
    int channels;
    wave sig;
    double min_snr;  // dB, per channel over the whole input
};

std::string hifi_name(const ::testing::TestParamInfo<hifi_case>& p) {
    return std::string(signal_name(p.param.sig)) + "_" + std::to_string(p.param.rate) + "_" +
           (p.param.channels == 1 ? "mono" : "stereo");
}

class RoundTripHifi : public ::testing::TestWithParam<hifi_case> {};

TEST_P(RoundTripHifi, DecodesToTheInputAtTheTaggedDelay) {
    const hifi_case& c = GetParam();
    const int n = c.rate * 3 / 4 + 321;
    const pcm left = make_signal(c.sig, n, c.rate, 0);
    const pcm right = make_signal(c.sig, n, c.rate, 1);
    encoder_setup e;
    e.rate = c.rate;
    e.channels = c.channels;
    const encoded enc = encode_signal(e, left, right, "hifi.mp3");
    ASSERT_EQ(enc.status, 0);
    ASSERT_EQ(enc.out_rate, c.rate);
    ASSERT_EQ(enc.version, mpeg_version_1);

    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.info.sample_rate, c.rate);
    EXPECT_EQ(d.info.channels, c.channels);
    EXPECT_EQ(d.info.frame_size, 1152);
    EXPECT_EQ(d.info.bitrate_kbps, 320);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, n);

    const int expected = d.delay + kDecoderDelay;
    const int from = n / 3, to = from + 4096;
    ASSERT_EQ(best_lag(left, d.left, expected, 24, from, to), expected);
    const double snr_l = snr_db(left, d.left, expected, 0, n);
    EXPECT_GT(snr_l, c.min_snr) << "left";
    // The first and the last samples are there too, not lost to the delay or the flush.
    EXPECT_GT(snr_db(left, d.left, expected, 0, 1152), c.min_snr - 12.0) << "start";
    EXPECT_GT(snr_db(left, d.left, expected, n - 1152, n), c.min_snr - 12.0) << "end";
    if (c.channels == 2) {
        ASSERT_EQ(d.right.size(), d.left.size());
        ASSERT_EQ(best_lag(right, d.right, expected, 24, from, to), expected);
        EXPECT_GT(snr_db(right, d.right, expected, 0, n), c.min_snr) << "right";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cbr320, RoundTripHifi,
    ::testing::Values(hifi_case{44100, 2, wave::tone, 55.0}, hifi_case{44100, 1, wave::tone, 55.0},
                      hifi_case{44100, 2, wave::two_tone, 55.0},
                      hifi_case{44100, 1, wave::two_tone, 55.0},
                      hifi_case{44100, 2, wave::noise, 38.0}, hifi_case{44100, 1, wave::noise, 55.0},
                      hifi_case{48000, 2, wave::tone, 55.0}, hifi_case{48000, 1, wave::two_tone, 55.0},
                      hifi_case{48000, 2, wave::noise, 38.0}, hifi_case{32000, 2, wave::tone, 55.0},
                      hifi_case{32000, 1, wave::noise, 55.0},
                      hifi_case{32000, 2, wave::two_tone, 55.0},
                      hifi_case{44100, 2, wave::loud, 55.0}, hifi_case{48000, 1, wave::loud, 55.0}),
    hifi_name);

// ---- Low rates with short blocks forced: MPEG-2 and MPEG-2.5 ----

namespace {

// Block type of every granule and channel of an MPEG-2 or MPEG-2.5 Layer III stream
// (0 for a granule without window switching), read from the side information.
std::vector<int> lsf_block_types(const bytes& stream, bool tag) {
    std::vector<int> types;
    const auto frames = streamcheck::walk_frames(stream, nullptr);
    for (size_t f = tag ? 1 : 0; f < frames.size(); ++f) {
        const auto& fr = frames[f];
        if (fr.version_bits == 3) return {};  // MPEG-1: not this reader's layout
        size_t bit = 8 * (fr.offset + 4 + (fr.crc ? 2 : 0));
        auto get = [&](int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i, ++bit)
                v = (v << 1) | ((stream[bit >> 3] >> (7 - (bit & 7))) & 1u);
            return v;
        };
        const int channels = fr.mode == 3 ? 1 : 2;
        get(8);             // main_data_begin
        get(channels);      // private bits
        for (int ch = 0; ch < channels; ++ch) {
            get(12 + 9 + 8 + 9);  // part2_3_length, big_values, global_gain, scalefac_compress
            if (get(1)) {
                types.push_back(static_cast<int>(get(2)));
                get(1 + 10 + 9);  // mixed flag, two table selects, subblock gains
            } else {
                types.push_back(0);
                get(15 + 4 + 3);  // three table selects, region counts
            }
            get(2);  // scalefac_scale, count1table_select
        }
    }
    return types;
}

}  // namespace

struct lowrate_case {
    int rate;
    int channels;
    int kbps;
    wave sig;
    double min_snr;  // dB over the whole input, left channel
};

std::string lowrate_name(const ::testing::TestParamInfo<lowrate_case>& p) {
    return std::string(signal_name(p.param.sig)) + "_" + std::to_string(p.param.rate) + "_" +
           (p.param.channels == 1 ? "mono_" : "stereo_") + std::to_string(p.param.kbps);
}

class RoundTripShortBlocks : public ::testing::TestWithParam<lowrate_case> {};

// Every granule is a short block, so region 1 of every granule starts at three times the
// start of short band 3 (72 lines at 8000 Hz, 36 elsewhere): a decoder that puts it
// elsewhere reads part of each spectrum with the wrong Huffman table, which shows in the
// alignment and the SNR.
TEST_P(RoundTripShortBlocks, EveryFrameDecodesWithoutResync) {
    const lowrate_case& c = GetParam();
    const int n = c.rate + 123;
    const pcm left = make_signal(c.sig, n, c.rate, 0);
    const pcm right = make_signal(c.sig, n, c.rate, 1);
    encoder_setup e;
    e.rate = c.rate;
    e.channels = c.channels;
    e.kbps = c.kbps;
    e.short_blocks = true;
    const encoded enc = encode_signal(e, left, right, "short.mp3");
    ASSERT_EQ(enc.status, 0);
    ASSERT_EQ(enc.out_rate, c.rate);
    ASSERT_EQ(enc.version, mpeg_version_2);

    bool walked = false;
    const int frames = audio_frames(enc.stream, true, &walked);
    ASSERT_TRUE(walked);
    EXPECT_EQ(frames, enc.frames);
    const std::vector<int> types = lsf_block_types(enc.stream, true);
    ASSERT_EQ(types.size(), static_cast<size_t>(frames * c.channels));
    EXPECT_EQ(std::count(types.begin(), types.end(), 2), static_cast<long>(types.size()))
        << "granules that are not short blocks";

    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, frames);
    EXPECT_EQ(d.info.total_frames, frames);
    EXPECT_EQ(d.info.sample_rate, c.rate);
    EXPECT_EQ(d.info.frame_size, 576);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    EXPECT_EQ(static_cast<int>(d.left.size()), 576 * frames);
    EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, n);

    const int expected = d.delay + kDecoderDelay;
    ASSERT_EQ(best_lag(left, d.left, expected, 16, n / 3, n / 3 + 2048), expected);
    EXPECT_GT(snr_db(left, d.left, expected, 0, n), c.min_snr);
    if (c.channels == 2) {
        EXPECT_GT(snr_db(right, d.right, expected, 0, n), c.min_snr) << "right";
    }

    // The independent checker reads region 1 of short blocks by the same rule; the MPEG-2.5
    // rates are where the rule differs (the encoder's own tests check the other streams).
    if (c.rate <= 12000 && streamcheck::mp3check_available()) {
        const auto check = streamcheck::run_mp3check(streamcheck::write_temp("short.mp3", enc.stream));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        EXPECT_EQ(streamcheck::json_int(check.output, "count1_overruns", 0), 0);
        EXPECT_EQ(streamcheck::json_int(check.output, "stuffed_granules", 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ForcedShort, RoundTripShortBlocks,
    ::testing::Values(lowrate_case{8000, 1, 24, wave::tone, 45.0},
                      lowrate_case{8000, 2, 24, wave::tone, 35.0},
                      lowrate_case{8000, 1, 24, wave::noise, 22.0},
                      lowrate_case{11025, 1, 32, wave::two_tone, 40.0},
                      lowrate_case{12000, 2, 48, wave::tone, 40.0},
                      lowrate_case{16000, 1, 48, wave::two_tone, 40.0},
                      lowrate_case{16000, 2, 48, wave::noise, 12.0},
                      lowrate_case{22050, 2, 64, wave::two_tone, 40.0},
                      lowrate_case{22050, 1, 64, wave::noise, 25.0},
                      lowrate_case{24000, 2, 80, wave::tone, 42.0},
                      lowrate_case{24000, 1, 64, wave::two_tone, 47.0}),
    lowrate_name);

// ---- Gapless: two inputs joined into one stream ----

struct gapless_case {
    int rate;
    int out_rate;  // 0: the input rate
    int channels;
    int kbps;
    wave sig;
    int na;        // samples of the first input; 0: two thirds of a second and a bit
    double min_snr;
};

std::string gapless_name(const ::testing::TestParamInfo<gapless_case>& p) {
    const gapless_case& c = p.param;
    return std::string(signal_name(c.sig)) + "_" + std::to_string(c.rate) +
           (c.out_rate != 0 ? "_to_" + std::to_string(c.out_rate) : std::string()) + "_" +
           (c.channels == 1 ? "mono" : "stereo") + (c.na != 0 ? "_first" + std::to_string(c.na) : "");
}

class RoundTripGapless : public ::testing::TestWithParam<gapless_case> {};

// The second input carries the first one's aperiodic signal on, so any gap or overlap at
// the join moves the second part against the first and shows in the alignment.
TEST_P(RoundTripGapless, JoinedStreamDecodesToTheConcatenatedInput) {
    const gapless_case& c = GetParam();
    const int out_rate = c.out_rate != 0 ? c.out_rate : c.rate;
    const int design = std::min(c.rate, out_rate);
    const int na = c.na != 0 ? c.na : c.rate * 2 / 3 + 11;  // not a whole number of frames
    const int nb = c.rate / 2 + 301;
    const int n = na + nb;
    const pcm all_l = make_signal(c.sig, n, design, 0, 0, c.rate);
    const pcm all_r = make_signal(c.sig, n, design, 1, 0, c.rate);
    const pcm al(all_l.begin(), all_l.begin() + na), bl(all_l.begin() + na, all_l.end());
    const pcm ar(all_r.begin(), all_r.begin() + na), br(all_r.begin() + na, all_r.end());

    encoder_setup e;
    e.rate = c.rate;
    e.channels = c.channels;
    e.kbps = c.kbps;
    e.tag = false;  // no tag frame in gapless streams
    e.configure = [out_rate](mupa_settings* s) { mupa_set_out_samplerate(s, out_rate); };
    mupa_settings* s = make_encoder(e);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mupa_get_out_samplerate(s), out_rate);
    bytes stream;
    ASSERT_EQ(encode_part(s, al, c.channels == 2 ? ar : pcm{}, stream), 0);
    ASSERT_EQ(flush_into(s, stream, true), 0);
    ASSERT_EQ(mupa_init_bitstream(s), 0);
    ASSERT_EQ(encode_part(s, bl, c.channels == 2 ? br : pcm{}, stream), 0);
    ASSERT_EQ(flush_into(s, stream, false), 0);
    const int delay = mupa_get_encoder_delay(s);
    const int padding = mupa_get_encoder_padding(s);
    const int framesize = mupa_get_framesize(s);
    mupa_close(s);

    bool walked = false;
    const int frames = audio_frames(stream, false, &walked);
    ASSERT_TRUE(walked);
    // One stream's frames: the delay, both inputs and the final padding (output samples).
    const double m = static_cast<double>(n) * out_rate / c.rate;
    if (out_rate == c.rate) {
        EXPECT_EQ(framesize * frames - delay - padding, n);
    } else {
        EXPECT_NEAR(framesize * frames - delay - padding, m, 1.0);
    }

    const decoded d = decode_stream(stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, frames);
    ASSERT_EQ(static_cast<int>(d.left.size()), framesize * frames);

    // The reference at the output rate; the join at output sample j.
    const int mm = static_cast<int>(m) - 40;
    const pcm ref_l = out_rate == c.rate ? all_l : make_signal(c.sig, mm, design, 0, 0, out_rate);
    const pcm ref_r = out_rate == c.rate ? all_r : make_signal(c.sig, mm, design, 1, 0, out_rate);
    const int len = std::min(mm, static_cast<int>(ref_l.size()));
    const int j = static_cast<int>(static_cast<double>(na) * out_rate / c.rate);
    const int expected = delay + kDecoderDelay;
    const int w = 1024;
    if (j >= 3 * w) {
        EXPECT_EQ(best_lag(ref_l, d.left, expected, 24, j - 3 * w, j - w), expected) << "first input";
    }
    EXPECT_EQ(best_lag(ref_l, d.left, expected, 24, std::max(0, j - w / 2), j + w / 2), expected)
        << "join";
    EXPECT_EQ(best_lag(ref_l, d.left, expected, 24, j + w, j + 3 * w), expected) << "second input";
    EXPECT_GT(snr_db(ref_l, d.left, expected, std::max(0, j - w), j + w), c.min_snr) << "across the join";
    EXPECT_GT(snr_db(ref_l, d.left, expected, 0, len), c.min_snr) << "whole";
    if (c.channels == 2) {
        EXPECT_EQ(best_lag(ref_r, d.right, expected, 24, j + w, j + 3 * w), expected) << "right";
        EXPECT_GT(snr_db(ref_r, d.right, expected, std::max(0, j - w), j + w), c.min_snr)
            << "right, join";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Join, RoundTripGapless,
    ::testing::Values(gapless_case{44100, 0, 2, 320, wave::noise, 0, 38.0},
                      gapless_case{44100, 0, 1, 320, wave::two_tone, 0, 55.0},
                      gapless_case{22050, 0, 1, 64, wave::two_tone, 0, 40.0},
                      gapless_case{8000, 0, 1, 24, wave::tone, 0, 45.0},
                      gapless_case{44100, 0, 2, 256, wave::two_tone, 700, 40.0},
                      gapless_case{44100, 0, 2, 256, wave::two_tone, 1, 38.0},
                      gapless_case{48000, 0, 2, 320, wave::noise, 4000, 36.0},
                      gapless_case{44100, 22050, 2, 96, wave::two_tone, 0, 45.0},
                      gapless_case{32000, 44100, 1, 192, wave::noise, 0, 40.0},
                      gapless_case{44100, 16000, 1, 48, wave::two_tone, 999, 35.0}),
    gapless_name);

// ---- The Info tag frame as the decoder reads it ----

namespace {

bool has_word(const bytes& b, size_t from, size_t to, const char* word) {
    const std::string w(word);
    for (size_t i = from; i + w.size() <= to && i + w.size() <= b.size(); ++i)
        if (std::equal(w.begin(), w.end(), b.begin() + static_cast<long>(i))) return true;
    return false;
}

}  // namespace

TEST(RoundTripInfoTag, TagFrameGivesCountsDelayAndPaddingButNoSamples) {
    const int n = 20000;
    const pcm left = make_signal(wave::two_tone, n, 44100, 0);
    const pcm right = make_signal(wave::two_tone, n, 44100, 1);
    const encoded enc = encode_signal(encoder_setup{}, left, right, "tagged.mp3");
    ASSERT_EQ(enc.status, 0);
    bool walked = false;
    const auto all = streamcheck::walk_frames(enc.stream, &walked);
    ASSERT_TRUE(walked);
    ASSERT_GE(all.size(), 2u);
    const size_t tag_end = all[0].offset + static_cast<size_t>(all[0].length);
    ASSERT_TRUE(has_word(enc.stream, all[0].offset, tag_end, "Info"));
    const int frames = static_cast<int>(all.size()) - 1;
    EXPECT_EQ(frames, enc.frames);
    // The fields as written (MPEG-1 stereo: the tag word at byte 36 of the frame).
    const size_t t = all[0].offset + 36;
    ASSERT_TRUE(has_word(enc.stream, t, t + 4, "Info"));
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(enc.stream[at]) << 24) | (enc.stream[at + 1] << 16) |
               (enc.stream[at + 2] << 8) | enc.stream[at + 3];
    };
    const int written_frames = static_cast<int>(be32(t + 8));
    const int written_delay = (enc.stream[t + 141] << 4) | (enc.stream[t + 142] >> 4);
    const int written_padding = ((enc.stream[t + 142] & 0xF) << 8) | enc.stream[t + 143];
    EXPECT_EQ(written_frames, frames);
    EXPECT_EQ(be32(t + 12), enc.stream.size());
    EXPECT_EQ(written_delay, enc.delay);
    EXPECT_EQ(written_padding, enc.padding);
    // What the encoder promised: one delay, the input and the padding, in whole frames.
    EXPECT_EQ(1152 * frames, enc.delay + n + enc.padding);

    std::vector<int16_t> l(1152), r(1152);
    mp3_stream_info info{};
    info.total_frames = -7;
    info.total_samples = 7;
    int delay = -1, padding = -1;
    ::testing::internal::CaptureStderr();
    mupa_decode_init();
    // The tag frame and the next header, which confirms it: taken, nothing decoded,
    // nothing reported yet.
    const size_t first = tag_end + 4;
    EXPECT_EQ(mupa_decode1_headersB(enc.stream.data(), static_cast<int>(first), l.data(), r.data(),
                                    &info, &delay, &padding),
              0);
    EXPECT_EQ(info.total_frames, -7);
    EXPECT_EQ(delay, -1);
    // The rest: the first audio header is taken, and with it the tag's figures arrive.
    EXPECT_EQ(mupa_decode1_headersB(enc.stream.data() + first,
                                    static_cast<int>(enc.stream.size() - first), l.data(),
                                    r.data(), &info, &delay, &padding),
              0);
    EXPECT_EQ(info.header_parsed, 1);
    EXPECT_EQ(info.total_frames, written_frames);
    EXPECT_EQ(info.total_samples, static_cast<uint32_t>(1152 * written_frames));
    EXPECT_EQ(delay, written_delay);
    EXPECT_EQ(padding, written_padding);
    EXPECT_EQ(delay, 576);
    // Then one audio frame per call, and nothing from the tag frame.
    int total = 0, calls = 0, got = 0;
    while ((got = mupa_decode1_headersB(nullptr, 0, l.data(), r.data(), &info, &delay, &padding)) > 0) {
        EXPECT_EQ(got, 1152);
        total += got;
        ++calls;
    }
    mupa_decode_exit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got, 0);
    EXPECT_EQ(calls, frames);
    EXPECT_EQ(total - delay - padding, n);
}

// Handed over in small pieces, the stream decodes to the same samples as in one piece.
TEST(RoundTripInfoTag, PiecewiseInputDecodesAlike) {
    const int n = 15000;
    const pcm left = make_signal(wave::noise, n, 48000, 0);
    const pcm right = make_signal(wave::noise, n, 48000, 1);
    encoder_setup e;
    e.rate = 48000;
    const encoded enc = encode_signal(e, left, right, "pieces.mp3");
    ASSERT_EQ(enc.status, 0);
    const decoded whole = decode_stream(enc.stream);
    for (size_t piece : {1u, 97u, 1000u}) {
        const decoded parts = decode_stream(enc.stream, piece);
        EXPECT_EQ(parts.messages, "") << piece;
        EXPECT_EQ(parts.errors, 0) << piece;
        EXPECT_EQ(parts.left, whole.left) << piece;
        EXPECT_EQ(parts.right, whole.right) << piece;
        EXPECT_EQ(parts.delay, enc.delay) << piece;
        EXPECT_EQ(parts.padding, enc.padding) << piece;
        EXPECT_EQ(parts.info.total_frames, enc.frames) << piece;
    }
    EXPECT_EQ(static_cast<int>(whole.left.size()) - whole.delay - whole.padding, n);

    // All frames in one call, and what the end of the input releases in a second.
    std::vector<int16_t> l(whole.left.size() + 1152), r(whole.left.size() + 1152);
    mp3_stream_info info{};
    ::testing::internal::CaptureStderr();
    mupa_decode_init();
    const int got = mupa_decode_headers(enc.stream.data(), static_cast<int>(enc.stream.size()),
                                        l.data(), r.data(), &info);
    ASSERT_GE(got, 0);
    const int rest = mupa_decode_headers(nullptr, 0, l.data() + got, r.data() + got, &info);
    mupa_decode_exit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(rest, 0);
    EXPECT_LE(rest, 1152);
    ASSERT_EQ(static_cast<size_t>(got + rest), whole.left.size());
    EXPECT_TRUE(std::equal(whole.left.begin(), whole.left.end(), l.begin()));
    EXPECT_TRUE(std::equal(whole.right.begin(), whole.right.end(), r.begin()));
}

// A first frame too short for the tag: the encoder writes none, the decoder reports no
// figures, and the stream still holds the delay, the input and the padding.
TEST(RoundTripInfoTag, NoTagWhenTheFirstFrameCannotHoldIt) {
    const int n = 9000;
    const pcm left = make_signal(wave::tone, n, 16000, 0);
    encoder_setup e;
    e.rate = 16000;
    e.channels = 1;
    e.kbps = 32;  // 144-byte frames
    const encoded enc = encode_signal(e, left, {}, "untagged.mp3");
    ASSERT_EQ(enc.status, 0);
    bool walked = false;
    const auto all = streamcheck::walk_frames(enc.stream, &walked);
    ASSERT_TRUE(walked);
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(has_word(enc.stream, all[0].offset, all[0].offset + all[0].length, "Info"));
    const int frames = static_cast<int>(all.size());
    EXPECT_EQ(frames, enc.frames);
    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.info.total_frames, -7);
    EXPECT_EQ(d.delay, -1);
    EXPECT_EQ(d.padding, -1);
    EXPECT_EQ(d.frames, frames);
    EXPECT_EQ(static_cast<int>(d.left.size()) - enc.delay - enc.padding, n);
    const int expected = enc.delay + kDecoderDelay;
    EXPECT_EQ(best_lag(left, d.left, expected, 16, 3000, 5000), expected);
}

// ---- Other coding tools: every one must come back through the decoder ----
// Quality 0, block switching on attacks, short blocks at MPEG-1, CRC and plain stereo, no
// reservoir, free format, average and both variable bitrates, dual channel, forced
// mid/side, MPEG-2 and MPEG-2.5 with block switching, CRC and variable bitrate (128 kbit/s
// unless a case says otherwise). Free format up to 640 kbit/s.

struct tool_case {
    const char* name;
    int rate;
    int channels;
    wave sig;
    double min_snr;  // a mismatch between encoder and decoder falls far below these
    std::function<void(mupa_settings*)> configure;
};

class RoundTripTools : public ::testing::TestWithParam<tool_case> {};

TEST_P(RoundTripTools, DecodesCleanlyAtTheTaggedDelay) {
    const tool_case& c = GetParam();
    const int n = c.rate * 3 / 4 + 77;
    const pcm left = make_signal(c.sig, n, c.rate, 0);
    const pcm right = make_signal(c.sig, n, c.rate, 1);
    encoder_setup e;
    e.rate = c.rate;
    e.channels = c.channels;
    e.kbps = 128;
    e.configure = c.configure;
    const encoded enc = encode_signal(e, left, right, "tools.mp3");
    ASSERT_EQ(enc.status, 0);
    ASSERT_EQ(enc.out_rate, c.rate);
    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    bool walked = false;
    const auto all = streamcheck::walk_frames(enc.stream, &walked);
    EXPECT_TRUE(walked);
    const bool tagged = d.delay >= 0;
    EXPECT_EQ(d.frames, static_cast<int>(all.size()) - (tagged ? 1 : 0));
    if (tagged) {
        EXPECT_EQ(d.info.total_frames, enc.frames);
        EXPECT_EQ(d.delay, enc.delay);
        EXPECT_EQ(d.padding, enc.padding);
    }
    EXPECT_EQ(d.frames, enc.frames);
    EXPECT_EQ(static_cast<int>(d.left.size()) - enc.delay - enc.padding, n);
    const int expected = enc.delay + kDecoderDelay;
    const int from = n / 3, to = std::min(n, from + 4096);
    ASSERT_EQ(best_lag(left, d.left, expected, 16, from, to), expected);
    EXPECT_GT(snr_db(left, d.left, expected, 0, n), c.min_snr);
    if (c.channels == 2) {
        EXPECT_GT(snr_db(right, d.right, expected, 0, n), c.min_snr) << "right";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RoundTripTools,
    ::testing::Values(
        tool_case{"cbr_q0", 44100, 2, wave::two_tone, 40.0, [](mupa_settings* s) { mupa_set_quality(s, 0); }},
        tool_case{"cbr_bursts", 44100, 2, wave::bursts, 30.0, {}},
        tool_case{"cbr_short_mpeg1", 44100, 2, wave::two_tone, 35.0,
                  [](mupa_settings* s) { mupa_set_force_short_blocks(s, 1); }},
        tool_case{"cbr_crc_stereo", 48000, 2, wave::noise, 12.0,
                  [](mupa_settings* s) {
                      mupa_set_error_protection(s, 1);
                      mupa_set_mode(s, mode_stereo);
                  }},
        tool_case{"cbr_noreservoir", 32000, 1, wave::bursts, 35.0,
                  [](mupa_settings* s) { mupa_set_disable_reservoir(s, 1); }},
        tool_case{"cbr_freeformat", 44100, 2, wave::two_tone, 45.0,
                  [](mupa_settings* s) { mupa_set_free_format(s, 1); mupa_set_brate(s, 200); }},
        tool_case{"freeformat_448", 44100, 2, wave::noise, 38.0,
                  [](mupa_settings* s) { mupa_set_free_format(s, 1); mupa_set_brate(s, 448); }},
        tool_case{"freeformat_560_mono", 48000, 1, wave::noise, 55.0,
                  [](mupa_settings* s) { mupa_set_free_format(s, 1); mupa_set_brate(s, 560); }},
        tool_case{"abr", 44100, 2, wave::bursts, 32.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_abr); mupa_set_VBR_mean_bitrate_kbps(s, 160); }},
        tool_case{"vbr_old", 44100, 2, wave::noise, 8.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_zq); mupa_set_VBR_q(s, 2); }},
        tool_case{"vbr_new", 44100, 2, wave::two_tone, 18.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_kvzq); mupa_set_VBR_q(s, 2); }},
        tool_case{"vbr_new_bursts_mono", 48000, 1, wave::bursts, 10.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_kvzq); mupa_set_VBR_q(s, 4); }},
        tool_case{"mpeg2_bursts", 22050, 2, wave::bursts, 25.0, [](mupa_settings* s) { mupa_set_brate(s, 64); }},
        tool_case{"mpeg25_bursts", 8000, 1, wave::bursts, 24.0, [](mupa_settings* s) { mupa_set_brate(s, 24); }},
        tool_case{"mpeg25_vbr", 11025, 2, wave::noise, 7.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_kvzq); mupa_set_VBR_q(s, 3); }},
        tool_case{"dual_channel", 44100, 2, wave::two_tone, 45.0,
                  [](mupa_settings* s) { mupa_set_mode(s, mode_dual_channel); mupa_set_brate(s, 192); }},
        tool_case{"force_ms", 44100, 2, wave::noise, 17.0,
                  [](mupa_settings* s) { mupa_set_force_ms(s, 1); mupa_set_brate(s, 160); }},
        tool_case{"mpeg2_stereo_q0", 24000, 2, wave::bursts, 28.0,
                  [](mupa_settings* s) { mupa_set_quality(s, 0); mupa_set_mode(s, mode_stereo); mupa_set_brate(s, 96); }},
        tool_case{"mpeg25_crc_noreservoir", 12000, 2, wave::two_tone, 30.0,
                  [](mupa_settings* s) { mupa_set_error_protection(s, 1); mupa_set_disable_reservoir(s, 1); mupa_set_brate(s, 32); }},
        tool_case{"mpeg1_lowrate", 32000, 2, wave::bursts, 22.0, [](mupa_settings* s) { mupa_set_brate(s, 48); }},
        tool_case{"mpeg2_vbr_old", 16000, 1, wave::bursts, 30.0,
                  [](mupa_settings* s) { mupa_set_VBR(s, vbr_zq); mupa_set_VBR_q(s, 5); }}),
    [](const ::testing::TestParamInfo<tool_case>& p) { return std::string(p.param.name); });

// ---- Short inputs: the tagged delay and padding still frame exactly the input ----

struct length_case {
    int rate;
    int channels;
    int kbps;
    int n;
};

class RoundTripLength : public ::testing::TestWithParam<length_case> {};

TEST_P(RoundTripLength, DecodedLengthLessDelayAndPaddingIsTheInputLength) {
    const length_case& c = GetParam();
    const pcm left = make_signal(wave::two_tone, c.n, c.rate, 0);
    const pcm right = make_signal(wave::two_tone, c.n, c.rate, 1);
    encoder_setup e;
    e.rate = c.rate;
    e.channels = c.channels;
    e.kbps = c.kbps;
    const encoded enc = encode_signal(e, left, right, "length.mp3");
    ASSERT_EQ(enc.status, 0);
    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    EXPECT_EQ(d.frames, enc.frames);
    EXPECT_EQ(d.info.total_frames, enc.frames);
    EXPECT_EQ(static_cast<int>(d.left.size()), d.info.frame_size * d.frames);
    EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, c.n);
    if (c.n >= 1000) {
        const int expected = d.delay + kDecoderDelay;
        EXPECT_GT(snr_db(left, d.left, expected, 0, c.n), 25.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RoundTripLength,
    ::testing::Values(length_case{44100, 2, 320, 0}, length_case{44100, 2, 320, 1},
                      length_case{44100, 2, 320, 1151}, length_case{44100, 2, 320, 1152},
                      length_case{44100, 2, 320, 1153}, length_case{44100, 1, 128, 2303},
                      length_case{32000, 1, 96, 4000}, length_case{8000, 1, 24, 0},
                      length_case{8000, 1, 24, 575}, length_case{8000, 1, 24, 576},
                      length_case{22050, 2, 64, 1000}, length_case{24000, 1, 64, 6001}),
    [](const ::testing::TestParamInfo<length_case>& p) {
        return std::to_string(p.param.rate) + "_" + std::to_string(p.param.channels) + "ch_" +
               std::to_string(p.param.n);
    });

// Digital silence stays silence: every decoded sample is 0.
TEST(RoundTripSilence, SilenceDecodesToZeros) {
    for (int rate : {44100, 8000}) {
        const int n = 5000;
        const pcm zeros(static_cast<size_t>(n), 0);
        encoder_setup e;
        e.rate = rate;
        e.kbps = rate == 8000 ? 24 : 320;
        const encoded enc = encode_signal(e, zeros, zeros, "silence.mp3");
        ASSERT_EQ(enc.status, 0);
        const decoded d = decode_stream(enc.stream);
        EXPECT_EQ(d.messages, "");
        EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, n) << rate;
        EXPECT_EQ(std::count(d.left.begin(), d.left.end(), 0), static_cast<long>(d.left.size())) << rate;
        EXPECT_EQ(std::count(d.right.begin(), d.right.end(), 0), static_cast<long>(d.right.size())) << rate;
    }
}

// ---- Resampled input: the stream holds the signal at the output rate, at the same delay ----

struct resample_case {
    int in_rate;
    int out_rate;
    int channels;
    int kbps;
    wave sig;
    double min_snr;
};

class RoundTripResampled : public ::testing::TestWithParam<resample_case> {};

TEST_P(RoundTripResampled, DecodesToTheSignalAtTheOutputRate) {
    const resample_case& c = GetParam();
    const int design = std::min(c.in_rate, c.out_rate);
    const int n = c.in_rate * 3 / 4 + 55;
    const pcm left = make_signal(c.sig, n, design, 0, 0, c.in_rate);
    const pcm right = make_signal(c.sig, n, design, 1, 0, c.in_rate);
    encoder_setup e;
    e.rate = c.in_rate;
    e.channels = c.channels;
    e.kbps = c.kbps;
    e.configure = [&c](mupa_settings* s) { mupa_set_out_samplerate(s, c.out_rate); };
    // The output rate given after the input rate replaces it.
    const encoded enc = encode_signal(e, left, right, "resampled.mp3");
    ASSERT_EQ(enc.status, 0);
    ASSERT_EQ(enc.out_rate, c.out_rate);

    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.info.sample_rate, c.out_rate);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    const int m = static_cast<int>(d.left.size()) - d.delay - d.padding;  // output samples
    const double expected_m = static_cast<double>(n) * c.out_rate / c.in_rate;
    EXPECT_NEAR(m, expected_m, 1.0);

    const int mm = static_cast<int>(expected_m) - 40;  // the filter's reach at the end
    const pcm ref_l = make_signal(c.sig, mm, design, 0, 0, c.out_rate);
    const pcm ref_r = make_signal(c.sig, mm, design, 1, 0, c.out_rate);
    const int expected = d.delay + kDecoderDelay;
    ASSERT_EQ(best_lag(ref_l, d.left, expected, 16, mm / 3, mm / 3 + 2048), expected);
    EXPECT_GT(snr_db(ref_l, d.left, expected, 40, mm), c.min_snr);
    if (c.channels == 2) {
        EXPECT_GT(snr_db(ref_r, d.right, expected, 40, mm), c.min_snr) << "right";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RoundTripResampled,
    ::testing::Values(resample_case{44100, 22050, 2, 96, wave::two_tone, 45.0},
                      resample_case{48000, 44100, 2, 256, wave::noise, 30.0},
                      resample_case{32000, 44100, 1, 192, wave::two_tone, 55.0},
                      resample_case{44100, 8000, 1, 24, wave::tone, 45.0},
                      resample_case{22050, 16000, 1, 48, wave::noise, 30.0},
                      resample_case{16000, 48000, 2, 320, wave::two_tone, 55.0}),
    [](const ::testing::TestParamInfo<resample_case>& p) {
        return std::to_string(p.param.in_rate) + "_to_" + std::to_string(p.param.out_rate);
    });

// ---- Resampled lengths: the tag's delay and padding frame exactly ceil(n x out / in) samples ----

struct resampled_length_case {
    int in_rate;
    int out_rate;
    int channels;
    int n;
};

class RoundTripResampledLength : public ::testing::TestWithParam<resampled_length_case> {};

TEST_P(RoundTripResampledLength, TaggedDelayAndPaddingLeaveExactlyTheResampledLength) {
    const resampled_length_case& c = GetParam();
    const pcm left = make_signal(wave::two_tone, c.n, c.in_rate, 0);
    const pcm right = make_signal(wave::two_tone, c.n, c.in_rate, 1);
    encoder_setup e;
    e.rate = c.in_rate;
    e.channels = c.channels;
    e.kbps = 64;
    e.configure = [&c](mupa_settings* s) { mupa_set_out_samplerate(s, c.out_rate); };
    const encoded enc = encode_signal(e, left, right, "resampled_length.mp3");
    ASSERT_EQ(enc.status, 0);
    ASSERT_EQ(enc.out_rate, c.out_rate);

    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    EXPECT_EQ(d.frames, enc.frames);
    const int64_t exact = (int64_t{c.n} * c.out_rate + c.in_rate - 1) / c.in_rate;
    EXPECT_EQ(static_cast<int64_t>(d.left.size()) - d.delay - d.padding, exact);
    // The padding the tag reports: at least the flush's 1152, less than one frame more.
    const int framesize = d.info.frame_size;
    EXPECT_GE(d.padding, 1152);
    EXPECT_LE(d.padding, 1152 + framesize - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RoundTripResampledLength,
    ::testing::Values(
        resampled_length_case{8000, 48000, 1, 0}, resampled_length_case{8000, 48000, 1, 1},
        resampled_length_case{8000, 48000, 1, 8000}, resampled_length_case{8000, 48000, 2, 12345},
        resampled_length_case{8000, 44100, 1, 0}, resampled_length_case{8000, 44100, 1, 1},
        resampled_length_case{8000, 44100, 1, 8000}, resampled_length_case{8000, 44100, 1, 3001},
        resampled_length_case{22050, 44100, 1, 0}, resampled_length_case{22050, 44100, 1, 1},
        resampled_length_case{22050, 44100, 2, 22050}, resampled_length_case{22050, 44100, 1, 577},
        resampled_length_case{11025, 44100, 1, 0}, resampled_length_case{11025, 44100, 1, 1},
        resampled_length_case{11025, 44100, 1, 11025}, resampled_length_case{11025, 44100, 1, 4097},
        resampled_length_case{44100, 32000, 1, 0}, resampled_length_case{44100, 32000, 1, 1},
        resampled_length_case{44100, 32000, 1, 882000}, resampled_length_case{44100, 48000, 1, 0},
        resampled_length_case{44100, 48000, 1, 1}, resampled_length_case{44100, 48000, 1, 882000},
        resampled_length_case{44100, 16000, 1, 0}, resampled_length_case{44100, 16000, 1, 1},
        resampled_length_case{44100, 16000, 1, 882000}, resampled_length_case{44100, 24000, 1, 0},
        resampled_length_case{44100, 24000, 1, 1}, resampled_length_case{44100, 24000, 2, 882000}),
    [](const ::testing::TestParamInfo<resampled_length_case>& p) {
        return std::to_string(p.param.in_rate) + "_to_" + std::to_string(p.param.out_rate) + "_" +
               std::to_string(p.param.channels) + "ch_" + std::to_string(p.param.n);
    });

// ID3v2 ahead of the tag frame and ID3v1 behind the last frame: the decoder steps over both
// without a message and still reads the tag frame behind the ID3v2 tag.
TEST(RoundTripInfoTag, Id3TagsAroundTheStream) {
    const int n = 12000;
    const pcm left = make_signal(wave::two_tone, n, 44100, 0);
    const pcm right = make_signal(wave::two_tone, n, 44100, 1);
    encoder_setup e;
    e.kbps = 192;
    e.configure = [](mupa_settings* s) {
        id3tag_init(s);
        id3tag_add_v2(s);
        id3tag_set_title(s, "Round trip");
        id3tag_set_artist(s, "mupa");
        id3tag_set_year(s, "2026");
    };
    const encoded enc = encode_signal(e, left, right, "id3.mp3");
    ASSERT_EQ(enc.status, 0);
    const size_t v2 = streamcheck::id3v2_length(enc.stream);
    ASSERT_GT(v2, 0u);
    ASSERT_GE(enc.stream.size(), 128u);
    EXPECT_TRUE(has_word(enc.stream, enc.stream.size() - 128, enc.stream.size() - 125, "TAG"));

    const decoded d = decode_stream(enc.stream);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, enc.frames);
    EXPECT_EQ(d.info.total_frames, enc.frames);
    ASSERT_EQ(d.delay, enc.delay);
    ASSERT_EQ(d.padding, enc.padding);
    EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, n);
    const int expected = d.delay + kDecoderDelay;
    ASSERT_EQ(best_lag(left, d.left, expected, 16, 4000, 8000), expected);
    EXPECT_GT(snr_db(left, d.left, expected, 0, n), 45.0);
}

// Full-scale 32-bit input through mupa_encode_buffer_int: the stream holds the signal
// scaled into the 16-bit range.
TEST(RoundTripInput, FullScaleIntegersComeBackAtSixteenBits) {
    const int n = 30000;
    const pcm left = make_signal(wave::two_tone, n, 44100, 0);
    const pcm right = make_signal(wave::two_tone, n, 44100, 1);
    std::vector<int32_t> l32(n), r32(n);
    uint32_t seed = 99;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The low 16 bits carry sub-LSB detail, which must not shift the signal.
        l32[static_cast<size_t>(i)] = left[static_cast<size_t>(i)] * 65536 + static_cast<int32_t>(seed >> 16) - 32768;
        r32[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] * 65536 + static_cast<int32_t>(seed & 0xFFFF) - 32768;
    }
    encoder_setup e;
    mupa_settings* s = make_encoder(e);
    ASSERT_NE(s, nullptr);
    bytes raw;
    std::vector<uint8_t> buf(1 << 18);
    for (int off = 0; off < n; off += 4000) {
        const int count = std::min(4000, n - off);
        const int k = mupa_encode_buffer_int(s, l32.data() + off, r32.data() + off, count, buf.data(),
                                             static_cast<int>(buf.size()));
        ASSERT_GE(k, 0);
        raw.insert(raw.end(), buf.begin(), buf.begin() + k);
    }
    ASSERT_EQ(flush_into(s, raw, false), 0);
    const int delay = mupa_get_encoder_delay(s);
    const int padding = mupa_get_encoder_padding(s);
    const bytes stream = rewrite_tag(s, raw, "int32.mp3");
    mupa_close(s);

    const decoded d = decode_stream(stream);
    EXPECT_EQ(d.messages, "");
    ASSERT_EQ(d.delay, delay);
    ASSERT_EQ(d.padding, padding);
    EXPECT_EQ(static_cast<int>(d.left.size()) - d.delay - d.padding, n);
    const int expected = delay + kDecoderDelay;
    ASSERT_EQ(best_lag(left, d.left, expected, 16, 10000, 14000), expected);
    EXPECT_GT(snr_db(left, d.left, expected, 0, n), 55.0);
    EXPECT_GT(snr_db(right, d.right, expected, 0, n), 55.0);
}
