// The option parser: words into settings, front-end settings and names; value rules,
// the end-of-pass steps, the two passes, messages and results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "help_texts.h"
#include "parse_test_util.h"

using parse_test::capture;
using parse_test::captured;
using parse_test::command_line;
using parse_test::ParseTest;
using parse_test::priority_calls;

namespace {

// Version and address come from the library's getters, so the expected text follows a new version
// by itself. The blank line at the end belongs to the text, because messages are compared whole.
std::string banner()
{
    return std::string("MUPA version ") + get_mupa_version() + " (" + get_mupa_url() + ")\n\n";
}

// The short usage text, written out here independently of the program's copy.
std::string usage_text(const std::string& p)
{
    // The program name goes into the usage line and the suggested commands. The command line's
    // pass calls itself "mupa" in these tests and the environment pass "quoll", so the name also
    // tells which pass printed the text.
    return banner() + "usage: " + p + " [options] <infile> [outfile]\n\n" +
           "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n" +
           "Try:\n" + "     \"" + p + " --help\"           for general usage information\n" +
           " or:\n" + "     \"" + p +
           " --preset help\"    for information on suggested predefined settings\n" + " or:\n" +
           "     \"" + p + " --longhelp\"\n" + "  or \"" + p +
           " -?\"              for a complete options list\n\n";
}

// Gives a reference into the settings' internal state, so it shows the tag as it is when read and
// must not be kept once the settings object is discarded.
const id3tag_data& tags(mupa_settings* settings) { return settings->internal_state->tag_spec; }

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(OptionNumbers, IntegersAreDecimalAndSaturate)
{
    // Leading white space and one sign are accepted, then digits up to the first other character.
    // "128k" therefore gives 128 and "0x1A" gives 0, since the digits end at the x. Text without
    // digits is 0, and values outside the int range stop at its limits.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"12", 12},          {"  -7x", -7},           {"+3", 3},
        {"0x1A", 0},         {"nan", 0},              {"inf", 0},
        {"", 0},             {"-", 0},                {"128k", 128},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN}, {"\t\n 5", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(mupa_atoi(c.text), c.value) << c.text;
    // A null text counts as 0, which is what lets an option that needs a number stand as the last
    // word of a line.
    EXPECT_EQ(mupa_atoi(nullptr), 0);
}

// An exponent counts only when it has digits, so "1e" and "1e+" are 1.0. Hexadecimal forms stop
// after the leading 0, and the words nan and inf give 0.0. A value too large for a double becomes
// DBL_MAX with its sign, so later range checks never meet an infinity or a NaN.
TEST(OptionNumbers, FloatsAreDecimalOnlyAndFinite)
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"44.1", 44.1},  {" -2.5", -2.5}, {".5", 0.5},     {"-.5e1", -5.0}, {"1e3", 1000.0},
        {"1e", 1.0},     {"1e+", 1.0},    {"2E-1", 0.2},   {"nan", 0.0},    {"NAN", 0.0},
        {"inf", 0.0},    {"-infinity", 0.0}, {"0x10", 0.0}, {"0x1p3", 0.0}, {".", 0.0},
        {"e5", 0.0},     {"", 0.0},       {"1e999", DBL_MAX}, {"-1e999", -DBL_MAX},
        {"12abc", 12.0},
    };
    for (const auto& c : cases) {
        const double v = mupa_atof(c.text);
        EXPECT_TRUE(std::isfinite(v)) << c.text;
        // Compared exactly: the result must be the double that the compiler makes of the same
        // literal, as 44.1 is no exact binary value and a digit-by-digit sum could miss it.
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(OptionNumbers, ConversionsSaturate)
{
    // Fractions are cut towards zero on both sides, so -2.9 is -2 and not -3.
    EXPECT_EQ(mupa_double_to_int(2.9), 2);
    EXPECT_EQ(mupa_double_to_int(-2.9), -2);
    EXPECT_EQ(mupa_double_to_int(1e300), INT_MAX);
    EXPECT_EQ(mupa_double_to_int(-1e300), INT_MIN);
    EXPECT_EQ(mupa_double_to_int(2147483647.5), INT_MAX);
    // NaN has no nearest integer and compares false with both limits, so a clamp alone would not
    // catch it; the result has to be 0.
    EXPECT_EQ(mupa_double_to_int(std::nan("")), 0);
    EXPECT_EQ(mupa_double_to_float(1e300), FLT_MAX);
    EXPECT_EQ(mupa_double_to_float(-1e300), -FLT_MAX);
    EXPECT_EQ(mupa_double_to_float(0.25), 0.25f);
}

// ---------------------------------------------------------------------------
// Names and words
// ---------------------------------------------------------------------------

TEST(FilenameToType, ExtensionsWithoutRegardToCase)
{
    // The dot is part of the match, so "wav" alone is unknown while ".wav" is accepted. Only the
    // end of the name counts: "a.wav.mp3" is MP3, and "a.aiff" is unknown because just the
    // three-letter form is listed.
    const struct {
        const char* name;
        input_file_type type;
    } cases[] = {
        {"a.mpg", input_mp1}, {"a.MP1", input_mp1}, {"x/a.mp2", input_mp2}, {"a.Mp3", input_mp3},
        {"song.WAV", input_wave}, {"a.aif", input_aiff}, {"a.aiff", input_unknown},
        {"a.raw", input_raw}, {".wav", input_wave}, {"wav", input_unknown}, {"", input_unknown},
        {"a.ogg", input_unknown}, {"a.wav.mp3", input_mp3},
    };
    for (const auto& c : cases) EXPECT_EQ(filename_to_type(c.name), c.type) << c.name;
}

TEST(OptionWords, SplitAtEveryBlank)
{
    using words = std::vector<std::string>;
    // Each blank ends a word, so two in a row leave an empty word between them and a leading blank
    // gives an empty first word. A blank at the very end adds nothing, and a tab is an ordinary
    // character.
    EXPECT_EQ(split_option_words("-h -V 2"), (words{"-h", "-V", "2"}));
    EXPECT_EQ(split_option_words("a  b"), (words{"a", "", "b"}));
    EXPECT_EQ(split_option_words(" a"), (words{"", "a"}));
    EXPECT_EQ(split_option_words("a "), (words{"a"}));
    EXPECT_EQ(split_option_words("a\tb"), (words{"a\tb"}));
    EXPECT_EQ(split_option_words(""), words{});
    EXPECT_EQ(split_option_words(nullptr), words{});
    // Far more words than a fixed vector of 128 entries holds.
    std::string many;
    for (int i = 0; i < 500; ++i) many += (i ? " w" : "w") + std::to_string(i);
    const words w = split_option_words(many.c_str());
    ASSERT_EQ(w.size(), 500u);
    EXPECT_EQ(w[499], "w499");
}

// ---------------------------------------------------------------------------
// One pass over a command line: settings, front-end record, names, messages
// ---------------------------------------------------------------------------

struct parse_case {
    const char* label;
    // The words after the program name, one element for each argument, so an empty string stands
    // for an empty argument.
    std::vector<std::string> words;
    // What parse must return: 0 when the line is accepted, -1 when it is refused.
    int result;
    // Looks at names and settings after the pass, also after a refused one. It may be null when
    // result and messages say enough.
    std::function<void(const command_line&, mupa_settings*)> check;
    // Empty by default, so a case that names no text also checks that nothing is printed.
    std::string err = "";     // exact standard error
    std::string out = "";     // exact standard output
};

// Many options read a small number as kHz and a larger one as Hz, and cases come in pairs around
// the border. For -s, 192 gives 192000 but 193 stays 193; for --lowpass, 16 gives 16000 but 50
// stays 50; for --highpass, 15.9 gives 15900 but 16 stays 16. A new case needs its exact messages,
// as standard error and standard output are both compared in full.
std::vector<parse_case> parse_cases()
{
    // The usage text follows the message when a word cannot be understood or no input is named.
    // Refusals of a value for a known long option, such as --lowpass 0, print their own message
    // alone.
    const std::string u = usage_text("mupa");
    return {
        {"plain input", {"in.wav"}, 0,
         [](const command_line& c, mupa_settings* g) {
             EXPECT_EQ(c.in_name(), "in.wav");
             // The extension is added to the whole input name and does not replace the old one.
             EXPECT_EQ(c.out_name(), "in.wav.mp3");
             EXPECT_EQ(g_frontend.input_format, input_wave);
             EXPECT_EQ(mupa_get_num_channels(g), 2);
             EXPECT_EQ(mupa_get_bWriteVbrTag(g), 1);
             EXPECT_EQ(g_frontend.silent, 0);
             // The gapless count stays 0 as long as --nogap is not used.
             EXPECT_EQ(c.count, 0);
         }},
        {"upper-case extension kept", {"song.WAV"}, 0,
         [](const command_line& c, mupa_settings*) { EXPECT_EQ(c.out_name(), "song.WAV.mp3"); }},
        {"decode appends .wav", {"--decode", "song.mp3"}, 0,
         [](const command_line& c, mupa_settings* g) {
             // Decoding changes only the extension that is added: .wav in place of .mp3.
             EXPECT_EQ(c.out_name(), "song.mp3.wav");
             EXPECT_EQ(mupa_get_decode_only(g), 1);
             EXPECT_EQ(g_frontend.input_format, input_mp3);
         }},
        {"bundle -hq7", {"-hq7", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_quality(g), 7); }},
        {"bundle -xr", {"-xr", "in.pcm"}, 0,
         [](const command_line&, mupa_settings*) {
             // Letters that take no value can share a word, so x and r are both carried out. The
             // format comes from the r, since .pcm is not a known extension.
             EXPECT_EQ(g_frontend.swapbytes, 1);
             EXPECT_EQ(g_frontend.input_format, input_raw);
         }},
        {"value from next word, even an option", {"-b", "-h", "in.wav"}, 0,
         [](const command_line& c, mupa_settings* g) {
             // A short option with nothing behind it in its word takes the next word, whatever
             // that looks like. Here "-h" becomes the bitrate text, which has no digits and so
             // gives 0.
             EXPECT_EQ(mupa_get_brate(g), 0);
             EXPECT_EQ(mupa_get_quality(g), -1);  // "-h" was the value
             EXPECT_EQ(c.in_name(), "in.wav");
         }},
        {"bitrate sets the VBR minimum", {"-b192", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_brate(g), 192);
             // The same value is stored twice, as the constant bitrate and as the lower limit for
             // VBR, so it is in place whichever mode a later option chooses.
             EXPECT_EQ(mupa_get_VBR_min_bitrate_kbps(g), 192);
         }},
        {"-b as the last word", {"in.wav", "-b"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_brate(g), 0); }},
        {"-b saturates", {"-b", "99999999999", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_brate(g), INT_MAX); }},
        {"-B", {"-B", "256", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_max_bitrate_kbps(g), 256); }},
        {"-s 44.1", {"-s", "44.1", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 44100); }},
        {"-s 44100", {"-s44100", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 44100); }},
        {"-s 192", {"-s", "192", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 192000); }},
        {"-s 193", {"-s", "193", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 193); }},
        {"-s 22.05", {"-s", "22.05", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 22050); }},
        {"-s nan", {"-s", "nan", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), 0); }},
        {"-s 1e999 saturates", {"-s", "1e999", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_in_samplerate(g), INT_MAX); }},
        {"-q below 0", {"-q", "-3", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_quality(g), 0); }},
        {"-q above 9", {"-q12", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_quality(g), 9); }},
        {"-f and -h", {"-h", "-f", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_quality(g), 7); }},
        {"-V 12", {"-V", "12", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // The quality is held within 0 to 9, so 12 ends as 9. -V also turns VBR on, with
             // vbr_zq, when no VBR method was chosen before.
             EXPECT_EQ(mupa_get_VBR_q(g), 9);
             EXPECT_EQ(mupa_get_VBR(g), vbr_zq);
         }},
        {"-V keeps a VBR method", {"--vbr-new", "-V-1", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // A minus sign right behind the letter belongs to the value: -1 is read and raised to
             // 0. The method set by --vbr-new stays.
             EXPECT_EQ(mupa_get_VBR_q(g), 0);
             EXPECT_EQ(mupa_get_VBR(g), vbr_kvzq);
         }},
        {"-v after --abr changes nothing", {"--abr", "160", "-v", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR(g), vbr_abr); }},
        {"-v", {"-v", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR(g), vbr_zq); }},
        {"-m joint", {"-m", "joint", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_mode(g), mode_joint_stereo); }},
        {"-mf", {"-mf", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_force_ms(g), 1);
             // Forcing mid/side coding needs joint stereo, so f sets the mode along with the flag.
             EXPECT_EQ(mupa_get_mode(g), mode_joint_stereo);
         }},
        {"-m s", {"-ms", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_mode(g), mode_stereo); }},
        {"-m a leaves the mode", {"-ma", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_mode_automs(g), 1);
             // Unlike the other letters, a only sets its own flag; the mode is left for the
             // library to choose.
             EXPECT_EQ(mupa_get_mode(g), mode_not_set);
         }},
        {"-m m gives one channel", {"-mm", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_mode(g), mode_mono);
             // Mono by -m m also lowers the channel count to 1, while the -a case below reaches
             // the same mode with the count still at 2.
             EXPECT_EQ(mupa_get_num_channels(g), 1);
         }},
        {"-a keeps two channels", {"-a", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_mode(g), mode_mono);
             // The input still counts as two channels, which must be mixed into one; a count of 1
             // here would lose that.
             EXPECT_EQ(mupa_get_num_channels(g), 2);
         }},
        {"-m d warns", {"-md", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_mode(g), mode_dual_channel); },
         "mupa: dual channel is not supported yet, the result (perhaps stereo)\n"
         "  may not be what you expect\n"},
        {"-m J is an error", {"-m", "J", "in.wav"}, -1, nullptr,
         "mupa: -m mode must be s/d/j/f/m not J\n" + u},
        {"-e values", {"-e5", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_emphasis(g), 1); }},
        {"-e c", {"-e", "c", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_emphasis(g), 3); }},
        {"-e x is an error", {"-ex", "in.wav"}, -1, nullptr, "mupa: -e emp must be n/5/c not x\n" + u},
        {"-d warns", {"-d", "in.wav"}, 0, nullptr, "WARNING: -d is obsolete.\n"},
        {"header bits", {"-c", "-o", "-p", "-F", "-Y", "-Z", "-X3", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_copyright(g), 1);
             // The option clears a flag that is on by default, the opposite direction of its
             // neighbours in this list.
             EXPECT_EQ(mupa_get_original(g), 0);
             EXPECT_EQ(mupa_get_error_protection(g), 1);
             EXPECT_EQ(mupa_get_VBR_hard_min(g), 1);
             EXPECT_EQ(mupa_get_experimentalY(g), 1);
             EXPECT_EQ(mupa_get_experimentalZ(g), 1);
             EXPECT_EQ(mupa_get_experimentalX(g), 3);
         }},
        {"-k", {"-k", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_lowpassfreq(g), -1);
             EXPECT_EQ(mupa_get_highpassfreq(g), -1);
         }},
        {"-t", {"-t", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // One letter acts in two places: the library setting for the VBR tag and the
             // front-end setting for the WAV header.
             EXPECT_EQ(mupa_get_bWriteVbrTag(g), 0);
             EXPECT_EQ(g_frontend.disable_wav_header, 1);
         }},
        {"-S", {"-S", "in.wav"}, 0,
         [](const command_line&, mupa_settings*) { EXPECT_EQ(g_frontend.silent, 1); }},
        {"unknown letter: the rest of the word still parsed", {"-jh", "in.wav"}, -1,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_quality(g), 2); },
         "mupa: unrec option j\n" + u},
        {"the loop stops after the word with the error", {"-j", "-h", "in.wav"}, -1,
         [](const command_line& c, mupa_settings* g) {
             // Still the value of an untouched setting: -h stands in the word after the bad one
             // and is not reached. In the case above it shares the word with the bad letter and
             // does take effect.
             EXPECT_EQ(mupa_get_quality(g), -1);
             EXPECT_EQ(c.in_name(), "");
         },
         "mupa: unrec option j\n" + u},
        {"excess argument", {"a.wav", "b.mp3", "c"}, -1, nullptr, "mupa: excess arg c\n" + u},
        {"no input", {"-h"}, -1, nullptr, u},
        {"unknown long option only warns", {"--foo", "in.wav"}, 0,
         [](const command_line& c, mupa_settings*) { EXPECT_EQ(c.in_name(), "in.wav"); },
         "mupa: unrec option --foo\n"},
        {"long names ignore case", {"--VBR-NEW", "--NoHist", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Only the names of long options ignore case. Preset names and the values of --noasm
             // do not.
             EXPECT_EQ(mupa_get_VBR(g), vbr_kvzq);
             EXPECT_EQ(g_frontend.brhist, 0);
         }},
        {"long value is always the next word", {"--tt", "-h", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // The word after --tt is the title even when it looks like an option, so it must not
             // act as -h as well.
             EXPECT_STREQ(tags(g).title, "-h");
             EXPECT_EQ(mupa_get_quality(g), -1);
         }},
        {"--tt as the last word", {"in.wav", "--tt"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Without a next word the option has no value. The title then stays null and no tag
             // flag is set, so no empty tag is asked for.
             EXPECT_EQ(tags(g).title, nullptr);
             EXPECT_EQ(tags(g).flags, 0u);
         }},
        {"ID3 fields", {"--tt", "T", "--ta", "A", "--tl", "L", "--ty", "12345", "--tc", "C",
                        "--tn", "300", "--tg", "rock", "--pad-id3v2", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_STREQ(tags(g).title, "T");
             EXPECT_STREQ(tags(g).artist, "A");
             EXPECT_STREQ(tags(g).album, "L");
             EXPECT_STREQ(tags(g).comment, "C");
             // The numbers are limited to what the fields can hold: the year 12345 becomes 9999
             // and the track 300 becomes 255.
             EXPECT_EQ(tags(g).year, 9999);
             EXPECT_EQ(tags(g).track, 255);
             // A genre can be given by name; "rock" in lower case is found as number 17. In the
             // refused case further down a trailing blank is enough to make the name unknown.
             EXPECT_EQ(tags(g).genre, 17);
             // Compared as a whole, so a flag set by mistake fails too. The next case gives 2 and
             // 16 for its two options without any text field.
             EXPECT_EQ(tags(g).flags, 1u | 32u);
         }},
        {"ID3 flag options", {"--add-id3v2", "--space-id3v1", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(tags(g).flags, 2u | 16u); }},
        {"unknown genre", {"--tg", "Rock ", "in.wav"}, -1, nullptr,
         "Unknown genre: Rock .  Specify genre name or number\n"},
        {"--cbr --vbr-old --abr", {"--vbr-old", "--cbr", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR(g), vbr_off); }},
        {"--abr in bit/s", {"--abr", "128000", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // --abr chooses the method itself; no other VBR option is needed.
             EXPECT_EQ(mupa_get_VBR(g), vbr_abr);
             // Large values are taken as bit/s and divided by 1000: 128000 gives 128. The cases
             // below mark the border: 7999 still counts as kbit/s and is cut to 320, while 8499
             // counts as bit/s and gives 8. The result is kept within 8 to 320.
             EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 128);
         }},
        {"--abr above 320", {"--abr", "400", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 320); }},
        {"--abr 321", {"--abr", "321", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 320); }},
        {"--abr 7999 stays kbit/s", {"--abr", "7999", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 320); }},
        {"--abr 8499 in bit/s", {"--abr", "8499", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 8); }},
        {"--abr below 8", {"--abr", "5", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 8); }},
        {"--abr huge saturates before rounding", {"--abr", "99999999999", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(g), 320); }},
        {"--resample 44100", {"--resample", "44100", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_out_samplerate(g), 44100); }},
        {"--resample 44.1", {"--resample", "44.1", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_out_samplerate(g), 44100); }},
        {"--resample 11.025", {"--resample", "11.025", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_out_samplerate(g), 11025); }},
        {"--resample 10", {"--resample", "48", "--resample", "10", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_out_samplerate(g), 0); },
         "Illegal resample frequency: 10.000 kHz\n"},
        {"--lowpass 16", {"--lowpass", "16", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_lowpassfreq(g), 16000); }},
        {"--lowpass 50", {"--lowpass", "50", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_lowpassfreq(g), 50); }},
        {"--lowpass 0", {"--lowpass", "0", "in.wav"}, -1, nullptr,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"--lowpass nan", {"--lowpass", "nan", "in.wav"}, -1, nullptr,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"--lowpass inf", {"--lowpass", "inf", "in.wav"}, -1, nullptr,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"--lowpass 0x10", {"--lowpass", "0x10", "in.wav"}, -1, nullptr,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"--lowpass too high", {"--lowpass", "50001", "in.wav"}, -1, nullptr,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"--highpass 15.9", {"--highpass", "15.9", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_highpassfreq(g), 15900); }},
        {"--highpass 16", {"--highpass", "16", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_highpassfreq(g), 16); }},
        {"--highpass 0", {"--highpass", "0", "in.wav"}, -1, nullptr,
         "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
        {"--lowpass-width", {"--lowpass-width", "2.5", "--highpass-width", "0.1", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Widths are read in kHz and stored in Hz: 2.5 becomes 2500 and 0.1 becomes 100. Zero
             // is allowed here, unlike for the frequencies; only negative widths are refused.
             EXPECT_EQ(mupa_get_lowpasswidth(g), 2500);
             EXPECT_EQ(mupa_get_highpasswidth(g), 100);
         }},
        {"--lowpass-width -1", {"--lowpass-width", "-1", "in.wav"}, -1, nullptr,
         "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        {"--highpass-width -1", {"--highpass-width", "-1", "in.wav"}, -1, nullptr,
         "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        {"--cwlimit kHz and Hz", {"--cwlimit", "8.8717", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_cwlimit(g), 8871); }},
        {"--cwlimit Hz", {"--cwlimit", "12000", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_cwlimit(g), 12000); }},
        {"--cwlimit 0", {"--cwlimit", "0", "in.wav"}, -1,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_cwlimit(g), 0); },
         "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n"},
        {"--comp", {"--comp", "11", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_compression_ratio(g), 11.0f); }},
        {"--comp below 1", {"--comp", "0.5", "in.wav"}, -1, nullptr,
         "Must specify compression ratio >= 1.0\n"},
        {"--comp nan", {"--comp", "nan", "in.wav"}, -1, nullptr, "Must specify compression ratio >= 1.0\n"},
        {"scales", {"--scale", "0.5", "--scale-l", "2", "--scale-r", "1e300", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_scale(g), 0.5f);
             EXPECT_EQ(mupa_get_scale_left(g), 2.0f);
             // 1e300 fits a double but not a float, so it is cut to FLT_MAX and does not turn into
             // infinity.
             EXPECT_EQ(mupa_get_scale_right(g), FLT_MAX);
         }},
        {"stream switches", {"--freeformat", "-b", "640", "--nores", "--strictly-enforce-iso", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Free format is accepted only with a bitrate of 8 to 640 kbps, so -b 640 sits on the
             // upper limit. The two cases that follow leave the bitrate out and exceed it by one;
             // both are refused.
             EXPECT_EQ(mupa_get_free_format(g), 1);
             EXPECT_EQ(mupa_get_disable_reservoir(g), 1);
             EXPECT_EQ(mupa_get_padding_type(g), padding_off);
             EXPECT_EQ(mupa_get_strict_ISO(g), 1);
         }},
        {"free format needs a bitrate", {"--freeformat", "in.wav"}, -1, nullptr,
         "For free format, specify a bitrate between 8 and 640 kbps\nwith the -b <bitrate> option\n"},
        {"free format bitrate above 640", {"--freeformat", "-b641", "in.wav"}, -1, nullptr,
         "For free format, specify a bitrate between 8 and 640 kbps\nwith the -b <bitrate> option\n"},
        {"ATH switches", {"--noath", "--athonly", "--athshort", "--athlower", "3.5", "--athtype", "2",
                          "--athaa-type", "3", "--athaa-loudapprox", "2", "--athaa-sensitivity", "-1.5",
                          "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_noATH(g), 1);
             EXPECT_EQ(mupa_get_ATHonly(g), 1);
             EXPECT_EQ(mupa_get_ATHshort(g), 1);
             // The fraction and, in the last check, the minus sign must survive, while the type
             // and loudness values around them are whole numbers. 3.5 and -1.5 are exact in a
             // float, so equality is a fair test.
             EXPECT_EQ(mupa_get_ATHlower(g), 3.5f);
             EXPECT_EQ(mupa_get_ATHtype(g), 2);
             EXPECT_EQ(mupa_get_athaa_type(g), 3);
             EXPECT_EQ(mupa_get_athaa_loudapprox(g), 2);
             EXPECT_EQ(mupa_get_athaa_sensitivity(g), -1.5f);
         }},
        {"block switches", {"--noshort", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_no_short_blocks(g), 1); }},
        {"--allshort", {"--allshort", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_force_short_blocks(g), 1); }},
        {"temporal masking", {"--notemp", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_useTemporal(g), 0); }},
        {"--temporal-masking 5", {"--temporal-masking", "5", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_useTemporal(g), 1); }},
        {"--interch, --substep, --tune, --ybmsfix",
         {"--interch", "0.5", "--substep", "2.9", "--tune", "1.5", "--ybmsfix", "1.25", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(mupa_get_interChRatio(g), 0.5f);
             // The number is read with its fraction and cut, not rounded, so 2.9 gives 2.
             EXPECT_EQ(mupa_get_substep(g), 2);
             // The flag goes with the value, so that a tuning value of 0 can be told from none
             // given.
             EXPECT_EQ(g->tune, 1);
             EXPECT_EQ(g->tune_value, 1.5f);
             EXPECT_EQ(g->msfix, 1.25f);
         }},
        {"--noasm values are case-sensitive", {"--noasm", "MMX", "--noasm", "sse", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // "MMX" in capitals matches no value and leaves the switch on without a message;
             // "sse" matches and turns its switch off.
             EXPECT_EQ(g->asm_mmx, 1);
             EXPECT_EQ(g->asm_sse, 0);
         }},
        {"band fields", {"--yb-bass", "-1", "--yb-alto", "100", "--yb-treble", "0.3", "--yb-sfb21", "-100",
                         "--ybsafejoint", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // bass -4 -> 60 at bit 2, alto 31 at bit 8, treble 1 at bit 14, sfb21 -32 -> 32 at bit 20
             EXPECT_EQ(mupa_get_exp_ybpsytune(g), (60 << 2) | (31 << 8) | (1 << 14) | (32 << 20) | 2);
         }},
        {"--ybpsytune", {"--ybpsytune", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // The lowest bit alone switches this tuning on; the band fields of the case above sit
             // in higher bits of the same number. Experimental options X and Z are set with it.
             EXPECT_EQ(mupa_get_exp_ybpsytune(g), 1);
             EXPECT_EQ(mupa_get_experimentalX(g), 1);
             EXPECT_EQ(mupa_get_experimentalZ(g), 1);
         }},
        {"input kinds and raw layout", {"--mp2input", "--bitwidth", "24", "--unsigned", "--big-endian",
                                        "in.raw"}, 0,
         [](const command_line&, mupa_settings*) {
             // The option wins over the extension: in.raw would otherwise be taken as raw PCM.
             EXPECT_EQ(g_frontend.input_format, input_mp2);
             EXPECT_EQ(g_frontend.in_bitwidth, 24);
             EXPECT_EQ(g_frontend.in_signed, 0);
             EXPECT_EQ(g_frontend.in_endian, 1);
         }},
        {"--ogginput", {"--ogginput", "in.wav"}, -1, nullptr, "Error: MUPA not compiled with Vorbis support\n"},
        {"--ogg", {"--ogg", "in.wav"}, -1, nullptr, "Error: MUPA not compiled with Vorbis Encoder support\n"},
        {"decoder delay", {"--decode-mp3delay", "100", "in.mp3"}, 0,
         [](const command_line&, mupa_settings*) {
             EXPECT_EQ(g_frontend.mp3_delay, 100);
             // A separate mark records that a delay was given, so an explicit delay of 0 stays
             // distinct from the default 0.
             EXPECT_EQ(g_frontend.mp3_delay_set, 1);
         }},
        {"verbosity", {"--quiet", "--nohist", "--disptime", "0.5", "in.wav"}, 0,
         [](const command_line&, mupa_settings*) {
             // Larger numbers mean less output: --quiet gives 10 and -S gives 1, while --brief and
             // --verbose go below zero with -5 and -10.
             EXPECT_EQ(g_frontend.silent, 10);
             EXPECT_EQ(g_frontend.brhist, 0);
             EXPECT_EQ(g_frontend.update_interval, 0.5f);
         }},
        {"--brief", {"--brief", "in.wav"}, 0,
         [](const command_line&, mupa_settings*) { EXPECT_EQ(g_frontend.silent, -5); }},
        {"--verbose", {"--verbose", "in.wav"}, 0,
         [](const command_line&, mupa_settings*) { EXPECT_EQ(g_frontend.silent, -10); }},
        {"standard streams", {"-", "-"}, 0,
         [](const command_line& c, mupa_settings* g) {
             EXPECT_EQ(c.in_name(), "-");
             EXPECT_EQ(c.out_name(), "-");
             // Reading standard input raises the quiet level from 0 to 1. A higher level is kept,
             // as the case with --quiet shows.
             EXPECT_EQ(g_frontend.silent, 1);
             EXPECT_EQ(mupa_get_bWriteVbrTag(g), 0);
         }},
        {"a third - is ignored", {"-", "-", "-"}, 0,
         [](const command_line& c, mupa_settings*) { EXPECT_EQ(c.out_name(), "-"); }},
        {"input - gives output -", {"-"}, 0,
         [](const command_line& c, mupa_settings* g) {
             // No output is named, so it is derived: "-" as input gives "-" as output and not
             // "-.mp3". The tag is then turned off just as for an output named "-".
             EXPECT_EQ(c.out_name(), "-");
             EXPECT_EQ(mupa_get_bWriteVbrTag(g), 0);
         }},
        {"standard input keeps a quiet level", {"--quiet", "-"}, 0,
         [](const command_line&, mupa_settings*) { EXPECT_EQ(g_frontend.silent, 10); }},
        {"output - turns the tag off", {"in.wav", "-"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(mupa_get_bWriteVbrTag(g), 0); }},
        {"an empty word names an empty input", {"", "in.wav"}, 0,
         [](const command_line& c, mupa_settings*) {
             // The empty word leaves the input name empty, so the next word fills the same place
             // and is not taken as the output.
             EXPECT_EQ(c.in_name(), "in.wav");
             EXPECT_EQ(c.out_name(), "in.wav.mp3");
         }},
        {"gapless list", {"--nogapout", "outdir", "--nogap", "a.wav", "b.wav", "-", "c.wav"}, 0,
         [](const command_line& c, mupa_settings*) {
             // "-" is not added to the list but becomes the input name, and the list goes on after
             // it: a.wav, b.wav and c.wav make three.
             EXPECT_EQ(c.count, 3);
             EXPECT_EQ(c.entry(0), "a.wav");
             EXPECT_EQ(c.entry(2), "c.wav");
             EXPECT_EQ(c.in_name(), "-");
             // The directory from --nogapout is used as it stands; no output name is derived from
             // the input.
             EXPECT_EQ(c.out_name(), "outdir");
             // The format follows from the name "-", which has no extension; the files in the list
             // do not set it.
             EXPECT_EQ(g_frontend.input_format, input_unknown);
         }},
        {"gapless without an output", {"--nogap", "a.wav", "b.wav"}, 0,
         [](const command_line& c, mupa_settings*) {
             // The listed files count as input, so the pass succeeds although the input name stays
             // empty. No output is derived either.
             EXPECT_EQ(c.count, 2);
             EXPECT_EQ(c.out_name(), "");
             EXPECT_EQ(c.in_name(), "");
         }},
        {"--nogapout as the last word", {"in.wav", "--nogapout"}, 0,
         [](const command_line& c, mupa_settings*) { EXPECT_EQ(c.out_name(), "in.wav.mp3"); }},
        {"a later option overrides a preset", {"--preset", "standard", "-V", "7", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Options act in the order of the words. The preset's number stays on record, but the
             // -V that follows replaces the quality the preset had set.
             EXPECT_EQ(g->preset, preset_standard);
             EXPECT_EQ(mupa_get_VBR_q(g), 7);
         }},
        {"--kerrow", {"--kerrow", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(g->preset, preset_kerrow); }},
        {"--alt-preset fast extreme", {"--alt-preset", "fast", "extreme", "in.wav"}, 0,
         [](const command_line& c, mupa_settings* g) {
             EXPECT_EQ(g->preset, preset_extreme_fast);
             // "fast" is a prefix, so the option uses two words here. If it used only one,
             // "extreme" would be taken as the input file.
             EXPECT_EQ(c.in_name(), "in.wav");
         }},
        {"--preset cbr fast cbr medium", {"--preset", "cbr", "fast", "cbr", "medium", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(g->preset, preset_medium_fast); }},
        {"--preset cbr phone", {"--preset", "cbr", "phone", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // Bitrate presets use the bitrate as their number: phone stands for 16. It also sets
             // mono with one channel, and the word cbr turns off the average-bitrate mode that a
             // bitrate implies.
             EXPECT_EQ(g->preset, 16);
             EXPECT_EQ(mupa_get_VBR(g), vbr_off);
             EXPECT_EQ(mupa_get_mode(g), mode_mono);
             EXPECT_EQ(mupa_get_num_channels(g), 1);
         }},
        {"--phone is deprecated", {"--phone", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             // The old option sets the same preset as --preset phone; the difference is the
             // warning on standard error.
             EXPECT_EQ(g->preset, 16);
             EXPECT_EQ(mupa_get_mode(g), mode_mono);
         },
         "Warning: --phone is deprecated, use --preset phone instead!"},
        {"--studio is deprecated", {"--studio", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) { EXPECT_EQ(g->preset, 256); },
         "Warning: --studio is deprecated, use --preset studio instead!"},
        {"--no-preset-tune", {"--no-preset-tune", "in.wav"}, 0,
         [](const command_line&, mupa_settings* g) {
             EXPECT_EQ(g->internal_state->preset_tune.active, 0);
         }},
    };
}

