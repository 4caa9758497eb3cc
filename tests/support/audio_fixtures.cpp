/*
 * Turns lists of integer samples into complete WAVE, AIFF/AIFC or raw byte images in memory, and
 * moves such images to and from scratch files. The container builders assemble the body first,
 * through the put_ helpers, and prepend the outer header last, because its length field needs the
 * finished body size. Length and frame-count fields can be overridden separately from the bytes
 * really written, so a test can get a header that disagrees with its data. The builders keep no
 * state between calls.
 */
#include "audio_fixtures.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

#ifndef MUPA_TEST_TMPDIR
#define MUPA_TEST_TMPDIR "/tmp"
#endif

namespace fixtures {

// Channel c runs c + 1 cycles per 97 frames at 0.8 of full scale. Phase starts at i + 1, so frame
// 0 is not silent: at 16 bits its first channel is 0.8 * 32767 * sin(2 pi / 97), rounded to 1697.
samples test_signal(int frames, int channels, int bits)
{
    samples s;
    s.reserve(size_t(frames) * size_t(channels));
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double phase = 2.0 * 3.141592653589793 * (i + 1) * (c + 1) / 97.0;
            s.push_back(int32_t(std::lround(0.8 * full * std::sin(phase))));
        }
    }
    return s;
}

std::vector<uint8_t> pcm_bytes(const samples& s, int bits, bool big_endian)
{
    std::vector<uint8_t> out;
    const int width = (bits + 7) / 8;
    for (int32_t v : s) {
        // Going through uint32_t gives the two's complement pattern, so the shifts below are well
        // defined for negative samples.
        uint32_t u = uint32_t(v);
        // Offset binary: -128, 0 and 127 become 0, 128 and 255. Byte order has no meaning for one
        // byte, so big_endian is ignored.
        if (bits == 8) {
            out.push_back(uint8_t(u + 128u));
            continue;
        }
        for (int k = 0; k < width; ++k) {
            // At 24 bits width is 3, so the shifts run 16, 8, 0 for big-endian and 0, 8, 16 for
            // little-endian.
            const int shift = big_endian ? 8 * (width - 1 - k) : 8 * k;
            out.push_back(uint8_t(u >> shift));
        }
    }
    return out;
}

void put_le16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out.push_back(uint8_t(v >> (8 * k)));
}

void put_be16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int k = 3; k >= 0; --k)
        out.push_back(uint8_t(v >> (8 * k)));
}

// Shorter ids are filled with spaces and longer ones cut, so the field is four bytes whatever the
// caller passes.
void put_id(std::vector<uint8_t>& out, const std::string& id)
{
    for (size_t k = 0; k < 4; ++k)
        out.push_back(k < id.size() ? uint8_t(id[k]) : uint8_t(' '));
}

namespace {

void put_chunk(std::vector<uint8_t>& out, const chunk& c, bool little_endian, bool pad)
{
    put_id(out, c.id);
    if (little_endian)
        put_le32(out, uint32_t(c.body.size()));
    else
        put_be32(out, uint32_t(c.body.size()));
    out.insert(out.end(), c.body.begin(), c.body.end());
    // The pad byte is not counted in the length: a 3-byte body is written with length 3 followed
    // by 4 bytes.
    if (pad && (c.body.size() & 1u))
        out.push_back(0);
}

}  // namespace

