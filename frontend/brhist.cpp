/*
 * Draws the text progress of encoding and decoding on the console stream, redrawing in place with
 * carriage returns and cursor-up sequences. In an encoder update brhist_jump_back climbs over the
 * rows drawn last, timestatus rewrites the progress line, and brhist_disp prints the histogram
 * below it and records its row count for the next climb. brhist_init has to succeed before the
 * histogram is drawn, since it fills the bitrate table and the bar strings. The state is global
 * and carries over between calls, so one stream is followed at a time, and frame 0 restarts the
 * timers.
 */
#include "brhist.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "frontend_settings.h"
#include "mupatime.h"

brhist_record brhist;
timer_record real_time;
timer_record proc_time;

namespace {

int header_printed = 0;           // the two-line header of timestatus is on screen
double last_update_time = 0.0;    // wall clock at the last timestatus_dorsk update
int previous_mode_ext = 0;        // mode extension of the decoder's previous frame

// Falls back to standard error while console_stream is null, as it is until console_reset has run,
// so the progress line also works without brhist_init.
FILE* display()
{
    return Console_IO.console_stream != nullptr ? Console_IO.console_stream : stderr;
}

int decimal_digits(int64_t v)
{
    int digits = 1;
    while (v >= 10) {
        v /= 10;
        ++digits;
    }
    return digits;
}

// ceil(x * w / most) in 64 bits.
int bar_length(int64_t x, int64_t w, int64_t most)
{
    if (most <= 0 || x <= 0 || w <= 0)
        return 0;
    // Rounding up keeps a rare bitrate visible: with w 66 and most 1000, a count of 1 gives (66 +
    // 999) / 1000 = 1 instead of 0.
    return int((x * w + most - 1) / most);
}

void timer_start(timer_record* t, double now)
{
    t->previous_time = now;
    t->elapsed = 0.0;
}

void timer_advance(timer_record* t, double now)
{
    const double delta = now - t->previous_time;
    // A clock set back adds nothing, but previous_time still follows it, so counting resumes from
    // the new reading.
    if (delta > 0.0)
        t->elapsed += delta;
    t->previous_time = now;
}

// Projects the total in proportion to the frames done: 100 of 400 frames in 2 s gives 8 s. With
// 1152 samples a frame at 44100 Hz the speed is 115200 / 88200, about 1.31.
void timer_estimate(timer_record* t, int64_t frame, int64_t frames, int64_t framesize,
                    int64_t samp_rate)
{
    if (frame > 0 && t->elapsed > 0.0) {
        t->estimated_total = t->elapsed * double(frames) / double(frame);
        t->speed_factor = samp_rate > 0 ? double(framesize * frame) /
                                              (double(samp_rate) * t->elapsed)
                                        : 0.0;
    } else {
        t->estimated_total = 0.0;
        t->speed_factor = 0.0;
    }
}

}  // namespace

// Picks one of three equally wide layouts, so the columns after it stay put: with '/' as sep, 65 s
// gives "    1:05/", 3725 s gives " 1:02:05/" and 360000 s gives "   100 h/".
void format_progress_time(char* out, double t, char sep)
{
    // Whole seconds; a negative or not-a-number time shows as 0, an absurdly large one
    // saturates rather than overflowing the conversion.
    uint64_t s = 0;
    // The bound lies just under 2^64, so the cast below stays in range; not-a-number fails both
    // tests and leaves 0.
    if (t >= 1.8e19)
        s = UINT64_MAX;
    else if (t > 0.0)
        s = uint64_t(t);
    const unsigned long h = (unsigned long)(s / 3600);
    const unsigned m = unsigned((s / 60) % 60);
    const unsigned sec = unsigned(s % 60);
    if (h == 0)
        std::snprintf(out, 32, "   %2u:%02u%c", m, sec, sep);
    else if (h < 100)
        std::snprintf(out, 32, "%2lu:%02u:%02u%c", h, m, sec, sep);
    else
        std::snprintf(out, 32, "%6lu h%c", h, sep);
}