// A name of its own for the table test; everything else, the settings object included, comes from
// ParseTest.
class ParseCases : public ParseTest {};

TEST_F(ParseCases, Table)
{
    // All cases run in one test. The checks inside are EXPECTs, so one failing case does not hide
    // the rest, and the trace adds its label to each failure.
    for (const parse_case& pc : parse_cases()) {
        SCOPED_TRACE(pc.label);
        // A fresh settings object and front-end record for every line.
        mupa_discard_settings(settings);
        // The new object takes the place of the fixture's own, so the fixture discards the last
        // one at the end of the test. Without this exchange, options from one case would show in
        // the next.
        settings = mupa_init();
        ASSERT_NE(settings, nullptr);
        // The front-end record is global and not part of the settings object, so it needs its own
        // reset.
        frontend_settings_init(&g_frontend);
        // Holds the words and the name buffers; it has to live until check has run, because check
        // reads the names from it.
        command_line cl(pc.words);
        const captured c = capture([&] { return cl.parse(settings); });
        EXPECT_EQ(c.result, pc.result);
        EXPECT_EQ(c.err, pc.err);
        EXPECT_EQ(c.out, pc.out);
        // Calling an empty std::function throws, so cases without a check are passed over.
        if (pc.check) pc.check(cl, settings);
    }
}