std::vector<uint8_t> make_wave(const wave_spec& spec)
{
    const int width = (spec.bits + 7) / 8;
    std::vector<uint8_t> body;
    put_id(body, "WAVE");
    for (const chunk& c : spec.before_fmt)
        put_chunk(body, c, true, spec.pad_odd_chunks);

    chunk fmt{"fmt ", {}};
    put_le16(fmt.body, uint32_t(spec.format_tag));
    put_le16(fmt.body, uint32_t(spec.channels));
    put_le32(fmt.body, uint32_t(spec.rate));
    put_le32(fmt.body, uint32_t(spec.rate * spec.channels * width));
    // Block size uses the whole-byte width, as pcm_bytes does: 12-bit stereo gives 2 * 2 = 4 bytes
    // per frame, while the next field still says 12.
    put_le16(fmt.body, uint32_t(spec.channels * width));
    put_le16(fmt.body, uint32_t(spec.bits));
    for (int k = 0; k < spec.fmt_extra; ++k)
        fmt.body.push_back(uint8_t(0xA0 + k));
    fmt.body.insert(fmt.body.end(), spec.fmt_tail.begin(), spec.fmt_tail.end());
    put_chunk(body, fmt, true, spec.pad_odd_chunks);

    for (const chunk& c : spec.before_data)
        put_chunk(body, c, true, spec.pad_odd_chunks);

    const std::vector<uint8_t> data =
        spec.raw_data.empty() ? pcm_bytes(spec.data, spec.bits, false) : spec.raw_data;
    // Written by hand instead of through put_chunk so that data_length can replace the true size,
    // 0 included. Padding still follows the real byte count.
    put_id(body, "data");
    put_le32(body, spec.data_length >= 0 ? uint32_t(spec.data_length) : uint32_t(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    if (spec.pad_odd_chunks && (data.size() & 1u))
        body.push_back(0);

    for (const chunk& c : spec.after_data)
        put_chunk(body, c, true, spec.pad_odd_chunks);

    std::vector<uint8_t> out;
    put_id(out, "RIFF");
    // The body already starts with "WAVE", so this length covers everything after the 8 bytes of
    // "RIFF" and the field itself.
    put_le32(out, spec.riff_length >= 0 ? uint32_t(spec.riff_length) : uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> extensible_fmt_tail(int valid_bits, uint32_t channel_mask, int subformat)
{
    std::vector<uint8_t> out;
    // 22 counts what follows this field: 2 + 4 + 4 + 12 bytes.
    put_le16(out, 22);
    put_le16(out, uint32_t(valid_bits));
    put_le32(out, channel_mask);
    put_le32(out, uint32_t(subformat));
    const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), tail, tail + 12);
    return out;
}

std::vector<uint8_t> float_bytes(const std::vector<double>& values, int bits)
{
    std::vector<uint8_t> out;
    for (const double v : values) {
        if (bits == 64) {
            uint64_t u;
            // Copies the bit pattern without breaking aliasing rules; the shifts then fix the byte
            // order whatever the host's is.
            std::memcpy(&u, &v, sizeof u);
            for (int k = 0; k < 8; ++k)
                out.push_back(uint8_t(u >> (8 * k)));
        } else {
            const float f = float(v);
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            put_le32(out, u);
        }
    }
    return out;
}

std::array<uint8_t, 10> ieee_extended(double value)
{
    std::array<uint8_t, 10> b{};
    // Written as a negation so that NaN, like zero and negative values, returns ten zero bytes.
    if (!(value > 0.0))
        return b;
    int exp2 = 0;
    const double mant = std::frexp(value, &exp2);  // value = mant * 2^exp2, mant in [0.5, 1)
    // The format's significand lies in [1, 2) while frexp gives [0.5, 1), hence the -1. For 44100,
    // exp2 is 16 and the exponent 16398, stored as 40 0E.
    const int exponent = exp2 - 1 + 16383;
    // Scaling by 2^64 puts the top bit at bit 63, the explicit integer bit of this format. 44100
    // gives AC 44 followed by six zero bytes.
    const uint64_t m = uint64_t(std::ldexp(mant, 64));
    b[0] = uint8_t(exponent >> 8);
    b[1] = uint8_t(exponent);
    for (int k = 0; k < 8; ++k)
        b[2 + k] = uint8_t(m >> (56 - 8 * k));
    return b;
}

std::vector<uint8_t> make_aiff(const aiff_spec& spec)
{
    std::vector<uint8_t> body;
    put_id(body, spec.aifc ? "AIFC" : "AIFF");
    for (const chunk& c : spec.before_comm)
        put_chunk(body, c, false, spec.pad_odd_chunks);

    // Counts complete frames: 5 values in 2 channels give 2, though SSND still receives all 5. The
    // test on channels avoids a division by zero.
    const uint32_t frames = spec.channels > 0 ? uint32_t(spec.data.size() / size_t(spec.channels))
                                              : 0u;
    chunk comm{"COMM", {}};
    put_be16(comm.body, uint32_t(spec.channels));
    put_be32(comm.body, spec.sample_frames >= 0 ? uint32_t(spec.sample_frames) : frames);
    put_be16(comm.body, uint32_t(spec.bits));
    const std::array<uint8_t, 10> rate =
        spec.use_rate_bytes ? spec.rate_bytes : ieee_extended(spec.rate);
    comm.body.insert(comm.body.end(), rate.begin(), rate.end());
    if (spec.aifc) {
        put_id(comm.body, spec.compression);
        comm.body.push_back(0);  // empty compression name (a Pascal string, padded)
        comm.body.push_back(0);
    }
    put_chunk(body, comm, false, spec.pad_odd_chunks);

    for (const chunk& c : spec.before_ssnd)
        put_chunk(body, c, false, spec.pad_odd_chunks);

    // "sowt" reverses the byte order only in AIFC; with aifc unset the compression field has no
    // effect.
    const bool little = spec.aifc && spec.compression == "sowt";
    std::vector<uint8_t> data = pcm_bytes(spec.data, spec.bits, !little);
    if (spec.bits == 8) {
        // AIFF 8-bit data is signed.
        data.clear();
        // Replaces the offset form made by pcm_bytes: -1 is stored as FF here, not 7F.
        for (int32_t v : spec.data)
            data.push_back(uint8_t(v));
    }
    chunk ssnd{"SSND", {}};
    put_be32(ssnd.body, spec.block_offset);
    put_be32(ssnd.body, spec.block_size);
    // Fills the gap that block_offset announces, so the first sample really sits that many bytes
    // after the two fields.
    ssnd.body.insert(ssnd.body.end(), spec.block_offset, uint8_t(0));
    ssnd.body.insert(ssnd.body.end(), data.begin(), data.end());
    put_chunk(body, ssnd, false, spec.pad_odd_chunks);

    for (const chunk& c : spec.after_ssnd)
        put_chunk(body, c, false, spec.pad_odd_chunks);

    std::vector<uint8_t> out;
    put_id(out, "FORM");
    put_be32(out, spec.form_length >= 0 ? uint32_t(spec.form_length) : uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> make_raw(const samples& s, int bits, bool big_endian)
{
    return pcm_bytes(s, bits, big_endian);
}

std::string scratch_path(const std::string& name)
{
    // The process id keeps parallel test processes apart; within one process the same name gives
    // the same path. The directory itself is not created here.
    return std::string(MUPA_TEST_TMPDIR) + "/" + std::to_string(getpid()) + "_" + name;
}

std::string write_fixture(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = scratch_path(name);
    // An existing file of that name is replaced. The stream closes when the function returns, so
    // the caller can open the path straight away.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, which formatted reading would skip. A file
    // that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
}

}  // namespace fixtures
