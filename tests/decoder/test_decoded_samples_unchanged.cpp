// The decoded samples of every conformance stream and of streams of our own encoder at
// many settings, sample for sample, as the decoder gave them before its vector paths and
// its faster Huffman decoding: a checksum of each stream's output. CI runs these at every
// kernel level (MUPA_CPU), so every level gives these samples. A deliberate change of the
// decoding of one of these streams updates its entry (the failure message gives the new
// figures).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "damage_support.h"
#include "mupa.h"
#include "mupa_decode.h"

namespace {

struct expected_output {
    const char* name;
    long samples;       // all channels
    uint64_t checksum;  // FNV-1a of the samples, little-endian, channels interleaved per frame
};

const expected_output outputs[] = {
    {"l1-fl1", 37632, 0x1037fed1dc7d00d8ULL},
    {"l1-fl2", 37632, 0x7183f9fdb30c5a53ULL},
    {"l1-fl3", 37632, 0xda66effa8472d233ULL},
    {"l1-fl4", 18816, 0x2a8d585d57026e29ULL},
    {"l1-fl5", 37632, 0x22e0539cc78c9576ULL},
    {"l1-fl6", 37632, 0xd769741d713b4085ULL},
    {"l2-fl10", 112896, 0x424e966abc949564ULL},
    {"l2-fl11", 112896, 0x29f52074ad655ba6ULL},
    {"l2-fl12", 112896, 0xdaa026152ba34738ULL},
    {"l2-fl13", 56448, 0x6390b49fbb46342eULL},
    {"l2-fl14", 36864, 0xd7151c29ae501460ULL},
    {"l2-test32", 145152, 0x5ca34acf088f2054ULL},
    {"l3-compl", 249984, 0x288dbf0bc407c14aULL},
    {"l3-he_32khz", 172800, 0x46fbb87413e2012dULL},
    {"l3-he_44khz", 472320, 0x37f3ee7be9bafcadULL},
    {"l3-he_free", 156672, 0x086f56224769cb1eULL},
    {"l3-he_mode", 262656, 0xbe24dc1c9f710ed7ULL},
    {"l3-si", 135936, 0xc4c0bcfef9b2b02eULL},
    {"l3-si_huff", 86400, 0x89edeeb707eb1c6bULL},
    {"l3-sin1k0db", 728064, 0xffafbc28bcc9ac4bULL},
    {"l3-test45", 946944, 0xaffa7a62fb548e19ULL},
    {"M2L3_bitrate_16_all", 274176, 0xfbd3bd52230cf5f5ULL},
    {"M2L3_compl24", 122112, 0xf9c19f13d8ac55acULL}
};

// Decodes the stream in 1024-byte pieces; counts the samples and folds them into the checksum.
void decode_checksum(const std::vector<unsigned char>& bits, long* count, uint64_t* checksum)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    long n = 0;
    auto add = [&](int16_t v) {
        const uint16_t u = static_cast<uint16_t>(v);
        for (int b = 0; b < 2; b++) {
            h ^= (u >> (8 * b)) & 0xFFu;
            h *= 0x100000001b3ULL;
        }
        n++;
    };
    int16_t l[1152], r[1152];
    mp3_stream_info info{};
    auto take = [&](int got) {
        for (int i = 0; i < got; i++) {
            add(l[i]);
            if (info.channels == 2)
                add(r[i]);
        }
    };
    mupa_decode_init();
    for (size_t pos = 0; pos < bits.size(); pos += 1024) {
        const int len = static_cast<int>(std::min<size_t>(1024, bits.size() - pos));
        int got = mupa_decode1_headers(bits.data() + pos, len, l, r, &info);
        while (got > 0) {
            take(got);
            got = mupa_decode1_headers(nullptr, 0, l, r, &info);
        }
    }
    int got;
    while ((got = mupa_decode1_headers(nullptr, 0, l, r, &info)) > 0)
        take(got);
    mupa_decode_exit();
    *count = n;
    *checksum = h;
}

class DecodedSamples : public ::testing::TestWithParam<expected_output> {};

}  // namespace