// ---------------------------------------------------------------------------
// Preset names through the parser
// ---------------------------------------------------------------------------

const char kProfiles[] =
    "Error: You did not enter a valid profile and/or options with --preset\n"
    "\n"
    "Available profiles are:\n"
    "\n"
    "   <fast>        standard\n"
    "   <fast>        extreme\n"
    "                 insane\n"
    "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
    "                             simply specify a bitrate. For example:\n"
    "                             \"--preset 185\" activates this\n"
    "                             preset and uses 185 as an average kbps.\n"
    "\n"
    "    Some examples:\n"
    "\n"
    " or \"mupa --preset fast standard <input file> <output file>\"\n"
    " or \"mupa --preset cbr 192 <input file> <output file>\"\n"
    " or \"mupa --preset 172 <input file> <output file>\"\n"
    " or \"mupa --preset extreme <input file> <output file>\"\n"
    "\n"
    "For further information try: \"mupa --preset help\"\n";

// Printed for a positive number outside the accepted range, such as 7 or 321. Text without a
// positive number, such as "0", "-5" or "abc", leads to the list of profiles above instead.
const char kRange[] =
    "Error: The bitrate specified is out of the valid range for this preset\n"
    "\n"
    "When using this mode you must enter a value between \"32\" and \"320\"\n"
    "\n"
    "For further information try: \"mupa --preset help\"\n";

