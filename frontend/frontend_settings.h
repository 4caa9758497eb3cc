// The front end's own process-wide settings, kept beside the encoder library's
// settings object (which the front end changes only through the library's setters).
#ifndef MUPA_FRONTEND_SETTINGS_H
#define MUPA_FRONTEND_SETTINGS_H

// Kind of the input held in frontend_settings::input_format.
enum input_file_type {
    input_unknown = 0,  // not decided yet: the opener looks at the first bytes
    input_raw = 1,      // raw PCM, no header
    input_wave = 2,     // Microsoft WAVE (RIFF)
    input_aiff = 3,     // AIFF or AIFC (IFF "FORM")
    input_mp1 = 4,      // MPEG audio through the decoder (Layer I, ".mp1", ".mpg")
    input_mp2 = 5,      // MPEG audio through the decoder (Layer II)
    input_mp3 = 6,      // MPEG audio through the decoder (Layer III)
    input_ogg = 7       // Ogg Vorbis: refused
};

struct frontend_settings {
    // Verbosity: 0 normal, 1 no progress display, 10 quiet, -5 brief, -10 verbose.
    int silent;
    int brhist;               // show the bitrate histogram while encoding
    float update_interval;    // seconds between progress redraws; 0: every 50 frames
    int disable_wav_header;   // decoded output is raw PCM
    int mp3_delay;            // decoder start delay given by the user, in samples
    int mp3_delay_set;        // mp3_delay was given
    int enc_delay;            // encoder delay from the VBR/Info tag of MPEG input, -1 unknown
    int enc_padding;          // encoder padding from that tag, -1 unknown
    int swapbytes;            // read 16/24/32-bit PCM in the byte order opposite to its format's
    input_file_type input_format;
    int in_bitwidth;          // sample width of raw PCM input
    int in_signed;            // --signed / --unsigned (read by nothing)
    int in_endian;            // --little-endian / --big-endian (read by nothing)
};

// The one instance, holding the initial values until the option parser runs.
extern frontend_settings g_frontend;

// Puts every field back to its initial value (start of a run; also for tests).
void frontend_settings_init(frontend_settings* fs);

// Resets the fields that every option-parser pass starts from: silent, brhist,
// disable_wav_header, mp3_delay, mp3_delay_set, enc_delay, enc_padding.
// update_interval, swapbytes, input_format and in_bitwidth survive a pass.
void frontend_settings_reset_pass(frontend_settings* fs);

#endif
