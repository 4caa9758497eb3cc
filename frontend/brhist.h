// The progress display: the progress line of the encoder with its time estimates, the
// bitrate histogram under it, the end-of-file statistics, and the decoder's line.
// Everything goes to standard error (Console_IO.console_stream).
#ifndef MUPA_BRHIST_H
#define MUPA_BRHIST_H

#include <cstdint>

#include "mupa.h"
#include "mupa_decode.h"

constexpr int BRHIST_RATES = 14;     // bitrate indices 1 to 14
constexpr int BRHIST_BAR = 512;

struct brhist_record {
    int min_index;               // position of the VBR minimum in kbps, -1 absent
    int max_index;               // position of the VBR maximum in kbps, -1 absent
    int kbps[BRHIST_RATES];      // bitrates of the output's MPEG version
    int printed_lines;           // rows printed by the last brhist_disp
    char star_bar[BRHIST_BAR + 1];
    char percent_bar[BRHIST_BAR + 1];
};

struct timer_record {
    double previous_time;    // clock at the previous call
    double elapsed;          // time spent on this file
    double estimated_total;  // expected time for the whole file
    double speed_factor;     // seconds of audio per second of this clock
};

extern brhist_record brhist;
extern timer_record real_time;  // GetRealTime
extern timer_record proc_time;  // GetCPUTime

// Sets up the console and the histogram for the range min..max kbit/s: 0, or -1 after
// a message on Console_IO.error_stream.
int brhist_init(const mupa_settings* settings, int bitrate_kbps_min, int bitrate_kbps_max);
// The same with the bitrate table given (the core of brhist_init).
int brhist_init_table(const int kbps[BRHIST_RATES], int bitrate_kbps_min, int bitrate_kbps_max);

// Histogram rows under the progress line; the cursor ends at the start of the last row.
void brhist_disp(const mupa_settings* settings);
// The rows from given counts: frames per bitrate and per bitrate and stereo mode.
void brhist_disp_counts(const int bitrate_count[BRHIST_RATES],
                        const int bitrate_stmode_count[BRHIST_RATES][4]);
// Cursor up over the rows printed last.
void brhist_jump_back();

// End-of-file statistics: average bitrate, stereo modes and (brief and verbose levels)
// block types.
void brhist_disp_total(const mupa_settings* settings);
void brhist_disp_total_counts(const int kbps[BRHIST_RATES], const int bitrate_count[BRHIST_RATES],
                              const int stmode_count[4], const int btype_count[6]);

// The progress line for frame frameNum of totalframes (frames of framesize samples at
// samp_rate Hz). Frame 0 restarts the timers; its first call prints the header only.
void timestatus(int samp_rate, int frameNum, int totalframes, int framesize);
// The progress line and histogram when update_interval seconds have passed.
void timestatus_dorsk(const mupa_settings* settings);
void timestatus_finish();

// The decoder's progress line from a stream record.
void decoder_progress(const mupa_settings* settings, const mp3_stream_info* stream_info);
void decoder_progress_finish(const mupa_settings* settings);

// A time as the progress line prints it ("   m:ss", "hh:mm:ss", "     h h"), followed
// by sep, into out (at least 32 bytes). A negative time prints as 0.
void format_progress_time(char* out, double t, char sep);

// Puts the process-wide display state back to its start (the header flag, the last
// update time, the previous mode extension, the timers): for tests.
void progress_display_reset();

#endif