// 320 is the same as insane, and other numbers become the preset's own number. "fast" goes only
// with presets that have a fast form, so it refuses insane, phone and plain bitrates. Names are
// compared with their case: "FAST" is refused, and so is --STUDIO, which is found as an option but
// whose name then matches no preset.
TEST_F(ParseTest, PresetNames)
{
    const struct {
        std::vector<std::string> words;
        int result;
        int preset;        // expected preset id when accepted
        const char* err;   // text after the banner when refused
    } cases[] = {
        {{"--preset", "phone", "in.wav"}, 0, 16, nullptr},
        {{"--preset", "mw-eu", "in.wav"}, 0, 24, nullptr},
        {{"--preset", "fm", "in.wav"}, 0, 112, nullptr},
        {{"--preset", "cbr", "standard", "in.wav"}, 0, preset_standard, nullptr},
        {{"--preset", "insane", "in.wav"}, 0, preset_insane, nullptr},
        {{"--preset", "320", "in.wav"}, 0, preset_insane, nullptr},
        {{"--preset", "8", "in.wav"}, 0, 8, nullptr},
        {{"--preset", "128k", "in.wav"}, 0, 128, nullptr},
        {{"--preset", "fast", "phone", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "fast", "128", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "fast", "insane", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "fast", "320", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "fast", "help", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "7", "in.wav"}, -1, 0, kRange},
        {{"--preset", "321", "in.wav"}, -1, 0, kRange},
        {{"--preset", "0", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "-5", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "abc", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "FAST", "standard", "in.wav"}, -1, 0, kProfiles},
        {{"--preset", "nan", "in.wav"}, -1, 0, kProfiles},
        {{"--STUDIO", "in.wav"}, -1, 0, kProfiles},
        {{"in.wav", "--preset"}, -1, 0, kProfiles},
    };
    for (const auto& pc : cases) {
        // Two words are enough to tell the cases apart, and each row has at least two, so both
        // indexes are valid.
        SCOPED_TRACE(pc.words[0] + " " + pc.words[1]);
        mupa_discard_settings(settings);
        settings = mupa_init();
        command_line cl(pc.words);
        const captured c = capture([&] { return cl.parse(settings); });
        EXPECT_EQ(c.result, pc.result);
        EXPECT_EQ(c.out, "");
        if (pc.result == 0) {
            // The number is compared with the preset field itself, because a preset such as
            // standard also changes other settings and those are not looked at here.
            EXPECT_EQ(settings->preset, pc.preset);
            EXPECT_EQ(c.err, "");
        } else {
            // A refusal prints the banner first, then one of the two texts, and nothing else.
            EXPECT_EQ(c.err, banner() + pc.err);
        }
    }
}

