// Help texts, banner, bitrate table, genre list and preset help: their exact texts
// where they are fixed, their order and items where the wording is the program's own,
// and the parser results (and exit statuses) of the options that print them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "help_texts.h"
#include "parse_test_util.h"

using parse_test::capture;
using parse_test::captured;
using parse_test::command_line;
using parse_test::ParseTest;

namespace {

// Runs the front end's help options and text printers and compares what reaches standard output
// and standard error with expected texts. Texts with a fixed wording are rebuilt here and compared
// whole; freely worded ones are searched for their items in order. Most cases capture the output
// inside the test process, while those that replace standard input, change PATH or start the
// program run in a child. The parser's result is checked as well: -2 goes with a text that was
// asked for and gives exit status 0, -1 gives exit status 1.
std::string banner()
{
    return std::string("MUPA version ") + get_mupa_version() + " (" + get_mupa_url() + ")\n\n";
}

// Rebuilds the whole usage text for the program name p, which is repeated in each hint. Parser
// tests expect "mupa" here, while the run of the real program expects the path in MUPA_BINARY,
// because that is what it gets as argv[0].
std::string usage_text(const std::string& p)
{
    return banner() + "usage: " + p + " [options] <infile> [outfile]\n\n" +
           "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n" +
           "Try:\n" + "     \"" + p + " --help\"           for general usage information\n" +
           " or:\n" + "     \"" + p +
           " --preset help\"    for information on suggested predefined settings\n" + " or:\n" +
           "     \"" + p + " --longhelp\"\n" + "  or \"" + p +
           " -?\"              for a complete options list\n\n";
}

const char kBitrates[] =
    "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n"
    "bitrates (kbps): 32 40 48 56 64 80 96 112 128 160 192 224 256 320\n"
    "\nMPEG-2   layer III sample frequencies (kHz):  16  24  22.05\n"
    "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160\n"
    "\nMPEG-2.5 layer III sample frequencies (kHz):   8  12  11.025\n"
    "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160\n"
    "\n";

// Positions of the items in the text, each after the one before; -1 for a missing one.
void expect_in_order(const std::string& text, const std::vector<std::string>& items)
{
    size_t at = 0;
    for (const std::string& item : items) {
        // The search starts where the last match ended, so an item listed twice, such as "-b
        // <bitrate>" in the long help, must really occur twice.
        const size_t found = text.find(item, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << item;
        // After a miss the position stays put and the remaining items are still checked. Adding to
        // npos would wrap round instead: npos + 5 is 4, which would restart the search near the
        // beginning.
        if (found != std::string::npos) at = found + item.size();
    }
}

std::string with_banner_texts(const char* version, const std::string& url)
{
    const captured c = capture([&] {
        print_version_banner_texts(stdout, version, url.c_str());
        return 0;
    });
    return c.out;
}

// The limit is 80 columns. With the 5 characters of "3.93 " the one-line form takes 13 + 5 + 2 +
// 59 + 1 = 80 for an address of 59, so 59 still fits and 60 needs a second line.
TEST(Banner, LayoutByWidth)
{
    const std::string u59(59, 'u'), u60(60, 'u'), u78(78, 'u'), u79(79, 'u');
    EXPECT_EQ(with_banner_texts("3.93 ", u59), "MUPA version 3.93  (" + u59 + ")\n\n");
    // On two lines the address is pushed right to end in column 80: 80 - 60 - 2 brackets leaves 18
    // spaces. At 78 the indent has shrunk to 0.
    EXPECT_EQ(with_banner_texts("3.93 ", u60),
              "MUPA version 3.93 \n" + std::string(18, ' ') + "(" + u60 + ")\n\n");
    EXPECT_EQ(with_banner_texts("3.93 ", u78), "MUPA version 3.93 \n(" + u78 + ")\n\n");
    // An address of 79 would need 81 columns even on a line of its own, so splitting gains nothing
    // and the one-line form comes back.
    EXPECT_EQ(with_banner_texts("3.93 ", u79), "MUPA version 3.93  (" + u79 + ")\n\n");
    // The second line of the two-line form ends in column 80.
    const std::string two = with_banner_texts("3.93 ", u60);
    const size_t nl = two.find('\n');
    EXPECT_EQ(two.find('\n', nl + 1) - (nl + 1), 80u);
    EXPECT_EQ(capture([] {
                  print_version_banner(stdout);
                  return 0;
              }).out,
              banner());
}

TEST(HelpTexts, UsageAndBitrates)
{
    EXPECT_EQ(capture([] { return usage(nullptr, stdout, "prog"); }).out, usage_text("prog"));
    const captured b = capture([] { return display_bitrates(stdout); });
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.out, kBitrates);
}

// Numbers are right-aligned in three columns, so 7 gets two leading spaces and 123 none.
TEST(HelpTexts, GenreLineFormat)
{
    EXPECT_EQ(capture([] {
                  genre_list_handler(7, "Hip-Hop", nullptr);
                  genre_list_handler(123, "A Cappella", nullptr);
                  return 0;
              }).out,
              "  7 Hip-Hop\n123 A Cappella\n");
}

TEST(HelpTexts, AliasAndNamedPresetTables)
{
    // Stops the test on a wrong count, since index 12 below could otherwise read past the end. The
    // 13 are the 7 mono aliases and the 6 others named in the preset help: fm, radio, tape, hifi,
    // cd and studio.
    ASSERT_EQ(preset_aliases.size(), 13u);
    int mono = 0;
    for (const preset_alias& a : preset_aliases) mono += a.mono;
    EXPECT_EQ(mono, 7);  // phone, phon+, lw, mw-eu, sw, mw-us, voice
    EXPECT_STREQ(preset_aliases[0].name, "phone");
    EXPECT_STREQ(preset_aliases[0].kbps_text, "16");
    EXPECT_STREQ(preset_aliases[12].kbps_text, "256");
    EXPECT_EQ(named_presets[2].fast_id, preset_medium_fast);
}

// ---------------------------------------------------------------------------
// Options that print texts, through the parser
// ---------------------------------------------------------------------------

class HelpOptions : public ParseTest {};

TEST_F(HelpOptions, NoArgumentsGiveTheUsageText)
{
    // An empty list means no words after the program name. That counts as an error, so the usage
    // text goes to standard error and the status is 1.
    command_line cl({});
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(parse_test::status_of(c.result), 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, usage_text("mupa"));
}

TEST_F(HelpOptions, ShortHelp)
{
    // The quality is moved off its default so that "default n=6" in the text proves the value is
    // taken from the settings; the long help, printed from untouched settings, says n=4.
    mupa_set_VBR_q(settings, 6);
    command_line cl({"--help"});
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -2);
    EXPECT_EQ(parse_test::status_of(c.result), 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out.rfind(banner(), 0), 0u);
    expect_in_order(c.out, {"usage: mupa [options] <infile> [outfile]\n\n",
                            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n",
                            "RECOMMENDED:", "mupa -h input.wav output.mp3", "OPTIONS:", "-b bitrate",
                            "128 kbps", "-f ", "-h ", "-k ", "-m mode", "(s)tereo, (j)oint, (m)ono or (a)uto",
                            "-V n", "default n=6", "--preset type", "\"standard\", \"extreme\", \"insane\"",
                            "--preset help", "--priority type", "0 = Low", "1 = Medium", "2 = Regular",
                            "3 = High", "4 = Maximum", "--longhelp"});
    // The synonym in capitals must give the same text. The settings still hold quality 6, so the
    // two outputs can be compared whole.
    command_line usage_word({"--USAGE"});
    EXPECT_EQ(capture([&] { return usage_word.parse(settings); }).out, c.out);
}