TEST_P(DecodedSamples, SameAsBefore)
{
    const expected_output& e = GetParam();
    const std::string path = std::string(MUPA_SHARED_DIR) + "/conformance/" + e.name + ".bit";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        GTEST_SKIP() << "conformance stream not found: " << path;
    std::vector<unsigned char> bits;
    unsigned char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        bits.insert(bits.end(), buf, buf + got);
    std::fclose(f);

    testing::internal::CaptureStderr();
    long count = 0;
    uint64_t checksum = 0;
    decode_checksum(bits, &count, &checksum);
    testing::internal::GetCapturedStderr();
    char now[80];
    std::snprintf(now, sizeof now, "%ld, 0x%016llxULL", count, static_cast<unsigned long long>(checksum));
    EXPECT_EQ(count, e.samples) << e.name << " now gives {" << now << "}";
    EXPECT_EQ(checksum, e.checksum) << e.name << " now gives {" << now << "}";
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedSamples, ::testing::ValuesIn(outputs),
                         [](const ::testing::TestParamInfo<expected_output>& i) {
                             std::string s = i.param.name;
                             for (char& ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

namespace {

// Streams of our own encoder: every bitrate region, both MPEG versions and 2.5, mono,
// VBR, free format, check words, forced short blocks and the reservoir off, so that each
// path of the Layer III decoder (big values, count1, long, short and mixed blocks, the
// stereo modes) is in one of them.
struct own_stream {
    const char* name;
    damage_support::encoding e;
    bool short_blocks;
    long samples;
    uint64_t checksum;
};

damage_support::encoding setting(int rate, int channels, int kbps, int vbr = vbr_off, bool free = false,
                                 bool crc = false, bool reservoir = true, int mode = mode_joint_stereo)
{
    damage_support::encoding e;
    e.rate = rate;
    e.channels = channels;
    e.mode = channels == 1 ? mode_mono : mode;
    e.kbps = kbps;
    e.vbr = vbr;
    e.free_format = free;
    e.crc = crc;
    e.reservoir = reservoir;
    e.frames = 40;
    return e;
}

const own_stream own_streams[] = {
    {"cbr128_44k_joint", setting(44100, 2, 128), false, 96768, 0x6d523e7707d504e5ULL},
    {"cbr320_44k_stereo", setting(44100, 2, 320, vbr_off, false, false, true, mode_stereo), false, 96768, 0x3c7b399489a7a049ULL},
    {"cbr32_48k_mono", setting(48000, 1, 32), false, 48384, 0x9ee199134cf14f85ULL},
    {"cbr96_32k_joint_crc", setting(32000, 2, 96, vbr_off, false, true), false, 96768, 0xc8348e166a014000ULL},
    {"mpeg2_64_22k_joint", setting(22050, 2, 64), false, 49536, 0xda2aae9c4210fce5ULL},
    {"mpeg25_32_11k_mono", setting(11025, 1, 32), false, 24768, 0xed7c8caaff3a96e7ULL},
    {"mpeg25_8_8k_mono_nores", setting(8000, 1, 8, vbr_off, false, false, false), false, 24768, 0xec82d424888659aeULL},
    {"vbr_new_44k_joint", setting(44100, 2, 320, vbr_kvzq), false, 96768, 0xa723dea85012ba91ULL},
    {"vbr_old_48k_joint", setting(48000, 2, 256, vbr_zq), false, 96768, 0x26a656dfbeccc90cULL},
    {"free200_44k_joint", setting(44100, 2, 200, vbr_off, true), false, 96768, 0x307966a6146e23f5ULL},
    {"short192_44k_joint", setting(44100, 2, 192), true, 96768, 0x15ca1287b663b53aULL},
    {"short48_22k_mono", setting(22050, 1, 48), true, 24768, 0x36292398ea710df2ULL},
};

class DecodedOwnStreams : public ::testing::TestWithParam<own_stream> {};

}  // namespace

TEST_P(DecodedOwnStreams, SameAsBefore)
{
    const own_stream& o = GetParam();
    if (o.short_blocks)
        damage_support::force_short_blocks = true;
    const damage_support::bytes bits = damage_support::encode(o.e);
    damage_support::force_short_blocks = false;
    ASSERT_GT(bits.size(), 1000u) << o.name;
    testing::internal::CaptureStderr();
    long count = 0;
    uint64_t checksum = 0;
    decode_checksum(bits, &count, &checksum);
    testing::internal::GetCapturedStderr();
    char now[80];
    std::snprintf(now, sizeof now, "%ld, 0x%016llxULL", count, static_cast<unsigned long long>(checksum));
    EXPECT_EQ(count, o.samples) << o.name << " now gives {" << now << "}";
    EXPECT_EQ(checksum, o.checksum) << o.name << " now gives {" << now << "}";
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedOwnStreams, ::testing::ValuesIn(own_streams),
                         [](const ::testing::TestParamInfo<own_stream>& i) { return std::string(i.param.name); });