int brhist_init_table(const int kbps[BRHIST_RATES], int bitrate_kbps_min, int bitrate_kbps_max)
{
    // Has to come first: the messages below go to error_stream, which is null before the first
    // reset.
    console_reset();
    brhist.printed_lines = 0;
    if (bitrate_kbps_min > bitrate_kbps_max) {
        fprintf(Console_IO.error_stream, "mupa internal error: VBR min %d kbps > VBR max %d kbps.\n",
                bitrate_kbps_min, bitrate_kbps_max);
        return -1;
    }
    if (bitrate_kbps_min < 8 || bitrate_kbps_max > 320) {
        fprintf(Console_IO.error_stream,
                "mupa internal error: VBR min %d kbps or VBR max %d kbps out of range.\n",
                bitrate_kbps_min, bitrate_kbps_max);
        return -1;
    }
    brhist.min_index = -1;
    brhist.max_index = -1;
    for (int i = 0; i < BRHIST_RATES; ++i) {
        brhist.kbps[i] = kbps[i];
        if (brhist.min_index < 0 && kbps[i] == bitrate_kbps_min)
            brhist.min_index = i;
        if (brhist.max_index < 0 && kbps[i] == bitrate_kbps_max)
            brhist.max_index = i;
    }
    if (brhist.min_index < 0 || brhist.max_index < 0) {
        fprintf(Console_IO.error_stream,
                "mupa internal error: VBR min %d kbps or VBR max %d kbps not allowed.\n",
                bitrate_kbps_min, bitrate_kbps_max);
        return -1;
    }
    std::memset(brhist.star_bar, '*', BRHIST_BAR);
    brhist.star_bar[BRHIST_BAR] = '\0';
    std::memset(brhist.percent_bar, '%', BRHIST_BAR);
    brhist.percent_bar[BRHIST_BAR] = '\0';
    return 0;
}

int brhist_init(const mupa_settings* settings, int bitrate_kbps_min, int bitrate_kbps_max)
{
    int kbps[BRHIST_RATES] = {};
    mupa_bitrate_kbps(settings, kbps);
    return brhist_init_table(kbps, bitrate_kbps_min, bitrate_kbps_max);
}

// The first pass finds the frame total, which sets the width of the count column, and the largest
// count, which gets the full bar. A bar starts with '%' for the frames of stereo mode 0 and goes
// on with '*': with most 100, w 66 and a row of 100 frames, 25 of them in mode 0, that is 17 '%'
// and 49 '*'.
void brhist_disp_counts(const int bitrate_count[BRHIST_RATES],
                        const int bitrate_stmode_count[BRHIST_RATES][4])
{
    FILE* out = display();
    brhist.printed_lines = 0;
    int64_t frames = 0;
    int64_t most = 0;
    for (int i = 0; i < BRHIST_RATES; ++i) {
        frames += bitrate_count[i];
        if (bitrate_count[i] > most)
            most = bitrate_count[i];
    }
    const int digits = decimal_digits(frames);
    const int width = Console_IO.display_width;
    // The 14 columns kept back hold the rate, the bracketed count and a blank, which take 7
    // characters plus the digits of the frame total.
    int w = width - 14;
    if (w > BRHIST_BAR)
        w = BRHIST_BAR;
    for (int i = 0; i < BRHIST_RATES; ++i) {
        const bool in_range = brhist.min_index <= i && i <= brhist.max_index;
        // Rates inside the chosen range show even at 0; outside it a row appears only once the
        // rate has been used.
        if (bitrate_count[i] == 0 && !in_range)
            continue;
        int total = bar_length(bitrate_count[i], w, most);
        int lr = bar_length(bitrate_stmode_count[i][0], w, most);
        // A negative precision in the %.*s below would print the whole star_bar, so lr must not
        // exceed total.
        if (lr > total)
            lr = total;
        char count_text[32];
        std::snprintf(count_text, sizeof count_text, " [%*i]", digits, bitrate_count[i]);
        // The blanks wipe what a longer bar left behind, since bars can shrink as most grows.
        int pad = width - total - 14;
        if (pad < 0)
            pad = 0;
        // The newline comes before the row, so the cursor ends on the last row and printed_lines
        // steps up reach the progress line.
        fprintf(out, "\n%3d%s %.*s%.*s%*s", brhist.kbps[i], count_text, lr, brhist.percent_bar,
                total - lr, brhist.star_bar, pad, "");
        ++brhist.printed_lines;
    }
    fputs("\r", out);
    fflush(out);
}

void brhist_disp(const mupa_settings* settings)
{
    int bitrate_count[BRHIST_RATES] = {};
    int bitrate_stmode_count[BRHIST_RATES][4] = {};
    mupa_bitrate_hist(settings, bitrate_count);
    mupa_bitrate_stereo_mode_hist(settings, bitrate_stmode_count);
    brhist_disp_counts(bitrate_count, bitrate_stmode_count);
}

// Counts printed_lines down to 0, so a second call without a new histogram moves nothing.
void brhist_jump_back()
{
    FILE* out = display();
    while (brhist.printed_lines > 0) {
        fputs(Console_IO.cursor_up, out);
        --brhist.printed_lines;
    }
}

void brhist_disp_total_counts(const int kbps[BRHIST_RATES], const int bitrate_count[BRHIST_RATES],
                              const int stmode_count[4], const int btype_count[6])
{
    FILE* out = display();
    int64_t frames = 0;
    double sum = 0.0;
    for (int i = 0; i < BRHIST_RATES; ++i) {
        frames += bitrate_count[i];
        // Weighted by frames: 30 frames at 128 and 10 at 320 give 7040 / 40 = 176 kbps.
        sum += double(bitrate_count[i]) * double(kbps[i]);
    }
    if (frames == 0)
        return;
    fprintf(out, "\naverage: %5.1f kbps", sum / double(frames));

    // Modes 1 and 3 get no column but count in the total, so the two percentages can add up to
    // less than 100.
    const int64_t modes = int64_t{stmode_count[0]} + stmode_count[1] + stmode_count[2] +
                          stmode_count[3];
    if (modes > 0) {
        if (stmode_count[0] > 0)
            fprintf(out, "   LR: %d (%#5.4g%%)", stmode_count[0],
                    100.0 * double(stmode_count[0]) / double(modes));
        else
            fputs("                 ", out);
        if (stmode_count[2] > 0)
            fprintf(out, "   MS: %d (%#5.4g%%)", stmode_count[2],
                    100.0 * double(stmode_count[2]) / double(modes));
    }
    fputs("\n", out);

    // Entry 5 is the total the other five are measured against. Detail grows as silent falls: -5
    // to -9 prints one line, -10 and below a table, higher values nothing.
    if (btype_count[5] > 0) {
        const double all = double(btype_count[5]);
        const int silent = g_frontend.silent;
        if (silent <= -5 && silent >= -9) {
            fprintf(out, "block type");
            fprintf(out, " long: %#4.3f", 100.0 * btype_count[0] / all);
            fprintf(out, " start: %#4.3f", 100.0 * btype_count[1] / all);
            fprintf(out, " short: %#4.3f", 100.0 * btype_count[2] / all);
            fprintf(out, " stop: %#4.3f", 100.0 * btype_count[3] / all);
            fprintf(out, " mixed: %#4.3f", 100.0 * btype_count[4] / all);
            fprintf(out, " (%%)\n");
        } else if (silent <= -10) {
            fprintf(out, "block types   granules   percent\n");
            fprintf(out, "      long: % 10d  % 8.3f%%\n", btype_count[0], 100.0 * btype_count[0] / all);
            fprintf(out, "     start: % 10d  % 8.3f%%\n", btype_count[1], 100.0 * btype_count[1] / all);
            fprintf(out, "     short: % 10d  % 8.3f%%\n", btype_count[2], 100.0 * btype_count[2] / all);
            fprintf(out, "      stop: % 10d  % 8.3f%%\n", btype_count[3], 100.0 * btype_count[3] / all);
            fprintf(out, "     mixed: % 10d  % 8.3f%%\n", btype_count[4], 100.0 * btype_count[4] / all);
        }
    }
    fflush(out);
}

void brhist_disp_total(const mupa_settings* settings)
{
    int kbps[BRHIST_RATES] = {};
    int bitrate_count[BRHIST_RATES] = {};
    int stmode_count[4] = {};
    int btype_count[6] = {};
    mupa_bitrate_kbps(settings, kbps);
    mupa_bitrate_hist(settings, bitrate_count);
    mupa_stereo_mode_hist(settings, stmode_count);
    mupa_block_type_hist(settings, btype_count);
    brhist_disp_total_counts(kbps, bitrate_count, stmode_count, btype_count);
}

