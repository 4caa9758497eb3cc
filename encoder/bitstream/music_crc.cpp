// CRC-16/ARC of the audio bytes (the music CRC of the VBR/Info tag, continued by the bit
// writer over every audio byte it hands out) and of the tag frame.
#include "bitstream/music_crc.h"

#include <cstring>

namespace {

constexpr uint16_t crc16_step(uint32_t value) {
    uint32_t crc = value;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    return static_cast<uint16_t>(crc);
}

struct crc_table {
    int32_t v[256];
    constexpr crc_table() : v() {
        for (uint32_t i = 0; i < 256; ++i) v[i] = crc16_step(i);
    }
};
constexpr crc_table kCrcTable{};

// Tables for eight bytes a step: entry k of a byte is the CRC of that byte
// followed by k zero bytes, so the eight bytes of a word (the running CRC taken
// into the first two) give their CRC as one XOR of eight lookups.
struct crc_slices {
    uint16_t v[8][256];
    constexpr crc_slices() : v() {
        for (uint32_t i = 0; i < 256; ++i) v[0][i] = crc16_step(i);
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t prev = v[k - 1][i];
                v[k][i] = static_cast<uint16_t>((prev >> 8) ^ v[0][prev & 0xFFu]);
            }
    }
};
constexpr crc_slices kCrcSlices{};

}  // namespace

const int32_t crc16_lookup[256] = {
#define R(i) kCrcTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

int CRC_update_lookup(int value, int crc) {
    const uint32_t c = static_cast<uint32_t>(crc) & 0xFFFFu;
    const uint32_t t = static_cast<uint32_t>(crc16_lookup[(c ^ static_cast<uint32_t>(value)) & 0xFFu]);
    return static_cast<int>(((c >> 8) ^ t) & 0xFFFFu);
}

void UpdateMusicCRC(uint16_t* crc, const unsigned char* bytes, int n) {
    uint32_t c = *crc;
    int i = 0;
    const auto& t = kCrcSlices.v;
    for (; i + 8 <= n; i += 8) {
        // Bytes in stream order: byte j sits in bits 8j..8j+7.
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        w ^= c;
        c = static_cast<uint32_t>(t[7][w & 0xFFu] ^ t[6][(w >> 8) & 0xFFu] ^ t[5][(w >> 16) & 0xFFu] ^
                                  t[4][(w >> 24) & 0xFFu] ^ t[3][(w >> 32) & 0xFFu] ^
                                  t[2][(w >> 40) & 0xFFu] ^ t[1][(w >> 48) & 0xFFu] ^ t[0][w >> 56]);
    }
    for (; i < n; ++i) c = (c >> 8) ^ t[0][(c ^ bytes[i]) & 0xFFu];
    *crc = static_cast<uint16_t>(c);
}
