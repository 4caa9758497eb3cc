// The option parser: words of "MUPAOPT" and of the command line into the encoder
// library's settings (through its setters), the front end's own settings, the input
// and output names and the gapless input list.
#ifndef MUPA_PARSE_H
#define MUPA_PARSE_H

#include <string>
#include <vector>

#include "frontend_settings.h"
#include "mupa.h"

// Every name buffer (input, output, each gapless entry) holds this many characters
// and a terminating NUL; longer names are cut.
constexpr int MUPA_PATH_CHARS = 1024;
constexpr int MUPA_PATH_BUFFER = MUPA_PATH_CHARS + 1;
// Capacity of the gapless input list that the driver hands the command-line pass.
constexpr int MUPA_MAX_NOGAP = 200;

// One pass over words 1..argc-1 (word 0 is the program name the messages print).
// in_path and out_path are buffers of MUPA_PATH_BUFFER bytes. nogap_in_paths is an array
// of *num_nogap buffers of MUPA_PATH_BUFFER bytes each; both are null in the
// "MUPAOPT" pass. On a successful return *num_nogap holds the names stored.
// Result: 0 go on; -1 error (also after the long help of "-?"); -2 a help text, the
// version, the licence or the genre list was printed.
// A tuning file ("--ybpsytune2") that cannot be opened ends the process (status 1).
int parse_args(mupa_settings* settings, int argc, char* const* argv, char* in_path, char* out_path,
               char* const* nogap_in_paths, int* num_nogap);

// The input kind an input name's extension suggests (input_unknown for none).
input_file_type filename_to_type(const char* FileName);

// The words of a "MUPAOPT" value: split at every blank (0x20), each blank ending a
// word, so two blanks in a row give an empty word; no quoting. Any number of words.
std::vector<std::string> split_option_words(const char* text);

// The "MUPAOPT" pass: splits text, runs parse_args over "quoll" and the words without
// a gapless list and returns its result (0 without a parse for null or empty text).
// The words stay alive until the next call, so the ID3 texts the pass handed to the
// library never dangle.
int parse_args_from_string(mupa_settings* settings, const char* text, char* in_path, char* out_path);

// Numbers of option values, read as the old runtime read them: leading white space,
// an optional sign, decimal digits (for mupa_atof a fraction and an exponent too);
// text without a number, "nan", "inf" and hexadecimal forms read as 0 (or as the
// decimal number that begins them). mupa_atoi saturates at the int range; mupa_atof
// never gives an infinity (beyond the double range it gives the largest double).
int mupa_atoi(const char* text);
double mupa_atof(const char* text);
// Truncation toward zero into an int, saturating at its range.
int mupa_double_to_int(double v);
// Into a float, saturating at the largest finite float.
float mupa_double_to_float(double v);

#endif
