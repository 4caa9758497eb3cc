// The front end's fixed texts and the preset-name translation.
#include "help_texts.h"

#include <cstring>

#include "parse.h"

// Other names for ABR bitrates. presets_set replaces the name by the text in the second column,
// which then goes through the same number parsing as a bitrate typed by the user, and the third
// column asks for mono: "voice" acts like "56" plus mono mode. The count in the type is fixed:
// more than 13 rows do not compile, and fewer leave value-initialised rows at the end that the
// search would still visit. The list at the end of kPresetHelpText repeats these rows by hand, so
// change both together.
const std::array<preset_alias, 13> preset_aliases = {{
    {"phone", "16", 1},
    {"phon+", "24", 1},
    {"lw", "24", 1},
    {"mw-eu", "24", 1},
    {"sw", "24", 1},
    {"mw-us", "40", 1},
    {"voice", "56", 1},
    {"fm", "112", 0},
    {"radio", "112", 0},
    {"tape", "112", 0},
    {"hifi", "160", 0},
    {"cd", "192", 0},
    {"studio", "256", 0},
}};

// Each row holds a name, its preset and its fast form, where 0 means that there is no fast form.
// The "320" row is found before the number is parsed, so a plain 320 selects the insane preset and
// not an average bitrate of 320. This also holds when the cbr flag is set.
const std::array<named_preset, 5> named_presets = {{
    {"standard", preset_standard, preset_standard_fast},
    {"extreme", preset_extreme, preset_extreme_fast},
    {"medium", preset_medium, preset_medium_fast},
    {"insane", preset_insane, 0},
    {"320", preset_insane, 0},
}};

