/*
 * Converts between C integers and bytes in a stated order, independent of the host's own byte
 * order. The readers gather bytes through next_byte into an unsigned value and give it its sign at
 * the end; the writers cut an integer into bytes for put_byte. Neither side returns an error, so a
 * caller has to ask the stream with feof or ferror.
 */
#include "byte_io.h"

#include <cmath>
#include <cstdint>

namespace {

// The next byte; end of file and read errors give 0xFF (EOF cut to eight bits).
inline uint32_t next_byte(FILE* fp)
{
    return static_cast<uint32_t>(getc(fp)) & 0xFFu;
}

inline void put_byte(FILE* fp, uint32_t v)
{
    putc(static_cast<int>(v & 0xFFu), fp);
}

inline int sign_extend(uint32_t v, int bits)
{
    // Subtracts 2^bits when the top bit is set: for 8 bits 0xFF becomes 255 - 256 = -1, and 0x7F
    // stays 127.
    const uint32_t sign = 1u << (bits - 1);
    const int64_t value = static_cast<int64_t>(v);
    return static_cast<int>((v & sign) ? value - (int64_t{1} << bits) : value);
}

inline int as_int32(uint32_t v)
{
    return static_cast<int>(static_cast<int32_t>(v));
}

}  // namespace

int ReadByte(FILE* fp)
{
    return sign_extend(next_byte(fp), 8);
}

int Read16BitsLowHigh(FILE* fp)
{
    const uint32_t low = next_byte(fp);
    const uint32_t high = next_byte(fp);
    return sign_extend((high << 8) | low, 16);
}

int Read16BitsHighLow(FILE* fp)
{
    const uint32_t high = next_byte(fp);
    const uint32_t low = next_byte(fp);
    return sign_extend((high << 8) | low, 16);
}

int Read24BitsHighLow(FILE* fp)
{
    const uint32_t b0 = next_byte(fp);
    const uint32_t b1 = next_byte(fp);
    const uint32_t b2 = next_byte(fp);
    return sign_extend((b0 << 16) | (b1 << 8) | b2, 24);
}

int Read32Bits(FILE* fp)
{
    // The half comes back sign-extended, so 0x8000 arrives as 0xFFFF8000; without the mask its
    // upper bits would overwrite the high half.
    const uint32_t low = static_cast<uint32_t>(Read16BitsLowHigh(fp)) & 0xFFFFu;
    const uint32_t high = static_cast<uint32_t>(Read16BitsLowHigh(fp)) & 0xFFFFu;
    return as_int32((high << 16) | low);
}

int Read32BitsHighLow(FILE* fp)
{
    const uint32_t high = static_cast<uint32_t>(Read16BitsHighLow(fp)) & 0xFFFFu;
    const uint32_t low = static_cast<uint32_t>(Read16BitsHighLow(fp)) & 0xFFFFu;
    return as_int32((high << 16) | low);
}

void ReadBytes(FILE* fp, char* p, int n)
{
    // feof turns true only after a read has met the end, which is why one 0xFF is stored. A read
    // error does not set it, so the loop then runs on to n.
    while (!feof(fp) && n > 0) {
        *p++ = static_cast<char>(next_byte(fp));
        --n;
    }
}

void ReadBytesSwapped(FILE* fp, char* p, int n)
{
    int stored = 0;
    while (!feof(fp) && stored < n) {
        p[stored] = static_cast<char>(next_byte(fp));
        ++stored;
    }
    // Works on the stored bytes alone: n = 4 with 1 and 2 left in the stream stores 1, 2, 0xFF and
    // leaves 0xFF, 2, 1.
    for (int a = 0, b = stored - 1; a < b; ++a, --b) {
        const char t = p[a];
        p[a] = p[b];
        p[b] = t;
    }
}

double ConvertFromIeeeExtended(const unsigned char* bytes)
{
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    const uint32_t high = (uint32_t{bytes[2]} << 24) | (uint32_t{bytes[3]} << 16) |
                          (uint32_t{bytes[4]} << 8) | uint32_t{bytes[5]};
    const uint32_t low = (uint32_t{bytes[6]} << 24) | (uint32_t{bytes[7]} << 16) |
                         (uint32_t{bytes[8]} << 8) | uint32_t{bytes[9]};

    double value;
    if (exponent == 0 && high == 0 && low == 0) {
        value = 0.0;
    } else if (exponent == 0x7FFF) {
        value = HUGE_VAL;
    } else {
        // The exponent is biased by 16383 and the 64-bit mantissa has its integer bit on top, so
        // the high word scales by 2^(e - 31) and the low by 2^(e - 63). For 44100 the exponent is
        // 0x400E, e is 15, and 0xAC440000 times 2^-16 gives 44100.
        const int e = exponent - 16383;
        value = std::ldexp(static_cast<double>(high), e - 31) +
                std::ldexp(static_cast<double>(low), e - 63);
    }
    return (bytes[0] & 0x80) ? -value : value;
}

double ReadIeeeExtendedHighLow(FILE* fp)
{
    // Bytes past the end of the stream stay 0 (only the byte that met the end reads
    // 0xFF), so a cut-short number still converts deterministically.
    char bytes[10] = {};
    ReadBytes(fp, bytes, 10);
    return ConvertFromIeeeExtended(reinterpret_cast<const unsigned char*>(bytes));
}

void Write8Bits(FILE* fp, int i)
{
    put_byte(fp, static_cast<uint32_t>(i));
}

void Write16BitsLowHigh(FILE* fp, int i)
{
    // Unsigned, so the shifts are well defined for negative values too: -2 is written as FE FF.
    const uint32_t v = static_cast<uint32_t>(i);
    put_byte(fp, v);
    put_byte(fp, v >> 8);
}

void Write16BitsHighLow(FILE* fp, int i)
{
    const uint32_t v = static_cast<uint32_t>(i);
    put_byte(fp, v >> 8);
    put_byte(fp, v);
}

void Write32BitsLowHigh(FILE* fp, int i)
{
    const uint32_t v = static_cast<uint32_t>(i);
    put_byte(fp, v);
    put_byte(fp, v >> 8);
    put_byte(fp, v >> 16);
    put_byte(fp, v >> 24);
}

void Write32Bits(FILE* fp, int i)
{
    Write32BitsLowHigh(fp, i);
}

void Write32BitsHighLow(FILE* fp, int i)
{
    const uint32_t v = static_cast<uint32_t>(i);
    put_byte(fp, v >> 24);
    put_byte(fp, v >> 16);
    put_byte(fp, v >> 8);
    put_byte(fp, v);
}

void WriteBytes(FILE* fp, const char* p, int n)
{
    for (int k = 0; k < n; ++k)
        putc(static_cast<unsigned char>(p[k]), fp);
}

void WriteBytesSwapped(FILE* fp, const char* p, int n)
{
    for (int k = n - 1; k >= 0; --k)
        putc(static_cast<unsigned char>(p[k]), fp);
}
