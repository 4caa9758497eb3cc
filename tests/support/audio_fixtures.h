// Builders of small audio files for tests: WAVE, AIFF/AIFC and raw PCM of any rate,
// channel count, width and byte order, with extra chunks and deliberate faults.
#ifndef MUPA_TEST_AUDIO_FIXTURES_H
#define MUPA_TEST_AUDIO_FIXTURES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// Interleaved samples (left, right, ...) as signed values of the given width
// (8-bit samples too are signed here, -128..127; the WAVE/raw writers store them
// offset by 128 as the formats want).
using samples = std::vector<int32_t>;

// A deterministic test signal: frames x channels values spread over the width's range,
// different per channel.
samples test_signal(int frames, int channels, int bits);

// PCM bytes of the samples: bits 8 (unsigned, offset 128), 16, 24 or 32, little- or
// big-endian. Other widths are stored in (bits + 7) / 8 bytes, low bits first.
std::vector<uint8_t> pcm_bytes(const samples& s, int bits, bool big_endian);

// A chunk of a RIFF or IFF file: four-character id and body (a pad byte is added
// after an odd body when the writer's pad flag is set).
struct chunk {
    std::string id;
    std::vector<uint8_t> body;
};

struct wave_spec {
    int rate = 44100;
    int channels = 2;
    int bits = 16;
    int format_tag = 1;
    samples data;                         // interleaved
    std::vector<uint8_t> raw_data;        // used instead of data when not empty
    int fmt_extra = 0;                    // bytes beyond the 16 of "fmt "
    std::vector<chunk> before_fmt;        // chunks ahead of "fmt "
    std::vector<chunk> before_data;       // chunks between "fmt " and "data"
    std::vector<chunk> after_data;        // chunks after "data"
    bool pad_odd_chunks = true;
    int64_t data_length = -1;             // length field of "data"; -1: the true one
    int64_t riff_length = -1;             // RIFF length field; -1: the true one
    std::vector<uint8_t> fmt_tail;        // bytes after fmt_extra in "fmt " (an extension)
};
std::vector<uint8_t> make_wave(const wave_spec& spec);

// The 24 bytes that follow the 16 common ones of a WAVE_FORMAT_EXTENSIBLE "fmt ":
// extension size 22, valid bits, channel mask and the subformat GUID of format tag
// subformat (1 PCM, 3 IEEE float).
std::vector<uint8_t> extensible_fmt_tail(int valid_bits, uint32_t channel_mask, int subformat);

// Little-endian IEEE floating-point bytes of the values: bits 32 (float) or 64 (double).
std::vector<uint8_t> float_bytes(const std::vector<double>& values, int bits);

// The 80-bit IEEE extended form of a positive finite rate, as AIFF stores it.
std::array<uint8_t, 10> ieee_extended(double value);

struct aiff_spec {
    double rate = 44100.0;
    int channels = 2;
    int bits = 16;
    samples data;                         // interleaved, stored big-endian (little for "sowt")
    bool aifc = false;
    std::string compression = "NONE";     // AIFC compression type
    bool use_rate_bytes = false;          // take the rate field from rate_bytes
    std::array<uint8_t, 10> rate_bytes{};
    uint32_t block_offset = 0;
    uint32_t block_size = 0;
    int64_t sample_frames = -1;           // COMM frame count; -1: the true one
    std::vector<chunk> before_comm;
    std::vector<chunk> before_ssnd;
    std::vector<chunk> after_ssnd;
    bool pad_odd_chunks = true;
    int64_t form_length = -1;             // FORM length field; -1: the true one
};
std::vector<uint8_t> make_aiff(const aiff_spec& spec);

std::vector<uint8_t> make_raw(const samples& s, int bits, bool big_endian);

// A path in the test scratch directory, unique to this process.
std::string scratch_path(const std::string& name);
// Writes bytes to scratch_path(name) and returns that path.
std::string write_fixture(const std::string& name, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// Little helpers for hand-built headers.
void put_le16(std::vector<uint8_t>& out, uint32_t v);
void put_le32(std::vector<uint8_t>& out, uint32_t v);
void put_be16(std::vector<uint8_t>& out, uint32_t v);
void put_be32(std::vector<uint8_t>& out, uint32_t v);
void put_id(std::vector<uint8_t>& out, const std::string& id);

}  // namespace fixtures

#endif