namespace {

// A null pointer for %s is undefined behaviour in printf, so a missing program name prints as
// nothing.
const char* program_name_or_default(const char* name) { return name != nullptr ? name : ""; }

// Every %s takes the program name, and usage passes it five times. A line added with another %s
// needs another argument there, and a literal percent sign must be doubled.
const char kUsageText[] =
    "usage: %s [options] <infile> [outfile]\n"
    "\n"
    "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n"
    "\n"
    "Try:\n"
    "     \"%s --help\"           for general usage information\n"
    " or:\n"
    "     \"%s --preset help\"    for information on suggested predefined settings\n"
    " or:\n"
    "     \"%s --longhelp\"\n"
    "  or \"%s -?\"              for a complete options list\n"
    "\n";

// Program name, then the current VBR quality.
const char kShortHelpText[] =
    "usage: %s [options] <infile> [outfile]\n"
    "\n"
    "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n"
    "\n"
    "RECOMMENDED:\n"
    "    mupa -h input.wav output.mp3\n"
    "\n"
    "OPTIONS:\n"
    "    -b bitrate      set the bitrate, default 128 kbps\n"
    "    -f              fast mode (lower quality)\n"
    "    -h              higher quality, but a little slower.  Recommended.\n"
    "    -k              keep all frequencies (disables all filters);\n"
    "                    can cause ringing and twinkling\n"
    "    -m mode         (s)tereo, (j)oint, (m)ono or (a)uto\n"
    "                    default is (j) or (s) depending on bitrate\n"
    "    -V n            quality setting for VBR.  default n=%i\n"
    "\n"
    "    --preset type   type is \"standard\", \"extreme\", \"insane\" or an average\n"
    "                    bitrate in kbps; \"--preset help\" tells more\n"
    "\n"
    "    --priority type  sets the process priority:\n"
    "                     0 = Low priority\n"
    "                     1 = Medium priority\n"
    "                     2 = Regular priority\n"
    "                     3 = High priority\n"
    "                     4 = Maximum priority\n"
    "\n"
    "    --longhelp      full list of options\n"
    "\n";

// Section 1: a format with the program name.
const char kLongHelp1[] =
    "usage: %s [options] <infile> [outfile]\n"
    "\n"
    "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n"
    "\n"
    "RECOMMENDED:\n"
    "    mupa -h input.wav output.mp3\n"
    "\n"
    "OPTIONS:\n"
    "  Input options:\n"
    "    -r              input is raw PCM\n"
    "    -x              force byte swapping of the input\n"
    "    -s sfreq        sample rate of the input in kHz (default 44.1 kHz)\n"
    "    --bitwidth w    input sample width is w bits (default 16)\n"
    "    --mp1input      input is an MPEG Layer I file\n"
    "    --mp2input      input is an MPEG Layer II file\n"
    "    --mp3input      input is an MPEG Layer III file\n"
    "    --nogap <file1> <file2> <...>\n"
    "                    gapless encoding of a set of contiguous files\n"
    "    --nogapout <dir>\n"
    "                    output directory for gapless encoding (give it before --nogap)\n";

// Sections 2, 3, 5, 6 and 8 are written as they stand (no conversions).
const char kLongHelp2[] =
    "  Operational options:\n"
    "    -m <mode>       (s)tereo, (j)oint, (f)orce, (m)ono or (a)uto;\n"
    "                    default is (s) or (j) depending on bitrate\n"
    "                    force = mid/side stereo on all frames\n"
    "                    auto = joint stereo with a variable mid/side threshold\n"
    "    -a              downmix stereo input to mono\n"
    "    --freeformat    produce a free format bitstream\n"
    "    --decode        input is MP3, output is a WAVE file\n"
    "    -t              with --decode: write no WAVE header\n"
    "    --comp <arg>    choose the bitrate to reach a compression ratio of <arg>\n"
    "    --scale <arg>   multiply the PCM input of both channels by <arg>\n"
    "    --scale-l <arg> multiply channel 0 (left) by <arg>\n"
    "    --scale-r <arg> multiply channel 1 (right) by <arg>\n"
    "    --preset type   type is \"standard\", \"extreme\", \"insane\" or an average\n"
    "                    bitrate in kbps; \"--preset help\" tells more\n"
    "    --kerrow        the kerrow VBR preset\n";

// Ends with a single newline like the other sections; the space between sections comes from
// long_help_separator, not from the texts. Since fputs writes it, a percent sign would appear here
// as it stands and must not be doubled.
const char kLongHelp3[] =
    "  Verbosity:\n"
    "    --disptime <arg> report the progress every <arg> seconds\n"
    "    -S              no progress report and no histogram\n"
    "    --nohist        no bitrate histogram\n"
    "    --silent        print nothing\n"
    "    --quiet         print nothing\n"
    "    --brief         print less information\n"
    "    --verbose       print more information\n"
    "\n"
    "  Noise shaping & psycho acoustic algorithms:\n"
    "    -q <arg>        <arg> = 0...9, default 5\n"
    "                    0: highest quality, very slow\n"
    "                    9: poor quality, but fast\n"
    "    -h              the same as -q 2, recommended\n"
    "    -f              the same as -q 7, fast, ok quality\n";

// Section 4: a format with the current VBR quality.
const char kLongHelp4[] =
    "  CBR (constant bitrate, the default) options:\n"
    "    -b <bitrate>    set the bitrate in kbps, default 128 kbps\n"
    "    --cbr           enforce the constant bitrate mode\n"
    "\n"
    "  ABR options:\n"
    "    --abr <bitrate> average bitrate of <bitrate> kbps\n"
    "\n"
    "  VBR options:\n"
    "    -v              the same as --vbr-old\n"
    "    --vbr-old       the older variable bitrate routine\n"
    "    --vbr-new       the newer variable bitrate routine\n"
    "    -V n            quality setting for VBR, default n=%i\n"
    "                    0 = highest quality, bigger files\n"
    "                    9 = smaller files\n"
    "    -b <bitrate>    the minimum bitrate, default 32 kbps\n"
    "    -B <bitrate>    the maximum bitrate, default 320 kbps\n"
    "    -F              strictly enforce the -b option, for players\n"
    "                    that do not support low bitrates\n"
    "    -t              do not write the MUPA Tag\n";

// Defaults named in the texts, such as 8.8717 here, are plain words and not read from the
// settings. Whoever changes a default has to change the text by hand; only the VBR quality in the
// short help and in section 4 is filled in when printing.
const char kLongHelp5[] =
    "  ATH related:\n"
    "    --noath         the ATH becomes a flat noise floor\n"
    "    --athshort      short blocks use the ATH only, not the ZELMO model\n"
    "    --athonly       the ATH only, no ZELMO model at all\n"
    "    --athtype n     ATH type n (0-5)\n"
    "    --athlower x    lower the ATH by x dB\n"
    "    --athaa-type n  ATH auto adjustment type 1-3, else no adjustment\n"
    "    --athaa-loudapprox n  loudness approximation: 1 total energy,\n"
    "                    2 equal loudness curve\n"
    "    --athaa-sensitivity x  offset of the adjustment in dB\n"
    "\n"
    "  PSY related:\n"
    "    --short         use short blocks\n"
    "    --noshort       do not use short blocks\n"
    "    --allshort      use only short blocks\n"
    "    --cwlimit <freq> compute tonality up to <freq> kHz (default 8.8717)\n"
    "    --notemp        disable temporal masking\n"
    "    --ybpsytune     experimental psychoacoustic tunings\n"
    "    --ybsafejoint   another mid/side switching criterion\n"
    "    --ybmsfix <arg> mid/side masking fix, effective 0-3.5\n"
    "    --interch x     interchannel masking ratio x\n"
    "    --substep n     substep shaping type n (0-2)\n"
    "    --yb-bass x     masking of scalefactor bands 0-6 long, 0-5 short\n"
    "    --yb-alto x     masking of scalefactor bands 7-13 long, 6-10 short\n"
    "    --yb-treble x   masking of scalefactor bands 14-21 long, 11-12 short\n"
    "    --yb-sfb21 x    change the treble value by x dB for band 21\n";

// Stands alone as a section, short as it is, so the paused help stops once more before the header
// and filter options.
const char kLongHelp6[] =
    "  experimental switches:\n"
    "    -X n            noise measurement type n\n"
    "    -Y              ignore the noise in band 21, as in CBR\n"
    "    -Z              toggles the scalefactor feature\n";

// Section 7: a format without arguments.
const char kLongHelp7[] =
    "  MP3 header/stream options:\n"
    "    -e <emp>        de-emphasis n/5/c (obsolete)\n"
    "    -c              mark as copyright\n"
    "    -o              mark as non-original\n"
    "    -p              error protection: a 16-bit checksum in every frame\n"
    "    --nores         disable the bit reservoir\n"
    "    --strictly-enforce-ISO  comply as much as possible with ISO MPEG\n"
    "\n"
    "  Filter options:\n"
    "    -k              keep all frequencies (no filters)\n"
    "    --lowpass <freq>        frequency of the lowpass filter in kHz\n"
    "    --lowpass-width <freq>  width of the lowpass transition band in kHz,\n"
    "                            default 15%% of the lowpass frequency\n"
    "    --highpass <freq>       frequency of the highpass filter in kHz\n"
    "    --highpass-width <freq> width of the highpass transition band in kHz,\n"
    "                            default 15%% of the highpass frequency\n"
    "    --resample <sfreq>      output sample rate in kHz, default automatic\n";

// The last section has no separator after it. The bitrate table follows directly, and its first
// line brings its own leading newline.
const char kLongHelp8[] =
    "  ID3 tag options:\n"
    "    --tt <title>    title of the song\n"
    "    --ta <artist>   artist\n"
    "    --tl <album>    album\n"
    "                    (at most 30 characters each in a version 1 tag)\n"
    "    --ty <year>     year of issue (1 to 9999)\n"
    "    --tc <comment>  comment (30 characters in version 1, 28 in version 1.1)\n"
    "    --tn <track>    track number (1 to 255), makes a version 1.1 tag\n"
    "    --tg <genre>    genre, by name or number\n"
    "    --add-id3v2     always add a version 2 tag\n"
    "    --id3v1-only    add only a version 1 tag\n"
    "    --id3v2-only    add only a version 2 tag\n"
    "    --space-id3v1   pad the version 1 fields with blanks instead of NULs\n"
    "    --pad-id3v2     pad the version 2 tag with 128 extra bytes\n"
    "    --genre-list    print the alphabetical list of genres\n"
    "\n"
    "    A version 2 tag is added only when a field does not fit a version 1 tag,\n"
    "    with --add-id3v2 or --id3v2-only, or when the output is standard output.\n"
    "\n"
    "OS/2-specific options:\n"
    "    --priority <type>  sets the process priority:\n"
    "                       0 = Low priority (idle class, delta 0)\n"
    "                       1 = Medium priority (idle class, +31)\n"
    "                       2 = Regular priority (regular class, -31)\n"
    "                       3 = High priority (regular class, 0)\n"
    "                       4 = Maximum priority (regular class, +31)\n"
    "                       --priority without a value selects 0\n";

// Written by fputs right after the version banner, which already ends in an empty line, so the
// text starts without one.
const char kLicenseText[] =
    "This encoder library can be used in other programs on these terms:\n"
    "\n"
    " 1. The library may be linked into any program, free or commercial,\n"
    "    as long as the program tells in its documentation that it uses\n"
    "    the library, and where the library's source code can be had.\n"
    "\n"
    " 2. Whoever ships a changed library makes the source code of the\n"
    "    changes available on the same terms as the library itself.\n"
    "\n"
    " 3. The library is provided as it is, without any warranty; its\n"
    "    authors are not liable for any damage that its use may cause.\n"
    "\n"
    " 4. These terms go with every copy of the library and may not be\n"
    "    narrowed by the program that uses it.\n"
    "\n"
    "The decoding engine that reads MPEG audio input is part of the same\n"
    "sources and is used on the same terms; a program that leaves the\n"
    "decoding engine out is bound by the terms above alone.\n";

// Printed to standard output when the preset name is "help". It goes through fputs and takes no
// program name, unlike kPresetProfilesText, which is a format. The alias lines at the end must
// agree with preset_aliases, and the profile list with named_presets: "fast" is shown only for
// rows that have a fast form.
const char kPresetHelpText[] =
    "The preset switches are designed to provide the highest possible quality.\n"
    "\n"
    "They have been tuned through blind listening tests to reach this goal\n"
    "and are updated as new findings come in.\n"
    "\n"
    "   --preset standard\n"
    "      A VBR preset that should be transparent for most people on most\n"
    "      music; a good choice for everyday use.\n"
    "\n"
    "   --preset extreme\n"
    "      A VBR preset for those with very good hearing and equipment; it\n"
    "      gives a little more quality than standard at a higher bitrate.\n"
    "\n"
    "   --preset insane\n"
    "      A 320 kbps CBR preset: the most quality there is, for those to\n"
    "      whom the file size does not matter at all.\n"
    "\n"
    "   --preset <kbps>\n"
    "      An ABR preset: the given average bitrate with the quality\n"
    "      settings best suited to it.  For example \"--preset 185\".\n"
    "\n"
    "The following profiles are available:\n"
    "\n"
    "   <fast>        standard\n"
    "   <fast>        extreme\n"
    "                 insane\n"
    "          <cbr> (ABR Mode) - The ABR Mode is implied.  To use it,\n"
    "                             simply specify a bitrate.\n"
    "\n"
    "   \"fast\" selects the new fast VBR routine for a profile.  The bitrate\n"
    "   may come out slightly higher than with the normal mode, and the\n"
    "   quality may be a little lower.\n"
    "\n"
    "   \"cbr\" encodes the ABR form at a constant bitrate instead.  This is\n"
    "   useful at rates such as 80, 96, 112, 128, 160, 192, 224, 256 and\n"
    "   320 kbps, for example when streaming.\n"
    "\n"
    "   For example:\n"
    "\n"
    "      \"--preset fast standard <input file> <output file>\"\n"
    "   or \"--preset cbr 192 <input file> <output file>\"\n"
    "   or \"--preset 172 <input file> <output file>\"\n"
    "   or \"--preset extreme <input file> <output file>\"\n"
    "\n"
    "A few aliases are available for the ABR mode:\n"
    "phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
    "mw-us => 40kbps/mono        voice => 56kbps/mono\n"
    "fm/radio/tape => 112kbps    hifi => 160kbps\n"
    "cd => 192kbps               studio => 256kbps\n";

// Program name in all five places.
const char kPresetProfilesText[] =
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
    " or \"%s --preset fast standard <input file> <output file>\"\n"
    " or \"%s --preset cbr 192 <input file> <output file>\"\n"
    " or \"%s --preset 172 <input file> <output file>\"\n"
    " or \"%s --preset extreme <input file> <output file>\"\n"
    "\n"
    "For further information try: \"%s --preset help\"\n";

const char kPresetRangeText[] =
    "Error: The bitrate specified is out of the valid range for this preset\n"
    "\n"
    "When using this mode you must enter a value between \"32\" and \"320\"\n"
    "\n"
    "For further information try: \"%s --preset help\"\n";

// After sections 1 to 7 of the long help.
void long_help_separator(FILE* fp, int pause)
{
    // The flush brings the section onto the screen before the wait, since the output may still sit
    // in the stream's buffer. One character is read per pause: on a terminal that passes on whole
    // lines, Enter continues, and extra characters typed before it are used up by the next pauses.
    if (pause) {
        std::fflush(fp);
        (void)std::getchar();  // at end of input this returns at once
        std::fputs("\n", fp);
    } else {
        // The section has already ended its last line, so without a pause two empty lines divide
        // it from the next one.
        std::fputs("\n\n", fp);
    }
}

}  // namespace