// ---------------------------------------------------------------------------
// Gapless list and name buffers
// ---------------------------------------------------------------------------

TEST_F(ParseTest, GaplessListFullGivesErrorAndCountMinusOne)
{
    // Four names for a list with room for three: the fourth must be refused and not written behind
    // the last entry.
    std::vector<std::string> words{"--nogap"};
    for (int i = 0; i < 4; ++i) words.push_back("f" + std::to_string(i) + ".wav");
    command_line cl(words, 3);
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -1);
    // A full list also sets the count to -1, so a caller that looks only at the count does not
    // take the three stored names for a complete list.
    EXPECT_EQ(cl.count, -1);
    EXPECT_EQ(c.err,
              "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
              "you have exceeded maximum number of input files for the nogap option\n");
}

TEST_F(ParseTest, GaplessListOfTheDriversCapacity)
{
    // The default list of command_line has the driver's size, so the first part fills it exactly
    // and the second goes one name over the limit.
    std::vector<std::string> words{"--nogap"};
    for (int i = 0; i < MUPA_MAX_NOGAP; ++i) words.push_back("f" + std::to_string(i) + ".wav");
    command_line ok(words);
    EXPECT_EQ(capture([&] { return ok.parse(settings); }).result, 0);
    EXPECT_EQ(ok.count, MUPA_MAX_NOGAP);
    // The 200th name must be stored whole and in its own place.
    EXPECT_EQ(ok.entry(199), "f199.wav");

    words.push_back("one-too-many.wav");
    command_line over(words);
    EXPECT_EQ(capture([&] { return over.parse(settings); }).result, -1);
    EXPECT_EQ(over.count, -1);
}

