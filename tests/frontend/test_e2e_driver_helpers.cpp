// The driver's helpers that the end-to-end runs rely on: gapless output names, the
// decoder's start skip, the decoded WAVE length and the check for cut names.
#include <gtest/gtest.h>

#include <string>

#include "encode_loops.h"
#include "frontend_settings.h"

namespace {

TEST(GaplessNames, BuiltFromTheInputName)
{
    const struct {
        const char* dir;  // null: no output directory
        const char* in;
        const char* out;
    } cases[] = {
        {nullptr, "music/a.wav", "music/a.mp3"},
        {nullptr, "a.WAV", "a.WAV.mp3"},
        {"out", "x/y/a.wav", "out/a.mp3"},
        {"out/", "x/b.WAV", "out/b.WAV.mp3"},
        {"out/", "x/b.wav", "out/b.mp3"},
        {"out", "a.wav", "out/a.mp3"},
        {"d", "a.raw", "d/a.raw.mp3"},
        {"out", "/a.wav", "out//a.mp3"},  // a separator in the first place does not count
        {"out", "a.wav.wav", "out/a.wav.mp3"},
        {nullptr, "x.wav", "x.mp3"},
    };
    for (const auto& c : cases) {
        char out[1025] = "junk";
        EXPECT_EQ(parse_nogap_filenames(c.dir != nullptr, c.in, out, c.dir ? c.dir : "", 1024), 0);
        EXPECT_STREQ(out, c.out) << (c.dir ? c.dir : "(none)") << " + " << c.in;
    }
}

TEST(GaplessNames, TooLongIsRefusedNotCut)
{
    char out[1025];
    const std::string in = std::string(1020, 'a') + ".raw";  // 1024 characters
    EXPECT_EQ(parse_nogap_filenames(0, in.c_str(), out, "", 1024), -1);
    EXPECT_STREQ(out, "");
    const std::string fits = std::string(1020, 'a') + ".wav";
    EXPECT_EQ(parse_nogap_filenames(0, fits.c_str(), out, "", 1024), 0);
    EXPECT_EQ(std::string(out), std::string(1020, 'a') + ".mp3");
    const std::string dir(1000, 'd');
    EXPECT_EQ(parse_nogap_filenames(1, "x/abcdefghijklmnopqrstuvwxyz.wav", out, dir.c_str(), 1024), -1);
}

TEST(DecodeSkip, ByKindAndDelays)
{
    const struct {
        int kind, user, tag, library, skip;
    } cases[] = {
        {input_mp3, 0, 576, 1152, 1105},   // the tag's delay
        {input_mp3, 100, 576, 1152, 629},  // the option's delay
        {input_mp3, 0, -1, 576, 1105},     // no tag: the library's delay
        {input_mp3, 0, 0, 576, 529},       // a tag delay of 0 counts
        {input_mp2, 0, 576, 576, 241},     // Layer II: whatever the tag says
        {input_mp1, 10, -1, 576, 251},
        {input_wave, 100, 576, 576, 0},
        {input_aiff, 0, 576, 576, 0},
        {input_raw, 0, 576, 576, 0},
        {input_mp3, -5000, 576, 576, 0},   // a negative delay skips nothing
        {input_mp3, -100, 576, 576, 429},
        {input_mp2, -300, -1, 576, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_start_skip(c.kind, c.user, c.tag, c.library), c.skip)
            << c.kind << " " << c.user << " " << c.tag;
}

TEST(DecodedWaveLength, SixtyFourBitCountAndLimit)
{
    EXPECT_EQ(decoded_wave_bytes(0, 2), 0u);
    EXPECT_EQ(decoded_wave_bytes(-1105, 2), 0u);
    EXPECT_EQ(decoded_wave_bytes(1000, 2), 4000u);
    EXPECT_EQ(decoded_wave_bytes(1000, 1), 2000u);
    // Between 2^31 and the limit: exact.
    EXPECT_EQ(decoded_wave_bytes(int64_t{1} << 29, 2), uint32_t{1} << 31);
    EXPECT_EQ(decoded_wave_bytes(1073741812, 2), 4294967248u);
    // Beyond the limit, also beyond 32 bits of samples.
    EXPECT_EQ(decoded_wave_bytes(1073741813, 2), 4294967248u);
    EXPECT_EQ(decoded_wave_bytes(int64_t{1} << 33, 1), 4294967248u);
}

TEST(CutNames, OnlyACopyOfALongerWord)
{
    const std::string full(1030, 'z');
    const std::string cut(1024, 'z');
    const std::string exact(1024, 'y');
    char* argv[] = {const_cast<char*>("mupa"), const_cast<char*>(full.c_str()),
                    const_cast<char*>(exact.c_str()), nullptr};
    EXPECT_EQ(name_was_cut(cut.c_str(), 1024, 3, argv), 1);
    EXPECT_EQ(name_was_cut(exact.c_str(), 1024, 3, argv), 0);
    EXPECT_EQ(name_was_cut("short", 1024, 3, argv), 0);
}

}  // namespace