// Fits the banner into 80 columns. The words, blanks and parentheses of the one-line form take 16
// characters: a version of 4 and an address of 30 make 50 and stay on one line. A version of 30
// and an address of 40 make 86, so the address goes to a second line, pushed right to end in
// column 80.
void print_version_banner_texts(FILE* fp, const char* version, const char* url)
{
    const size_t v = std::strlen(version);
    const size_t u = std::strlen(url);
    if (v + u + 16 <= 80) {
        std::fprintf(fp, "MUPA version %s (%s)\n\n", version, url);
    } else if (u + 2 <= 80) {
        // The padding is 78 - u blanks, and the address with its two parentheses fills the rest:
        // for 40 characters, 38 + 42 = 80. The test above keeps u at 78 or less; u is unsigned, so
        // a longer address would make the difference wrap around to a huge number.
        std::fprintf(fp, "MUPA version %s\n%*s(%s)\n\n", version, static_cast<int>(78 - u), "",
                     url);
    } else {
        // The address alone is wider than a line, so aligning it is pointless and everything is
        // written in one go.
        std::fprintf(fp, "MUPA version %s (%s)\n\n", version, url);
    }
}

// Takes the stream as an argument because the same banner heads help on standard output and error
// texts on standard error.
void print_version_banner(FILE* fp) { print_version_banner_texts(fp, get_mupa_version(), get_mupa_url()); }