// Lists the long help's items in printing order. The seven headings that begin with two line
// breaks open the sections that follow a pause in the paused form; headings without them, such as
// the one for ABR, sit inside a section.
std::vector<std::string> long_help_items()
{
    return {"usage: mupa [options] <infile> [outfile]", "RECOMMENDED:", "OPTIONS:",
            "  Input options:", "-r ", "-x ", "-s sfreq", "--bitwidth w", "--mp1input", "--mp2input",
            "--mp3input", "--nogap <file1> <file2> <...>", "--nogapout <dir>",
            "\n\n  Operational options:", "-m <mode>", "-a ", "--freeformat", "--decode", "-t ",
            "--comp <arg>", "--scale <arg>", "--scale-l <arg>", "--scale-r <arg>", "--preset type",
            "--kerrow", "\n\n  Verbosity:", "--disptime <arg>", "-S ", "--nohist", "--silent",
            "--quiet", "--brief", "--verbose", "  Noise shaping & psycho acoustic algorithms:",
            "-q <arg>", "-h ", "-f ", "\n\n  CBR (constant bitrate, the default) options:",
            "-b <bitrate>", "--cbr", "  ABR options:", "--abr <bitrate>", "  VBR options:", "-v ",
            "--vbr-old", "--vbr-new", "-V n", "default n=4", "-b <bitrate>", "-B <bitrate>", "-F ",
            "-t ", "\n\n  ATH related:", "--noath", "--athshort", "--athonly", "--athtype n",
            "--athlower x", "--athaa-type n", "--athaa-loudapprox n", "--athaa-sensitivity x",
            "  PSY related:", "--short", "--noshort", "--allshort", "--cwlimit <freq>", "--notemp",
            "--ybpsytune", "--ybsafejoint", "--ybmsfix <arg>", "--interch x", "--substep n",
            "--yb-bass x", "--yb-alto x", "--yb-treble x", "--yb-sfb21 x",
            "\n\n  experimental switches:", "-X n", "-Y ", "-Z ",
            "\n\n  MP3 header/stream options:", "-e <emp>", "-c ", "-o ", "-p ", "--nores",
            "--strictly-enforce-ISO", "  Filter options:", "-k ", "--lowpass <freq>",
            "--lowpass-width <freq>", "15% of the lowpass", "--highpass <freq>",
            "--highpass-width <freq>", "15% of the highpass", "--resample <sfreq>",
            "\n\n  ID3 tag options:", "--tt <title>", "--ta <artist>", "--tl <album>", "--ty <year>",
            "--tc <comment>", "--tn <track>", "--tg <genre>", "--add-id3v2", "--id3v1-only",
            "--id3v2-only", "--space-id3v1", "--pad-id3v2", "--genre-list",
            "\nOS/2-specific options:", "--priority <type>", "0 = Low", "4 = Maximum"};
}

