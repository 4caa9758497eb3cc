// Configuration report, internals listing and histograms: whole texts rendered
// through a message handler, histogram rows and getter bounds.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "settings/stats_report.h"

namespace {

// The message handler receives no user pointer, so the text has to be collected in a variable
// shared by all tests. It grows with each message until someone clears it.
std::string captured;

// Appends one formatted message. vsnprintf cuts a message at 1023 characters, so a longer single
// message would be compared in shortened form.
void capture(const char* format, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    captured += buffer;
}

// Mode, VBR method and VBR quality use -1 for "not set" because 0 is a real choice for them. In
// the optional members that default to 0, zero means that set_up skips the setter and the library
// default applies.
struct Config {
    int in_rate = 44100;
    int out_rate = 0;
    int channels = 2;
    int mode = -1;
    int brate = 0;
    int vbr = -1;
    int vbr_q = -1;
    int free_format = 0;
    int exp_yb = 0;
};

// A set-up settings object with the capturing message handler, or null.
mupa_settings* set_up(const Config& c) {
    mupa_settings* s = mupa_init();
    if (s == nullptr) return nullptr;
    // The handler and all parameters have to be in place before mupa_init_params, which derives
    // the internal state from them.
    mupa_set_msgf(s, capture);
    mupa_set_in_samplerate(s, c.in_rate);
    mupa_set_num_channels(s, c.channels);
    if (c.out_rate) mupa_set_out_samplerate(s, c.out_rate);
    if (c.mode >= 0) mupa_set_mode(s, c.mode);
    if (c.brate) mupa_set_brate(s, c.brate);
    if (c.vbr >= 0) mupa_set_VBR(s, c.vbr);
    if (c.vbr_q >= 0) mupa_set_VBR_q(s, c.vbr_q);
    if (c.free_format) mupa_set_free_format(s, 1);
    if (c.exp_yb) mupa_set_exp_ybpsytune(s, c.exp_yb);
    if (mupa_init_params(s) != 0) {
        // The caller gets null and owns nothing, so the half-prepared object is released here. On
        // success the caller has to close it.
        mupa_discard_settings(s);
        return nullptr;
    }
    // Drops messages printed during set-up, and text from earlier tests, so that captured holds
    // only what the caller prints next.
    captured.clear();
    return s;
}

std::string config_text(const Config& c) {
    mupa_settings* s = set_up(c);
    // A failed set-up has not cleared captured, so returning it would hand back the text of an
    // earlier test. The fixed string makes the failure visible in the comparison.
    if (s == nullptr) return "set-up failed";
    mupa_print_config(s);
    mupa_close(s);
    return captured;
}

const std::string kVersionLine = "MUPA version 3.93  (http://mupa.invalid/)\n";

TEST(ConfigReport, DefaultStereo) {
    // Input and output rates match and the input is not mixed down, so neither of those lines may
    // appear. The band edges are 21.25/31 and 22/31 of 22050 Hz, which print as 15115 and 15648.
    EXPECT_EQ(config_text(Config{}),
              kVersionLine +
                  "Using polyphase lowpass  filter, transition band: 15115 Hz - 15648 Hz\n");
}

TEST(ConfigReport, Resampling) {
    Config c;
    c.in_rate = 48000;
    c.out_rate = 44100;
    const std::string text = config_text(c);
    EXPECT_EQ(text.substr(0, kVersionLine.size()), kVersionLine);
    // Looks for this line alone, so the filter edges at this rate are not pinned. Whole kilohertz
    // print without decimals: 48, not 48.0.
    EXPECT_NE(text.find("Resampling:  input 48 kHz  output 44.1 kHz\n"), std::string::npos) << text;
}

TEST(ConfigReport, MonoLines) {
    // Mono input in mono mode needs no conversion. The second case keeps two input channels, and
    // that combination with mode 3 is what triggers the message.
    Config mono;
    mono.channels = 1;
    mono.mode = 3;
    EXPECT_EQ(config_text(mono).find("Autoconverting"), std::string::npos);

    Config down;
    down.mode = 3;
    const std::string text = config_text(down);
    // Comparing at a fixed offset also pins the position: the message directly follows the version
    // line. If set-up failed, the text would be shorter than the offset and substr would throw,
    // which fails the test too.
    EXPECT_EQ(text.substr(kVersionLine.size(),
                          std::strlen("Autoconverting from stereo to mono. Setting encoding to "
                                      "mono mode.\n")),
              "Autoconverting from stereo to mono. Setting encoding to mono mode.\n")
        << text;
}

TEST(ConfigReport, FreeFormatWarnings) {
    const std::string w1 = "Warning: many decoders cannot handle free format bitstreams\n";
    const std::string w2 =
        "Warning: many decoders cannot handle free format bitrates >320 kbps (see documentation)\n";
    Config c;
    c.free_format = 1;
    // 320 is the last rate without the second warning, since the limit is "above 320". 448 then
    // has to give both, in this order and at the very end of the report.
    c.brate = 320;
    std::string text = config_text(c);
    EXPECT_EQ(text.substr(text.size() - w1.size()), w1) << text;
    EXPECT_EQ(text.find(w2), std::string::npos);

    c.brate = 448;
    text = config_text(c);
    EXPECT_EQ(text.substr(text.size() - w1.size() - w2.size()), w1 + w2) << text;
}

TEST(ConfigReport, HighpassAndNoLowpass) {
    mupa_settings* s = set_up(Config{});
    ASSERT_NE(s, nullptr);
    encoder_state* state = s->internal_state;
    // The filter edges are overwritten after set-up because mupa_init_params would otherwise
    // replace them. They are fractions of half the sample rate: 2/31 of 22050 is 1422.6, printed
    // as 1423, and 3.75/31 gives 2667.
    state->highpass_start = 2.0 / 31;
    state->highpass_end = 3.75 / 31;
    // A lowpass start of zero is how the report recognises a disabled lowpass.
    state->lowpass_start = 0.0;
    mupa_print_config(s);
    EXPECT_EQ(captured, kVersionLine +
                            "Using polyphase highpass filter, transition band:  1423 Hz -  2667 Hz\n"
                            "polyphase lowpass filter disabled\n");
    captured.clear();
    // With this filter type the edges set above are ignored, and one line replaces both filter
    // lines.
    state->filter_type = 1;
    mupa_print_config(s);
    EXPECT_EQ(captured, kVersionLine + "polyphase filters disabled\n");
    mupa_close(s);
}

std::string internals_text(const Config& c) {
    mupa_settings* s = set_up(c);
    if (s == nullptr) return "set-up failed";
    mupa_print_internals(s);
    mupa_close(s);
    return captured;
}

// Supplies the parts that stay the same in both full-text tests. It fits only configurations with
// no scaling, X, Y and Z at 0 and an interchannel ratio of 0; any other would need these lines as
// parameters.
std::string expected_internals(const std::string& stream_lines, const std::string& psy_lines) {
    return std::string("\nmisc:\n\n"
                       "\tscaling: 0.000000\n"
                       "\tch0 (left) scaling: 0.000000\n"
                       "\tch1 (right) scaling: 0.000000\n"
                       "\tfilter type: 0\n"
                       "\tquantization: xr^3/4\n"
                       "\thuffman search: best (outside loop)\n"
                       "\texperimental X=0 Y=0 Z=0\n"
                       "\t...\n"
                       "\nstream format:\n\n") +
           stream_lines + "\t...\n\npsychoacoustic:\n\n" + psy_lines +
           "\tusing temporal masking effect: yes\n"
           "\tinterchannel masking ratio: 0.000000\n"
           "\t...\n"
           "\n";
}

TEST(InternalsReport, DefaultConstantBitrate) {
    // The limit is a float printed with six decimals. The nearest float to 8871.7 is 8871.700195,
    // so the odd digits are expected and must not be rounded.
    EXPECT_EQ(internals_text(Config{}),
              expected_internals("\tMPEG-1 Layer 3\n"
                                 "\t2 channel - joint stereo\n"
                                 "\tpadding: auto\n"
                                 "\tconstant bitrate - CBR \n"
                                 "\tusing MUPA Tag\n",
                                 "\ttonality estimation limit: 8871.700195 Hz\n"
                                 "\tusing short blocks: channel coupled\n"
                                 "\tadjust masking: 0.000000 dB\n"
                                 "\tpsymodel: 1\n"
                                 "\tnoise shaping: 1\n"
                                 "\t ^ amplification: 1\n"
                                 "\t ^ stopping: 1\n"
                                 "\tATH: using\n"
                                 "\t ^ type: 2\n"
                                 "\t ^ adjust type: 0\n"
                                 "\t ^ adapt threshold type: 2\n"));
}

// Compared with the default listing, VBR turns padding off, and quality 0 brings a masking
// adjustment of -2 dB, ATH type 4 and adjust type 3. With a single channel, short blocks are
// "allowed" rather than "channel coupled".
TEST(InternalsReport, MonoNewerVbr) {
    Config c;
    c.channels = 1;
    c.mode = 3;
    c.vbr = 4;
    c.vbr_q = 0;
    EXPECT_EQ(internals_text(c),
              expected_internals("\tMPEG-1 Layer 3\n"
                                 "\t1 channel - mono\n"
                                 "\tpadding: off\n"
                                 "\tvariable bitrate - VBR kvzq \n"
                                 "\tusing MUPA Tag\n",
                                 "\ttonality estimation limit: 18522.000000 Hz\n"
                                 "\tusing short blocks: allowed\n"
                                 "\tadjust masking: -2.000000 dB\n"
                                 "\tpsymodel: 1\n"
                                 "\tnoise shaping: 1\n"
                                 "\t ^ amplification: 1\n"
                                 "\t ^ stopping: 1\n"
                                 "\tATH: using\n"
                                 "\t ^ type: 4\n"
                                 "\t ^ adjust type: 3\n"
                                 "\t ^ adapt threshold type: 2\n"));
}

TEST(InternalsReport, RateControlLines) {
    struct Case {
        int vbr, free_format, brate, out_rate;
        const char* line;
    };
    // Zero in the last three numbers leaves that setter uncalled, but a VBR of 0 is passed on and
    // selects constant bitrate. Method 1 prints the same name as method 4 in the mono test, and
    // 11025 Hz is listed under MPEG-2 just like 22050 Hz.
    const Case cases[] = {
        {1, 0, 0, 0, "\tvariable bitrate - VBR kvzq \n"},
        {2, 0, 0, 0, "\tvariable bitrate - VBR zq (default)\n"},
        {3, 0, 0, 0, "\tvariable bitrate - ABR \n"},
        {0, 1, 320, 0, "\tconstant bitrate - CBR (free format)\n"},
        {0, 0, 64, 22050, "\tMPEG-2 Layer 3\n"},
        {0, 0, 32, 11025, "\tMPEG-2 Layer 3\n"},
    };
    for (const Case& k : cases) {
        Config c;
        c.vbr = k.vbr;
        c.free_format = k.free_format;
        c.brate = k.brate;
        c.out_rate = k.out_rate;
        const std::string text = internals_text(c);
        EXPECT_NE(text.find(k.line), std::string::npos) << k.line << "\n" << text;
    }
}

TEST(InternalsReport, VbrAndExperimentalTuning) {
    Config c;
    c.vbr = 2;
    c.vbr_q = 0;  // dbQyb: -4 dB
    // The value is 253. The six-bit field 63 stands for -1, a quarter decibel down, and the higher
    // bits are zero, so the other three bands print 0 dB.
    c.exp_yb = 1 | (63 << 2);  // bass gain -1/4 dB
    const std::string text = internals_text(c);
    EXPECT_NE(text.find("\tadjust masking: -4.000000 dB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t ^ type: 4\n\t ^ adjust type: 3\n"), std::string::npos) << text;
    // The searched text starts and ends with neighbouring lines, which pins where the tuning lines
    // are inserted as well as their content.
    EXPECT_NE(text.find("\t ^ adapt threshold type: 2\n"
                        "\texperimental psy tunings by Yelena Brask\n"
                        "\t   adjust masking bass=-0.25 dB, alto=0 dB, treble=0 dB, sfb21=0 dB\n"
                        "\tusing temporal masking effect: yes\n"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------- histograms

struct HistFixture : ::testing::Test {
    // The histogram tests encode no audio. They write a frame's outcome into the state, let
    // updateStats count it and read the result through the getters.
    mupa_settings* s = nullptr;
    encoder_state* state = nullptr;
    void SetUp() override {
        s = set_up(Config{});
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(s, nullptr);
        state = s->internal_state;
        clear_stats(state);
    }
    void TearDown() override {
        if (s) mupa_close(s);
    }
    // Gives every granule and channel the same block type. With two granules and two channels, one
    // call adds 1 to the frame counts and 4 to the block counts, provided the arguments are in
    // range.
    void frame(int index, int mode_ext, int block_type, int mixed) {
        state->bitrate_index = index;
        state->mode_ext = mode_ext;
        for (auto& row : state->l3_side.gr)
            for (auto& gi : row) {
                gi.block_type = block_type;
                gi.mixed_block_flag = mixed;
            }
        updateStats(state);
    }
};

TEST_F(HistFixture, TenMidSideFramesAt128) {
    int zeros[14];
    mupa_bitrate_hist(s, zeros);
    for (int v : zeros) EXPECT_EQ(v, 0);

    // Bitrate index 9 is reported in slot 8, because the getters leave out row 0. The same shift
    // puts 32 kbps, index 1, in slot 0 and 320 kbps, index 14, in slot 13.
    for (int i = 0; i < 10; ++i) frame(9, 2, 0, 0);
    int hist[14], kbps[14], stereo[4], btype[6];
    mupa_bitrate_hist(s, hist);
    mupa_bitrate_kbps(s, kbps);
    mupa_stereo_mode_hist(s, stereo);
    mupa_block_type_hist(s, btype);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(hist[i], i == 8 ? 10 : 0) << i;
    EXPECT_EQ(kbps[8], 128);
    EXPECT_EQ(kbps[0], 32);
    EXPECT_EQ(kbps[13], 320);
    EXPECT_EQ(stereo[0], 0);
    EXPECT_EQ(stereo[1], 0);
    EXPECT_EQ(stereo[2], 10);
    EXPECT_EQ(stereo[3], 0);
    // 10 frames x 2 granules x 2 channels, all long.
    EXPECT_EQ(btype[0], 40);
    EXPECT_EQ(btype[5], 40);
}

TEST_F(HistFixture, BlockTypesAndRows) {
    frame(3, 0, 2, 0);   // short
    frame(3, 0, 2, 1);   // mixed
    frame(14, 0, 1, 0);  // start
    frame(0, 0, 3, 0);   // free format: totals only
    // The two frames at index 3 land in row 2 and the one at index 14 in row 13. The index 0 frame
    // has no row in these tables and shows up only in the totals.
    int stereo_by_rate[14][4], btype_by_rate[14][6], btype[6], hist[14];
    mupa_bitrate_stereo_mode_hist(s, stereo_by_rate);
    mupa_bitrate_block_type_hist(s, btype_by_rate);
    mupa_block_type_hist(s, btype);
    mupa_bitrate_hist(s, hist);
    EXPECT_EQ(stereo_by_rate[2][0], 2);
    EXPECT_EQ(stereo_by_rate[13][0], 1);
    EXPECT_EQ(btype_by_rate[2][hist_short], 4);
    // A short block with the mixed flag counts as mixed and not also as short, so the row total is
    // 8 and not 12.
    EXPECT_EQ(btype_by_rate[2][hist_mixed], 4);
    EXPECT_EQ(btype_by_rate[2][5], 8);
    EXPECT_EQ(btype_by_rate[13][hist_start], 4);
    EXPECT_EQ(btype[hist_short], 4);
    EXPECT_EQ(btype[hist_mixed], 4);
    EXPECT_EQ(btype[hist_start], 4);
    EXPECT_EQ(btype[hist_stop], 4);  // the free-format frame
    // Four frames with four blocks each. Column 5 is the sum over the types and includes the
    // free-format frame.
    EXPECT_EQ(btype[5], 16);
    int sum = 0;
    for (int v : hist) sum += v;
    EXPECT_EQ(sum, 3);  // row 0 is not reported
    // Column 4 of the total row counts frames: 4 here against 3 in the reported rows.
    EXPECT_EQ(state->stereo_mode_hist[HIST_TOTAL_ROW][4], 4);
}

TEST_F(HistFixture, InvalidIndicesAreNotCounted) {
    // Indices outside 0 to 14 drop the whole frame. The last call has a valid index, so the frame
    // itself is counted, while its mode extension 7 and block type 9 go into no bin and not into
    // the block total.
    frame(15, 0, 0, 0);
    frame(-1, 0, 0, 0);
    frame(99, 0, 0, 0);
    frame(5, 7, 9, 0);  // mode extension and block type out of range
    EXPECT_EQ(state->stereo_mode_hist[HIST_TOTAL_ROW][4], 1);
    EXPECT_EQ(state->block_type_hist[HIST_TOTAL_ROW][5], 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(state->stereo_mode_hist[HIST_TOTAL_ROW][k], 0);
}

TEST_F(HistFixture, GettersWriteExactlyTheirEntries) {
    for (int i = 0; i < 3; ++i) frame(14, 2, 2, 0);
    // Far larger than any count or bitrate this test can produce, so an entry still holding it was
    // not written.
    constexpr int kGuard = 0x5A5A5A5A;
    struct Getter {
        int count;
        // One signature for all six getters. The two-dimensional ones are given the flat buffer as
        // rows of 4 or 6, which makes 14 x 4 = 56 and 14 x 6 = 84 entries.
        void (*call)(const mupa_settings*, int*);
    };
    const Getter getters[] = {
        {14, [](const mupa_settings* p, int* a) { mupa_bitrate_hist(p, a); }},
        {14, [](const mupa_settings* p, int* a) { mupa_bitrate_kbps(p, a); }},
        {4, [](const mupa_settings* p, int* a) { mupa_stereo_mode_hist(p, a); }},
        {56, [](const mupa_settings* p, int* a) {
             mupa_bitrate_stereo_mode_hist(p, reinterpret_cast<int(*)[4]>(a));
         }},
        {6, [](const mupa_settings* p, int* a) { mupa_block_type_hist(p, a); }},
        {84, [](const mupa_settings* p, int* a) {
             mupa_bitrate_block_type_hist(p, reinterpret_cast<int(*)[6]>(a));
         }},
    };
    for (const Getter& g : getters) {
        // Larger than the longest result, so at least 16 guard entries follow it and reveal a
        // write past the end.
        int buffer[100];
        for (int& v : buffer) v = kGuard;
        g.call(s, buffer);
        for (int i = 0; i < g.count; ++i) EXPECT_NE(buffer[i], kGuard) << g.count << " " << i;
        for (int i = g.count; i < 100; ++i) EXPECT_EQ(buffer[i], kGuard) << g.count << " " << i;
        // Null settings or a settings object without state: nothing written.
        for (int& v : buffer) v = kGuard;
        g.call(nullptr, buffer);
        // Value-initialised, so its internal_state pointer is null.
        mupa_settings empty{};
        g.call(&empty, buffer);
        for (int v : buffer) EXPECT_EQ(v, kGuard);
        g.call(s, nullptr);  // no crash
    }
    int by_rate[14][6];
    mupa_bitrate_block_type_hist(s, by_rate);
    // Three frames of four short blocks, at index 14 and therefore in row 13.
    EXPECT_EQ(by_rate[13][hist_short], 12);
}

TEST_F(HistFixture, ClearedByClearStats) {
    frame(9, 2, 0, 0);
    clear_stats(state);
    // Filled with ones so that the zeros checked below must have been written by the getter.
    int stereo[4] = {1, 1, 1, 1};
    mupa_stereo_mode_hist(s, stereo);
    for (int v : stereo) EXPECT_EQ(v, 0);
    // Reads the state directly, because the getters would not show row 0.
    for (const auto& row : state->block_type_hist)
        for (int v : row) EXPECT_EQ(v, 0);
}

// Uses its own object, since the fixture is fixed to the default 44.1 kHz set-up. An output rate
// of 22050 Hz selects the MPEG-2 bitrates, which run from 8 to 160 kbps instead of 32 to 320.
TEST(HistKbps, MpegTwoRow) {
    Config c;
    c.out_rate = 22050;
    c.brate = 64;
    mupa_settings* s = set_up(c);
    ASSERT_NE(s, nullptr);
    int kbps[14];
    mupa_bitrate_kbps(s, kbps);
    EXPECT_EQ(kbps[0], 8);
    EXPECT_EQ(kbps[13], 160);
    mupa_close(s);
}

}  // namespace