// Returns 0 in every case, so the result says nothing about whether the caller printed this as
// help or because of a mistake on the command line. The settings are not used.
int usage(mupa_settings* /*settings*/, FILE* fp, const char* ProgramName)
{
    const char* p = program_name_or_default(ProgramName);
    print_version_banner(fp);
    std::fprintf(fp, kUsageText, p, p, p, p, p);
    return 0;
}

// The arguments follow the order of the conversions in kShortHelpText: program name first, then
// the VBR quality as an int. The quality is the one held by the settings at the time of the call.
int short_help(mupa_settings* settings, FILE* fp, const char* ProgramName)
{
    print_version_banner(fp);
    std::fprintf(fp, kShortHelpText, program_name_or_default(ProgramName), mupa_get_VBR_q(settings));
    return 0;
}

// Writes the eight sections in order, with a separator after each of the first seven, and ends
// with the bitrate table. With pause set it therefore waits seven times. Sections 1, 4 and 7 are
// formats and go through fprintf, the others through fputs; moving a section from one group to the
// other changes how its percent signs must be written.
int long_help(mupa_settings* settings, FILE* fp, const char* ProgramName, int pause)
{
    print_version_banner(fp);
    std::fprintf(fp, kLongHelp1, program_name_or_default(ProgramName));
    long_help_separator(fp, pause);
    std::fputs(kLongHelp2, fp);
    long_help_separator(fp, pause);
    std::fputs(kLongHelp3, fp);
    long_help_separator(fp, pause);
    // Shows the quality the settings hold now, so an option handled before the help request shows
    // up here as the default.
    std::fprintf(fp, kLongHelp4, mupa_get_VBR_q(settings));
    long_help_separator(fp, pause);
    std::fputs(kLongHelp5, fp);
    long_help_separator(fp, pause);
    std::fputs(kLongHelp6, fp);
    long_help_separator(fp, pause);
    // Section 7 is a format without arguments ("%%" prints "%").
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(fp, kLongHelp7);
#pragma GCC diagnostic pop
    long_help_separator(fp, pause);
    std::fputs(kLongHelp8, fp);
    display_bitrates(fp);
    return 0;
}

