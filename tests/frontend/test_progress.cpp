// Progress line, bitrate histogram, end-of-file statistics and the decoder's line,
// compared whole against fixed clocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "brhist.h"
#include "console.h"
#include "frontend_settings.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "mupatime.h"

namespace {

// Hand-set clocks, in seconds. They are globals because the time sources are plain functions
// without a context argument.
double fake_cpu = 0.0;
double fake_real = 0.0;
double cpu_clock() { return fake_cpu; }
double real_clock() { return fake_real; }

// MPEG-1 Layer III bitrates for indices 1 to 14.
void mpeg1_rates(int kbps[BRHIST_RATES])
{
    // Histogram index i stands for table index i + 1, so 32 kbit/s is index 0, 128 is 8, 256 is 12
    // and 320 is 13. The tests below use these indices directly.
    for (int i = 0; i < BRHIST_RATES; ++i)
        kbps[i] = bitrate_table[1][i + 1];
}

// Fixture that sends all console output to a temporary file and time to the fake clocks, so whole
// lines can be compared exactly. A test sets the clocks, calls a display function and then take(),
// which returns only the text added since the previous take().
class Progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        frontend_settings_init(&g_frontend);
        // The display remembers between calls whether its header is out; without a reset the
        // result would depend on the test that ran before.
        progress_display_reset();
        fake_cpu = fake_real = 0.0;
        mupa_set_cpu_time_source(cpu_clock);
        mupa_set_real_time_source(real_clock);
        int kbps[BRHIST_RATES];
        mpeg1_rates(kbps);
        // Minimum and maximum are equal, so the histogram has a single fixed row, 128 kbit/s.
        ASSERT_EQ(brhist_init_table(kbps, 128, 128), 0);
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        // Both streams share one file, so output is captured whichever of them a function writes
        // to.
        Console_IO.console_stream = out;
        Console_IO.error_stream = out;
    }
    void TearDown() override
    {
        mupa_set_cpu_time_source(nullptr);
        mupa_set_real_time_source(nullptr);
        // The console lets go of the temporary file before that file is closed.
        console_reset();
        std::fclose(out);
        frontend_settings_init(&g_frontend);
        progress_display_reset();
    }
    // What was written since the last call.
    std::string take()
    {
        // Flushing is also required before the stream may turn from writing to reading.
        std::fflush(out);
        const long end = std::ftell(out);
        std::string s(size_t(end - mark), '\0');
        std::fseek(out, mark, SEEK_SET);
        if (!s.empty()) {
            EXPECT_EQ(std::fread(&s[0], 1, s.size(), out), s.size());
        }
        // Goes back to the end so that the next output is appended; a seek is needed anyway
        // between reading and writing.
        std::fseek(out, end, SEEK_SET);
        mark = end;
        return s;
    }
    FILE* out = nullptr;
    // File offset up to which take() has already returned the output.
    long mark = 0;
};

// Ends in a carriage return without a newline, so the first real status line overwrites the
// placeholder line.
const char* const kHeader =
    "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
    "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r";

TEST_F(Progress, FrameZeroPrintsHeaderThenZeroLine)
{
    // The first call at frame 0 prints only the header; the second, with the header already out,
    // prints the zero line.
    timestatus(44100, 0, 1000, 1152);
    EXPECT_EQ(take(), kHeader);
    timestatus(44100, 0, 1000, 1152);
    EXPECT_EQ(take(), "\r     0/1000   ( 0%)|    0:00/    0:00|    0:00/    0:00|   0.0000x|    0:00 ");
}

TEST_F(Progress, LineWithEstimates)
{
    // The clocks start away from zero, so the times below come out right only if they are measured
    // from the frame 0 call.
    fake_cpu = 10.0;
    fake_real = 100.0;
    timestatus(44100, 0, 1000, 1152);
    take();
    fake_cpu = 12.0;   // 2 s of processor time
    fake_real = 104.0; // 4 s of wall-clock time
    timestatus(44100, 100, 1000, 1152);
    // A tenth of the frames took 2 s and 4 s, giving estimates of 20 s and 40 s, with 40 - 4 = 36
    // s left. The speed is 100 * 1152 / 44100 = 2.612 s of audio over 2 s of processor time, or
    // 1.3061.
    EXPECT_EQ(take(), "\r   100/1000   (10%)|    0:02/    0:20|    0:04/    0:40|   1.3061x|    0:36 ");
}

TEST_F(Progress, HeaderAgainOnlyAfterALineAboveFrameZero)
{
    timestatus(44100, 0, 10, 1152);
    take();
    fake_real = fake_cpu = 1.0;
    timestatus(44100, 5, 10, 1152);
    take();
    timestatus(44100, 0, 10, 1152);  // next file of a batch
    EXPECT_EQ(take(), kHeader);
}

