// Whole streams of the newer VBR method (VBR mode 4 at VBR_q 0, 4 and 9) and of
// the fast presets, through the library's public calls: every stream passes
// the independent stream checker, decodes with the project's decoder to the
// input's level, digital silence codes as the lowest bitrate with empty
// granules, and the mean bitrate falls as VBR_q rises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mupa_decode.h"
#include "mupa.h"

namespace {

// The four sounding kinds feed the level test, which averages over exactly those four. Silence has
// its own test, because an input level of 0 would leave the decibel ratio there without a meaning.
enum class signal_kind { music, noise, square, impulses, silence };

const char* signal_name(signal_kind k) {
    switch (k) {
    case signal_kind::music: return "music";
    case signal_kind::noise: return "noise";
    case signal_kind::square: return "square";
    case signal_kind::impulses: return "impulses";
    case signal_kind::silence: return "silence";
    }
    return "?";
}

// Both channels must have the same length: encode takes the sample count from left and reads right
// to the same count.
struct stereo {
    std::vector<int16_t> left, right;
};

// Deterministic generator (xorshift64*), uniform in [-1, 1).
struct noise_gen {
    // The state must not start at 0, because the shifts and XORs would keep it there and every
    // sample would be -1.
    uint64_t s;
    double next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The product wraps modulo 2^64 and the shift keeps its top 53 bits, which a double holds
        // exactly. Scaling by 2/2^53 maps 0 to -1.0 and 2^52 to 0.0, so 1.0 itself is not reached.
        return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

// Limiting comes before rounding so that the cast to 16 bits cannot overflow: 40000.0 becomes
// 32767 and -40000.0 becomes -32767.
int16_t clip16(double v) { return static_cast<int16_t>(std::lround(std::fmax(-32767.0, std::fmin(32767.0, v)))); }

stereo make_signal(signal_kind kind, int rate, double seconds) {
    const int n = static_cast<int>(rate * seconds);
    stereo s;
    s.left.resize(n);
    s.right.resize(n);
    // The seed is fixed and local to the call, so the same kind, rate and length give the same
    // samples in each run.
    noise_gen g{0x9E3779B97F4A7C15ULL};
    const double pi2 = 6.283185307179586;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        double l = 0.0, r = 0.0;
        switch (kind) {
        case signal_kind::music: {
            // A chord with decaying harmonics and vibrato, notes struck every
            // quarter second, over quiet noise.
            const double since = std::fmod(t, 0.25);
            // The exponential falls to about 0.22 by the end of a quarter second. The 4 ms linear
            // ramp starts each note from zero, so the next strike does not begin with a jump.
            const double env = std::exp(-6.0 * since) * (since < 0.004 ? since / 0.004 : 1.0);
            const double vib = 1.0 + 0.004 * std::sin(pi2 * 5.0 * t);
            for (double f0 : {220.0, 277.2, 329.6}) {
                for (int h = 1; h <= 6; ++h) {
                    // Harmonics at or above half the sample rate would alias. At 8000 Hz the
                    // highest one used, 329.6 * 6 = 1977.6 Hz, still fits.
                    if (f0 * h * 2 >= rate) break;
                    // With 1/h weights the three notes add up to at most 7800 * 2.45 = 19110, so
                    // even with the noise on top clip16 does not change the chord.
                    const double a = 2600.0 / h;
                    l += a * env * std::sin(pi2 * f0 * h * vib * t);
                    // The phase offset grows with the harmonic, so the right channel is not a copy
                    // of the left and the side signal is not empty.
                    r += a * env * std::sin(pi2 * f0 * h * vib * t + 0.3 * h);
                }
            }
            l += 150.0 * g.next();
            r += 150.0 * g.next();
            break;
        }
        case signal_kind::noise:
            l = 6000.0 * g.next();
            r = 6000.0 * g.next();
            break;
        case signal_kind::square:
            l = std::sin(pi2 * 441.0 * t) >= 0.0 ? 8000.0 : -8000.0;
            r = std::sin(pi2 * 331.0 * t) >= 0.0 ? 6000.0 : -6000.0;
            break;
        case signal_kind::impulses: {
            // The period is in whole samples: 441 at 44100 Hz, 80 at 8000 Hz.
            const int period = rate / 100;  // 100 Hz
            l = i % period == 0 ? 24000.0 : 0.0;
            // Right pulses have the opposite sign and fall halfway between the left ones: with a
            // period of 80, left fires at 0 and 80, right at 40 and 120.
            r = (i + period / 2) % period == 0 ? -20000.0 : 0.0;
            break;
        }
        case signal_kind::silence: break;
        }
        s.left[i] = clip16(l);
        s.right[i] = clip16(r);
    }
    return s;
}

// Just one of vbr_q and preset takes effect; encode looks at preset first and ignores vbr_q when
// it is non-zero.
struct vbr_setting {
    const char* name;
    int vbr_q;   // -1: a preset
    int preset;  // 0: none
};

// The names double as keys of the mean bitrate map, so "V0", "V4" and "V9" must match the strings
// compared at the end of the level test.
const vbr_setting kSettings[] = {
    {"V0", 0, 0},
    {"V4", 4, 0},
    {"V9", 9, 0},
    {"fast_standard", -1, preset_standard_fast},
    {"fast_extreme", -1, preset_extreme_fast},
};

// Encodes the signal; returns the stream, or an empty vector after a failure.
std::vector<unsigned char> encode(const vbr_setting& set, int rate, const stereo& pcm, int* status) {
    *status = 0;
    // This function owns the handle, and every return after this point closes it first. A status
    // of -100 marks a failed creation; other failures pass on the library's own code.
    mupa_settings* gf = mupa_init();
    if (gf == nullptr) {
        *status = -100;
        return {};
    }
    mupa_set_in_samplerate(gf, rate);
    // Equal input and output rates rule out resampling, so one decoded sample answers to one input
    // sample and the lag used by snr_db holds.
    mupa_set_out_samplerate(gf, rate);
    mupa_set_num_channels(gf, 2);
    // A tag frame would count as a frame in walk_frames, with a bitrate that says nothing about
    // the audio.
    mupa_set_bWriteVbrTag(gf, 0);
    if (set.preset != 0) {
        mupa_set_preset(gf, set.preset);
    } else {
        mupa_set_VBR(gf, vbr_kvzq);
        mupa_set_VBR_q(gf, set.vbr_q);
    }
    if (int r = mupa_init_params(gf); r != 0) {
        *status = r;
        mupa_close(gf);
        return {};
    }
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(1 << 17);
    const int n = static_cast<int>(pcm.left.size());
    const int chunk = 1152;
    for (int pos = 0; pos < n; pos += chunk) {
        // The last chunk may be short: 22050 samples make 19 chunks of 1152 and one of 162.
        const int len = std::min(chunk, n - pos);
        const int got = mupa_encode_buffer(gf, pcm.left.data() + pos, pcm.right.data() + pos, len,
                                           buf.data(), static_cast<int>(buf.size()));
        // Zero is a normal result and appends nothing; only negative values are errors.
        if (got < 0) {
            *status = got;
            mupa_close(gf);
            return {};
        }
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    // Flushing writes out what the encoder still holds. Without it the end of the signal would be
    // missing from the stream.
    const int got = mupa_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
    if (got < 0) {
        *status = got;
        mupa_close(gf);
        return {};
    }
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    mupa_close(gf);
    return out;
}

// One Layer III frame as its header and side information describe it.
struct frame_info {
    int kbps;
    // The order is granule first, then channel, so an MPEG-1 stereo frame gives four entries and
    // an MPEG-2 stereo frame two.
    std::vector<int> part2_3_lengths;
};

// Frame walk of a stream of Layer III frames (no tags): bitrate and the
// part2_3_length of every granule and channel.
bool walk_frames(const std::vector<unsigned char>& b, std::vector<frame_info>* frames) {
    // The row is the MPEG-1 flag and the column the 4-bit bitrate field. There is no column 15, so
    // the header check below must reject that value before the lookup.
    static const int kbps_tab[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int rate_tab[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    size_t i = 0;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) return false;
        const int ver = (b[i + 1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
        const int layer = (b[i + 1] >> 1) & 3;
        // The header bit is inverted: 0 means that a two-byte CRC follows the header.
        const bool crc = (b[i + 1] & 1) == 0;
        const int bri = b[i + 2] >> 4;
        const int sri = (b[i + 2] >> 2) & 3;
        const int pad = (b[i + 2] >> 1) & 1;
        const int mode = b[i + 3] >> 6;
        if (ver == 1 || layer != 1 || bri == 0 || bri == 15 || sri == 3) return false;
        const bool mpeg1 = ver == 3;
        const int rate = rate_tab[ver == 0 ? 0 : ver == 2 ? 1 : 2][sri];
        const int kbps = kbps_tab[mpeg1][bri];
        // The integer division drops the fraction: 128 kbit/s at 44100 Hz gives 417 bytes, or 418
        // with the padding byte. MPEG-2 frames carry half the samples, hence 72000.
        const int len = (mpeg1 ? 144000 : 72000) * kbps / rate + pad;
        if (i + len > b.size()) return false;
        const int channels = mode == 3 ? 1 : 2;
        // Bit position of the first part2_3_length.
        size_t bit = (i + 4 + (crc ? 2 : 0)) * 8;
        // Skips main_data_begin, the private bits and, in MPEG-1, scfsi: 9 + 3 + 8 = 20 bits for
        // MPEG-1 stereo, 8 + 2 = 10 for MPEG-2 stereo.
        bit += mpeg1 ? (channels == 1 ? 18 : 20) : (channels == 1 ? 9 : 10);
        auto read = [&](int n) {
            int v = 0;
            for (int k = 0; k < n; ++k, ++bit) v = (v << 1) | ((b[bit >> 3] >> (7 - (bit & 7))) & 1);
            return v;
        };
        frame_info f{kbps, {}};
        const int granules = mpeg1 ? 2 : 1;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                f.part2_3_lengths.push_back(read(12));
                // A granule's record for one channel takes 59 bits in MPEG-1 and 63 in MPEG-2; 12
                // of them have just been read.
                bit += mpeg1 ? 47 : 51;
            }
        frames->push_back(f);
        i += len;
    }
    // The frames must fill the stream exactly, so stray bytes at the end fail. An empty stream
    // passes with no frames, which is why the callers check for emptiness themselves.
    return i == b.size();
}

// Energy is summed over the whole vectors but divided by count. The decoded stream is longer than
// the input, and dividing by its own length would make it look quieter than it is.
double rms(const std::vector<int16_t>& l, const std::vector<int16_t>& r, size_t count) {
    double e = 0.0;
    for (int16_t v : l) e += static_cast<double>(v) * v;
    for (int16_t v : r) e += static_cast<double>(v) * v;
    return std::sqrt(e / (2.0 * count));
}

// Signal-to-noise ratio in dB of the decoded left channel against the input,
// the decoded samples taken `lag` later.
double snr_db(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t lag) {
    double sig = 0.0, err = 0.0;
    for (size_t k = 0; k < in.size() && k + lag < out.size(); ++k) {
        const double d = static_cast<double>(out[k + lag]) - in[k];
        sig += static_cast<double>(in[k]) * in[k];
        err += d * d;
    }
    // The small term keeps an exact copy, with zero error, from dividing by zero.
    return 10.0 * std::log10(sig / (err + 1e-9));
}

// Samples from an input sample to its decoded copy: the encoder delay (576)
// plus the decoder's 529.
constexpr size_t kCodecDelay = 576 + 529;

// Decodes the stream with the project's decoder; false on a decoding error.
bool decode(const std::vector<unsigned char>& mp3, stereo* out) {
    // The decoder is used without a handle, so its state is global and streams must be decoded one
    // after another. A failed piece ends the loop but still reaches the exit call.
    mupa_decode_init();
    std::vector<int16_t> l(1152 * 64), r(1152 * 64);
    mp3_stream_info info{};
    bool ok = true;
    auto take = [&](const unsigned char* p, int len) {
        const int got = mupa_decode_headers(p, len, l.data(), r.data(), &info);
        if (got < 0) {
            ok = false;
            return;
        }
        out->left.insert(out->left.end(), l.begin(), l.begin() + got);
        // Mono output is copied to both sides, so rms can go on assuming two channels.
        out->right.insert(out->right.end(), (info.channels == 2 ? r : l).begin(),
                          (info.channels == 2 ? r : l).begin() + got);
    };
    // Pieces of 512 bytes cut frames at arbitrary places, so the decoder also has to join frames
    // split between calls.
    for (size_t pos = 0; pos < mp3.size() && ok; pos += 512)
        take(mp3.data() + pos, static_cast<int>(std::min<size_t>(512, mp3.size() - pos)));
    if (ok) take(nullptr, 0);
    mupa_decode_exit();
    return ok;
}

std::string shared_dir() { return MUPA_SHARED_DIR; }

bool have_checker() {
    FILE* f = std::fopen((shared_dir() + "/tools/mp3check.py").c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// 0 when the stream checker finds no error.
int run_checker(const std::vector<unsigned char>& mp3, const std::string& name) {
    // The name becomes part of a file name and of a quoted shell command, so it must hold no
    // quotes or slashes. It includes the rate, which keeps the files of different rates apart.
    const std::string path = std::string(MUPA_TEST_TMPDIR) + "/vbr_new_" + name + ".mp3";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::fwrite(mp3.data(), 1, mp3.size(), f);
    std::fclose(f);
    const std::string cmd =
        "python3 '" + shared_dir() + "/tools/mp3check.py' '" + path + "' --quiet > '" + path + ".log' 2>&1";
    const int r = std::system(cmd.c_str());
    // The log is kept only after a failure, to be read there; the stream file is removed either
    // way.
    if (r == 0) std::remove((path + ".log").c_str());
    std::remove(path.c_str());
    return r;
}

class VbrNewStreams : public ::testing::TestWithParam<int> {};

TEST_P(VbrNewStreams, EncodeCheckAndDecodeToTheInputLevel) {
    const int rate = GetParam();
    const bool checker = have_checker();
    std::map<std::string, double> mean_kbps;  // setting -> mean over the signals
    // Streams of one rate, each starting with an empty reservoir, may follow one
    // another: the checker walks them all in one run.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> streams;
    for (const vbr_setting& set : kSettings) {
        for (signal_kind kind : {signal_kind::music, signal_kind::noise, signal_kind::square,
                                 signal_kind::impulses}) {
            const std::string name = std::string(set.name) + "_" + signal_name(kind) + "_" +
                                     std::to_string(rate);
            SCOPED_TRACE(name);
            const stereo pcm = make_signal(kind, rate, 0.5);
            int status = 0;
            const std::vector<unsigned char> mp3 = encode(set, rate, pcm, &status);
            ASSERT_EQ(status, 0);
            ASSERT_FALSE(mp3.empty());

            std::vector<frame_info> frames;
            ASSERT_TRUE(walk_frames(mp3, &frames));
            double kbps = 0.0;
            for (const frame_info& f : frames) kbps += f.kbps;
            // Each signal adds a quarter of its own frame average, so the signals weigh the same.
            // The 4.0 must follow the length of the list of kinds above.
            mean_kbps[set.name] += kbps / frames.size() / 4.0;

            streams.emplace_back(name, mp3);

            stereo dec;
            ASSERT_TRUE(decode(mp3, &dec));
            ASSERT_GE(dec.left.size(), pcm.left.size());
            const double in_level = rms(pcm.left, pcm.right, pcm.left.size());
            const double out_level = rms(dec.left, dec.right, pcm.left.size());
            const double db = 20.0 * std::log10(out_level / in_level);
            // 3 dB allows a factor of about 1.41 in level either way.
            EXPECT_LT(std::fabs(db), 3.0) << "decoded level " << db << " dB from the input";
            // The tonal signal must also come back in shape, not only in level.
            if (kind == signal_kind::music) {
                // 12 dB means that the error has less than about 1/16 of the signal's energy,
                // which a wrong lag or a swapped channel would not reach.
                EXPECT_GT(snr_db(pcm.left, dec.left, kCodecDelay), 12.0);
            }
        }
    }
    if (checker) {
        std::vector<unsigned char> all;
        // Joining the 20 streams of a rate needs only one start of the script. The streams are
        // checked singly only after a failure, to find out which one is at fault.
        for (const auto& st : streams) all.insert(all.end(), st.second.begin(), st.second.end());
        if (run_checker(all, "all_" + std::to_string(rate)) != 0) {
            ADD_FAILURE() << "stream checker failed";
            for (const auto& st : streams)
                EXPECT_EQ(run_checker(st.second, st.first), 0) << st.first << ": stream checker failed";
        }
    }
    EXPECT_GT(mean_kbps["V0"], mean_kbps["V4"]);
    EXPECT_GT(mean_kbps["V4"], mean_kbps["V9"]);
    RecordProperty("mean_kbps_V0", std::to_string(mean_kbps["V0"]));
    RecordProperty("mean_kbps_V4", std::to_string(mean_kbps["V4"]));
    RecordProperty("mean_kbps_V9", std::to_string(mean_kbps["V9"]));
    // The skip comes last so that the decoding and bitrate checks have already run when the
    // checker is absent.
    if (!checker) GTEST_SKIP() << "stream checker not found under " << shared_dir();
}

TEST_P(VbrNewStreams, DigitalSilenceIsTheLowestBitrateWithEmptyGranules) {
    const int rate = GetParam();
    // These are the first non-zero bitrates of the MPEG-1 and MPEG-2 tables in walk_frames.
    const int lowest = rate >= 32000 ? 32 : 8;
    const stereo pcm = make_signal(signal_kind::silence, rate, 0.5);
    for (const vbr_setting& set : kSettings) {
        SCOPED_TRACE(set.name);
        int status = 0;
        const std::vector<unsigned char> mp3 = encode(set, rate, pcm, &status);
        ASSERT_EQ(status, 0);
        std::vector<frame_info> frames;
        ASSERT_TRUE(walk_frames(mp3, &frames));
        ASSERT_FALSE(frames.empty());
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].kbps, lowest) << "frame " << k;
            // A length of 0 means that the granule has neither scalefactor nor Huffman bits.
            for (int p23 : frames[k].part2_3_lengths) EXPECT_EQ(p23, 0) << "frame " << k;
        }
    }
}

// The rates cover MPEG-1 (44100 and 32000), MPEG-2 (22050) and MPEG-2.5 (8000), each with its own
// frame layout or rate row.
INSTANTIATE_TEST_SUITE_P(Rates, VbrNewStreams, ::testing::Values(44100, 32000, 22050, 8000),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param); });

}  // namespace