int print_license(mupa_settings* /*settings*/, FILE* fp)
{
    print_version_banner(fp);
    std::fputs(kLicenseText, fp);
    return 0;
}

// Prints one block for each MPEG version: its three sample rates, then its fourteen Layer III
// bitrates. Used by long_help as the end of its output, and always returns 0.
int display_bitrates(FILE* fp)
{
    // The first two rates are whole kHz and printed as integers, while the third has decimals and
    // is printed with %g, which drops trailing zeros: 44.1, 22.05, 11.025.
    struct block {
        const char* name;
        int rate1;
        int rate2;
        double rate3;
        int row;  // row of bitrate_table
    };
    // MPEG-2.5 has the bitrates of MPEG-2.
    static constexpr block blocks[3] = {
        {"1", 32, 48, 44.1, 1},
        {"2", 16, 24, 22.05, 0},
        {"2.5", 8, 12, 11.025, 0},
    };
    // The version name is padded to three characters, so that the rates after "1", "2" and "2.5"
    // start in the same column.
    for (const block& b : blocks) {
        std::fprintf(fp,
                     "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\n"
                     "bitrates (kbps):",
                     b.name, b.rate1, b.rate2, b.rate3);
        // In a Layer III header, index 0 stands for free format and 15 is forbidden, so only 1 to
        // 14 name a bitrate.
        for (int i = 1; i <= 14; ++i) std::fprintf(fp, " %2i", bitrate_table[b.row][i]);
        std::fputs("\n", fp);
    }
    std::fputs("\n", fp);
    // Pushes everything out before returning, including the help sections that long_help wrote to
    // the same stream.
    std::fflush(fp);
    return 0;
}