TEST_F(ParseTest, LongNamesAreCutWithTheirTerminator)
{
    const std::string long_name(1100, 'n');
    command_line cl({"--nogap", long_name});
    EXPECT_EQ(capture([&] { return cl.parse(settings); }).result, 0);
    // The raw storage is looked at as well, because entry() returns a string and the byte that
    // ends it cannot be checked there.
    const std::vector<char>& entry = cl.list_storage[0];
    EXPECT_EQ(cl.entry(0), long_name.substr(0, MUPA_PATH_CHARS));
    EXPECT_EQ(entry[MUPA_PATH_CHARS], '\0');
    // A 1025-character name is cut as well.
    command_line exact({"--nogap", std::string(1025, 'e'), "--nogapout", long_name});
    EXPECT_EQ(capture([&] { return exact.parse(settings); }).result, 0);
    EXPECT_EQ(exact.entry(0).size(), static_cast<size_t>(MUPA_PATH_CHARS));
    EXPECT_EQ(exact.out_name().size(), static_cast<size_t>(MUPA_PATH_CHARS));
    // The rest of a shorter entry is zero.
    command_line shorter({"--nogap", "ab"});
    EXPECT_EQ(capture([&] { return shorter.parse(settings); }).result, 0);
    // Starts at 2, behind the letters of "ab", and so covers the terminator and the remaining
    // bytes up to the full buffer size. No old text may be left behind the name.
    for (size_t i = 2; i < static_cast<size_t>(MUPA_PATH_BUFFER); ++i)
        ASSERT_EQ(shorter.list_storage[0][i], '\0') << i;

    // Input name cut to 1024; the derived output keeps 1020 of them and the extension.
    command_line in({long_name + ".wav"});
    EXPECT_EQ(capture([&] { return in.parse(settings); }).result, 0);
    // The input has 1104 characters, so the cut takes off its .wav as well and 1024 times n
    // remains.
    EXPECT_EQ(in.in_name(), long_name.substr(0, MUPA_PATH_CHARS));
    // Room is kept for the extension: 1020 characters and the four of ".mp3" make 1024, so the
    // output name ends correctly even when the input was cut.
    EXPECT_EQ(in.out_name(), long_name.substr(0, MUPA_PATH_CHARS - 4) + ".mp3");
}