void expect_long_help(const std::string& text)
{
    EXPECT_EQ(text.rfind(banner(), 0), 0u);
    expect_in_order(text, long_help_items());
    // A doubled percent sign would mean that text written for printf was printed without being
    // formatted; the item "15% of the lowpass" expects a single one.
    EXPECT_EQ(text.find("%%"), std::string::npos);
    const std::string tail = kBitrates;
    // Without this check a text shorter than the tail would make the subtraction below wrap round.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(HelpOptions, LongHelp)
{
    command_line cl({"--longhelp"});
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -2);
    EXPECT_EQ(c.err, "");
    expect_long_help(c.out);
    // The same text as long_help itself prints.
    EXPECT_EQ(capture([&] { return long_help(settings, stdout, "mupa", 0); }).out, c.out);
}

TEST_F(HelpOptions, ShortQuestionMarkPrintsTheLongHelpOnStandardErrorAndFails)
{
    command_line cl({"-?", "in.wav"});
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(parse_test::status_of(c.result), 1);
    EXPECT_EQ(c.out, "");
    expect_long_help(c.err);
    EXPECT_EQ(cl.in_name(), "");  // returned at once
}

TEST_F(HelpOptions, LongHelpWithPauses)
{
    // One character of standard input per pause, after each of the first seven sections.
    const parse_test::child_result r = parse_test::run_in_child([&] { return long_help(settings, stdout, "mupa", 1); });
    EXPECT_EQ(r.status, 0);
    expect_in_order(r.out, {"--nogapout <dir>", "\n\n  Operational options:", "--kerrow",
                            "\n\n  Verbosity:", "\n\n  CBR", "\n\n  ATH related:",
                            "\n\n  experimental switches:", "\n\n  MP3 header", "\n\n  ID3 tag options:"});
    const captured plain = capture([&] { return long_help(settings, stdout, "mupa", 0); });
    // One line break after each wait instead of two: seven characters fewer.
    EXPECT_EQ(r.out.size() + 7, plain.out.size());

    // Each pause takes exactly one character of standard input.
    const parse_test::child_result typed = parse_test::run_in_child([&] {
        FILE* in = std::tmpfile();
        std::fputs("1234567890", in);
        // Rewinding writes out the buffered digits and sets the file offset to 0. Descriptor 0
        // shares that offset after dup2, so standard input starts at the 1.
        std::rewind(in);
        dup2(fileno(in), 0);
        long_help(settings, stdout, "mupa", 1);
        char rest[16] = {0};
        // Reading goes through the same stdin stream as the pauses, so characters it has already
        // buffered are not lost. Seven pauses use up 1 to 7 and leave 890; status 2 means nothing
        // was left, 3 a wrong remainder.
        if (std::fgets(rest, sizeof rest, stdin) == nullptr) return 2;
        return std::string(rest) == "890" ? 0 : 3;
    });
    EXPECT_EQ(typed.status, 0);
}

