// Encoders in parallel threads, one settings object each: every stream is the
// stream of the same settings encoded alone. Built with ThreadSanitizer (see
// tools/tsan_parallel_encoders.sh) the same test shows that the encoders share
// no written state.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mp3_stream_check.h"
#include "test_encode_support.h"

using namespace enctest;

namespace {

struct parallel_setting {
    const char* name;
    int rate;
    int channels;
    int vbr;       // vbr_mode
    int quality;   // -1: the default
    int yb;        // experimental psychoacoustic tuning
    int out_rate;  // 0: the encoder's choice
};

// The quantizer's paths: constant bitrate at three qualities, both variable-bitrate
// searches, average bitrate, the experimental model, MPEG-2 mono, the resampler.
constexpr parallel_setting kSettings[] = {
    {"cbr", 44100, 2, vbr_off, -1, 0, 0},          {"cbr_q0", 44100, 2, vbr_off, 0, 0, 0},
    {"vbr_zq", 44100, 2, vbr_zq, -1, 0, 0},        {"vbr_kvzq", 44100, 2, vbr_kvzq, -1, 0, 0},
    {"abr", 44100, 2, vbr_abr, -1, 0, 0},          {"yb", 48000, 2, vbr_off, 2, 1, 0},
    {"mpeg2_mono", 22050, 1, vbr_kvzq, 5, 0, 0},   {"resampled_q7", 44100, 2, vbr_off, 7, 0, 32000},
};
constexpr int kSettingCount = int(sizeof kSettings / sizeof kSettings[0]);
constexpr int kThreads = 16;

// Encodes the signal with the setting into the file at path (made beforehand),
// VBR/Info tag frame filled in; the result holds the file's bytes.
encode_result encode_with(const parallel_setting& p, const std::string& path) {
    mupa_settings* s = make_encoder(p.rate, p.channels, [&](mupa_settings* st) {
        mupa_set_VBR(st, p.vbr);
        if (p.vbr == vbr_abr) mupa_set_VBR_mean_bitrate_kbps(st, 112);
        if (p.quality >= 0) mupa_set_quality(st, p.quality);
        if (p.yb) mupa_set_exp_ybpsytune(st, 1);
        if (p.out_rate > 0) mupa_set_out_samplerate(st, p.out_rate);
    });
    encode_result r;
    if (s == nullptr) {
        r.status = -1000;
        return r;
    }
    // Tone and clicks in one channel, noise in the other: long and short blocks.
    const int n = p.rate * 3 / 10;
    std::vector<int16_t> left = make_signal(sig_kind::tone, n, p.rate, 0);
    const std::vector<int16_t> noise = make_signal(sig_kind::noise, n, p.rate, 1);
    const std::vector<int16_t> clicks = make_signal(sig_kind::clicks, n, p.rate, 0);
    for (int i = 0; i < n; ++i) left[size_t(i)] = int16_t(left[size_t(i)] / 2 + clicks[size_t(i)] / 2);
    r = encode_all(s, left, p.channels == 2 ? noise : std::vector<int16_t>{});
    FILE* f = r.status == 0 ? std::fopen(path.c_str(), "w+b") : nullptr;
    if (f != nullptr) {
        if (std::fwrite(r.bytes.data(), 1, r.bytes.size(), f) != r.bytes.size()) r.status = -1001;
        mupa_mp3_tags_fid(s, f);
        std::rewind(f);
        r.bytes.assign(r.bytes.size() + 16, 0);
        r.bytes.resize(std::fread(r.bytes.data(), 1, r.bytes.size(), f));
        std::fclose(f);
    } else if (r.status == 0) {
        r.status = -1002;
    }
    mupa_close(s);
    return r;
}

TEST(ParallelEncoders, SixteenThreadsGiveTheBytesOfOneEncoderAlone) {
    // First the threads, so that in a fresh process the one-time set-up of the
    // shared tables happens while several encoders start at once.
    std::vector<encode_result> parallel(kThreads);
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t)
        paths.push_back(streamcheck::write_temp("parallel_thread_" + std::to_string(t) + ".mp3", {}));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&parallel, &paths, t] {
            parallel[size_t(t)] = encode_with(kSettings[t % kSettingCount], paths[size_t(t)]);
        });
    for (std::thread& th : threads) th.join();

    for (int k = 0; k < kSettingCount; ++k) {
        const parallel_setting& p = kSettings[k];
        SCOPED_TRACE(p.name);
        const std::string path = streamcheck::write_temp(std::string("parallel_") + p.name + ".mp3", {});
        const encode_result alone = encode_with(p, path);
        ASSERT_EQ(alone.status, 0);
        ASSERT_GT(alone.bytes.size(), 1000u);
        for (int t = k; t < kThreads; t += kSettingCount) {
            EXPECT_EQ(parallel[size_t(t)].status, 0) << "thread " << t;
            EXPECT_TRUE(parallel[size_t(t)].bytes == alone.bytes) << "thread " << t << " wrote other bytes";
        }
        if (streamcheck::mp3check_available()) {
            const auto check = streamcheck::run_mp3check(path);
            EXPECT_EQ(check.exit_code, 0) << check.output;
        } else {
            std::printf("(mp3check.py not available: %s not checked)\n", path.c_str());
        }
    }
}

}  // namespace
