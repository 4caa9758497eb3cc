// The option parser.
#include "parse.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "help_texts.h"
#include "platform.h"

// ---------------------------------------------------------------------------
// Numbers of option values
// ---------------------------------------------------------------------------

namespace {

// The set is fixed here rather than taken from isspace, so the locale has no say in it and a char
// with a negative value is simply no blank.
bool is_blank_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only A to Z change; bytes above 127, as in UTF-8 names, pass through as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Reads the leading decimal digits like atoi, but with a defined result for every input: null,
// empty or non-numeric text gives 0, trailing characters are ignored ("128k" gives 128), and
// numbers beyond int end at INT_MIN or INT_MAX.
int mupa_atoi(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    while (is_blank_space(*p)) ++p;
    bool negative = false;
    // One sign is taken at most, so "--5" stops at the second minus and gives 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Holding the value at INT_MAX + 1 = 2147483648 keeps the 64-bit product from overflowing
        // however many digits follow. The limit is one above INT_MAX so that -2147483648 still
        // comes out exactly.
        if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Copies just the decimal form into a string before strtod sees it, so the other forms strtod
// knows (hexadecimal, "inf", "nan") never reach it: "0x10" is read as "0", and "inf" has no digits
// and gives 0. The result is never NaN.
double mupa_atof(const char* text)
{
    if (text == nullptr) return 0.0;
    const char* p = text;
    while (is_blank_space(*p)) ++p;
    // Take only the decimal form: sign, digits, fraction, exponent with digits.
    std::string number;
    if (*p == '+' || *p == '-') number += *p++;
    int mantissa_digits = 0;
    for (; is_digit(*p); ++p, ++mantissa_digits) number += *p;
    if (*p == '.') {
        number += *p++;
        for (; is_digit(*p); ++p, ++mantissa_digits) number += *p;
    }
    // Without a digit on either side of the point there is no number: ".", "-" and "e5" give 0,
    // while ".5" and "5." are accepted.
    if (mantissa_digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        std::string exponent = "e";
        if (*q == '+' || *q == '-') exponent += *q++;
        // The exponent joins the number only when it has digits. In "2e" or "2e+" the e counts as
        // trailing text and the result is 2.
        if (is_digit(*q)) {
            for (; is_digit(*q); ++q) exponent += *q;
            number += exponent;
        }
    }
    errno = 0;
    double value = std::strtod(number.c_str(), nullptr);
    // strtod reports an overflow as an infinity. "1e999" becomes DBL_MAX here, so callers start
    // from a finite number.
    if (value > DBL_MAX) value = DBL_MAX;
    if (value < -DBL_MAX) value = -DBL_MAX;
    return value;
}

// Converting an out-of-range double to int is undefined in C++, hence the explicit limits. NaN,
// the one value unequal to itself, gives 0. Inside the range the fraction is dropped toward zero,
// so callers that want rounding add 0.5 first.
int mupa_double_to_int(double v)
{
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// Values beyond float's range end at its largest finite value, so --scale 1e50 stores FLT_MAX
// instead of an infinity.
float mupa_double_to_float(double v)
{
    if (v != v) return 0.0f;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// ---------------------------------------------------------------------------
// Helpers of the parser
// ---------------------------------------------------------------------------

namespace {

// Takes the place of a missing or null word, so option code can read the first character of a
// value without a null check.
const char kEmptyValue[] = "";

// Confirmations meant for standard output (the priority option). They are held back
// until the command line's pass knows its output: when that is standard output they
// go to standard error, so they never land inside the encoded stream. The "MUPAOPT"
// pass leaves its confirmations for the command line's pass.
std::string g_pending_confirmations;

// Looks only at the first character of out_path, so it must be called once the output name is
// settled; an empty name selects standard output. The text is cleared after writing, which makes a
// second call print nothing.
void flush_confirmations(const char* out_path)
{
    if (g_pending_confirmations.empty()) return;
    FILE* fp = (out_path != nullptr && out_path[0] == '-') ? stderr : stdout;
    std::fputs(g_pending_confirmations.c_str(), fp);
    std::fflush(fp);
    g_pending_confirmations.clear();
}

// Equality without regard to ASCII case.
bool name_is(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

// Copies at most MUPA_PATH_CHARS characters and the terminator.
void copy_name(char* dst, const char* src)
{
    // The count stops at MUPA_PATH_CHARS, so dst needs room for one byte more than that, and a
    // longer name is cut without a message. The memcpy below also requires that the two buffers do
    // not overlap.
    size_t n = 0;
    while (n < static_cast<size_t>(MUPA_PATH_CHARS) && src[n] != '\0') ++n;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A gapless entry: the name, cut, and zeros up to the end of the buffer.
void store_gapless_name(char* dst, const char* src)
{
    // Clears MUPA_PATH_BUFFER bytes whatever the length of the name, so each buffer of the
    // caller's gapless list must be at least that large.
    std::memset(dst, 0, MUPA_PATH_BUFFER);
    copy_name(dst, src);
}

// The 6-bit band masking field of the experimental tuning at the given bit.
void or_band_field(mupa_settings* settings, const char* value, int shift)
{
    // The value is stored in quarter steps as a 6-bit two's complement number, which allows -8 to
    // 7.75. For example -0.5 gives -2, then 62 after adding 64, and with a shift of 2 it adds 248
    // to the tuning word.
    int v = mupa_double_to_int(mupa_atof(value) * 4.0);
    if (v < -32) v = -32;
    if (v > 31) v = 31;
    if (v < 0) v += 64;
    const unsigned bits = static_cast<unsigned>(mupa_get_exp_ybpsytune(settings)) |
                          (static_cast<unsigned>(v) << shift);
    mupa_set_exp_ybpsytune(settings, static_cast<int>(bits));
}

// Turns the level into a priority class and an offset within it. Level 0 and unknown levels keep
// the starting values, the idle class with offset 0. The result of the platform call is ignored,
// so the confirmation tells which level was asked for, not whether the system granted it.
void set_priority(int level)
{
    int cls = priority_class_idle;
    int delta = 0;
    const char* text = nullptr;
    switch (level) {
        case 0: text = "==> Priority set to 0 (Low priority)."; break;
        case 1:
            delta = 31;
            text = "==> Priority set to 1 (Medium priority).";
            break;
        case 2:
            cls = priority_class_regular;
            delta = -31;
            text = "==> Priority set to 2 (Regular priority).";
            break;
        case 3:
            cls = priority_class_regular;
            text = "==> Priority set to 3 (High priority).";
            break;
        case 4:
            cls = priority_class_regular;
            delta = 31;
            text = "==> Priority set to 4 (Maximum priority). I hope you enjoy it :)";
            break;
        default: text = "==> Invalid priority specified! Assuming idle priority."; break;
    }
    (void)mupa_set_process_priority(cls, delta);
    g_pending_confirmations += text;
    g_pending_confirmations += '\n';
}

#ifndef MUPA_NO_PAGER
// The pager's callback carries a single pointer, so the two things long_help needs travel together
// in this record.
struct pager_context {
    mupa_settings* settings;
    const char* program;
};

// Receives the stream to write to from mupa_write_through_pager. The context lives on the stack of
// show_paged_long_help, so neither side may keep the pointer after that call returns.
void write_long_help(FILE* fp, void* context)
{
    const pager_context* c = static_cast<const pager_context*>(context);
    long_help(c->settings, fp, c->program, 0);
}
#endif

// With MUPA_NO_PAGER the text goes straight to long_help with a last argument of 1, where the
// other calls here pass 0. Otherwise a nonzero result of the pager call is what triggers the plain
// output.
void show_paged_long_help(mupa_settings* settings, const char* program)
{
#ifdef MUPA_NO_PAGER
    long_help(settings, stdout, program, 1);
#else
    pager_context context{settings, program};
    if (mupa_write_through_pager(write_long_help, &context) != 0)
        long_help(settings, stdout, program, 0);  // no pager: the text goes out as it is
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser
// ---------------------------------------------------------------------------

input_file_type filename_to_type(const char* FileName)
{
    if (FileName == nullptr) return input_unknown;
    const size_t len = std::strlen(FileName);
    // Keeps ext from pointing in front of the name when the name is shorter than a suffix.
    if (len < 4) return input_unknown;
    // The last four characters alone decide, so "A.MP3" is input_mp3, while "x.aiff" is compared
    // as "aiff" and stays input_unknown. The content of the file plays no part.
    const char* ext = FileName + len - 4;
    if (name_is(ext, ".mpg") || name_is(ext, ".mp1")) return input_mp1;
    if (name_is(ext, ".mp2")) return input_mp2;
    if (name_is(ext, ".mp3")) return input_mp3;
    if (name_is(ext, ".wav")) return input_wave;
    if (name_is(ext, ".aif")) return input_aiff;
    if (name_is(ext, ".raw")) return input_raw;
    return input_unknown;
}

namespace {

// One pass of the parser: its words, where it stands, and what it has gathered.
struct parse_state {
    mupa_settings* settings;
    int argc;
    char* const* argv;
    int i;                // the word being read
    const char* program;  // word 0, for the messages
    char* in_path;
    char* out_path;
    char* const* nogap_in_paths;
    int* num_nogap;
    const char* name = nullptr;  // a long option's name, after "--"
    int err = 0;
    int input_file = 0;
    int nogap = 0;
    int nogap_stored = 0;
    int downmix = 0;

    // The value of a long option is always the next word.
    const char* next_value()
    {
        if (i + 1 < argc) {
            ++i;
            return argv[i] != nullptr ? argv[i] : kEmptyValue;
        }
        return kEmptyValue;
    }

    // A short option's value: the rest of the word (p then moves to its end), else the
    // next word.
    const char* short_value(const char*& p)
    {
        if (*p != '\0') {
            const char* rest = p;
            p += std::strlen(p);
            return rest;
        }
        return next_value();
    }

    // The pass's result; the command line's pass lets the held-back confirmations out.
    int finish(int result)
    {
        if (num_nogap != nullptr) flush_confirmations(out_path);
        return result;
    }
};

// Results of an option group: the option was not one of the group's, or it was read and
// the pass goes on; any other (negative) value ends the pass with that result.
constexpr int kNotMine = 1;
constexpr int kDone = 0;

// Bitrate method and presets.
int bitrate_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("cbr")) {
        mupa_set_VBR(st.settings, vbr_off);
    } else if (is("vbr-old")) {
        mupa_set_VBR(st.settings, vbr_zq);
    } else if (is("vbr-new") || is("vbr-kvzq")) {
        mupa_set_VBR(st.settings, vbr_kvzq);
    } else if (is("abr")) {
        const char* v = st.next_value();
        mupa_set_VBR(st.settings, vbr_abr);
        mupa_set_VBR_mean_bitrate_kbps(st.settings, mupa_atoi(v));
        int64_t mean = mupa_get_VBR_mean_bitrate_kbps(st.settings);
        if (mean >= 8000) mean = (mean + 500) / 1000;  // given in bit/s
        if (mean < 8) mean = 8;
        if (mean > 320) mean = 320;
        mupa_set_VBR_mean_bitrate_kbps(st.settings, static_cast<int>(mean));
    } else if (is("preset") || is("alt-preset")) {
        int fast = 0;
        int cbr = 0;
        while (st.i + 1 < st.argc && st.argv[st.i + 1] != nullptr) {
            if (std::strcmp(st.argv[st.i + 1], "fast") == 0)
                fast = 1;
            else if (std::strcmp(st.argv[st.i + 1], "cbr") == 0)
                cbr = 1;
            else
                break;
            ++st.i;
        }
        const char* preset_name = st.next_value();
        if (presets_set(st.settings, fast, cbr, preset_name, st.program) < 0) return st.finish(-1);
    } else if (is("kerrow")) {
        mupa_set_preset(st.settings, preset_kerrow);
    } else if (is("phone") || is("voice") || is("radio") || is("tape") || is("cd") ||
               is("studio")) {
        if (presets_set(st.settings, 0, 0, st.name, st.program) < 0) return st.finish(-1);
        std::fprintf(stderr, "Warning: --%s is deprecated, use --preset %s instead!", st.name,
                     st.name);
    } else if (is("no-preset-tune")) {
        mupa_set_preset_notune(st.settings, 0);
    } else {
        return kNotMine;
    }
    return kDone;
}

// Filters, rates, levels, frame options and the decoding road.
int filter_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("resample")) {
        double f = mupa_atof(st.next_value());
        if (f >= 1000.0) f *= 0.001;  // given in Hz
        int rate = 0;
        switch (mupa_double_to_int(f)) {
            case 8: rate = 8000; break;
            case 11: rate = 11025; break;
            case 12: rate = 12000; break;
            case 16: rate = 16000; break;
            case 22: rate = 22050; break;
            case 24: rate = 24000; break;
            case 32: rate = 32000; break;
            case 44: rate = 44100; break;
            case 48: rate = 48000; break;
            default:
                std::fprintf(stderr, "Illegal resample frequency: %.3f kHz\n", f);
                rate = 0;
                break;
        }
        mupa_set_out_samplerate(st.settings, rate);
    } else if (is("lowpass") || is("highpass")) {
        const bool low = is("lowpass");
        double f = mupa_atof(st.next_value());
        if (f < 0.001 || f > 50000.0) {
            std::fputs(low ? "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"
                           : "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n",
                       stderr);
            return st.finish(-1);
        }
        if (f < (low ? 50.0 : 16.0)) f *= 1000.0;  // given in kHz
        const int hz = mupa_double_to_int(f + 0.5);
        if (low)
            mupa_set_lowpassfreq(st.settings, hz);
        else
            mupa_set_highpassfreq(st.settings, hz);
    } else if (is("lowpass-width") || is("highpass-width")) {
        const bool low = is("lowpass-width");
        const double w = mupa_atof(st.next_value()) * 1000.0 + 0.5;
        if (w < 0.0) {
            std::fputs(low ? "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"
                           : "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n",
                       stderr);
            return st.finish(-1);
        }
        if (low)
            mupa_set_lowpasswidth(st.settings, mupa_double_to_int(w));
        else
            mupa_set_highpasswidth(st.settings, mupa_double_to_int(w));
    } else if (is("cwlimit")) {
        const double f = mupa_atof(st.next_value());
        const int limit = f <= 50.0 ? mupa_double_to_int(f * 1000.0) : mupa_double_to_int(f);
        mupa_set_cwlimit(st.settings, limit);
        if (limit <= 0) {
            std::fputs("Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n", stderr);
            return st.finish(-1);
        }
    } else if (is("comp")) {
        const double f = mupa_atof(st.next_value());
        if (f < 1.0) {
            std::fputs("Must specify compression ratio >= 1.0\n", stderr);
            return st.finish(-1);
        }
        mupa_set_compression_ratio(st.settings, mupa_double_to_float(f));
    } else if (is("scale")) {
        mupa_set_scale(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("scale-l")) {
        mupa_set_scale_left(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("scale-r")) {
        mupa_set_scale_right(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("freeformat")) {
        mupa_set_free_format(st.settings, 1);
    } else if (is("nores")) {
        mupa_set_disable_reservoir(st.settings, 1);
        mupa_set_padding_type(st.settings, padding_off);
    } else if (is("strictly-enforce-ISO")) {
        mupa_set_strict_ISO(st.settings, 1);
    } else if (is("decode")) {
        mupa_set_decode_only(st.settings, 1);
    } else {
        return kNotMine;
    }
    return kDone;
}

// Psychoacoustic switches.
int psy_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("noath")) {
        mupa_set_noATH(st.settings, 1);
    } else if (is("athonly")) {
        mupa_set_ATHonly(st.settings, 1);
    } else if (is("athshort")) {
        mupa_set_ATHshort(st.settings, 1);
    } else if (is("athlower")) {
        mupa_set_ATHlower(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("athtype")) {
        mupa_set_ATHtype(st.settings, mupa_atoi(st.next_value()));
    } else if (is("athaa-type")) {
        mupa_set_athaa_type(st.settings, mupa_atoi(st.next_value()));
    } else if (is("athaa-loudapprox")) {
        mupa_set_athaa_loudapprox(st.settings, mupa_atoi(st.next_value()));
    } else if (is("athaa-sensitivity")) {
        mupa_set_athaa_sensitivity(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("short")) {
        mupa_set_no_short_blocks(st.settings, 0);
    } else if (is("noshort")) {
        mupa_set_no_short_blocks(st.settings, 1);
    } else if (is("allshort")) {
        mupa_set_force_short_blocks(st.settings, 1);
    } else if (is("notemp")) {
        mupa_set_useTemporal(st.settings, 0);
    } else if (is("temporal-masking")) {
        mupa_set_useTemporal(st.settings, mupa_atoi(st.next_value()) != 0 ? 1 : 0);
    } else if (is("interch")) {
        mupa_set_interChRatio(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("substep")) {
        mupa_set_substep(st.settings, mupa_double_to_int(mupa_atof(st.next_value())));
    } else if (is("tune")) {
        mupa_set_tune(st.settings, mupa_double_to_float(mupa_atof(st.next_value())));
    } else if (is("noasm")) {
        const char* v = st.next_value();
        if (std::strcmp(v, "mmx") == 0)
            mupa_set_asm_optimizations(st.settings, 1, 0);
        else if (std::strcmp(v, "3dnow") == 0)
            mupa_set_asm_optimizations(st.settings, 2, 0);
        else if (std::strcmp(v, "sse") == 0)
            mupa_set_asm_optimizations(st.settings, 3, 0);
    } else {
        return kNotMine;
    }
    return kDone;
}

// Experimental tuning.
int experimental_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("ybpsytune")) {
        mupa_set_exp_ybpsytune(st.settings, mupa_get_exp_ybpsytune(st.settings) | 1);
        mupa_set_experimentalZ(st.settings, 1);
        mupa_set_experimentalX(st.settings, 1);
    } else if (is("ybsafejoint")) {
        mupa_set_exp_ybpsytune(st.settings, mupa_get_exp_ybpsytune(st.settings) | 2);
    } else if (is("ybmsfix")) {
        mupa_set_msfix(st.settings, mupa_atof(st.next_value()));
    } else if (is("yb-bass")) {
        or_band_field(st.settings, st.next_value(), 2);
    } else if (is("yb-alto")) {
        or_band_field(st.settings, st.next_value(), 8);
    } else if (is("yb-treble")) {
        or_band_field(st.settings, st.next_value(), 14);
    } else if (is("yb-sfb21")) {
        or_band_field(st.settings, st.next_value(), 20);
    } else if (is("ybpsytune2")) {
        const char* file_name = st.next_value();
        FILE* tuning = std::fopen(file_name, "r");
        if (tuning == nullptr) {
            std::fprintf(stderr, "ybpsytune2 : error opening %s\n", file_name);
            flush_confirmations(st.out_path);
            std::exit(EXIT_FAILURE);
        }
        // A file named twice: the one given before is of no use any more.
        FILE* before = static_cast<FILE*>(mupa_set_exp_ybpsytune2_pointer(st.settings, 0, tuning));
        if (before != nullptr && before != tuning) std::fclose(before);
        mupa_set_exp_ybpsytune(st.settings, mupa_get_exp_ybpsytune(st.settings) | 1);
        mupa_set_experimentalZ(st.settings, 1);
        mupa_set_experimentalX(st.settings, 1);
    } else {
        return kNotMine;
    }
    return kDone;
}

// Input kinds and formats, decoding delay, gapless batch.
int input_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("mp1input")) {
        g_frontend.input_format = input_mp1;
    } else if (is("mp2input")) {
        g_frontend.input_format = input_mp2;
    } else if (is("mp3input")) {
        g_frontend.input_format = input_mp3;
    } else if (is("ogginput")) {
        std::fputs("Error: MUPA not compiled with Vorbis support\n", stderr);
        return st.finish(-1);
    } else if (is("ogg")) {
        std::fputs("Error: MUPA not compiled with Vorbis Encoder support\n", stderr);
        return st.finish(-1);
    } else if (is("bitwidth")) {
        g_frontend.in_bitwidth = mupa_atoi(st.next_value());
    } else if (is("signed")) {
        g_frontend.in_signed = 1;
    } else if (is("unsigned")) {
        g_frontend.in_signed = 0;
    } else if (is("little-endian")) {
        g_frontend.in_endian = 0;
    } else if (is("big-endian")) {
        g_frontend.in_endian = 1;
    } else if (is("decode-mp3delay")) {
        g_frontend.mp3_delay = mupa_atoi(st.next_value());
        g_frontend.mp3_delay_set = 1;
    } else if (is("nogap")) {
        st.nogap = 1;
    } else if (is("nogapout")) {
        copy_name(st.out_path, st.next_value());
    } else {
        return kNotMine;
    }
    return kDone;
}

// Display and process.
int display_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("quiet") || is("silent")) {
        g_frontend.silent = 10;
    } else if (is("brief")) {
        g_frontend.silent = -5;
    } else if (is("verbose")) {
        g_frontend.silent = -10;
    } else if (is("nohist")) {
        g_frontend.brhist = 0;
    } else if (is("disptime")) {
        g_frontend.update_interval = mupa_double_to_float(mupa_atof(st.next_value()));
    } else if (is("priority")) {
        set_priority(mupa_atoi(st.next_value()));
    } else {
        return kNotMine;
    }
    return kDone;
}

// ID3 tag.
int id3_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("tt")) {
        id3tag_set_title(st.settings, st.next_value());
    } else if (is("ta")) {
        id3tag_set_artist(st.settings, st.next_value());
    } else if (is("tl")) {
        id3tag_set_album(st.settings, st.next_value());
    } else if (is("ty")) {
        id3tag_set_year(st.settings, st.next_value());
    } else if (is("tc")) {
        id3tag_set_comment(st.settings, st.next_value());
    } else if (is("tn")) {
        id3tag_set_track(st.settings, st.next_value());
    } else if (is("tg")) {
        const char* genre = st.next_value();
        if (id3tag_set_genre(st.settings, genre) != 0) {
            std::fprintf(stderr, "Unknown genre: %s.  Specify genre name or number\n", genre);
            return st.finish(-1);
        }
    } else if (is("add-id3v2")) {
        id3tag_add_v2(st.settings);
    } else if (is("id3v1-only")) {
        id3tag_v1_only(st.settings);
    } else if (is("id3v2-only")) {
        id3tag_v2_only(st.settings);
    } else if (is("space-id3v1")) {
        id3tag_space_v1(st.settings);
    } else if (is("pad-id3v2")) {
        id3tag_pad_v2(st.settings);
    } else {
        return kNotMine;
    }
    return kDone;
}

// The texts that end the pass (help, version, genre list).
int text_option(parse_state& st)
{
    auto is = [&](const char* option) { return name_is(st.name, option); };
    if (is("genre-list")) {
        id3tag_genre_list(genre_list_handler, nullptr);
        return st.finish(-2);
    } else if (is("help") || is("usage")) {
        short_help(st.settings, stdout, st.program);
        return st.finish(-2);
    } else if (is("longhelp")) {
        long_help(st.settings, stdout, st.program, 0);
        return st.finish(-2);
    } else if (is("?")) {
        show_paged_long_help(st.settings, st.program);
        return st.finish(-2);
    } else if (is("version") || is("license")) {
        print_license(st.settings, stdout);
        return st.finish(-2);
    }
    return kNotMine;
}

// A long option through the groups: kDone, or the result that ends the pass.
int long_option(parse_state& st)
{
    using group = int (*)(parse_state&);
    static constexpr group groups[] = {bitrate_option, filter_option, psy_option,
                                       experimental_option, input_option, display_option,
                                       id3_option, text_option};
    for (const group g : groups) {
        const int r = g(st);
        if (r != kNotMine) return r;
    }
    std::fprintf(stderr, "%s: unrec option --%s\n", st.program, st.name);
    return kDone;
}

// One letter of a bundle of short options; p stands after it and moves past a value
// taken from the rest of the word. kDone, or the result that ends the pass.
int short_option(parse_state& st, char c, const char*& p)
{
    switch (c) {
        case '?':
            long_help(st.settings, stderr, st.program, 0);
            return st.finish(-1);
        case 'a':
            mupa_set_mode(st.settings, mode_mono);
            st.downmix = 1;
            break;
        case 'b':
            mupa_set_brate(st.settings, mupa_atoi(st.short_value(p)));
            mupa_set_VBR_min_bitrate_kbps(st.settings, mupa_get_brate(st.settings));
            break;
        case 'B': mupa_set_VBR_max_bitrate_kbps(st.settings, mupa_atoi(st.short_value(p))); break;
        case 'c': mupa_set_copyright(st.settings, 1); break;
        case 'd': std::fputs("WARNING: -d is obsolete.\n", stderr); break;
        case 'e': {
            const char* x = st.short_value(p);
            switch (x[0]) {
                case 'n': mupa_set_emphasis(st.settings, 0); break;
                case '5': mupa_set_emphasis(st.settings, 1); break;
                case 'c': mupa_set_emphasis(st.settings, 3); break;
                default:
                    std::fprintf(stderr, "%s: -e emp must be n/5/c not %s\n", st.program, x);
                    st.err = 1;
                    break;
            }
            break;
        }
        case 'f': mupa_set_quality(st.settings, 7); break;
        case 'F': mupa_set_VBR_hard_min(st.settings, 1); break;
        case 'h': mupa_set_quality(st.settings, 2); break;
        case 'k':
            mupa_set_lowpassfreq(st.settings, -1);
            mupa_set_highpassfreq(st.settings, -1);
            break;
        case 'm': {
            const char* x = st.short_value(p);
            switch (x[0]) {
                case 's': mupa_set_mode(st.settings, mode_stereo); break;
                case 'j': mupa_set_mode(st.settings, mode_joint_stereo); break;
                case 'f':
                    mupa_set_force_ms(st.settings, 1);
                    mupa_set_mode(st.settings, mode_joint_stereo);
                    break;
                case 'd':
                    mupa_set_mode(st.settings, mode_dual_channel);
                    std::fprintf(stderr,
                                 "%s: dual channel is not supported yet, the result "
                                 "(perhaps stereo)\n  may not be what you expect\n",
                                 st.program);
                    break;
                case 'm': mupa_set_mode(st.settings, mode_mono); break;
                case 'a': mupa_set_mode_automs(st.settings, 1); break;
                default:
                    std::fprintf(stderr, "%s: -m mode must be s/d/j/f/m not %s\n", st.program, x);
                    st.err = 1;
                    break;
            }
            break;
        }
        case 'o': mupa_set_original(st.settings, 0); break;
        case 'p': mupa_set_error_protection(st.settings, 1); break;
        case 'q': {
            int q = mupa_atoi(st.short_value(p));
            if (q < 0) q = 0;
            if (q >= 10) q = 9;
            mupa_set_quality(st.settings, q);
            break;
        }
        case 'r': g_frontend.input_format = input_raw; break;
        case 's': {
            double f = mupa_atof(st.short_value(p));
            if (f <= 192.0) f *= 1000.0;  // given in kHz
            mupa_set_in_samplerate(st.settings, mupa_double_to_int(f + 0.5));
            break;
        }
        case 'S': g_frontend.silent = 1; break;
        case 't':
            mupa_set_bWriteVbrTag(st.settings, 0);
            g_frontend.disable_wav_header = 1;
            break;
        case 'v':
            if (mupa_get_VBR(st.settings) == vbr_off) mupa_set_VBR(st.settings, vbr_zq);
            break;
        case 'V': {
            const char* v = st.short_value(p);
            if (mupa_get_VBR(st.settings) == vbr_off) mupa_set_VBR(st.settings, vbr_zq);
            int q = mupa_atoi(v);
            if (q < 0) q = 0;
            if (q > 9) q = 9;
            mupa_set_VBR_q(st.settings, q);
            break;
        }
        case 'x': g_frontend.swapbytes = 1; break;
        case 'X': mupa_set_experimentalX(st.settings, mupa_atoi(st.short_value(p))); break;
        case 'Y': mupa_set_experimentalY(st.settings, 1); break;
        case 'Z': mupa_set_experimentalZ(st.settings, 1); break;
        default:
            std::fprintf(stderr, "%s: unrec option %c\n", st.program, c);
            st.err = 1;
            break;
    }
    return kDone;
}

// A word that is no option: the input, the output, an excess word, or a gapless input.
// kDone, or the result that ends the pass.
int name_word(parse_state& st, const char* word)
{
    if (st.nogap) {
        if (st.num_nogap == nullptr || st.nogap_in_paths == nullptr || st.nogap_stored >= *st.num_nogap) {
            std::fprintf(stderr,
                         "Error: 'nogap option'.  Calling program does not allow nogap "
                         "option, or\nyou have exceeded maximum number of input files "
                         "for the nogap option\n");
            if (st.num_nogap != nullptr) *st.num_nogap = -1;
            return st.finish(-1);
        }
        store_gapless_name(st.nogap_in_paths[st.nogap_stored++], word);
        st.input_file = 1;
    } else if (st.in_path[0] == '\0') {
        copy_name(st.in_path, word);
        st.input_file = 1;
    } else if (st.out_path[0] == '\0') {
        copy_name(st.out_path, word);
    } else {
        std::fprintf(stderr, "%s: excess arg %s\n", st.program, word);
        st.err = 1;
    }
    return kDone;
}

// After the last word: the usage on an error or without input, the output name made
// from the input's, and the checks of the whole line. The pass's result.
int end_of_words(parse_state& st)
{
    // End of the words.
    if (st.err || !st.input_file) {
        usage(st.settings, stderr, st.program);
        return st.finish(-1);
    }

    if (st.in_path[0] == '-' && g_frontend.silent <= 0) g_frontend.silent = 1;

    if (st.out_path[0] == '\0' && st.nogap_stored == 0) {
        if (std::strcmp(st.in_path, "-") == 0) {
            copy_name(st.out_path, "-");
        } else {
            const char* ext = mupa_get_decode_only(st.settings) ? ".wav" : mupa_get_ogg(st.settings) ? ".ogg" : ".mp3";
            size_t n = std::strlen(st.in_path);
            if (n > static_cast<size_t>(MUPA_PATH_CHARS) - 4) n = MUPA_PATH_CHARS - 4;
            std::memcpy(st.out_path, st.in_path, n);
            std::memcpy(st.out_path + n, ext, 5);  // with the terminator
        }
    }

    if (st.out_path[0] == '-') mupa_set_bWriteVbrTag(st.settings, 0);

    if (g_frontend.input_format == input_unknown) g_frontend.input_format = filename_to_type(st.in_path);

    if (g_frontend.input_format == input_ogg) {
        std::fputs("Error: MUPA not compiled with Vorbis support\n", stderr);
        return st.finish(-1);
    }

    if (st.downmix)
        mupa_set_num_channels(st.settings, 2);
    else
        mupa_set_num_channels(st.settings, mupa_get_mode(st.settings) == mode_mono ? 1 : 2);

    if (mupa_get_free_format(st.settings) && (mupa_get_brate(st.settings) < 8 || mupa_get_brate(st.settings) > 640)) {
        std::fputs("For free format, specify a bitrate between 8 and 640 kbps\n", stderr);
        std::fputs("with the -b <bitrate> option\n", stderr);
        return st.finish(-1);
    }

    if (st.num_nogap != nullptr) *st.num_nogap = st.nogap_stored;
    return st.finish(0);
}

}  // namespace

