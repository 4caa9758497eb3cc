// Acceptance: every conformance stream decodes through the interface to its reference
// within one LSB per sample, from the first sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mupa_decode.h"

namespace {

// Both counts add up all channels: a stereo Layer II frame of 1152 samples per channel is entered
// as 2304. They bound only the decoded length; the sample values are checked against the reference
// file.
struct stream_case {
    const char* name;
    long stream_samples;  // decoded samples of all frames, all channels
    long frame_samples;   // samples of one frame, all channels
};

const stream_case streams[] = {
    {"l1-fl1", 37632, 768},        {"l1-fl2", 37632, 768},        {"l1-fl3", 37632, 768},
    {"l1-fl4", 18816, 384},        {"l1-fl5", 37632, 768},        {"l1-fl6", 37632, 768},
    {"l2-fl10", 112896, 2304},     {"l2-fl11", 112896, 2304},     {"l2-fl12", 112896, 2304},
    {"l2-fl13", 56448, 1152},      {"l2-fl14", 36864, 2304},      {"l2-test32", 145152, 2304},
    {"l3-compl", 248832, 1152},    {"l3-he_32khz", 172800, 1152}, {"l3-he_44khz", 472320, 1152},
    {"l3-he_free", 156672, 2304},  {"l3-he_mode", 262656, 2304},  {"l3-si", 135936, 1152},
    {"l3-si_huff", 86400, 1152},   {"l3-sin1k0db", 730368, 2304}, {"l3-test45", 946944, 1152},
    {"M2L3_bitrate_16_all", 274176, 576}, {"M2L3_compl24", 122112, 576},
};

// Appends to *data, and returns false only when the file cannot be opened; an empty file gives
// true and adds nothing.
bool read_file(const std::string& path, std::vector<unsigned char>* data)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Decodes a whole stream in pieces of `piece` bytes, the way the front end feeds it, and
// returns the samples interleaved per frame with that frame's channel count.
std::vector<int16_t> decode_stream(const std::vector<unsigned char>& bits, size_t piece)
{
    std::vector<int16_t> pcm;
    // 1152 samples per channel is the largest MPEG audio frame, so one decoded frame of any layer
    // fits.
    int16_t l[1152], r[1152];
    mp3_stream_info info{};
    mupa_decode_init();
    // Captures info by reference, so each frame is interleaved with the channel count the latest
    // decode call reported.
    auto take = [&](int n) {
        for (int i = 0; i < n; i++) {
            pcm.push_back(l[i]);
            if (info.channels == 2)
                pcm.push_back(r[i]);
        }
    };
    size_t pos = 0;
    while (pos < bits.size()) {
        const size_t n = std::min(piece, bits.size() - pos);
        int got = mupa_decode1_headers(bits.data() + pos, static_cast<int>(n), l, r, &info);
        pos += n;
        // Drain every frame the buffered bytes complete.
        while (got > 0) {
            take(got);
            // A length of 0 adds no input and only asks for the next frame already buffered, as
            // one piece can complete several short frames.
            got = mupa_decode1_headers(bits.data(), 0, l, r, &info);
        }
        // The drain loop ends on 0 as well as on a negative result; only the negative one is a
        // failure.
        EXPECT_GE(got, 0);
    }
    int got;
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0)
        take(got);
    mupa_decode_exit();
    return pcm;
}

class Conformance : public ::testing::TestWithParam<stream_case> {};

}  // namespace

TEST_P(Conformance, DecodesToReference)
{
    const stream_case& c = GetParam();
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    std::vector<unsigned char> bits, refbytes;
    if (!read_file(dir + c.name + ".bit", &bits) || !read_file(dir + c.name + ".pcm", &refbytes))
        GTEST_SKIP() << "conformance streams not found in " << dir;

    // Starts after the skip above, so every capture is ended by its matching call below.
    testing::internal::CaptureStderr();
    const std::vector<int16_t> pcm = decode_stream(bits, 1024);
    const std::string messages = testing::internal::GetCapturedStderr();

    std::vector<int16_t> ref(refbytes.size() / 2);
    // The reference is little-endian 16-bit: bytes 34 12 give 0x1234, and FF FF give 65535, which
    // the cast turns into -1.
    for (size_t i = 0; i < ref.size(); i++)
        ref[i] = static_cast<int16_t>(refbytes[2 * i] | (refbytes[2 * i + 1] << 8));

    // Only the common length is compared here; a missing or surplus tail is left to the length
    // checks below.
    const long n = static_cast<long>(std::min(pcm.size(), ref.size()));
    long bad = 0, first_bad = -1;
    int maxdiff = 0;
    for (long i = 0; i < n; i++) {
        const int d = std::abs(pcm[i] - ref[i]);
        maxdiff = std::max(maxdiff, d);
        if (d > 1) {
            if (first_bad < 0)
                first_bad = i;
            bad++;
        }
    }
    EXPECT_EQ(bad, 0) << c.name << ": first beyond 1 LSB at " << first_bad << ", max diff " << maxdiff
                      << "; decoder said: " << messages.substr(0, 300);
    // One frame of difference either way passes: for l1-fl1, 36864 to 38400 samples.
    EXPECT_LE(std::labs(static_cast<long>(pcm.size()) - c.stream_samples), c.frame_samples)
        << c.name << ": decoded " << pcm.size() << " samples";
    // Keeps a short or empty reference from passing with nothing compared: l1-fl1 needs at least
    // 36096 compared samples.
    EXPECT_GT(n, c.stream_samples - 2 * c.frame_samples - 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, Conformance, ::testing::ValuesIn(streams),
                         [](const ::testing::TestParamInfo<stream_case>& i) {
                             // Test names may not contain dashes, so l1-fl1 becomes l1_fl1.
                             std::string s = i.param.name;
                             for (char& ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });
