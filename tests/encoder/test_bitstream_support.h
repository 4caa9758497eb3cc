// Helpers of the bit writer and frame formatter tests: an encoder state set up
// by hand (no parameter set-up), an independent bit reader, the frame CRC and
// a Huffman decoder built from the shared code tables.
#ifndef MUPA_TEST_BITSTREAM_SUPPORT_H
#define MUPA_TEST_BITSTREAM_SUPPORT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/frame_formatter.h"
#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "quantization/reservoir.h"
#include "scalefactor_tables.h"

namespace bstest {

// Collects what the library reports through its error channel.
inline std::string& captured_errors() {
    static std::string text;
    return text;
}
inline void capture_handler(const char* format, va_list args) {
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    captured_errors() += line;
}

// Output formats the tests use.
struct stream_format {
    int version;          // 1 MPEG-1, 0 MPEG-2/2.5
    int out_samplerate;
    int samplerate_index;
    int bitrate_index;
    int mode;             // 0-3
    int crc;
};

// Scalefactor band edges of the rates the tests use (from the shared scalefactor table).
inline void set_band_bounds(encoder_state* state, int rate) {
    for (int slot = 0; slot < SCALEFAC_RATE_COUNT; ++slot) {
        if (scalefac_rate_hz[slot] != rate) continue;
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = scalefac_bands[slot].l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = scalefac_bands[slot].s[i];
    }
}

// A settings object whose internal state is prepared for the bit writer and
// the formatter only.
struct writer_fixture {
    mupa_settings* s = nullptr;
    encoder_state* state = nullptr;

    explicit writer_fixture(const stream_format& f) {
        s = mupa_init();
        state = s->internal_state;
        state->report_errorf = capture_handler;
        captured_errors().clear();
        s->version = static_cast<mpeg_version>(f.version);
        s->out_samplerate = f.out_samplerate;
        s->mode = static_cast<channel_mode>(f.mode);
        s->error_protection = f.crc;
        s->original = 1;
        s->brate = 0;
        state->samplerate_index = f.samplerate_index;
        state->bitrate_index = f.bitrate_index;
        state->out_channels = f.mode == 3 ? 1 : 2;
        state->granules_per_frame = f.version == 1 ? 2 : 1;
        state->sideinfo_bytes = (f.version == 1 ? (state->out_channels == 1 ? 21 : 36)
                                              : (state->out_channels == 1 ? 13 : 21)) +
                              (f.crc ? 2 : 0);
        set_band_bounds(state, f.out_samplerate);
        init_bit_stream_w(state);
    }
    ~writer_fixture() { mupa_discard_settings(s); }
    writer_fixture(const writer_fixture&) = delete;
    writer_fixture& operator=(const writer_fixture&) = delete;

    std::vector<uint8_t> take() {
        std::vector<uint8_t> out(static_cast<size_t>(state->bitbuf.byte_index + 1 > 0
                                                         ? state->bitbuf.byte_index + 1
                                                         : 0));
        int n = copy_buffer(state, out.data(), MUPA_ROOM_UNLIMITED, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
};

// Most significant bit first, as the standard reads the stream.
struct bit_reader {
    const std::vector<uint8_t>& data;
    size_t pos = 0;  // bits
    explicit bit_reader(const std::vector<uint8_t>& d, size_t bitpos = 0) : data(d), pos(bitpos) {}
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            size_t byte = pos >> 3;
            int bit = byte < data.size() ? (data[byte] >> (7 - (pos & 7))) & 1 : 0;
            v = (v << 1) | static_cast<uint32_t>(bit);
            ++pos;
        }
        return v;
    }
};

// CRC-16 of the frame header (polynomial 0x8005, initial 0xFFFF), bit by bit.
inline uint16_t frame_crc(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            uint32_t top = (crc >> 15) & 1;
            crc = (crc << 1) & 0xFFFF;
            if (top ^ ((b >> i) & 1)) crc ^= 0x8005;
        }
    }
    return static_cast<uint16_t>(crc);
}

inline std::string shared_path(const char* rel) { return std::string(MUPA_SHARED_DIR) + "/" + rel; }

inline bool file_exists(const std::string& p) {
    std::ifstream f(p);
    return static_cast<bool>(f);
}

// Huffman tables read from the shared table file: bit string -> values.
struct shared_huffman {
    std::map<int, std::map<std::string, std::vector<int>>> tables;
    int linbits[32] = {};
    bool load(const std::string& path) {
        std::ifstream in(path);
        if (!in) return false;
        std::string line;
        int cur = -1;
        while (std::getline(in, line)) {
            // The header lists the linbits of the escape tables as "16:1 17:2 ...".
            if (line.rfind("#   16:", 0) == 0) {
                std::istringstream hs(line.substr(1));
                std::string item;
                while (hs >> item) {
                    size_t colon = item.find(':');
                    if (colon == std::string::npos) continue;
                    int t = std::stoi(item.substr(0, colon));
                    if (t >= 0 && t < 32) linbits[t] = std::stoi(item.substr(colon + 1));
                }
            }
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            if (line.compare(0, 5, "table") == 0) {
                std::string word;
                ls >> word >> cur;
                continue;
            }
            std::vector<std::string> parts;
            std::string p;
            while (ls >> p) parts.push_back(p);
            std::vector<int> values;
            for (size_t i = 0; i + 2 < parts.size(); ++i) values.push_back(std::stoi(parts[i]));
            tables[cur][parts.back()] = values;
        }
        return !tables.empty();
    }
    // Decodes one codeword of table t (16-23 use 16's codes, 24-31 use 24's).
    std::vector<int> decode(bit_reader& r, int t) const {
        int base = t >= 24 && t < 32 ? 24 : (t >= 16 && t < 24 ? 16 : t);
        const auto& tab = tables.at(base);
        std::string code;
        while (code.size() < 24) {
            code += r.get(1) ? '1' : '0';
            auto it = tab.find(code);
            if (it != tab.end()) return it->second;
        }
        return {};
    }
};

}  // namespace bstest

#endif