// Tries the name in a fixed order: "help", the aliases, the named presets, then a number. It
// returns 0 when a preset was set, and -1 after printing a text, be it the requested help or an
// error, so the caller cannot tell those two apart by the value. Nothing in the settings is
// changed on the -1 paths.
int presets_set(mupa_settings* settings, int fast, int cbr, const char* preset_name,
                const char* ProgramName)
{
    const char* p = program_name_or_default(ProgramName);
    // The comparisons below need a real string, so a null name is handled as an empty one.
    const char* name = preset_name != nullptr ? preset_name : "";

    // Only a bare "help" counts. Together with fast or cbr it is handled like any other name
    // further down. The text goes to standard output because the user asked for it; the error
    // texts below go to standard error.
    if (std::strcmp(name, "help") == 0 && fast < 1 && cbr < 1) {
        print_version_banner(stdout);
        std::fputs(kPresetHelpText, stdout);
        return -1;
    }

    int mono = 0;
    // An alias only swaps the name for its bitrate text and remembers the mono wish; the steps
    // below then run as if the number had been typed. "fm" becomes "112" and keeps the channel
    // mode, "phone" becomes "16" and asks for mono.
    for (const preset_alias& a : preset_aliases) {
        if (std::strcmp(name, a.name) == 0) {
            name = a.kbps_text;
            mono = a.mono;
            break;
        }
    }

    for (const named_preset& n : named_presets) {
        if (std::strcmp(name, n.name) != 0) continue;
        // Presets with a fast form end here whatever the flags are. "standard" with fast set takes
        // preset_standard_fast, without it preset_standard.
        if (n.fast_id != 0) {  // the cbr flag does not apply to these
            mupa_set_preset(settings, fast > 0 ? n.fast_id : n.id);
            return 0;
        }
        // Reached only by rows without a fast form. Without the fast flag they are set as they
        // are; with it the search stops and the tests below refuse the request.
        if (fast < 1) {
            mupa_set_preset(settings, n.id);
            return 0;
        }
        break;  // no fast form: falls through to the list of profiles
    }

    // Here the name is a bitrate, an alias already turned into one, or something unknown.
    const int k = mupa_atoi(name);
    // A bitrate has no fast form, so the fast flag is refused here as well. This test comes before
    // the range test: fast with 500 gets the list of profiles, not the message about the range. It
    // also catches "320" and "insane" with fast, which left the loop above without being set.
    if (k <= 0 || fast > 0) {
        print_version_banner(stderr);
        std::fprintf(stderr, kPresetProfilesText, p, p, p, p, p);
        return -1;
    }
    if (k < 8 || k > 320) {
        print_version_banner(stderr);
        std::fprintf(stderr, kPresetRangeText, p);
        return -1;
    }
    // The bitrate itself serves as the preset number. The two overrides follow the preset so that
    // they have the last word on the VBR and channel modes: "voice" with cbr set selects 56, then
    // turns VBR off, then sets mono.
    mupa_set_preset(settings, k);
    if (cbr == 1) mupa_set_VBR(settings, vbr_off);
    if (mono) mupa_set_mode(settings, mode_mono);
    return 0;
}