// ---------------------------------------------------------------------------
// The two passes: "MUPAOPT", then the command line
// ---------------------------------------------------------------------------

struct two_pass_result {
    // The results of the two passes are kept apart, since the first may fail for lack of an input
    // while the second succeeds.
    int first = 0;
    int second = 0;
    captured c;
};

// Runs the environment text and then the command line on the same settings object, as one program
// start does. The order matters: later words win, and part of the front-end record is reset in
// between.
two_pass_result two_passes(mupa_settings* settings, const char* env, command_line& cl)
{
    two_pass_result r;
    // One capture spans both passes, so messages that the first pass holds back and the second
    // prints are seen in their order.
    r.c = capture([&] {
        // Buffers for the first pass alone: names given in the environment text do not reach the
        // command line's pass.
        std::vector<char> in(MUPA_PATH_BUFFER), out(MUPA_PATH_BUFFER);
        r.first = parse_args_from_string(settings, env, in.data(), out.data());
        r.second = cl.parse(settings);
        return r.second;
    });
    return r;
}

TEST_F(ParseTest, EnvironmentPassThenCommandLine)
{
    command_line cl({"x.wav"});
    const two_pass_result r =
        two_passes(settings, "-h --nohist -S -x --disptime 5 --bitwidth 8 -t --decode-mp3delay 9 --tt Foo --mp3input",
                   cl);
    // The text holds options only, so this pass ends with -1 and the usage text. Its options are
    // carried out all the same, as the checks below show.
    EXPECT_EQ(r.first, -1);   // no input in that pass
    EXPECT_EQ(r.second, 0);
    EXPECT_EQ(r.c.err, usage_text("quoll"));
    // Kept from the first pass: library settings and four front-end settings.
    EXPECT_EQ(mupa_get_quality(settings), 2);
    EXPECT_EQ(mupa_get_bWriteVbrTag(settings), 0);
    EXPECT_EQ(g_frontend.swapbytes, 1);
    EXPECT_EQ(g_frontend.update_interval, 5.0f);
    EXPECT_EQ(g_frontend.in_bitwidth, 8);
    // The format from the environment is stronger than the extension: x.wav would otherwise give
    // input_wave.
    EXPECT_EQ(g_frontend.input_format, input_mp3);
    // Reset by the command line's pass.
    EXPECT_EQ(g_frontend.brhist, 1);
    EXPECT_EQ(g_frontend.silent, 0);
    EXPECT_EQ(g_frontend.disable_wav_header, 0);
    EXPECT_EQ(g_frontend.mp3_delay, 0);
    EXPECT_EQ(g_frontend.mp3_delay_set, 0);
    // The title set by --tt Foo is gone, flags included: the second pass starts the tag afresh, so
    // tags come from the command line alone.
    EXPECT_EQ(tags(settings).title, nullptr);
    EXPECT_EQ(tags(settings).flags, 0u);
    EXPECT_EQ(cl.out_name(), "x.wav.mp3");
}

TEST_F(ParseTest, EnvironmentPassWithNamesAndEmptyWords)
{
    std::vector<char> in(MUPA_PATH_BUFFER), out(MUPA_PATH_BUFFER);
    // Two blanks give an empty word: an empty input name, yet an input was given.
    captured c = capture([&] { return parse_args_from_string(settings, "-h  a.wav", in.data(), out.data()); });
    // "-h  a.wav" splits into "-h", an empty word and "a.wav". The empty word does not block the
    // name that follows.
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_STREQ(in.data(), "a.wav");
    // Null and empty text: no parse at all.
    c = capture([&] { return parse_args_from_string(settings, "", in.data(), out.data()); });
    // An empty text is not treated as a line without input, so there is neither a usage text nor
    // an error when the variable is unset or empty.
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(parse_args_from_string(settings, nullptr, in.data(), out.data()), 0);
}

TEST_F(ParseTest, EnvironmentPassHasNoGaplessList)
{
    // The environment pass takes only the two name buffers and no list, so --nogap meets a list
    // without room and gives the same error as a full one.
    std::vector<char> in(MUPA_PATH_BUFFER), out(MUPA_PATH_BUFFER);
    const captured c =
        capture([&] { return parse_args_from_string(settings, "--nogap a.wav", in.data(), out.data()); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err,
              "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
              "you have exceeded maximum number of input files for the nogap option\n");
}

TEST_F(ParseTest, EnvironmentWithManyWords)
{
    // 300 words: beyond the 126 a fixed vector held.
    std::string env;
    // Each round leaves a blank behind its word, so the words stay apart and --tt can follow
    // directly.
    for (int i = 0; i < 299; ++i) env += "-h ";
    env += "--tt EnvTitle";
    std::vector<char> in(MUPA_PATH_BUFFER), out(MUPA_PATH_BUFFER);
    const captured c = capture([&] { return parse_args_from_string(settings, env.c_str(), in.data(), out.data()); });
    // No input among the words, so the pass fails, but quality and title are set before that.
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(mupa_get_quality(settings), 2);
    // The pass's words outlive it: the title the library holds is still readable.
    ASSERT_NE(tags(settings).title, nullptr);
    // The settings keep a pointer to the word itself. If the word list were freed at the end of
    // the pass, this would read freed memory.
    EXPECT_STREQ(tags(settings).title, "EnvTitle");
}

// ---------------------------------------------------------------------------
// Priority
// ---------------------------------------------------------------------------

TEST_F(ParseTest, PriorityLevels)
{
    const struct {
        std::vector<std::string> words;
        // The class and delta that the parser must ask for. The request is recorded by the test
        // support and does not change the priority of the test program.
        int cls;
        int delta;
        const char* text;
    } cases[] = {
        {{"in.wav", "--priority"}, priority_class_idle, 0, "==> Priority set to 0 (Low priority).\n"},
        {{"--priority", "0", "in.wav"}, priority_class_idle, 0, "==> Priority set to 0 (Low priority).\n"},
        {{"--priority", "1", "in.wav"}, priority_class_idle, 31, "==> Priority set to 1 (Medium priority).\n"},
        {{"--priority", "2", "in.wav"}, priority_class_regular, -31,
         "==> Priority set to 2 (Regular priority).\n"},
        {{"--priority", "3", "in.wav"}, priority_class_regular, 0, "==> Priority set to 3 (High priority).\n"},
        {{"--priority", "4", "in.wav"}, priority_class_regular, 31,
         "==> Priority set to 4 (Maximum priority). I hope you enjoy it :)\n"},
        {{"--priority", "9", "in.wav"}, priority_class_idle, 0,
         "==> Invalid priority specified! Assuming idle priority.\n"},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.text);
        // The record of requests is shared by all cases, so it is emptied first; otherwise the
        // count of one below would hold only for the first case.
        priority_calls().clear();
        command_line cl(pc.words);
        const captured c = capture([&] { return cl.parse(settings); });
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.out, pc.text);
        EXPECT_EQ(c.err, "");
        // One request for each line, even for level 9, which is out of range and falls back to the
        // idle class. An ASSERT, because the lines below use element 0.
        ASSERT_EQ(priority_calls().size(), 1u);
        EXPECT_EQ(priority_calls()[0].priority_class, pc.cls);
        EXPECT_EQ(priority_calls()[0].delta, pc.delta);
    }
}

