// Limits of the Layer III frame that the bit reservoir, the bit writer and the rate
// loops share.
#ifndef MUPA_LAYER3_LIMITS_H
#define MUPA_LAYER3_LIMITS_H

constexpr int MAX_GRANULE_BITS = 4095;       // largest part2_3_length (12-bit field)
constexpr int RESV_LIMIT_MPEG1 = 8 * 511;    // reach of main_data_begin, MPEG-1
constexpr int RESV_LIMIT_MPEG2 = 8 * 255;    // MPEG-2 and MPEG-2.5

#endif