TEST_F(Progress, ClockSetBackCountsAsNoTime)
{
    fake_real = fake_cpu = 50.0;
    timestatus(44100, 0, 100, 1152);
    // Ten seconds backwards must give 0, not -10.
    fake_real = fake_cpu = 40.0;
    timestatus(44100, 1, 100, 1152);
    EXPECT_EQ(real_time.elapsed, 0.0);
    EXPECT_EQ(proc_time.elapsed, 0.0);
}

struct percent_case {
    int frame, total;
    const char* text;
};

TEST_F(Progress, PercentForms)
{
    // Percentages round to nearest: 99.5 shows as 100 and 99.4 as 99. A frame number past the
    // total, or a total of 0, also shows 100.
    const percent_case cases[] = {
        {1000, 1000, "(100%)|"},
        {3, 1000, " ( 0%)|"},
        {995, 1000, "(100%)|"},
        {994, 1000, " (99%)|"},
        {1200, 1000, "(100%)|"},
        {5, 0, "(100%)|"},
    };
    for (const percent_case& c : cases) {
        // Makes each case start afresh, with the frame 0 call printing the header that take() then
        // discards.
        progress_display_reset();
        timestatus(44100, 0, c.total, 1152);
        take();
        timestatus(44100, c.frame, c.total, 1152);
        const std::string line = take();
        // Skips the carriage return, six columns of frame number, the slash and six columns of
        // total, 14 characters in all.
        EXPECT_EQ(line.substr(14, 7), c.text) << c.frame << "/" << c.total << ": " << line;
    }
}

TEST(ProgressTime, Forms)
{
    // Fractions of a second are cut off, hours appear from 3600 s, and from 360000 s only whole
    // hours are shown. Negative time prints as zero. The 1e30 case is a clamp, not a conversion:
    // 5124095576030431 is the number of whole hours in 2^64 seconds.
    const struct {
        double t;
        const char* text;
    } cases[] = {
        {0.0, "    0:00/"},
        {59.9, "    0:59/"},
        {61.0, "    1:01/"},
        {3599.0, "   59:59/"},
        {3600.0, " 1:00:00/"},
        {359999.0, "99:59:59/"},
        {360000.0, "   100 h/"},
        {-5.0, "    0:00/"},
        {1e30, "5124095576030431 h/"},
    };
    for (const auto& c : cases) {
        // The longest text above has 19 characters plus the terminator.
        char out[32];
        format_progress_time(out, c.t, '/');
        EXPECT_STREQ(out, c.text) << c.t;
    }
}

TEST_F(Progress, SpeedFactorForms)
{
    // speed = 1152 f / (R elapsed): 1.0 exactly and 12.3.
    const struct {
        // At a rate of 115200, 100 frames of 1152 samples are exactly one second, so with 1 s
        // elapsed the factor is simply frame / 100.
        int frame, rate;
        double elapsed;
        const char* text;
    } cases[] = {
        {100, 115200, 1.0, "   1.0000x|"},
        {1230, 115200, 1.0, "   12.300x|"},
        {1, 115200, 1.0, "   0.0100x|"},
    };
    for (const auto& c : cases) {
        progress_display_reset();
        fake_cpu = fake_real = 0.0;
        timestatus(c.rate, 0, 100000, 1152);
        take();
        fake_cpu = fake_real = c.elapsed;
        timestatus(c.rate, c.frame, 100000, 1152);
        const std::string line = take();
        // Counted from the end of the line: 11 characters of speed field followed by 9 of
        // remaining time.
        EXPECT_EQ(line.substr(line.size() - 20, 11), c.text) << line;
    }
}

TEST_F(Progress, LongRunsIn64BitsAndNoNegativeTimeLeft)
{
    // 1152 x 2000000 does not fit 32 bits; the frame count is past the estimate.
    timestatus(44100, 0, 1000000, 1152);
    take();
    fake_cpu = fake_real = 1000.0;
    // 1152 * 2000000 = 2304000000 is above the signed 32-bit maximum of 2147483647. Twice the
    // expected frames in 1000 s scales the estimate to 500 s (8:20), and the remaining -500 s is
    // shown as 0:00.
    timestatus(44100, 2000000, 1000000, 1152);
    EXPECT_EQ(take(),
              "\r2000000/1000000(100%)|   16:40/    8:20|   16:40/    8:20|   52.245x|    0:00 ");
}

