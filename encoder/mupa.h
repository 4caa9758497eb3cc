// mupa encoder library: the public programming interface.
//
// A caller creates a settings object with mupa_init, configures it through the
// mupa_set_ accessors (never by touching fields), completes it with
// mupa_init_params, hands samples to the encode calls and ends with
// mupa_close. Every call except the version texts takes the settings object
// first. Failures are small negative numbers (mupa_error_code).
//
// Threads: encoders may run at the same time in different threads, one
// settings object each; a settings object belongs to one thread at a time. The
// tables the encoders share (logarithms, quantizer powers, mask-addition limits)
// are built once per process by the first encoder that needs them and only read
// after that. The decoding interface (mupa_decode.h) is not for concurrent use:
// it decodes one stream per process, from one thread at a time.
//
// Sections of this header are grouped by stage; a stage adds its public calls
// in its own marked section.
#ifndef MUPA_H
#define MUPA_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

// Valid C99 and C++: the calls have C linkage, and the shared library exports
// the names marked MUPA_EXPORT only.
#ifndef MUPA_EXPORT
#if defined(__GNUC__) || defined(__clang__)
#define MUPA_EXPORT __attribute__((visibility("default")))
#else
#define MUPA_EXPORT
#endif
#endif

// The enumerations are int-sized in both languages.
#ifdef __cplusplus
#define MUPA_INT_ENUM : int
#else
#define MUPA_INT_ENUM
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The settings object assumes 32-bit int and float (an array of negative size
// otherwise).
typedef char mupa_int_is_32_bits[sizeof(int) == 4 ? 1 : -1];
typedef char mupa_float_is_32_bits[sizeof(float) == 4 ? 1 : -1];

// ======================================================================
// Shared types
// ======================================================================

// The library's sample type: 32-bit float in the range of 16-bit PCM.
typedef float sample_t;

typedef enum channel_mode MUPA_INT_ENUM {
    mode_stereo = 0,
    mode_joint_stereo = 1,
    mode_dual_channel = 2,
    mode_mono = 3,
    mode_not_set = 4
} channel_mode;

typedef enum padding_policy MUPA_INT_ENUM {
    padding_off = 0,
    padding_all = 1,
    padding_auto = 2
} padding_policy;

typedef enum vbr_mode MUPA_INT_ENUM {
    vbr_off = 0,   // constant bitrate
    vbr_kv = 1,
    vbr_zq = 2,    // older variable-bitrate search
    vbr_abr = 3,   // average bitrate
    vbr_kvzq = 4   // newer variable-bitrate search
} vbr_mode;

// 8..320 select an average-bitrate preset of that many kbit/s.
typedef enum preset_id MUPA_INT_ENUM {
    preset_kerrow = 1000,
    preset_standard = 1001,
    preset_extreme = 1002,
    preset_insane = 1003,
    preset_standard_fast = 1004,
    preset_extreme_fast = 1005,
    preset_medium = 1006,
    preset_medium_fast = 1007
} preset_id;

typedef enum short_block_policy MUPA_INT_ENUM {
    short_blocks_not_set = -1,
    short_blocks_allowed = 0,
    short_blocks_coupled = 1,
    short_blocks_dispensed = 2,
    short_blocks_forced = 3
} short_block_policy;

// Header ID bit: 1 for MPEG-1 output, 0 for MPEG-2 and MPEG-2.5.
typedef enum mpeg_version MUPA_INT_ENUM {
    mpeg_version_2 = 0,
    mpeg_version_1 = 1
} mpeg_version;

// Threshold-of-hearing curve, ATH auto-adjustment method and its loudness
// measure; -1 means not set (resolved by mupa_init_params).
typedef int ath_curve;
typedef int ath_adjust_type;
typedef int loudness_approximation;

typedef enum mupa_error_code MUPA_INT_ENUM {
    mupa_err_invalid = -1,          // value refused, no legal rate, buffer too small
    mupa_err_no_memory = -2,
    mupa_err_not_initialised = -3,  // mupa_init_params has not run or has failed
    mupa_err_psymodel = -4,         // psychoacoustic tables could not be allocated
    mupa_err_no_ogg = -5            // Ogg output requested
} mupa_error_code;

// Message handler: printf-style format and its argument list.
typedef void (*mupa_message_callback)(const char* format, va_list args);

typedef struct mupa_version_record {
    int major;
    int minor;
    int alpha;
    int beta;
    int psy_major;
    int psy_minor;
    int psy_alpha;
    int psy_beta;
    const char* features;
} mupa_version_record;

struct encoder_state;

// The settings object. Fields are listed in their fixed order; read and write
// them only through the accessors below. Fields marked "result" are written by
// the library.
typedef struct mupa_settings {
    uint32_t num_samples;          // samples per channel of the input; 0xFFFFFFFF unknown
    int num_channels;              // input channels, 1 or 2
    int in_samplerate;             // Hz
    int out_samplerate;            // Hz; 0 = chosen by mupa_init_params
    float scale;                   // both channels (0 and 1 leave samples unscaled)
    float scale_left;
    float scale_right;
    int analysis;                  // stored only
    int bWriteVbrTag;              // reserve and rewrite the VBR/Info tag frame
    int decode_only;               // read by the front end only
    int ogg;                       // Ogg output requested (refused by the encode calls)
    int quality;                   // 0 best .. 9 fastest; -1 not set
    channel_mode mode;
    int mode_automs;
    int force_ms;
    int free_format;
    int brate;                     // kbit/s; 0 = derived from compression_ratio
    float compression_ratio;       // input PCM bits per output bit
    int copyright;
    int original;
    int error_protection;
    padding_policy padding_type;
    int extension;
    int strict_ISO;
    int disable_reservoir;
    int experimentalX;
    int experimentalY;
    int experimentalZ;
    int exp_ybpsytune;             // bit field of the experimental psychoacoustic tuning
    int preset_expopts;
    preset_id preset;              // last id given to mupa_set_preset
    vbr_mode VBR;
    int VBR_q;                     // 0 best .. 9
    int VBR_mean_bitrate_kbps;
    int VBR_min_bitrate_kbps;      // 0 = the table's lowest
    int VBR_max_bitrate_kbps;      // 0 = the table's highest
    int VBR_hard_min;
    int lowpassfreq;               // Hz; 0 automatic, negative none
    int highpassfreq;              // Hz; 0 or negative none
    int lowpasswidth;              // Hz; negative none given
    int highpasswidth;
    int ATHonly;
    int ATHshort;
    int noATH;
    ath_curve ATHtype;
    float ATHlower;                // dB
    ath_adjust_type athaa_type;
    loudness_approximation athaa_loudapprox;
    float athaa_sensitivity;       // dB
    int cwlimit;                   // Hz; 0 or negative = library default
    short_block_policy short_blocks;
    int useTemporal;               // -1 not set
    float interChRatio;
    int emphasis;                  // 0 none, 1 50/15 us, 3 CCITT J.17
    float msfix;
    int tune;
    float tune_value;
    mupa_message_callback msgf;
    mupa_message_callback debugf;
    mupa_message_callback errorf;
    mpeg_version version;          // result
    int encoder_delay;             // result
    int encoder_padding;           // result
    int framesize;                 // result: samples per channel per frame
    int frameNum;                  // result: frames encoded so far
    int library_owned;             // 1 when mupa_init allocated this object
    struct encoder_state* internal_state;
    int tag_frame_size;            // bytes of the frame reserved for the VBR/Info tag
    int tag_frame_count;           // frames counted for the VBR/Info tag
    int exp_ybpsytune2_int[16];
    float exp_ybpsytune2_real[16];
    void* exp_ybpsytune2_pointer[16];  // slot 0: open tuning file (FILE*), closed by mupa_close
    int asm_mmx;
    int asm_3dnow;
    int asm_sse;
} mupa_settings;

// ======================================================================
// Life cycle
// ======================================================================

// New library-owned settings object with its internal state, or null.
MUPA_EXPORT mupa_settings* mupa_init(void);
// Set up a caller-owned object: 0, or -1 when the internal state cannot be
// allocated.
MUPA_EXPORT int mupa_init_old(mupa_settings* settings);
// 0, or -3 when the object was never set up by mupa_init_params (then
// nothing is freed). Frees a library-owned object.
MUPA_EXPORT int mupa_close(mupa_settings* settings);
// Frees an object that mupa_close refuses because mupa_init_params never
// succeeded on it (a caller giving up after a failed set-up): its internal
// state, its open tuning file and, when library-owned, the object. Null is
// ignored.
MUPA_EXPORT void mupa_discard_settings(mupa_settings* settings);
// Older tear-down: mupa_encode_flush, then the steps of mupa_close. Returns
// the flush's result.
MUPA_EXPORT int mupa_encode_finish(mupa_settings* settings, unsigned char* out_buf, int size);

// ======================================================================
// Settings accessors
// ======================================================================
// Setters return 0, or -1 with the field unchanged when the value is refused.

MUPA_EXPORT int mupa_set_num_samples(mupa_settings* settings, uint32_t v);
MUPA_EXPORT uint32_t mupa_get_num_samples(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_in_samplerate(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_in_samplerate(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_num_channels(mupa_settings* settings, int v);       // refuses all but 1, 2
MUPA_EXPORT int mupa_get_num_channels(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_scale(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_scale(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_scale_left(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_scale_left(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_scale_right(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_scale_right(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_out_samplerate(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_out_samplerate(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_analysis(mupa_settings* settings, int v);           // 0/1
MUPA_EXPORT int mupa_get_analysis(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_bWriteVbrTag(mupa_settings* settings, int v);       // 0/1
MUPA_EXPORT int mupa_get_bWriteVbrTag(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_decode_only(mupa_settings* settings, int v);        // 0/1
MUPA_EXPORT int mupa_get_decode_only(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_ogg(mupa_settings* settings, int v);                // 0/1
MUPA_EXPORT int mupa_get_ogg(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_quality(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_quality(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_mode(mupa_settings* settings, int v);               // 0..4
MUPA_EXPORT int mupa_get_mode(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_mode_automs(mupa_settings* settings, int v);        // 0/1
MUPA_EXPORT int mupa_get_mode_automs(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_force_ms(mupa_settings* settings, int v);           // 0/1
MUPA_EXPORT int mupa_get_force_ms(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_free_format(mupa_settings* settings, int v);        // 0/1
MUPA_EXPORT int mupa_get_free_format(const mupa_settings* settings);
// Above 319 kbit/s also disables the bit reservoir (not undone later).
MUPA_EXPORT int mupa_set_brate(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_brate(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_compression_ratio(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_compression_ratio(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_copyright(mupa_settings* settings, int v);          // 0/1
MUPA_EXPORT int mupa_get_copyright(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_original(mupa_settings* settings, int v);           // 0/1
MUPA_EXPORT int mupa_get_original(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_error_protection(mupa_settings* settings, int v);   // 0/1
MUPA_EXPORT int mupa_get_error_protection(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_padding_type(mupa_settings* settings, int v);       // 0..3
MUPA_EXPORT int mupa_get_padding_type(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_extension(mupa_settings* settings, int v);          // 0/1
MUPA_EXPORT int mupa_get_extension(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_strict_ISO(mupa_settings* settings, int v);         // 0/1
MUPA_EXPORT int mupa_get_strict_ISO(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_disable_reservoir(mupa_settings* settings, int v);  // 0/1
MUPA_EXPORT int mupa_get_disable_reservoir(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_experimentalX(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_experimentalX(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_experimentalY(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_experimentalY(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_experimentalZ(mupa_settings* settings, int v);      // adds v
MUPA_EXPORT int mupa_get_experimentalZ(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_exp_ybpsytune(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_exp_ybpsytune(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR(mupa_settings* settings, int v);                // 0..4
MUPA_EXPORT int mupa_get_VBR(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR_q(mupa_settings* settings, int v);              // 0..9
MUPA_EXPORT int mupa_get_VBR_q(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR_mean_bitrate_kbps(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_VBR_mean_bitrate_kbps(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR_min_bitrate_kbps(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_VBR_min_bitrate_kbps(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR_max_bitrate_kbps(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_VBR_max_bitrate_kbps(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_VBR_hard_min(mupa_settings* settings, int v);       // 0/1
MUPA_EXPORT int mupa_get_VBR_hard_min(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_lowpassfreq(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_lowpassfreq(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_lowpasswidth(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_lowpasswidth(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_highpassfreq(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_highpassfreq(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_highpasswidth(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_highpasswidth(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_ATHonly(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_ATHonly(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_ATHshort(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_ATHshort(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_noATH(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_noATH(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_ATHtype(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_ATHtype(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_ATHlower(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_ATHlower(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_athaa_type(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_athaa_type(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_athaa_loudapprox(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_athaa_loudapprox(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_athaa_sensitivity(mupa_settings* settings, float v);
MUPA_EXPORT float mupa_get_athaa_sensitivity(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_cwlimit(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_cwlimit(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_useTemporal(mupa_settings* settings, int v);        // 0/1
MUPA_EXPORT int mupa_get_useTemporal(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_interChRatio(mupa_settings* settings, float v);     // 0.0..1.0
MUPA_EXPORT float mupa_get_interChRatio(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_emphasis(mupa_settings* settings, int v);           // 0, 1, 3
MUPA_EXPORT int mupa_get_emphasis(const mupa_settings* settings);

MUPA_EXPORT int mupa_set_msgf(mupa_settings* settings, mupa_message_callback handler);
MUPA_EXPORT int mupa_set_debugf(mupa_settings* settings, mupa_message_callback handler);
MUPA_EXPORT int mupa_set_errorf(mupa_settings* settings, mupa_message_callback handler);

MUPA_EXPORT void mupa_set_msfix(mupa_settings* settings, double v);
MUPA_EXPORT void mupa_set_tune(mupa_settings* settings, float v);  // tune = 1, tune_value = v

// Stores the id and applies the preset; returns the id.
MUPA_EXPORT int mupa_set_preset(mupa_settings* settings, int id);
// Expert tuning set 0-3 of the named presets; returns 0.
MUPA_EXPORT int mupa_set_preset_expopts(mupa_settings* settings, int v);
// Switches the preset tuning off; returns 0.
MUPA_EXPORT int mupa_set_preset_notune(mupa_settings* settings, int v);

// which: 1 MMX, 2 3DNow!, 3 SSE; returns which.
MUPA_EXPORT int mupa_set_asm_optimizations(mupa_settings* settings, int which, int mode);

// Slots 0-15; return the slot's previous content (0 or null, storing
// nothing, for an index outside 0-15).
MUPA_EXPORT int mupa_set_exp_ybpsytune2_int(mupa_settings* settings, int index, int v);
MUPA_EXPORT float mupa_set_exp_ybpsytune2_real(mupa_settings* settings, int index, float v);
MUPA_EXPORT void* mupa_set_exp_ybpsytune2_pointer(mupa_settings* settings, int index, void* p);

// Block switching policy views of short_blocks.
MUPA_EXPORT int mupa_set_allow_diff_short(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_allow_diff_short(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_no_short_blocks(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_no_short_blocks(const mupa_settings* settings);
MUPA_EXPORT int mupa_set_force_short_blocks(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_force_short_blocks(const mupa_settings* settings);

// Substep shaping mode 0-2 of the quantizer.
MUPA_EXPORT int mupa_set_substep(mupa_settings* settings, int v);
MUPA_EXPORT int mupa_get_substep(const mupa_settings* settings);

// Results.
MUPA_EXPORT int mupa_get_version(const mupa_settings* settings);
MUPA_EXPORT int mupa_get_encoder_delay(const mupa_settings* settings);
MUPA_EXPORT int mupa_get_encoder_padding(const mupa_settings* settings);
MUPA_EXPORT int mupa_get_framesize(const mupa_settings* settings);
MUPA_EXPORT int mupa_get_frameNum(const mupa_settings* settings);
MUPA_EXPORT int mupa_get_mf_samples_to_encode(const mupa_settings* settings);
// Bytes a flush of the bit buffer would produce now.
MUPA_EXPORT int mupa_get_size_mp3buffer(mupa_settings* settings);
// Estimated frames of the whole stream (0 before mupa_init_params).
MUPA_EXPORT int mupa_get_totalframes(const mupa_settings* settings);

// ======================================================================
// Parameter set-up
// ======================================================================

// 0, -1 (no legal sample rate or bitrate) or -2 (out of memory).
MUPA_EXPORT int mupa_init_params(mupa_settings* settings);

// Layer III bitrates (kbit/s) and sample rates (Hz) by version row
// (0 MPEG-2, 1 MPEG-1, 2 MPEG-2.5) and header index.
extern MUPA_EXPORT const int bitrate_table[3][16];
extern MUPA_EXPORT const int samplerate_table[3][4];

// ======================================================================
// Encoding calls and stream control
// ======================================================================
// Each returns the bytes placed in out_buf (size 0 = large enough) or a
// negative mupa_error_code.

MUPA_EXPORT int mupa_encode_buffer(mupa_settings* settings, const int16_t* left,
                                   const int16_t* right, int nsamples, unsigned char* out_buf,
                                   int size);
MUPA_EXPORT int mupa_encode_buffer_interleaved(mupa_settings* settings, const int16_t* pcm,
                                               int nsamples, unsigned char* out_buf, int size);
MUPA_EXPORT int mupa_encode_buffer_float(mupa_settings* settings, const float* left,
                                         const float* right, int nsamples, unsigned char* out_buf,
                                         int size);
MUPA_EXPORT int mupa_encode_buffer_long(mupa_settings* settings, const int32_t* left,
                                        const int32_t* right, int nsamples, unsigned char* out_buf,
                                        int size);
MUPA_EXPORT int mupa_encode_buffer_long2(mupa_settings* settings, const int32_t* left,
                                         const int32_t* right, int nsamples, unsigned char* out_buf,
                                         int size);
MUPA_EXPORT int mupa_encode_buffer_int(mupa_settings* settings, const int32_t* left,
                                       const int32_t* right, int nsamples, unsigned char* out_buf,
                                       int size);
// Samples already in the library's sample type; the arrays are read, not modified.
MUPA_EXPORT int mupa_encode_buffer_sample_t(mupa_settings* settings, sample_t* left,
                                            sample_t* right, int nsamples, unsigned char* out_buf,
                                            int size);
MUPA_EXPORT int mupa_encode_flush(mupa_settings* settings, unsigned char* out_buf, int size);
MUPA_EXPORT int mupa_encode_flush_nogap(mupa_settings* settings, unsigned char* out_buf, int size);
// The most bytes the next encode call with nsamples samples per channel, or the
// next flush (either kind), can write, the waiting ID3v2 tag and reserved
// VBR/Info frame included: a buffer of that size never gets -1 (0 before
// mupa_init_params). Computed from the state at the time of asking.
MUPA_EXPORT int mupa_max_encode_bytes(const mupa_settings* settings, int nsamples);
MUPA_EXPORT int mupa_max_flush_bytes(const mupa_settings* settings);
// Restarts the frame counter and statistics and queues the next stream's
// ID3v2 tag and reserved VBR/Info frame; returns 0.
MUPA_EXPORT int mupa_init_bitstream(mupa_settings* settings);
// Rewrites the reserved VBR/Info frame in the finished, still open file.
MUPA_EXPORT void mupa_mp3_tags_fid(mupa_settings* settings, FILE* file);
// Older one-frame calls. mupa_encode takes one frame (framesize samples) of
// each row (the second row only with two input channels) through the path of
// mupa_encode_buffer. mupa_encode_frame encodes the caller's arrays directly
// as the frame and its look-ahead (576 x granules + 862 samples each) and
// counts the frame.
MUPA_EXPORT int mupa_encode(mupa_settings* settings, const int16_t pcm[2][1152],
                            unsigned char* out_buf, int size);
MUPA_EXPORT int mupa_encode_frame(mupa_settings* settings, const sample_t* left,
                                  const sample_t* right, unsigned char* out_buf, int size);

// ======================================================================
// VBR/Info tag
// ======================================================================

// Around mupa_mp3_tags_fid: "Writing MUPA Tag..." (start not 0) or "done\n"
// through the information channel, only while the tag is on.
MUPA_EXPORT void ReportMupaTagProgress(mupa_settings* settings, int start);

// ======================================================================
// ID3 tags
// ======================================================================

// The tag texts are held by reference until the tags are written: keep them.
// Texts are read as UTF-8: plain ASCII and text that is not valid UTF-8 are
// stored byte for byte (as ISO-8859-1); other text is stored in ISO-8859-1 when
// every character has a code there, else the version 2 tag (then always
// written) holds it in UTF-16 and the version 1 tag has '?' for each character
// without an ISO-8859-1 code. The 30-character limits of version 1 count
// characters.
MUPA_EXPORT void id3tag_init(mupa_settings* settings);
MUPA_EXPORT void id3tag_set_title(mupa_settings* settings, const char* title);
MUPA_EXPORT void id3tag_set_artist(mupa_settings* settings, const char* artist);
MUPA_EXPORT void id3tag_set_album(mupa_settings* settings, const char* album);
MUPA_EXPORT void id3tag_set_comment(mupa_settings* settings, const char* comment);
MUPA_EXPORT void id3tag_set_year(mupa_settings* settings, const char* year);    // 1-9999
MUPA_EXPORT void id3tag_set_track(mupa_settings* settings, const char* track);  // 1-255
// A number 0-147 or a genre name (case-insensitive): 0, else -1 (unchanged).
MUPA_EXPORT int id3tag_set_genre(mupa_settings* settings, const char* genre);
MUPA_EXPORT void id3tag_add_v2(mupa_settings* settings);
MUPA_EXPORT void id3tag_v1_only(mupa_settings* settings);
MUPA_EXPORT void id3tag_v2_only(mupa_settings* settings);
MUPA_EXPORT void id3tag_space_v1(mupa_settings* settings);
MUPA_EXPORT void id3tag_pad_v2(mupa_settings* settings);

// Calls handler(number, name, cookie) for the 148 genres in alphabetical order.
typedef void (*id3tag_genre_handler)(int number, const char* name, void* cookie);
MUPA_EXPORT void id3tag_genre_list(id3tag_genre_handler handler, void* cookie);

// Queue the tags into the output when the fields call for them: the version 2
// tag's length (0 none, -1 no memory) and 128 or 0.
MUPA_EXPORT int id3tag_write_v2(mupa_settings* settings);
MUPA_EXPORT int id3tag_write_v1(mupa_settings* settings);

// ======================================================================
// Configuration report and statistics
// ======================================================================

// Short report of the configuration (version, resampling, filters, free-format
// warnings) and the full listing of the internal switches, through the
// informational message channel; call after a successful mupa_init_params.
MUPA_EXPORT void mupa_print_config(mupa_settings* settings);
MUPA_EXPORT void mupa_print_internals(mupa_settings* settings);

// Histograms of the frames encoded since mupa_init_params or
// mupa_init_bitstream. Each getter writes exactly the entries named and does
// nothing when settings, the array or the internal state is null. Entry i of
// a bitrate axis stands for bitrate index i + 1 (1-14); frames of free format
// (index 0) are only in the totals.
//   mupa_bitrate_hist: int[14], frames per bitrate index 1-14.
//   mupa_bitrate_kbps: int[14], the kbit/s of bitrate indices 1-14 of the
//     output's MPEG version.
//   mupa_stereo_mode_hist: int[4], frames by stereo mode (left/right, left/right
//     with intensity, mid/side, mid/side with intensity).
//   mupa_bitrate_stereo_mode_hist: int[14][4], by bitrate index and stereo mode.
//   mupa_block_type_hist: int[6], granule-channels by block type (long, start,
//     short, stop, mixed) and all of them.
//   mupa_bitrate_block_type_hist: int[14][6], by bitrate index and block type.
MUPA_EXPORT void mupa_bitrate_hist(const mupa_settings* settings, int bitrate_count[14]);
MUPA_EXPORT void mupa_bitrate_kbps(const mupa_settings* settings, int bitrate_kbps[14]);
MUPA_EXPORT void mupa_stereo_mode_hist(const mupa_settings* settings, int stereo_mode_count[4]);
MUPA_EXPORT void mupa_bitrate_stereo_mode_hist(const mupa_settings* settings,
                                               int bitrate_stmode_count[14][4]);
MUPA_EXPORT void mupa_block_type_hist(const mupa_settings* settings, int btype_count[6]);
MUPA_EXPORT void mupa_bitrate_block_type_hist(const mupa_settings* settings,
                                              int bitrate_btype_count[14][6]);

// ======================================================================
// Version texts (constant, owned by the library)
// ======================================================================

MUPA_EXPORT const char* get_mupa_version(void);             // "3.93 "
MUPA_EXPORT const char* get_mupa_short_version(void);       // "3.93"
MUPA_EXPORT const char* get_mupa_very_short_version(void);  // "MUPA3.93 "
MUPA_EXPORT const char* get_psy_version(void);              // "0.89"
MUPA_EXPORT const char* get_mupa_url(void);
MUPA_EXPORT void get_mupa_version_numerical(mupa_version_record* record);

#ifdef __cplusplus
}
#endif

#endif