TEST_F(HelpOptions, VersionAndLicense)
{
    // All three words lead to the same numbered terms, and the text was asked for, so the status
    // is 0 even though an input name follows.
    for (const char* word : {"--version", "--license", "--LICENSE"}) {
        command_line cl({word, "in.wav"});
        const captured c = capture([&] { return cl.parse(settings); });
        EXPECT_EQ(c.result, -2) << word;
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.out.rfind(banner(), 0), 0u);
        expect_in_order(c.out, {" 1. ", " 2. ", " 3. ", " 4. ", "decoding engine"});
    }
}

TEST_F(HelpOptions, GenreList)
{
    command_line cl({"--genre-list"});
    const captured c = capture([&] { return cl.parse(settings); });
    EXPECT_EQ(c.result, -2);
    EXPECT_EQ(c.err, "");
    // The order is by name, not by number, which is why 123 comes before 34.
    EXPECT_EQ(c.out.rfind("123 A Cappella\n 34 Acid\n 74 Acid Jazz\n", 0), 0u);
    const std::string last = " 28 Vocal\n";
    EXPECT_EQ(c.out.substr(c.out.size() - last.size()), last);
    size_t lines = 0;
    for (char ch : c.out) lines += ch == '\n';
    EXPECT_EQ(lines, 148u);
}

TEST_F(HelpOptions, PresetHelp)
{
    command_line cl({"--preset", "help", "in.wav"});
    const captured c = capture([&] { return cl.parse(settings); });
    // Unlike --help or --genre-list, this request ends with -1 although its text goes to standard
    // output.
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(parse_test::status_of(c.result), 1);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out.rfind(banner(), 0), 0u);
    expect_in_order(c.out,
                    {"blind listening tests", "--preset standard", "--preset extreme", "--preset insane",
                     "--preset <kbps>", "<fast>        standard", "<fast>        extreme", "insane",
                     "<cbr> (ABR Mode)", "\"fast\"", "\"cbr\"",
                     "80, 96, 112, 128, 160, 192, 224, 256", "--preset fast standard <input file>",
                     "--preset cbr 192 <input file>", "--preset 172 <input file>",
                     "--preset extreme <input file>",
                     "phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
                     "mw-us => 40kbps/mono        voice => 56kbps/mono\n"
                     "fm/radio/tape => 112kbps    hifi => 160kbps\n"
                     "cd => 192kbps               studio => 256kbps\n"});
    EXPECT_EQ(c.out.find('%'), std::string::npos);
}

// ---------------------------------------------------------------------------
// The pager of "--?"
// ---------------------------------------------------------------------------