// Has the shape of a callback that gets one genre per call, and leaves the cookie unused. The
// number is right-aligned to three characters so that the names line up, and the output goes to
// standard output.
void genre_list_handler(int num, const char* name, void* /*cookie*/)
{
    std::printf("%3d %s\n", num, name);
}

// Finds the lowest bitrate whose frame holds the header, the side information and one byte of main
// data. For 44100 Hz stereo without checksum that is 37 bytes: 12 kbps gives 144000 x 12 / 44100 =
// 39 bytes and is enough, 11 kbps gives 35 and is not. A sample rate of 0 or less gives 0, which
// display_free_format_limit takes as no limit.
int smallest_free_format_kbps(int out_samplerate, int channels, int error_protection)
{
    if (out_samplerate <= 0)
        return 0;
    // Bytes of header and side information, and at least one byte of main data.
    const bool mpeg1 = out_samplerate >= 32000;
    // The header takes 4 bytes. Layer III side information takes 17 bytes for mono and 32 for two
    // channels in MPEG-1, and 9 and 17 at the lower sample rates; the checksum adds 2. The largest
    // sum is therefore 38, for MPEG-1 with two channels and error protection.
    const int side = (mpeg1 ? (channels == 1 ? 4 + 17 : 4 + 32) : (channels == 1 ? 4 + 9 : 4 + 17)) +
                     (error_protection ? 2 : 0);
    // A frame holds (MPEG-1: 144000, else 72000) x kbps / rate bytes, rounded down.
    const int64_t per_kbps = mpeg1 ? 144000 : 72000;
    // Rounds up, because rounding down would give a frame that is a little too short. At 48000 Hz
    // with two channels and checksum, 39 x 48000 / 144000 is exactly 13, and adding per_kbps - 1
    // does not lift it to 14. The product is made in 64 bits, so a high sample rate cannot
    // overflow it.
    const int64_t kbps = ((side + 1) * int64_t{out_samplerate} + per_kbps - 1) / per_kbps;
    // The result never goes below 8: mono at 32000 Hz would need only 5 kbps by the sum above, and
    // 8 is returned.
    return kbps < 8 ? 8 : int(kbps);
}

// Returns 1 after printing the error and 0 when there is nothing to say, so the caller can use the
// result as a reason to stop. The settings are only read.
int display_free_format_limit(FILE* fp, const mupa_settings* settings)
{
    // The limit matters only for free format at a constant bitrate; with VBR or ABR on, the check
    // is left out.
    if (!mupa_get_free_format(settings) || mupa_get_VBR(settings) != 0)
        return 0;
    const int rate = mupa_get_out_samplerate(settings);
    // Mode 3 is the single-channel mode; the other modes carry side information for two channels.
    const int channels = mupa_get_mode(settings) == 3 ? 1 : 2;
    const int smallest = smallest_free_format_kbps(rate, channels, mupa_get_error_protection(settings));
    const int kbps = mupa_get_brate(settings);
    // Three cases pass without a message: no limit could be worked out, the bitrate reaches it, or
    // the bitrate is below 8. At 44100 Hz in stereo without checksum the limit is 12, so 8 to 11
    // kbps are reported and 12 is accepted.
    if (smallest <= 0 || kbps >= smallest || kbps < 8)
        return 0;
    std::fprintf(fp,
                 "Error: a free-format frame of %d kbps at %g kHz is too small for its header "
                 "and side information; the smallest free-format bitrate at %g kHz is %d kbps\n",
                 kbps, rate / 1000.0, rate / 1000.0, smallest);
    return 1;
}
