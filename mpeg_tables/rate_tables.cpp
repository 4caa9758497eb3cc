// The Layer III rate tables and the bitrate index search.
#include "rate_tables.h"

const int bitrate_table[3][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},     // MPEG-2
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}, // MPEG-1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},     // MPEG-2.5
};

const int samplerate_table[3][4] = {
    {22050, 24000, 16000, -1},
    {44100, 48000, 32000, -1},
    {11025, 12000, 8000, -1},
};

int BitrateIndex(int kbps, int version, int /*samplerate*/) {
    if (version < 0 || version > 2) return -1;
    // Index 0 is free format: never a match for a bitrate.
    for (int i = 1; i <= 14; ++i) {
        if (bitrate_table[version][i] == kbps) return i;
    }
    return -1;
}