void timestatus(int samp_rate, int frameNum, int totalframes, int framesize)
{
    FILE* out = display();
    const double real_now = GetRealTime();
    const double cpu_now = GetCPUTime();
    if (frameNum == 0) {
        timer_start(&real_time, real_now);
        timer_start(&proc_time, cpu_now);
    }
    timer_advance(&real_time, real_now);
    timer_advance(&proc_time, cpu_now);

    // A second call for frame 0 goes on to a normal line. Any later frame clears the flag, so the
    // next file gets its header again.
    if (frameNum == 0 && !header_printed) {
        fputs("\r"
              "    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
              "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r",
              out);
        header_printed = 1;
        return;
    }
    if (frameNum > 0)
        header_printed = 0;

    timer_estimate(&real_time, frameNum, totalframes, framesize, samp_rate);
    timer_estimate(&proc_time, frameNum, totalframes, framesize, samp_rate);

    int percent;
    // Also catches a total of 0, which would otherwise divide by zero. Below the total the value
    // is rounded: 150 of 400 gives 37.5 + 0.5, shown as 38.
    if (int64_t{frameNum} >= int64_t{totalframes})
        percent = 100;
    else
        percent = int(100.0 * double(frameNum) / double(totalframes) + 0.5);

    fprintf(out, "\r%6i/%-6i", frameNum, totalframes);
    if (percent > 99)
        fprintf(out, "(%3.3d%%)|", percent);
    else
        fprintf(out, " (%2d%%)|", percent);

    char t[32];
    format_progress_time(t, proc_time.elapsed, '/');
    fputs(t, out);
    format_progress_time(t, proc_time.estimated_total, '|');
    fputs(t, out);
    format_progress_time(t, real_time.elapsed, '/');
    fputs(t, out);
    format_progress_time(t, real_time.estimated_total, '|');
    fputs(t, out);
    if (proc_time.speed_factor > 1.0)
        fprintf(out, "%#9.5gx|", proc_time.speed_factor);
    else
        fprintf(out, "%9.4fx|", proc_time.speed_factor);
    // Past the expected total (the length is only an estimate) there is no time left.
    double left = real_time.estimated_total - real_time.elapsed;
    if (!(left > 0.0))
        left = 0.0;
    format_progress_time(t, left, ' ');
    fputs(t, out);
    fflush(out);
}

void timestatus_dorsk(const mupa_settings* settings)
{
    if (g_frontend.silent > 0)
        return;
    const int frame = mupa_get_frameNum(settings);
    const double now = GetRealTime();
    // Frames 0 and 9 draw without waiting for the interval. A clock behind last_update_time draws
    // too, or the display would stand still until the clock caught up.
    if (frame == 0 || frame == 9 || now - last_update_time >= double(g_frontend.update_interval) ||
        now < last_update_time) {
        brhist_jump_back();
        timestatus(mupa_get_out_samplerate(settings), frame, mupa_get_totalframes(settings),
                   mupa_get_framesize(settings));
        if (g_frontend.brhist)
            brhist_disp(settings);
        // Read again after drawing, so the time spent drawing does not count towards the interval.
        last_update_time = GetRealTime();
    }
}

void timestatus_finish()
{
    FILE* out = display();
    fputs("\n", out);
    fflush(out);
}

void decoder_progress(const mupa_settings* settings, const mp3_stream_info* stream_info)
{
    (void)settings;
    FILE* out = display();
    fprintf(out, "\rFrame#%6i/%-6i %3i kbps", stream_info->frame_num, stream_info->total_frames,
            stream_info->bitrate_kbps);
    if (stream_info->mode == 1) {
        // Compares the extension with the previous frame's, bit 2 for the MS text and bit 1 for
        // the I: going from 0 to 2 shows "LMSR", a further 2 shows " MS ", and 0 after 0 shows "L
        // R".
        const int e = stream_info->mode_ext;
        const int p = previous_mode_ext;
        const char* ms = (e & p & 2) ? " MS " : ((e ^ p) & 2) ? "LMSR" : "L  R";
        const char is = (e & p & 1) ? 'I' : ((e ^ p) & 1) ? 'i' : ' ';
        fprintf(out, "  %s  %c", ms, is);
        previous_mode_ext = e;
    } else {
        fputs("         ", out);
        previous_mode_ext = 0;
    }
    // The blanks erase the tail of a longer line and the backspaces bring the cursor back.
    fputs("        \b\b\b\b\b\b\b\b", out);
    fflush(out);
}

void decoder_progress_finish(const mupa_settings* settings)
{
    (void)settings;
    FILE* out = display();
    fputs("\n", out);
    fflush(out);
}

// Leaves the histogram's range, bitrate table and bar strings as they are, so they stay usable
// without another brhist_init.
void progress_display_reset()
{
    header_printed = 0;
    last_update_time = 0.0;
    previous_mode_ext = 0;
    real_time = timer_record{};
    proc_time = timer_record{};
    brhist.printed_lines = 0;
}