#ifndef MUPA_NO_PAGER
std::string make_dir(const std::string& name)
{
    const std::string dir = std::string(MUPA_TEST_TMPDIR) + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

TEST_F(HelpOptions, PagedLongHelpGoesThroughThePager)
{
    // A stand-in pager that records its arguments and what it is given.
    const std::string dir = make_dir("fecli_pager");
    const std::string script = dir + "/less";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script names /bin/cat in full, because PATH holds nothing but this directory when it
    // runs.
    std::fprintf(f, "#!/bin/sh\necho \"$@\" > '%s/args'\n/bin/cat > '%s/text'\n", dir.c_str(), dir.c_str());
    std::fclose(f);
    chmod(script.c_str(), 0755);

    const parse_test::child_result r = parse_test::run_in_child([&] {
        setenv("PATH", dir.c_str(), 1);
        command_line cl({"--?"});
        return parse_test::status_of(cl.parse(settings));
    });
    EXPECT_EQ(r.status, 0);
    // The text must go to the pager alone; anything on standard output would mean that the pager
    // was bypassed.
    EXPECT_EQ(r.out, "");
    FILE* args = std::fopen((dir + "/args").c_str(), "r");
    ASSERT_NE(args, nullptr);
    // The pager gets its options as one word and no file name, so the text has to reach it through
    // standard input.
    EXPECT_EQ(parse_test::read_all(args), "-Mqc\n");
    std::fclose(args);
    FILE* text = std::fopen((dir + "/text").c_str(), "r");
    ASSERT_NE(text, nullptr);
    const std::string paged = parse_test::read_all(text);
    std::fclose(text);
    expect_long_help(paged);
}

TEST_F(HelpOptions, PagedLongHelpWithoutAPagerGoesToStandardOutput)
{
    const std::string dir = make_dir("fecli_nopager");
    const parse_test::child_result r = parse_test::run_in_child([&] {
        // The directory holds no pager, so none can be found. The text must then appear on
        // standard output, with no complaint on standard error.
        setenv("PATH", dir.c_str(), 1);
        command_line cl({"--?"});
        return parse_test::status_of(cl.parse(settings));
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_long_help(r.out);
}

TEST_F(HelpOptions, APagerThatQuitsEarlyDoesNotKillTheProgram)
{
    const std::string dir = make_dir("fecli_quitpager");
    const std::string script = dir + "/less";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Leaves without reading a byte. Writing into the closed pipe raises SIGPIPE, which by default
    // ends the process, so the program has to survive that while it prints.
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    chmod(script.c_str(), 0755);
    const parse_test::child_result r = parse_test::run_in_child([&] {
        setenv("PATH", dir.c_str(), 1);
        command_line cl({"--?"});
        const int result = cl.parse(settings);
        // Status 42 can only come from here, which tells a normal return of parse apart from the
        // program's own statuses 0 and 1.
        return result == -2 ? 42 : 1;
    });
    EXPECT_EQ(r.status, 42);
}
#else
TEST_F(HelpOptions, LongHelpWithoutThePagerPausesOnStandardOutput)
{
    const parse_test::child_result r = parse_test::run_in_child([&] {
        command_line cl({"--?"});
        return parse_test::status_of(cl.parse(settings));
    });
    EXPECT_EQ(r.status, 0);
    expect_long_help(r.out);
}
#endif

// ---------------------------------------------------------------------------
// Exit statuses of the program itself, once it is built
// ---------------------------------------------------------------------------

TEST(ProgramStatus, HelpOptionsAndErrors)
{
#ifndef MUPA_BINARY
    GTEST_SKIP() << "the mupa program is not built yet";
#else
    // Status 0 goes to texts asked for by a long option, 1 to errors, to a call without words and
    // to the two help forms that fail, "--preset help" and "-?".
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 1},
        {{"--help"}, 0},
        {{"--longhelp"}, 0},
        {{"--version"}, 0},
        {{"--license"}, 0},
        {{"--genre-list"}, 0},
        {{"--preset", "help"}, 1},
        {{"-?"}, 1},
        {{"-j", "in.wav"}, 1},
        {{"a.wav", "b.mp3", "c"}, 1},
        {{"--lowpass", "0", "in.wav"}, 1},
    };
    for (const auto& pc : cases) {
        const parse_test::child_result r = parse_test::run_in_child([&] {
            unsetenv("MUPAOPT");
            // These runs end before the library is closed, by design: no leak report.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(MUPA_BINARY));
            for (const std::string& a : pc.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(MUPA_BINARY, argv.data());
            // Reached only if execv failed; no case expects 127, so a program that cannot be
            // started fails the test.
            return 127;
        });
        EXPECT_EQ(r.status, pc.status) << (pc.args.empty() ? "(none)" : pc.args[0]);
        if (pc.args.empty()) {
            EXPECT_EQ(r.err, usage_text(MUPA_BINARY));
        }
    }
#endif
}

}  // namespace