int parse_args(mupa_settings* settings, int argc, char* const* argv, char* in_path, char* out_path,
               char* const* nogap_in_paths, int* num_nogap)
{
    if (settings == nullptr || in_path == nullptr || out_path == nullptr) return -1;
    parse_state st{settings, argc, argv, 0,
                   (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "",
                   in_path, out_path, nogap_in_paths, num_nogap};

    in_path[0] = '\0';
    out_path[0] = '\0';
    frontend_settings_reset_pass(&g_frontend);
    id3tag_init(settings);

    for (st.i = 1; st.i < argc && !st.err; ++st.i) {
        const char* word = argv[st.i] != nullptr ? argv[st.i] : kEmptyValue;
        int r = kDone;
        if (word[0] != '-') {
            r = name_word(st, word);
        } else if (word[1] == '\0') {
            // "-": standard input, then standard output.
            if (in_path[0] == '\0')
                copy_name(in_path, word);
            else if (out_path[0] == '\0')
                copy_name(out_path, word);
            st.input_file = 1;
        } else if (word[1] == '-') {
            st.name = word + 2;
            r = long_option(st);
        } else {
            // A bundle of short options; a value is the rest of the word, else the next word.
            for (const char* p = word + 1; *p != '\0' && r == kDone;) {
                const char c = *p++;
                r = short_option(st, c, p);
            }
        }
        if (r != kDone) return r;
    }
    return end_of_words(st);
}

// Splits at blanks only; quotes and tabs are ordinary characters, so a value with a blank inside
// cannot be given this way. Two blanks in a row enclose an empty word: "a  b" yields "a", "" and
// "b". A blank at the very end adds none.
std::vector<std::string> split_option_words(const char* text)
{
    std::vector<std::string> words;
    if (text == nullptr) return words;
    const char* p = text;
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && *p != ' ') ++p;
        words.emplace_back(start, static_cast<size_t>(p - start));
        if (*p == ' ') ++p;  // the blank ends the word and is removed
    }
    return words;
}

// Runs an option string through parse_args as a pass of its own. With null or empty text it
// returns 0 before touching the settings or the two path buffers.
int parse_args_from_string(mupa_settings* settings, const char* text, char* in_path, char* out_path)
{
    if (text == nullptr || text[0] == '\0') return 0;
    // Kept until the next call: the library holds the ID3 texts by reference.
    static std::vector<std::string> words;
    words = split_option_words(text);
    // parse_args starts at index 1 and prints index 0 as the program name in its messages, so the
    // first option must not be at index 0.
    words.insert(words.begin(), "quoll");
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // The pointers are collected after the insert, because a later change to the vector could move
    // the strings and leave them dangling. For an empty word &w[0] points at its terminator.
    for (std::string& w : words) argv.push_back(&w[0]);
    // The closing null follows the convention for argv and is not part of the count passed below.
    argv.push_back(nullptr);
    return parse_args(settings, static_cast<int>(words.size()), argv.data(), in_path, out_path, nullptr,
                      nullptr);
}