TEST_F(ParseTest, PriorityConfirmationNeverEntersAStreamOnStandardOutput)
{
    // Output "-" named after the option, and input "-" (output "-" derived).
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--priority", "3", "in.wav", "-"},
          std::vector<std::string>{"--priority", "3", "-"}}) {
        // In both lines the option comes before the "-", so the parser cannot know the output
        // while it reads --priority. The message must wait for the end of the pass, or it would
        // land in the encoded stream.
        command_line cl(words);
        const captured c = capture([&] { return cl.parse(settings); });
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "==> Priority set to 3 (High priority).\n");
    }
    // The "MUPAOPT" pass's confirmation waits for the command line's output name.
    command_line cl({"in.wav", "-"});
    const two_pass_result r = two_passes(settings, "--priority 2", cl);
    EXPECT_EQ(r.c.out, "");
    // The usage text comes first because the environment pass has no input. The confirmation
    // follows once the command line has named standard output, so it goes to standard error.
    EXPECT_EQ(r.c.err, usage_text("quoll") + "==> Priority set to 2 (Regular priority).\n");
    command_line to_file({"in.wav"});
    const two_pass_result f = two_passes(settings, "--priority 2", to_file);
    // The same two passes with a file as output: the held message is printed too, but on standard
    // output.
    EXPECT_EQ(f.c.out, "==> Priority set to 2 (Regular priority).\n");
}

TEST(PriorityMapping, NiceValuesAreMonotonic)
{
    // A lower nice value means a higher priority. Levels 0 to 4 map to 19, 15, 10, 0 and -10, so a
    // higher level never runs at a lower priority than the one before.
    EXPECT_EQ(mupa_priority_nice(priority_class_idle, 0), 19);
    EXPECT_EQ(mupa_priority_nice(priority_class_idle, 31), 15);
    EXPECT_EQ(mupa_priority_nice(priority_class_regular, -31), 10);
    EXPECT_EQ(mupa_priority_nice(priority_class_regular, 0), 0);
    EXPECT_EQ(mupa_priority_nice(priority_class_regular, 31), -10);
    // A delta far beyond 31 is held at the highest step, so no caller can get below -10.
    EXPECT_EQ(mupa_priority_nice(priority_class_regular, 1000), -10);
}

TEST(PriorityMapping, TheProcessIsRenicedAndARefusedRaiseIsHarmless)
{
    // In a child: the test program keeps its priority.
    const parse_test::child_result r = parse_test::run_in_child([] {
        errno = 0;
        const int nice_before = getpriority(PRIO_PROCESS, 0);
        // Idle class with delta 31 corresponds to nice 15 in the mapping above.
        mupa_set_process_priority(priority_class_idle, 31);
        // An unprivileged run that already sits above nice 15 may stay where it is.
        const int after = getpriority(PRIO_PROCESS, 0);
        // Lowering a nice value needs privileges, so a run that starts at 19 may be refused the
        // change to 15 and stay at 19. Any other result ends the child with 10, a status that
        // differs from its normal 0.
        if (after != 15 && !(nice_before > 15 && after == nice_before)) return 10;
        // The result is not looked at. Reaching the return below shows that a refusal neither ends
        // the process nor stops the caller.
        mupa_set_process_priority(priority_class_regular, 31);  // refused unless privileged
        return 0;
    });
    EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// Tuning file
// ---------------------------------------------------------------------------

TEST_F(ParseTest, TuningFileIsOpenedAndHandedToTheLibrary)
{
    const std::string path = std::string(MUPA_TEST_TMPDIR) + "/fecli_tuning.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One line of content, so that the first byte read through the library's handle can be
    // recognised.
    std::fputs("l 1.0 2.0\n", f);
    // Closed before the parse, so the text is in the file when the parser opens it again by name.
    std::fclose(f);
    command_line cl({"--ybpsytune2", path, "in.wav"});
    EXPECT_EQ(capture([&] { return cl.parse(settings); }).result, 0);
    // The library keeps the open stream as an untyped pointer in slot 0; the cast is valid because
    // the parser stores a FILE* there.
    FILE* tuning = static_cast<FILE*>(settings->exp_ybpsytune2_pointer[0]);
    ASSERT_NE(tuning, nullptr);
    char c = 0;
    // The stream must be handed over unread: the first byte is still the l of the line above.
    EXPECT_EQ(std::fread(&c, 1, 1, tuning), 1u);
    EXPECT_EQ(c, 'l');
    // Naming a file switches the tuning on in the same way as --ybpsytune does, with X and Z set
    // as well.
    EXPECT_EQ(mupa_get_exp_ybpsytune(settings), 1);
    EXPECT_EQ(mupa_get_experimentalX(settings), 1);
    EXPECT_EQ(mupa_get_experimentalZ(settings), 1);
    // Named again: the new file replaces the old one, which is closed.
    command_line again({"--ybpsytune2", path, "in.wav"});
    EXPECT_EQ(capture([&] { return again.parse(settings); }).result, 0);
    // Only checks that a stream is there again; its address may equal the old one, since the C
    // library can use a closed stream's memory anew.
    EXPECT_NE(settings->exp_ybpsytune2_pointer[0], nullptr);
    // mupa_discard_settings (fixture) closes the file left in slot 0.
}

TEST_F(ParseTest, TuningFileThatCannotBeOpenedEndsTheProcess)
{
    const std::string path = std::string(MUPA_TEST_TMPDIR) + "/no/such/tuning.txt";
    // The parser calls for the end of the whole process here, so it runs in a child; in the test
    // program itself this would end the test run.
    const parse_test::child_result r = parse_test::run_in_child([&] {
        command_line cl({"--ybpsytune2", path, "in.wav"});
        cl.parse(settings);
        return 0;  // not reached
    });
    // A status of 1 can only come from the parser's own exit, as the child returns 0 if parse
    // comes back.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ybpsytune2 : error opening " + path + "\n");
}

}  // namespace
