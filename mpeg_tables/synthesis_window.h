// The smooth prototype of the MPEG audio polyphase synthesis window, shared by the
// decoder's synthesis filterbank and the encoder's analysis filterbank.
//
// The standard's window D[i] alternates its sign per block of 64 coefficients; this is D[i]
// with entries 64-127 and 192-255 negated (h32[i]), so that h32[512 - i] = h32[i]. Every
// coefficient is an integer multiple of 1/65536, stored exactly as that integer.
#ifndef MUPA_ENCODER_SYNTHESIS_WINDOW_H
#define MUPA_ENCODER_SYNTHESIS_WINDOW_H

#include <cstdint>

constexpr int SYNTHESIS_WINDOW_LENGTH = 257;
constexpr double SYNTHESIS_WINDOW_UNIT = 65536.0;

// 65536 x h32[i], i = 0..256.
extern const int32_t synthesis_window_h32[SYNTHESIS_WINDOW_LENGTH];

// h32[i] for i = 0..512 (the upper half mirrored).
inline double synthesis_window(int i)
{
    return synthesis_window_h32[i <= 256 ? i : 512 - i] / SYNTHESIS_WINDOW_UNIT;
}

#endif