TEST_F(Progress, HistogramRowOfOneRate)
{
    int count[BRHIST_RATES] = {};
    int stmode[BRHIST_RATES][4] = {};
    count[8] = 120;      // 128 kbit/s
    stmode[8][0] = 30;   // left/right
    stmode[8][2] = 90;
    brhist_disp_counts(count, stmode);
    // The bar is 66 characters wide. The left/right share is 30 / 120 * 66 = 16.5, rounded up to
    // 17 percent signs, and the other 49 are stars.
    EXPECT_EQ(take(), "\n128 [120] " + std::string(17, '%') + std::string(49, '*') + "\r");
    EXPECT_EQ(brhist.printed_lines, 1);
    // Moves the cursor up once per printed row and clears the row count, so the next histogram is
    // drawn over this one.
    brhist_jump_back();
    EXPECT_EQ(take(), "\033[A");
    EXPECT_EQ(brhist.printed_lines, 0);
}

TEST_F(Progress, HistogramRangeRowsEvenWhenEmpty)
{
    int kbps[BRHIST_RATES];
    mpeg1_rates(kbps);
    ASSERT_EQ(brhist_init_table(kbps, 64, 128), 0);
    Console_IO.console_stream = out;
    EXPECT_EQ(brhist.min_index, 4);
    EXPECT_EQ(brhist.max_index, 8);
    int count[BRHIST_RATES] = {};
    int stmode[BRHIST_RATES][4] = {};
    // Rows 64 to 128 appear even with no frames; a rate outside the range gets a row only because
    // its count is not zero. That makes 5 + 1 = 6 rows, and as many cursor movements afterwards.
    count[12] = 7;  // 256 kbit/s, outside the range
    stmode[12][2] = 7;
    brhist_disp_counts(count, stmode);
    std::string expected;
    for (int rate : {64, 80, 96, 112, 128}) {
        char row[16];
        std::snprintf(row, sizeof row, "\n%3d [0] ", rate);
        expected += row + std::string(66, ' ');
    }
    expected += "\n256 [7] " + std::string(66, '*') + "\r";
    EXPECT_EQ(take(), expected);
    EXPECT_EQ(brhist.printed_lines, 6);
    brhist_jump_back();
    EXPECT_EQ(take(), "\033[A\033[A\033[A\033[A\033[A\033[A");
}

TEST_F(Progress, HistogramBarsRoundUpAndCountWidthFollowsTotal)
{
    int count[BRHIST_RATES] = {};
    int stmode[BRHIST_RATES][4] = {};
    count[8] = 1000;
    stmode[8][0] = 1000;
    // 1 / 1000 * 66 is about 0.07, which rounding up turns into one star. The count is padded to
    // four places to line up with 1000.
    count[9] = 1;  // 160: one frame still gets one character
    brhist_disp_counts(count, stmode);
    EXPECT_EQ(take(), "\n128 [1000] " + std::string(66, '%') + "\n160 [   1] *" +
                          std::string(65, ' ') + "\r");
}

TEST(BrhistInit, RangesAndTables)
{
    console_reset();
    for (int version = 0; version < 3; ++version) {
        int kbps[BRHIST_RATES];
        for (int i = 0; i < BRHIST_RATES; ++i)
            kbps[i] = bitrate_table[version][i + 1];
        // 128 has to be present in each of the three version rows for this to succeed.
        EXPECT_EQ(brhist_init_table(kbps, 128, 128), 0) << version;
    }
    int kbps[BRHIST_RATES];
    mpeg1_rates(kbps);
    // Four refusals: 130 lies within the table's limits but is not one of its rates, the second
    // pair is reversed, 4 is below the lowest rate of 32, and 384 is above the highest of 320.
    const struct {
        int min, max;
        const char* message;
    } failures[] = {
        {130, 160, "mupa internal error: VBR min 130 kbps or VBR max 160 kbps not allowed.\n"},
        {160, 128, "mupa internal error: VBR min 160 kbps > VBR max 128 kbps.\n"},
        {4, 128, "mupa internal error: VBR min 4 kbps or VBR max 128 kbps out of range.\n"},
        {32, 384, "mupa internal error: VBR min 32 kbps or VBR max 384 kbps out of range.\n"},
    };
    for (const auto& f : failures) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(brhist_init_table(kbps, f.min, f.max), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), f.message);
    }
    EXPECT_EQ(Console_IO.display_width, 80);
    EXPECT_STREQ(Console_IO.cursor_up, "\033[A");
}

TEST_F(Progress, TotalsWithStereoModes)
{
    int kbps[BRHIST_RATES];
    mpeg1_rates(kbps);
    int count[BRHIST_RATES] = {};
    count[8] = 120;
    const int modes[4] = {30, 0, 90, 0};
    // The last element is the sum of the five block types before it, and serves as the base for
    // percentages.
    const int blocks[6] = {200, 10, 20, 10, 0, 240};
    brhist_disp_total_counts(kbps, count, modes, blocks);
    EXPECT_EQ(take(), "\naverage: 128.0 kbps   LR: 30 (25.00%)   MS: 90 (75.00%)\n");

    const int ms_only[4] = {0, 0, 120, 0};
    brhist_disp_total_counts(kbps, count, ms_only, blocks);
    // With no left/right frames that part is blanked, and 100 percent drops to one decimal.
    EXPECT_EQ(take(), "\naverage: 128.0 kbps                    MS: 120 (100.0%)\n");
}

