// Configuration report and statistics: the short report and the listing of
// internal switches (through the informational message channel), and the
// two per-frame histograms behind the public histogram getters.
#ifndef MUPA_STATS_REPORT_H
#define MUPA_STATS_REPORT_H

struct encoder_state;

// Columns 0-3 of encoder_state::stereo_mode_hist (column 4: all frames).
enum stereo_mode_column : int {
    hist_lr = 0,
    hist_lr_intensity = 1,
    hist_ms = 2,
    hist_ms_intensity = 3,
};

// Columns 0-4 of encoder_state::block_type_hist (column 5: all granules).
enum block_type_column : int {
    hist_long = 0,
    hist_start = 1,
    hist_short = 2,
    hist_stop = 3,
    hist_mixed = 4,
};

constexpr int HIST_ROWS = 16;       // bitrate indices 0-14 and the totals
constexpr int HIST_TOTAL_ROW = 15;

// Counts the frame just encoded (its bitrate_index, mode_ext and block types
// are final). A frame whose bitrate index is not 0-14 is not counted.
void updateStats(encoder_state* state);

// Clears both histograms (all 16 rows).
void clear_stats(encoder_state* state);

#endif
