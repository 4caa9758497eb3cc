// Math helpers of the encoder's stages: the bits of a float, float-magic rounding and
// the table-driven base-2 logarithm. log_table is process-wide, built once by the first
// mupa_init (init_log_table) and only read after that.
#ifndef MUPA_FAST_MATH_H
#define MUPA_FAST_MATH_H

#include <cstdint>
#include <cstring>

constexpr int LOG_TABLE_SIZE = 512;           // log_table has LOG_TABLE_SIZE + 1 entries

// Float-magic rounding: with 2^23 as an addend, the float sum with a value v in
// [0, 2^22) holds round(v) in its low mantissa bits.
constexpr double ROUNDING_OFFSET = 8388608.0;
constexpr int32_t ROUNDING_OFFSET_BITS = 0x4B000000;

inline int32_t float_bits(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

// Nearest integer of a value in [0, 2^22) through the float-magic addend.
inline int round_magic(double v_plus_magic) {
    return float_bits(static_cast<float>(v_plus_magic)) - ROUNDING_OFFSET_BITS;
}

// log_table[k] = log2(1 + k/512), for fast_log2.
extern float log_table[LOG_TABLE_SIZE + 1];

// Fill log_table (first call in the process only).
void init_log_table();

// Base-2 logarithm of a positive normal float, by table and linear interpolation
// (inline: the noise measurement and the mask addition call it per value).
inline float fast_log2(float x) {
    const uint32_t bits = static_cast<uint32_t>(float_bits(x));
    const int e = static_cast<int>((bits & 0x7F800000u) >> 23) - 127;
    const unsigned k = (bits >> 14) & 0x1FFu;  // top nine mantissa bits
    const float p = static_cast<float>(bits & 0x3FFFu) / 16384.0f;  // next fourteen
    return static_cast<float>(e) + (1.0f - p) * log_table[k] + p * log_table[k + 1];
}

#endif