TEST_F(Progress, TotalsAverageAndBlockTypes)
{
    int kbps[BRHIST_RATES];
    mpeg1_rates(kbps);
    int count[BRHIST_RATES] = {};
    count[0] = 1;   // 32
    count[13] = 1;  // 320
    const int mono[4] = {0, 0, 0, 0};
    const int blocks[6] = {3, 0, 1, 0, 0, 4};

    // The silent setting selects the detail: 0 gives the average alone, -5 adds the block types on
    // one line, and -10 prints them as a table. The average is (32 + 320) / 2 = 176, and 3 of 4
    // blocks are long, 75 percent.
    g_frontend.silent = 0;
    brhist_disp_total_counts(kbps, count, mono, blocks);
    EXPECT_EQ(take(), "\naverage: 176.0 kbps\n");

    g_frontend.silent = -5;
    brhist_disp_total_counts(kbps, count, mono, blocks);
    EXPECT_EQ(take(),
              "\naverage: 176.0 kbps\nblock type long: 75.000 start: 0.000 short: 25.000 "
              "stop: 0.000 mixed: 0.000 (%)\n");

    g_frontend.silent = -10;
    brhist_disp_total_counts(kbps, count, mono, blocks);
    EXPECT_EQ(take(),
              "\naverage: 176.0 kbps\n"
              "block types   granules   percent\n"
              "      long:          3    75.000%\n"
              "     start:          0     0.000%\n"
              "     short:          1    25.000%\n"
              "      stop:          0     0.000%\n"
              "     mixed:          0     0.000%\n");

    // Without frames there is no average to form, and nothing is printed.
    const int none[BRHIST_RATES] = {};
    brhist_disp_total_counts(kbps, none, mono, blocks);
    EXPECT_EQ(take(), "");
}

TEST_F(Progress, DecoderLineFollowsModeExtension)
{
    mp3_stream_info info{};
    info.total_frames = 100;
    info.bitrate_kbps = 128;
    info.mode = 1;
    // Eight blanks wipe leftovers of a longer line, then eight backspaces return the cursor.
    const std::string tail = "        \b\b\b\b\b\b\b\b";
    // The order of the rows matters, because each text depends on the previous frame's extension
    // too. In ext, 2 is mid/side and 1 is intensity stereo. A steady state shows as L R, MS or I;
    // a frame where it changes shows LMSR or a small i. So frame 14, which turns both off, prints
    // both change marks.
    const struct {
        int frame, ext;
        const char* text;
    } frames[] = {
        {9, 0, "  L  R   "},
        {10, 2, "  LMSR   "},
        {11, 2, "   MS    "},
        {12, 3, "   MS   i"},
        {13, 3, "   MS   I"},
        {14, 0, "  LMSR  i"},
    };
    for (const auto& f : frames) {
        info.frame_num = f.frame;
        info.mode_ext = f.ext;
        decoder_progress(nullptr, &info);
        char head[64];
        std::snprintf(head, sizeof head, "\rFrame#%6i/%-6i %3i kbps", f.frame, 100, 128);
        EXPECT_EQ(take(), std::string(head) + f.text + tail) << f.frame;
    }
    // Mode 3 is mono, so the channel field stays blank.
    info.mode = 3;
    info.frame_num = 15;
    decoder_progress(nullptr, &info);
    EXPECT_EQ(take(), "\rFrame#    15/100    128 kbps         " + tail);
    decoder_progress_finish(nullptr);
    EXPECT_EQ(take(), "\n");
}

TEST_F(Progress, TimedUpdatesQuietAndFrameZero)
{
    mupa_settings* settings = mupa_init();
    ASSERT_NE(settings, nullptr);
    g_frontend.update_interval = 2.0f;
    g_frontend.brhist = 0;
    // This quiet call prints nothing and must not use up the header, which is expected from the
    // next one.
    g_frontend.silent = 1;
    timestatus_dorsk(settings);
    EXPECT_EQ(take(), "");
    g_frontend.silent = 0;
    // The fake clock has not moved, so the 2 s interval has not passed; frame 0 is drawn
    // regardless.
    timestatus_dorsk(settings);  // frame counter 0: always drawn
    EXPECT_EQ(take(), kHeader);
    mupa_discard_settings(settings);
}

}  // namespace
