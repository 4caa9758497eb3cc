// The front end's fixed texts (banner, usage, help, licence, bitrate table, genre list)
// and the translation of preset names into the library's presets.
#ifndef MUPA_HELP_TEXTS_H
#define MUPA_HELP_TEXTS_H

#include <array>
#include <cstdio>

#include "mupa.h"

// A preset alias: an average bitrate, for some with mono output.
struct preset_alias {
    const char* name;
    const char* kbps_text;   // the bitrate text that replaces the name
    int mono;
};
extern const std::array<preset_alias, 13> preset_aliases;

// A named preset: its identifier, and the fast form's (0: no fast form).
struct named_preset {
    const char* name;
    preset_id id;
    int fast_id;
};
extern const std::array<named_preset, 5> named_presets;

// "MUPA version <v> (<url>)" and a blank line, the address on a line of its own
// (ending in column 80) when the one-line form would be wider than 80 columns.
void print_version_banner(FILE* fp);
// The same with given texts (the banner's layout rules, for tests).
void print_version_banner_texts(FILE* fp, const char* version, const char* url);

// Banner and the short usage text, the program name in every place. Returns 0.
int usage(mupa_settings* settings, FILE* fp, const char* ProgramName);
// Banner and the short help (default of -V from the settings). Returns 0.
int short_help(mupa_settings* settings, FILE* fp, const char* ProgramName);
// Banner, the eight sections of the full option list and the bitrate table. With
// pause set, waits for one character of standard input after each of the first seven
// sections; otherwise two line breaks separate them. Returns 0.
int long_help(mupa_settings* settings, FILE* fp, const char* ProgramName, int pause);
// Banner and the licence text. Returns 0.
int print_license(mupa_settings* settings, FILE* fp);
// The sample rates and bitrates of MPEG-1, 2 and 2.5 Layer III. Returns 0.
int display_bitrates(FILE* fp);
// The smallest free-format bitrate (kbps, at least 8) whose frames hold their header,
// side information and a byte of main data at the output rate; 0 for no rate.
int smallest_free_format_kbps(int out_samplerate, int channels, int error_protection);
// When the settings (after a refused set-up) ask for constant free-format frames too
// small for that, says so with the smallest bitrate that works: 1, else 0 (nothing
// printed).
int display_free_format_limit(FILE* fp, const mupa_settings* settings);

// Applies the preset a name, alias or bitrate stands for: 0, or -1 after printing the
// preset help (name "help", standard output) or an error text (standard error).
int presets_set(mupa_settings* settings, int fast, int cbr, const char* preset_name,
                const char* ProgramName);

// One line of the genre list on standard output: "%3d %s\n".
void genre_list_handler(int num, const char* name, void* cookie);

#endif
