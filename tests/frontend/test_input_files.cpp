// Opening inputs: kind detection, WAVE and AIFF/AIFC headers, raw fallback, length
// estimates, per-file state across a batch, the output file and the WAVE header.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "frontend_test_env.h"
#include "input_files.h"
#include "mupatime.h"
#include "pcm_reader.h"

namespace {

using fixtures::aiff_spec;
using fixtures::chunk;
using fixtures::wave_spec;

// A negative marker cannot clash with a real count in the table. The test replaces it with a
// figure worked out from the bytes just built, so a row stays right when its builder changes: 12
// raw bytes in stereo give 12 / (2 x 2) = 3.
constexpr int64_t kSizeEstimate = -2;  // expected length: file size / (2 x channels)

// Six values make three stereo frames, hence the 3 samples in most rows built from it. The bytes
// of -258 (0xFEFE) are equal, so the right channel reads the same in either byte order. Only the
// left value shows a swap: 0x1234 becomes 0x3412.
const fixtures::samples kStereo16 = {0x1234, -258, 0x0506, 0x0708, 100, -100};

std::vector<uint8_t> wave16()
{
    wave_spec w;
    w.data = kStereo16;
    return fixtures::make_wave(w);
}

// The table expects the first sample, -128, as 0x807F0000 and not as the plain shift 0x80000000:
// the reader's 8-bit path also fills bits below the top byte. Mono rows expect 0 on the right.
std::vector<uint8_t> wave8_mono()
{
    wave_spec w;
    w.rate = 8000;
    w.channels = 1;
    w.bits = 8;
    w.data = {-128, 0, 127};
    return fixtures::make_wave(w);
}

// Four values are two frames. A 24-bit value moves up by 8 bits when it is left-justified in 32:
// 0x123456 becomes 0x12345600, and -1 becomes 0xFFFFFF00 with its low byte clear.
std::vector<uint8_t> wave24_stereo()
{
    wave_spec w;
    w.rate = 48000;
    w.bits = 24;
    w.data = {0x123456, -1, 5, 6};
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave32_mono()
{
    wave_spec w;
    w.rate = 96000;
    w.channels = 1;
    w.bits = 32;
    w.data = {0x12345678, INT32_MIN, 1};
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_list_between()
{
    wave_spec w;
    w.data = kStereo16;
    w.before_data.push_back(chunk{"LIST", std::vector<uint8_t>(10, 'x')});
    return fixtures::make_wave(w);
}

// The 7-byte chunk has an odd length, so fmt is found only if the pad byte is stepped over. The
// chunk after the samples checks that the count comes from the data length: 12 bytes are 3 frames,
// while the rest of the file (12 + 8 + 12 = 32 bytes) would give 8.
std::vector<uint8_t> wave_chunks_before_and_after()
{
    wave_spec w;
    w.data = kStereo16;
    w.before_fmt.push_back(chunk{"junk", std::vector<uint8_t>(7, 'j')});
    w.after_data.push_back(chunk{"LIST", std::vector<uint8_t>(12, 'z')});
    return fixtures::make_wave(w);
}

// RIFF chunks start at even offsets, so 5 bytes of content take 6 in the file. A walk that
// advanced by 5 would read the pad byte as the start of the next chunk's name and miss the data.
std::vector<uint8_t> wave_odd_chunk_padded()
{
    wave_spec w;
    w.data = kStereo16;
    w.before_data.push_back(chunk{"odd ", std::vector<uint8_t>(5, 0x77)});
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_fmt18()
{
    wave_spec w;
    w.data = kStereo16;
    w.fmt_extra = 2;
    return fixtures::make_wave(w);
}

// An odd fmt length (16 + 1) puts a pad byte after fmt itself, so the padding rule has to hold for
// the chunk that is parsed as well as for those that are skipped.
std::vector<uint8_t> wave_fmt17_padded()
{
    wave_spec w;
    w.data = kStereo16;
    w.fmt_extra = 1;
    return fixtures::make_wave(w);
}

// A format the reader does not know (ADPCM).
std::vector<uint8_t> wave_adpcm()
{
    // The width of 4 would be refused with an exit in a known format, as 12 is. The row expects
    // the raw fallback, which means the format tag is judged before the width.
    wave_spec w;
    w.format_tag = 2;
    w.bits = 4;
    w.raw_data = std::vector<uint8_t>(8, 0x11);
    return fixtures::make_wave(w);
}

// Floating-point samples: half scale, beyond full scale (clipped) and full scale.
const std::vector<double> kFloatStereo = {0.5, -1.5, 1.0, -1.0, 0.25, 0.0};

std::vector<uint8_t> wave_float_of(int bits, bool extensible)
{
    wave_spec w;
    w.bits = bits;
    w.raw_data = fixtures::float_bytes(kFloatStereo, bits);
    w.format_tag = extensible ? 0xFFFE : 3;
    if (extensible)
        w.fmt_tail = fixtures::extensible_fmt_tail(bits, 3, 3);
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_float32() { return wave_float_of(32, false); }
std::vector<uint8_t> wave_float64() { return wave_float_of(64, false); }
std::vector<uint8_t> wave_extensible_float32() { return wave_float_of(32, true); }

// A known tag with a width that float does not have. It ends the program with a message of its own
// and does not fall back to raw as an unknown tag does.
std::vector<uint8_t> wave_float16()
{
    wave_spec w;
    w.format_tag = 3;
    w.bits = 16;
    w.data = kStereo16;
    return fixtures::make_wave(w);
}

// Builds three frames for any channel count, so the rows that open can share the expected length
// of 3. bits is the container width, which sets the sample layout; valid_bits goes into the fmt
// tail alone.
std::vector<uint8_t> wave_extensible_pcm(int bits, int channels, int subformat, int valid_bits)
{
    wave_spec w;
    w.bits = bits;
    w.channels = channels;
    w.format_tag = 0xFFFE;
    w.fmt_tail = fixtures::extensible_fmt_tail(valid_bits, channels == 1 ? 4 : 3, subformat);
    // The 16-bit values are scaled to the top of the container so that the same left-justified
    // result is expected at each width: at 24 bits 0x1234 x 256 = 0x123400, which the reader turns
    // into 0x12340000. A product also works for -258, where a left shift of a negative value was
    // undefined before C++20.
    for (int k = 0; k < 3 * channels; ++k)
        w.data.push_back(kStereo16[size_t(k % 6)] * (1 << (bits - 16 > 0 ? bits - 16 : 0)));
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_extensible16() { return wave_extensible_pcm(16, 2, 1, 16); }
// 20 valid bits in a 24-bit container: read as the container's 24 bits.
std::vector<uint8_t> wave_extensible24_of20() { return wave_extensible_pcm(24, 2, 1, 20); }
std::vector<uint8_t> wave_extensible32_mono() { return wave_extensible_pcm(32, 1, 1, 32); }
// The extensible form itself is readable here, so the open gets as far as the channel check and
// exits there. An unknown subformat, in contrast, ends in the raw fallback.
std::vector<uint8_t> wave_extensible_6ch() { return wave_extensible_pcm(16, 6, 1, 16); }
std::vector<uint8_t> wave_extensible_unknown_subformat() { return wave_extensible_pcm(16, 2, 2, 16); }

// EXTENSIBLE with the 16 common bytes only: no subformat to read.
std::vector<uint8_t> wave_extensible_short_fmt()
{
    wave_spec w;
    w.format_tag = 0xFFFE;
    w.data = kStereo16;
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_rate_zero()
{
    wave_spec w;
    w.rate = 0;
    w.data = kStereo16;
    return fixtures::make_wave(w);
}

// In the 32-bit rate field -44100 has the same bits as 4294923196. The row expects the raw
// fallback, so the reader must not accept it as a very high rate.
std::vector<uint8_t> wave_rate_negative()
{
    wave_spec w;
    w.rate = -44100;
    w.data = kStereo16;
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave_truncated()
{
    // The cut falls inside fmt, whose 16 bytes occupy offsets 20 to 35: channels and rate are
    // still there, the bit width is not. The file is then measured as raw, and the fraction is
    // dropped: 30 / 4 gives 7 samples.
    std::vector<uint8_t> b = wave16();
    b.resize(30);
    return b;
}

// Counting fmt as the first chunk, data is chunk number others + 2. The added chunks are empty, so
// the number of chunks is tested and not their size.
std::vector<uint8_t> wave_with_chunks_before_data(int others)
{
    wave_spec w;
    w.data = kStereo16;
    for (int k = 0; k < others; ++k)
        w.before_data.push_back(chunk{"LIST", {}});
    return fixtures::make_wave(w);
}

// fmt, 18 others, then data: the last position at which the reader still finds the data. The next
// builder is one past it, so the pair pins the limit of the walk at 20 chunks.
std::vector<uint8_t> wave_data_is_20th_chunk()
{
    return wave_with_chunks_before_data(18);
}

std::vector<uint8_t> wave_data_is_21st_chunk()
{
    return wave_with_chunks_before_data(19);
}

// Written by hand because the length has to disagree with the file: 0xFFFFFFF0 bytes are announced
// and 16 follow. Read as a signed 32-bit number it would be -16, a step backwards. The row expects
// the walk to stop and all 36 bytes to count as raw, 9 samples.
std::vector<uint8_t> wave_huge_chunk()
{
    std::vector<uint8_t> b;
    fixtures::put_id(b, "RIFF");
    fixtures::put_le32(b, 100);
    fixtures::put_id(b, "WAVE");
    fixtures::put_id(b, "LIST");
    fixtures::put_le32(b, 0xFFFFFFF0u);
    b.insert(b.end(), 16, 0x11);
    return b;
}

// The samples are plain filler, since the open is expected to exit before reading them. A width of
// 0 matters apart from 12, because it would make the bytes per frame 0 and the sample count a
// division by zero.
std::vector<uint8_t> wave_bits(int bits)
{
    wave_spec w;
    w.bits = bits;
    w.raw_data = std::vector<uint8_t>(24, 0x10);
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave12()
{
    return wave_bits(12);
}

std::vector<uint8_t> wave0_bits()
{
    return wave_bits(0);
}

// A WAVE header with a bad channel count ends the program, while an AIFF header with three
// channels falls back to raw. As with the width, 0 must be refused before it can become a divisor.
std::vector<uint8_t> wave_channels(int channels)
{
    wave_spec w;
    w.channels = channels;
    w.raw_data = std::vector<uint8_t>(24, 0x10);
    return fixtures::make_wave(w);
}

std::vector<uint8_t> wave3_channels()
{
    return wave_channels(3);
}

std::vector<uint8_t> wave0_channels()
{
    return wave_channels(0);
}

// The valid base for the AIFF builders. Each of them changes what it tests and leaves the rest
// good, so a refusal has one cause. The rate of 22050 differs from the 44100 expected of raw
// input, which shows whether the header was really used.
aiff_spec aiff16()
{
    aiff_spec a;
    a.rate = 22050.0;
    a.data = {0x1234, -258, 7, 8};
    return a;
}

std::vector<uint8_t> aiff_stereo16()
{
    return fixtures::make_aiff(aiff16());
}

// Three bytes of content need a pad byte in AIFF too. Without that step the walk would look for
// SSND one byte early.
std::vector<uint8_t> aiff_odd_chunk_before_ssnd()
{
    aiff_spec a = aiff16();
    a.before_ssnd.push_back(chunk{"ANNO", {'a', 'b', 'c'}});
    return fixtures::make_aiff(a);
}

std::vector<uint8_t> aiff_chunk_before_comm()
{
    aiff_spec a = aiff16();
    a.before_comm.push_back(chunk{"NAME", {'n', 'a', 'm', 'e', '!'}});
    return fixtures::make_aiff(a);
}

// The SSND chunk can put unused bytes before its first sample. The row still expects 0x1234 first,
// so the reader has to skip these 4 bytes on top of the fixed fields.
std::vector<uint8_t> aiff_block_offset()
{
    aiff_spec a = aiff16();
    a.block_offset = 4;
    return fixtures::make_aiff(a);
}

std::vector<uint8_t> aiff8()
{
    aiff_spec a = aiff16();
    a.bits = 8;
    a.data = {1, 2, 3, 4};
    return fixtures::make_aiff(a);
}

std::vector<uint8_t> aiff3_channels()
{
    aiff_spec a = aiff16();
    a.channels = 3;
    a.data = {1, 2, 3, 4, 5, 6};
    return fixtures::make_aiff(a);
}

std::vector<uint8_t> aiff_block_size()
{
    aiff_spec a = aiff16();
    a.block_size = 8;
    return fixtures::make_aiff(a);
}

// Puts the ten bytes of the 80-bit extended rate in directly and so bypasses the number in a.rate.
// That allows infinity and NaN patterns, which are checked for what the reader makes of the bits.
std::vector<uint8_t> aiff_rate_bytes(std::array<uint8_t, 10> bytes)
{
    aiff_spec a = aiff16();
    a.use_rate_bytes = true;
    a.rate_bytes = bytes;
    return fixtures::make_aiff(a);
}

std::vector<uint8_t> aiff_rate_infinite()
{
    return aiff_rate_bytes({0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> aiff_rate_nan_bits()
{
    return aiff_rate_bytes({0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> aiff_rate_negative()
{
    return aiff_rate_bytes({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> aiff_rate_zero()
{
    // An empty initializer gives ten zero bytes, a rate of 0.
    return aiff_rate_bytes({});
}

// A positive and finite rate can still be unusable: 0.5 would become 0 as a whole number of
// samples per second. A test for rates above zero alone would let it through.
std::vector<uint8_t> aiff_rate_below_one()
{
    return aiff_rate_bytes(fixtures::ieee_extended(0.5));
}

// The four-letter compression name selects the byte order or the refusal. "twos" is big-endian as
// in plain AIFF, "sowt" is little-endian, and "ulaw" is not read, so that file is taken as raw.
std::vector<uint8_t> aifc(const char* compression)
{
    aiff_spec a = aiff16();
    a.aifc = true;
    a.compression = compression;
    return fixtures::make_aiff(a);
}

// Expected to give the same values as "twos". With swapbytes set as well the two swaps cancel and
// the bytes are read in big-endian order, which turns 0x1234 into 0x3412.
std::vector<uint8_t> aifc_sowt()
{
    return aifc("sowt");
}

std::vector<uint8_t> aifc_twos()
{
    return aifc("twos");
}

std::vector<uint8_t> aifc_ulaw()
{
    return aifc("ulaw");
}

// The file does hold the 100 bytes, so it is the form length that must stop the walk: 4 for the
// form type, 26 for COMM and 8 for the APPL header make 38 of the 40, which leaves 2.
std::vector<uint8_t> aiff_chunk_longer_than_form()
{
    aiff_spec a = aiff16();
    a.before_ssnd.push_back(chunk{"APPL", std::vector<uint8_t>(100, 1)});
    a.form_length = 40;
    return fixtures::make_aiff(a);
}

// The FORM length of 12 agrees with the bytes present (4 + 8), so nothing looks wrong until COMM
// announces 18 bytes and none follow.
std::vector<uint8_t> aiff_twenty_bytes()
{
    std::vector<uint8_t> b;
    fixtures::put_id(b, "FORM");
    fixtures::put_be32(b, 12);
    fixtures::put_id(b, "AIFF");
    fixtures::put_id(b, "COMM");
    fixtures::put_be32(b, 0x00000012);
    return b;  // 20 bytes: the COMM chunk ends with the file
}

// With this form length the space left in the form does not run out, so the end of the file has to
// end the walk. The one chunk is unknown and complete, which makes the failure come when the next
// header is read.
std::vector<uint8_t> aiff_huge_form_then_end()
{
    std::vector<uint8_t> b;
    fixtures::put_id(b, "FORM");
    fixtures::put_be32(b, 0xFFFFFFFFu);
    fixtures::put_id(b, "AIFF");
    fixtures::put_id(b, "wxyz");
    fixtures::put_be32(b, 2);
    b.push_back(0);
    b.push_back(0);
    return b;
}

std::vector<uint8_t> aiff_comm_too_short()
{
    std::vector<uint8_t> b;
    fixtures::put_id(b, "FORM");
    fixtures::put_be32(b, 64);
    fixtures::put_id(b, "AIFF");
    fixtures::put_id(b, "COMM");
    fixtures::put_be32(b, 4);  // shorter than its fixed fields
    // Zeros follow so that the fixed fields could be read from the file. The refusal has to come
    // from the chunk length of 4 and not from a failed read.
    b.insert(b.end(), 40, 0);
    return b;
}

std::vector<uint8_t> aiff_no_ssnd()
{
    std::vector<uint8_t> b = fixtures::make_aiff(aiff16());
    // Keep FORM, the form type and COMM (8 + 18 bytes) only, with a matching length.
    b.resize(12 + 26);
    // The FORM length counts what follows its own 8 bytes: 38 - 8 = 30, stored big-endian. If the
    // old length stayed, the row could fail for a wrong length instead of the absent sound data.
    b[4] = 0;
    b[5] = 0;
    b[6] = 0;
    b[7] = 30;
    return b;
}

// Raw input is read big-endian unless swapbytes is set, so this file and the little-endian one
// under swapbytes must give the same samples.
std::vector<uint8_t> raw_big_endian()
{
    return fixtures::make_raw(kStereo16, 16, true);
}

std::vector<uint8_t> raw_little_endian()
{
    return fixtures::make_raw(kStereo16, 16, false);
}

// No known signature, so detection ends in raw. The letters can be followed into the result: 'a',
// 'b' are 0x61, 0x62 and give 0x61620000 on the left, 'c', 'd' give 0x63640000 on the right.
std::vector<uint8_t> garbage()
{
    return {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 1, 2, 3, 4};
}

std::vector<uint8_t> ten_zero_bytes()
{
    return std::vector<uint8_t>(10, 0);
}

// One row per file to open. Rows that expect an exit fill the fields after message with zeros,
// because the test returns before it looks at them. The bytes come from a function, so a row stays
// small to copy.
struct open_case {
    const char* name;
    std::vector<uint8_t> (*make)();
    int swapbytes;
    // input_unknown asks for detection from the content. Any other value is a request that skips
    // it, as the row with a WAVE file and input_raw shows.
    input_file_type requested;
    // Expected outcome.
    int exit_code;          // -1: the opener returns
    const char* message;    // expected on standard error (substring; regex for exits)
    input_file_type kind;
    int channels;
    int rate;
    int64_t num_samples;    // kSizeEstimate: the raw estimate from the file size
    int width;
    // Samples arrive left-justified in 32 bits whatever the width in the file: 16-bit 0x1234 is
    // 0x12340000, and a 32-bit sample is unchanged.
    int32_t first_left;
    int32_t first_right;
};

// A constant such as 0xFEFE0000 is unsigned and does not fit int32_t, and inside the braces of the
// table that would be a narrowing error. The cast keeps the bits: 0xFEFE0000 becomes -16908288.
constexpr int32_t u32(uint32_t v)
{
    return int32_t(v);
}

// The line break belongs to the match. With swapbytes the note goes on after "file", so that row
// spells out its own text.
constexpr const char* kRawNote = "Assuming raw pcm input file\n";
// Both lines in one string also check that they follow each other directly and in this order.
constexpr const char* kWaveWarning =
    "Warning: corrupt or unsupported WAVE format\nAssuming raw pcm input file\n";

// Left-justified first samples of a file read as raw big-endian 16-bit stereo from its
// first bytes "RIFF" or "FORM".
constexpr int32_t kRI = u32(0x52490000u), kFF = u32(0x46460000u);
// These values prove that the fallback starts again at the first byte of the file. If the bytes
// read while probing the header were lost, the first samples would come from further on.
constexpr int32_t kFO = u32(0x464F0000u), kRM = u32(0x524D0000u);

// A WAVE file with a known format but a width or channel count that cannot be read exits with
// status 1. An unknown format or a broken structure becomes raw with a warning. The AIFF rows do
// not exit: a refused header is followed by a raw read at 44100 in stereo.
const open_case kOpenCases[] = {
    {"Wave16Stereo", wave16, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 16,
     0x12340000, u32(0xFEFE0000u)},
    {"Wave8Mono", wave8_mono, 0, input_unknown, -1, "", input_wave, 1, 8000, 3, 8,
     u32(0x807F0000u), 0},
    {"Wave24Stereo", wave24_stereo, 0, input_unknown, -1, "", input_wave, 2, 48000, 2, 24,
     0x12345600, u32(0xFFFFFF00u)},
    {"Wave32Mono", wave32_mono, 0, input_unknown, -1, "", input_wave, 1, 96000, 3, 32,
     0x12345678, 0},
    {"WaveListBetweenFmtAndData", wave_list_between, 0, input_unknown, -1, "", input_wave, 2,
     44100, 3, 16, 0x12340000, u32(0xFEFE0000u)},
    {"WaveChunksBeforeAndAfter", wave_chunks_before_and_after, 0, input_unknown, -1, "",
     input_wave, 2, 44100, 3, 16, 0x12340000, u32(0xFEFE0000u)},
    {"WaveOddChunkPadded", wave_odd_chunk_padded, 0, input_unknown, -1, "", input_wave, 2, 44100,
     3, 16, 0x12340000, u32(0xFEFE0000u)},
    {"WaveFmt18", wave_fmt18, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 16, 0x12340000,
     u32(0xFEFE0000u)},
    {"WaveFmt17Padded", wave_fmt17_padded, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 16,
     0x12340000, u32(0xFEFE0000u)},
    {"WaveDataIs20thChunk", wave_data_is_20th_chunk, 0, input_unknown, -1, "", input_wave, 2,
     44100, 3, 16, 0x12340000, u32(0xFEFE0000u)},
    {"WaveMinusXReadsBigEndian", wave16, 1, input_unknown, -1, "", input_wave, 2, 44100, 3, 16,
     0x34120000, u32(0xFEFE0000u)},
    {"WaveFloat32", wave_float32, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 32,
     0x40000000, INT32_MIN},
    {"WaveFloat64", wave_float64, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 64,
     0x40000000, INT32_MIN},
    {"WaveExtensibleFloat32", wave_extensible_float32, 0, input_unknown, -1, "", input_wave, 2,
     44100, 3, 32, 0x40000000, INT32_MIN},
    {"WaveFloat16BitExits", wave_float16, 0, input_unknown, 1,
     "Only 32 and 64 bit floating-point input files supported", input_unknown, 0, 0, 0, 0, 0, 0},
    {"WaveExtensible16", wave_extensible16, 0, input_unknown, -1, "", input_wave, 2, 44100, 3, 16,
     0x12340000, u32(0xFEFE0000u)},
    {"WaveExtensible24In20ValidBits", wave_extensible24_of20, 0, input_unknown, -1, "",
     input_wave, 2, 44100, 3, 24, 0x12340000, u32(0xFEFE0000u)},
    {"WaveExtensible32Mono", wave_extensible32_mono, 0, input_unknown, -1, "", input_wave, 1,
     44100, 3, 32, 0x12340000, 0},
    {"WaveExtensible6ChannelsExits", wave_extensible_6ch, 0, input_unknown, 1,
     "Unsupported number of channels: 6d", input_unknown, 0, 0, 0, 0, 0, 0},
    {"WaveExtensibleUnknownSubformatIsRaw", wave_extensible_unknown_subformat, 0, input_unknown,
     -1, kWaveWarning, input_raw, 2, 44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveExtensibleWithoutSubformatIsRaw", wave_extensible_short_fmt, 0, input_unknown, -1,
     kWaveWarning, input_raw, 2, 44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveAdpcmIsRaw", wave_adpcm, 0, input_unknown, -1, kWaveWarning, input_raw, 2, 44100,
     kSizeEstimate, 16, kRI, kFF},
    {"WaveRateZeroIsRaw", wave_rate_zero, 0, input_unknown, -1, kWaveWarning, input_raw, 2,
     44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveRateNegativeIsRaw", wave_rate_negative, 0, input_unknown, -1, kWaveWarning, input_raw,
     2, 44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveTruncatedHeaderIsRaw", wave_truncated, 0, input_unknown, -1, kWaveWarning, input_raw,
     2, 44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveDataIs21stChunkIsRaw", wave_data_is_21st_chunk, 0, input_unknown, -1, kWaveWarning,
     input_raw, 2, 44100, kSizeEstimate, 16, kRI, kFF},
    {"WaveHugeChunkIsRaw", wave_huge_chunk, 0, input_unknown, -1, kWaveWarning, input_raw, 2,
     44100, kSizeEstimate, 16, kRI, kFF},
    {"AiffStereo16", aiff_stereo16, 0, input_unknown, -1, "", input_aiff, 2, 22050, 2, 16,
     0x12340000, u32(0xFEFE0000u)},
    {"AiffOddChunkPadded", aiff_odd_chunk_before_ssnd, 0, input_unknown, -1, "", input_aiff, 2,
     22050, 2, 16, 0x12340000, u32(0xFEFE0000u)},
    {"AiffChunkBeforeComm", aiff_chunk_before_comm, 0, input_unknown, -1, "", input_aiff, 2,
     22050, 2, 16, 0x12340000, u32(0xFEFE0000u)},
    {"AiffBlockOffset", aiff_block_offset, 0, input_unknown, -1, "", input_aiff, 2, 22050, 2, 16,
     0x12340000, u32(0xFEFE0000u)},
    {"AiffMinusXReadsLittleEndian", aiff_stereo16, 1, input_unknown, -1, "", input_aiff, 2,
     22050, 2, 16, 0x34120000, u32(0xFEFE0000u)},
    {"AifcSowtReadsLittleEndian", aifc_sowt, 0, input_unknown, -1, "", input_aiff, 2, 22050, 2,
     16, 0x12340000, u32(0xFEFE0000u)},
    {"AifcSowtMinusXCancel", aifc_sowt, 1, input_unknown, -1, "", input_aiff, 2, 22050, 2, 16,
     0x34120000, u32(0xFEFE0000u)},
    {"AifcTwos", aifc_twos, 0, input_unknown, -1, "", input_aiff, 2, 22050, 2, 16, 0x12340000,
     u32(0xFEFE0000u)},
    {"AifcUnknownCompressionIsRaw", aifc_ulaw, 0, input_unknown, -1, kRawNote, input_raw, 2,
     44100, kSizeEstimate, 16, kFO, kRM},
    {"Aiff8BitIsRaw", aiff8, 0, input_unknown, -1, "Sound data is not 16 bits in '", input_raw, 2,
     44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffThreeChannelsIsRaw", aiff3_channels, 0, input_unknown, -1,
     "Sound data is not mono or stereo in '", input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffBlockSizeIsRaw", aiff_block_size, 0, input_unknown, -1, "Block size is not 0 bytes in '",
     input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffRateInfiniteIsRaw", aiff_rate_infinite, 0, input_unknown, -1,
     "Sample rate is not usable in '", input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffRateNanBitsIsRaw", aiff_rate_nan_bits, 0, input_unknown, -1,
     "Sample rate is not usable in '", input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffRateNegativeIsRaw", aiff_rate_negative, 0, input_unknown, -1,
     "Sample rate is not usable in '", input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffRateZeroIsRaw", aiff_rate_zero, 0, input_unknown, -1, "Sample rate is not usable in '",
     input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffRateBelowOneIsRaw", aiff_rate_below_one, 0, input_unknown, -1,
     "Sample rate is not usable in '", input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffChunkLongerThanFormIsRaw", aiff_chunk_longer_than_form, 0, input_unknown, -1, kRawNote,
     input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffTwentyByteFileIsRaw", aiff_twenty_bytes, 0, input_unknown, -1, kRawNote, input_raw, 2,
     44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffEndsInsideWalkIsRaw", aiff_huge_form_then_end, 0, input_unknown, -1, kRawNote,
     input_raw, 2, 44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffCommTooShortIsRaw", aiff_comm_too_short, 0, input_unknown, -1, kRawNote, input_raw, 2,
     44100, kSizeEstimate, 16, kFO, kRM},
    {"AiffWithoutSoundDataIsRaw", aiff_no_ssnd, 0, input_unknown, -1, kRawNote, input_raw, 2,
     44100, kSizeEstimate, 16, kFO, kRM},
    {"RawBigEndian", raw_big_endian, 0, input_raw, -1, kRawNote, input_raw, 2, 44100,
     kSizeEstimate, 16, 0x12340000, u32(0xFEFE0000u)},
    {"RawMinusXReadsLittleEndian", raw_little_endian, 1, input_raw, -1,
     "Assuming raw pcm input file : Forcing byte-swapping\n", input_raw, 2, 44100, kSizeEstimate,
     16, 0x12340000, u32(0xFEFE0000u)},
    {"RawRequestedSkipsDetection", wave16, 0, input_raw, -1, kRawNote, input_raw, 2, 44100,
     kSizeEstimate, 16, kRI, kFF},
    {"UnknownBytesAreRaw", garbage, 0, input_unknown, -1, kRawNote, input_raw, 2, 44100,
     kSizeEstimate, 16, 0x61620000, 0x63640000},
    {"Wave12BitExits", wave12, 0, input_unknown, 1,
     "Only 8, 16, 24 and 32 bit input files supported", input_unknown, 0, 0, 0, 0, 0, 0},
    {"Wave0BitExits", wave0_bits, 0, input_unknown, 1,
     "Only 8, 16, 24 and 32 bit input files supported", input_unknown, 0, 0, 0, 0, 0, 0},
    {"Wave3ChannelsExits", wave3_channels, 0, input_unknown, 1,
     "Unsupported number of channels: 3d", input_unknown, 0, 0, 0, 0, 0, 0},
    {"Wave0ChannelsExits", wave0_channels, 0, input_unknown, 1,
     "Unsupported number of channels: 0d", input_unknown, 0, 0, 0, 0, 0, 0},
    {"OggExits", wave16, 0, input_ogg, 1, "MUPA not compiled with libvorbis support",
     input_unknown, 0, 0, 0, 0, 0, 0},
    {"MpegWithoutFrameExits", ten_zero_bytes, 0, input_mp3, 1,
     "Error reading headers in mp3 input file ", input_unknown, 0, 0, 0, 0, 0, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// open_case. Without it a failing case would be printed as the bytes of the struct.
void PrintTo(const open_case& c, std::ostream* os)
{
    *os << c.name;
}

class OpenInput : public FrontendTest, public ::testing::WithParamInterface<open_case> {};

TEST_P(OpenInput, KindSettingsAndFirstSamples)
{
    const open_case& c = GetParam();
    const std::vector<uint8_t> bytes = c.make();
    // The extension is the same for all kinds, so it gives the opener no hint and the kind has to
    // come from the content or the request.
    const std::string path = fixtures::write_fixture(std::string(c.name) + ".bin", bytes);
    g_frontend.swapbytes = c.swapbytes;
    g_frontend.input_format = c.requested;

    if (c.exit_code >= 0) {
        // The statement runs in a child process, so the exit does not end the test run and g_input
        // stays untouched here. That is why this branch has no close_infile. message is searched
        // for as a regular expression.
        EXPECT_EXIT(init_infile(settings, path.c_str()), ::testing::ExitedWithCode(c.exit_code),
                    c.message);
        remove(path.c_str());
        return;
    }

    ::testing::internal::CaptureStderr();
    // swapbytes and input_format must be set before this call, which uses them and then stores the
    // detected kind in input_format.
    init_infile(settings, path.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(g_input.musicin, nullptr);
    // An empty message means that nothing at all may be printed, so a warning on a good file fails
    // the row.
    if (c.message[0] == '\0')
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The table cannot know the scratch path, so its messages stop at the opening quote. The rest,
    // with the path and the closing quote, is checked here.
    if (std::strstr(c.message, " in '") != nullptr) {
        EXPECT_NE(err.find(" in '" + path + "'\n"), std::string::npos)
            << "the message names the file: " << err;
    }

    EXPECT_EQ(g_frontend.input_format, c.kind);
    EXPECT_EQ(mupa_get_num_channels(settings), c.channels);
    EXPECT_EQ(mupa_get_in_samplerate(settings), c.rate);
    const uint32_t expected_samples =
        c.num_samples == kSizeEstimate ? uint32_t(bytes.size() / (2u * uint32_t(c.channels)))
                                       : uint32_t(c.num_samples);
    EXPECT_EQ(mupa_get_num_samples(settings), expected_samples);
    EXPECT_EQ(g_input.pcmbitwidth, c.width);
    // The count is binding where a header gives it. For raw input it is an estimate, and the read
    // simply goes on to the end of the file.
    EXPECT_EQ(g_input.count_samples_carefully, c.kind == input_wave || c.kind == input_aiff);

    // Being static, the buffer keeps the values of an earlier case in the same process. The 0
    // expected on the right for mono must therefore be written by the reader.
    static int32_t block[2][1152];
    const int n = get_audio_block(settings, 1152, block, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(block[0][0], c.first_left);
    EXPECT_EQ(block[1][0], c.first_right);
    // All fixtures fit in one block, so the first read has to return the whole announced length.
    // In the file with a chunk after the data, a larger n would mean that its bytes were read as
    // samples.
    if (g_input.count_samples_carefully) {
        EXPECT_EQ(uint32_t(n), expected_samples);
    }

    close_infile();
    remove(path.c_str());
}

// GoogleTest accepts letters, digits and underscores in these names and needs them to differ,
// which limits what a row may be called.
INSTANTIATE_TEST_SUITE_P(Fixtures, OpenInput, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<open_case>& info) {
                             return std::string(info.param.name);
                         });

using InputFiles = FrontendTest;

// The data length as the header gives it, unless it is unknown (0 or 0xFFFFFFFF, what
// a writer that cannot seek back leaves) or runs past the end of the file: then the
// rest of the file.
TEST_F(InputFiles, WaveSampleCountFromDataLength)
{
    // The frame size is channels x bits / 8, and parts of a frame do not count: 6000 / 6 = 1000 in
    // 24-bit stereo, 400 / 4 = 100 where the header is believed, 1000 / 4 = 250 where the rest of
    // the file is used, and 3 / 4 = 0.
    struct {
        int channels, bits;
        int64_t data_length;
        size_t data_bytes;
        uint32_t expected;
    } cases[] = {
        {1, 8, 1000, 1000, 1000},
        {2, 24, 6000, 6000, 1000},
        {2, 16, 400, 1000, 100},  // data followed by other bytes: the length holds
        {2, 16, 3221225472LL, 1000, 250},
        {1, 32, 0xFFFFFFFFLL, 1000, 250},
        {2, 16, 0, 1000, 250},
        {2, 16, 0, 0, 0},
        {2, 16, 0, 3, 0},
    };
    for (const auto& c : cases) {
        wave_spec w;
        w.channels = c.channels;
        w.bits = c.bits;
        w.raw_data = std::vector<uint8_t>(c.data_bytes, 0x80);
        w.data_length = c.data_length;
        // A pad byte would count as data wherever the rest of the file is measured: the row with 3
        // bytes would have 4 and give one sample instead of none.
        w.pad_odd_chunks = false;
        const std::string path = fixtures::write_fixture("count.wav", fixtures::make_wave(w));
        g_frontend.input_format = input_unknown;
        init_infile(settings, path.c_str());
        EXPECT_EQ(g_frontend.input_format, input_wave);
        EXPECT_EQ(mupa_get_num_samples(settings), c.expected) << c.channels << "x" << c.bits
                                                              << " " << c.data_length;
        // The count stays binding even when it was taken from the file size, because that size is
        // known exactly.
        EXPECT_EQ(g_input.count_samples_carefully, 1);
        close_infile();
        remove(path.c_str());
    }
}

// From a stream the data length is taken as given, but an unknown one leaves the length
// unknown: the data runs to the end of the stream, however long.
TEST_F(InputFiles, WaveDataLengthFromAStream)
{
    // 3221225472 / 4 = 805306368 is reported although the stream holds 12 bytes, as there is no
    // file size to check it against. With an unknown length there is nothing to count down from,
    // so careful is 0.
    struct {
        int64_t data_length;
        uint32_t expected;
        int careful;
    } cases[] = {
        {3221225472LL, 805306368u, 1},
        {0, MUPA_UNKNOWN_NUM_SAMPLES, 0},
        {0xFFFFFFFFLL, MUPA_UNKNOWN_NUM_SAMPLES, 0},
    };
    for (const auto& c : cases) {
        wave_spec w;
        w.data = kStereo16;
        w.data_length = c.data_length;
        const std::string path = fixtures::write_fixture("stream.wav", fixtures::make_wave(w));
        // stdin is replaced in a child process, so later tests keep theirs. A failed EXPECT in the
        // child would not reach the parent, so the checks are joined into one exit status: 3 for a
        // failed setup, 4 for a wrong result. The read must return the 3 frames present, and the
        // next one 0.
        EXPECT_EXIT(
            {
                if (freopen(path.c_str(), "rb", stdin) == nullptr)
                    exit(3);
                g_frontend.input_format = input_unknown;
                init_infile(settings, "-");
                static int32_t block[2][1152];
                const int n = get_audio_block(settings, 1152, block, nullptr);
                const bool ok = g_frontend.input_format == input_wave &&
                                mupa_get_num_samples(settings) == c.expected &&
                                g_input.count_samples_carefully == c.careful && n == 3 &&
                                block[0][0] == 0x12340000 &&
                                get_audio_block(settings, 1152, block, nullptr) == 0;
                exit(ok ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "")
            << c.data_length;
        remove(path.c_str());
    }
}

TEST_F(InputFiles, RawLengthEstimateFromFileSize)
{
    // 441000 bytes / 4 bytes per stereo frame = 110250. In mono the same size gives 220500.
    const std::string path =
        fixtures::write_fixture("estimate.raw", std::vector<uint8_t>(441000, 0));
    g_frontend.input_format = input_raw;
    ::testing::internal::CaptureStderr();
    init_infile(settings, path.c_str());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mupa_get_num_samples(settings), 110250u);
    EXPECT_EQ(g_input.count_samples_carefully, 0);
    close_infile();
    remove(path.c_str());

    EXPECT_EQ(raw_length_estimate(441000, 1), 220500u);
    // A size of -1 stands for one that could not be found out.
    EXPECT_EQ(raw_length_estimate(-1, 2), MUPA_UNKNOWN_NUM_SAMPLES);
    // Too long to count in 32 bits: unknown rather than wrapped.
    EXPECT_EQ(raw_length_estimate(int64_t{1} << 40, 1), MUPA_UNKNOWN_NUM_SAMPLES);
}

TEST_F(InputFiles, MpegLengthEstimate)
{
    // Bytes, kbit/s and sample rate: 4000000 x 8 / 128000 = 250 seconds, and 250 x 44100 =
    // 11025000. The rows after it would divide by zero, start from no size, or pass 32 bits.
    EXPECT_EQ(mpeg_length_estimate(4000000, 128, 44100), 11025000u);
    EXPECT_EQ(mpeg_length_estimate(4000000, 0, 44100), MUPA_UNKNOWN_NUM_SAMPLES);
    EXPECT_EQ(mpeg_length_estimate(-1, 128, 44100), MUPA_UNKNOWN_NUM_SAMPLES);
    EXPECT_EQ(mpeg_length_estimate(int64_t{1} << 40, 8, 48000), MUPA_UNKNOWN_NUM_SAMPLES);
}

TEST_F(InputFiles, StandardInputHasUnknownLength)
{
    // stdin is a regular file here and its size could be looked up. The expected unknown length
    // shows that "-" is treated as a stream all the same.
    const std::string path = fixtures::write_fixture("stdin.raw", raw_big_endian());
    EXPECT_EXIT(
        {
            if (freopen(path.c_str(), "rb", stdin) == nullptr)
                exit(3);
            g_frontend.input_format = input_raw;
            init_infile(settings, "-");
            static int32_t block[2][1152];
            const int n = get_audio_block(settings, 1152, block, nullptr);
            const bool ok = g_input.musicin == stdin &&
                            mupa_get_num_samples(settings) == MUPA_UNKNOWN_NUM_SAMPLES && n == 3 &&
                            block[0][0] == 0x12340000;
            exit(ok ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "Assuming raw pcm input file");
    remove(path.c_str());
}

TEST_F(InputFiles, MissingFileAndDirectoryAreRefused)
{
    const std::string missing = fixtures::scratch_path("does_not_exist.wav");
    EXPECT_EXIT(init_infile(settings, missing.c_str()), ::testing::ExitedWithCode(1),
                "Could not find \"" + missing + "\"\\.");

    // On Linux fopen can open a directory for reading, and the error comes with the first read.
    // The opener has to tell the two apart itself to refuse it with the same message as a missing
    // file.
    const std::string dir = fixtures::scratch_path("a_directory.wav");
    mkdir(dir.c_str(), 0700);
    EXPECT_EXIT(init_infile(settings, dir.c_str()), ::testing::ExitedWithCode(1),
                "Could not find \"" + dir + "\"\\.");
    rmdir(dir.c_str());
}

// A FIFO is read as standard input is: raw data of unknown length (its size of 0
// bytes is no length), read to its end.
TEST_F(InputFiles, FifoIsReadAsAStreamOfUnknownLength)
{
    const std::string fifo = fixtures::scratch_path("a_fifo.raw");
    // mkfifo fails if the name exists, for example after a run that was cut short.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> bytes = raw_big_endian();
    EXPECT_EXIT(
        {
            const pid_t writer = fork();
            if (writer == 0) {
                alarm(30);  // never left behind waiting for a reader
                // Opening a FIFO for writing waits until a reader opens it, which is why the
                // writer needs its own process. Its end closes the FIFO, and that gives the reader
                // the end of the data.
                const int fd = open(fifo.c_str(), O_WRONLY);
                const bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                               ssize_t(bytes.size());
                // _exit skips the exit handlers and the flushing of stdio buffers copied by fork,
                // which exit would run a second time in this process.
                _exit(ok ? 0 : 1);
            }
            g_frontend.input_format = input_raw;
            init_infile(settings, fifo.c_str());
            static int32_t block[2][1152];
            const int n = get_audio_block(settings, 1152, block, nullptr);
            const bool ok = g_input.input_is_stream == 1 &&
                            mupa_get_num_samples(settings) == MUPA_UNKNOWN_NUM_SAMPLES && n == 3 &&
                            block[0][0] == 0x12340000;
            exit(ok ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "Assuming raw pcm input file");
    std::remove(fifo.c_str());
}

TEST_F(InputFiles, SowtByteOrderDoesNotCarryIntoTheNextFile)
{
    const std::string sowt = fixtures::write_fixture("first_sowt.aifc", aifc_sowt());
    const std::string plain = fixtures::write_fixture("second_plain.aiff", aiff_stereo16());
    static int32_t block[2][1152];

    init_infile(settings, sowt.c_str());
    ASSERT_GT(get_audio_block(settings, 1152, block, nullptr), 0);
    EXPECT_EQ(block[0][0], 0x12340000);
    close_infile();
    // The open of a "sowt" file needs a byte swap for that file alone, and after the close the
    // user's setting must read as before. If the swap carried over, the plain file below would
    // start with 0x34120000.
    EXPECT_EQ(g_frontend.swapbytes, 0);

    init_infile(settings, plain.c_str());
    ASSERT_GT(get_audio_block(settings, 1152, block, nullptr), 0);
    EXPECT_EQ(block[0][0], 0x12340000);
    close_infile();

    remove(sowt.c_str());
    remove(plain.c_str());
}

TEST_F(InputFiles, RawFallbackDoesNotCarryIntoTheNextFile)
{
    const std::string bad = fixtures::write_fixture("first_adpcm.wav", wave_adpcm());
    const std::string good = fixtures::write_fixture("second_good.wav", wave16());

    ::testing::internal::CaptureStderr();
    init_infile(settings, bad.c_str());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_frontend.input_format, input_raw);
    close_infile();
    // close_infile puts the request back in place of the kind that was found. Left at raw, the
    // good file would skip detection and count 56 / 4 = 14 samples, header included, instead of 3.
    EXPECT_EQ(g_frontend.input_format, input_unknown);

    init_infile(settings, good.c_str());
    EXPECT_EQ(g_frontend.input_format, input_wave);
    EXPECT_EQ(mupa_get_num_samples(settings), 3u);
    close_infile();

    // A raw request stays a raw request for every file.
    g_frontend.input_format = input_raw;
    ::testing::internal::CaptureStderr();
    init_infile(settings, good.c_str());
    close_infile();
    init_infile(settings, good.c_str());
    ::testing::internal::GetCapturedStderr();
    // This is the opposite case: raw was asked for and not fallen back to, so the close in between
    // must leave it alone.
    EXPECT_EQ(g_frontend.input_format, input_raw);
    close_infile();

    remove(bad.c_str());
    remove(good.c_str());
}

TEST_F(InputFiles, SameFileByNameDeviceAndInode)
{
    // Two files with equal content. They must count as different, since the device and inode
    // decide and not the bytes.
    const std::string a = fixtures::write_fixture("same_a.wav", wave16());
    const std::string b = fixtures::write_fixture("same_b.wav", wave16());
    const std::string dir = a.substr(0, a.rfind('/'));
    const std::string base = a.substr(a.rfind('/') + 1);
    const std::string dotted = dir + "/./" + base;
    const std::string hard = fixtures::scratch_path("same_hard.wav");
    const std::string soft = fixtures::scratch_path("same_soft.wav");
    ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), soft.c_str()), 0);
    const std::string missing = fixtures::scratch_path("same_missing.mp3");

    EXPECT_EQ(input_output_same_file(a.c_str(), a.c_str()), 1);
    EXPECT_EQ(input_output_same_file(a.c_str(), dotted.c_str()), 1);
    EXPECT_EQ(input_output_same_file(a.c_str(), hard.c_str()), 1);
    EXPECT_EQ(input_output_same_file(soft.c_str(), a.c_str()), 1);
    EXPECT_EQ(input_output_same_file(a.c_str(), b.c_str()), 0);
    // An output that does not exist yet cannot be the input, so a failed lookup means 0 and not an
    // error.
    EXPECT_EQ(input_output_same_file(a.c_str(), missing.c_str()), 0);
    EXPECT_EQ(input_output_same_file(a.c_str(), "-"), 0);
    EXPECT_EQ(input_output_same_file("-", "-"), 0);

    // Relative names too: "x.wav" and "./x.wav" from the scratch directory.
    char cwd[4096];
    // The working directory belongs to the whole process. It is saved and restored so that later
    // tests are not moved.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(input_output_same_file(base.c_str(), ("./" + base).c_str()), 1);
    ASSERT_EQ(chdir(cwd), 0);

    // A batch: the output of one file may be a later file's input.
    const char* batch[] = {b.c_str(), nullptr, soft.c_str()};
    // The null entry has to be skipped. The match is the third name, a symbolic link to the
    // output, so a count of 3 finds it and a count of 2 stops before it.
    EXPECT_EQ(output_is_an_input(a.c_str(), batch, 3), 1);
    EXPECT_EQ(output_is_an_input(a.c_str(), batch, 2), 0);
    EXPECT_EQ(output_is_an_input(missing.c_str(), batch, 3), 0);

    for (const std::string& p : {a, b, hard, soft})
        remove(p.c_str());
}

TEST_F(InputFiles, OutputNeverEmptiesTheOpenInput)
{
    const std::vector<uint8_t> bytes = wave16();
    const std::string in = fixtures::write_fixture("keep_me.wav", bytes);
    const std::string hard = fixtures::scratch_path("keep_me_link.wav");
    ASSERT_EQ(link(in.c_str(), hard.c_str()), 0);

    init_infile(settings, in.c_str());
    // Opening for writing empties a file at once, so the comparison with the open input has to
    // come first. The hard link shows that another name for the same file is refused too, and the
    // bytes are compared afterwards to prove that nothing was cut.
    EXPECT_EQ(init_outfile(hard.c_str(), 0), nullptr);
    EXPECT_EQ(init_outfile(in.c_str(), 0), nullptr);
    EXPECT_EQ(fixtures::read_file(in), bytes);

    const std::string out = fixtures::scratch_path("fresh_out.mp3");
    FILE* f = init_outfile(out.c_str(), 0);
    ASSERT_NE(f, nullptr);
    // Open for reading back too ("wb+").
    fputs("abc", f);
    // C requires a repositioning call between writing and reading on the same stream.
    rewind(f);
    EXPECT_EQ(getc(f), 'a');
    fclose(f);
    close_infile();

    EXPECT_EQ(init_outfile("-", 1), stdout);
    remove(in.c_str());
    remove(hard.c_str());
    remove(out.c_str());
}

// With "-" there is no input name to compare, so the check must look at the file behind the stdin
// descriptor.
TEST_F(InputFiles, StandardInputRedirectedFromTheOutputIsTheSameFile)
{
    const std::string path = fixtures::write_fixture("stdin_same.wav", wave16());
    EXPECT_EXIT(
        {
            if (freopen(path.c_str(), "rb", stdin) == nullptr)
                exit(3);
            exit(input_output_same_file("-", path.c_str()) == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    remove(path.c_str());
}

TEST(WaveHeader, FortyFourBytes)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteWaveHeader(f, 0x7FFFFFFFu, 44100, 2, 16), 0);
    // The largest length used for decoded output: adding 36 gives 4294967284, which still fits the
    // 32-bit RIFF field. The width of 12 checks the rounding up to whole bytes.
    EXPECT_EQ(WriteWaveHeader(f, 4294967248u, 22050, 1, 12), 0);
    fflush(f);
    rewind(f);
    std::vector<uint8_t> got(88);
    ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
    EXPECT_EQ(getc(f), EOF);
    fclose(f);

    std::vector<uint8_t> want;
    // Builds the expected header field by field. Bytes per sample round up, (12 + 7) / 8 = 2,
    // while the bits field keeps 12. The byte rate follows: 44100 x 2 x 2 = 176400 for the first
    // header and 22050 x 1 x 2 = 44100 for the second.
    auto header = [&want](uint32_t len, uint32_t rate, uint32_t ch, uint32_t bits) {
        const uint32_t bytes = (bits + 7) / 8;
        fixtures::put_id(want, "RIFF");
        fixtures::put_le32(want, len + 36u);
        fixtures::put_id(want, "WAVE");
        fixtures::put_id(want, "fmt ");
        fixtures::put_le32(want, 16);
        fixtures::put_le16(want, 1);
        fixtures::put_le16(want, ch);
        fixtures::put_le32(want, rate);
        fixtures::put_le32(want, rate * ch * bytes);
        fixtures::put_le16(want, ch * bytes);
        fixtures::put_le16(want, bits);
        fixtures::put_id(want, "data");
        fixtures::put_le32(want, len);
    };
    header(0x7FFFFFFFu, 44100, 2, 16);
    header(4294967248u, 22050, 1, 12);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[4], 0x23);
    EXPECT_EQ(got[7], 0x80);                            // RIFF length 0x80000023
    EXPECT_EQ(got[44 + 4], 0xF4);                       // 4294967284 = 0xFFFFFFF4
    EXPECT_EQ(got[44 + 34], 12);                        // bits as given
    EXPECT_EQ(got[44 + 32], 2);                         // block align: 2 bytes per sample
}

TEST(WaveHeader, ReportsAStreamError)
{
    FILE* f = fopen("/dev/null", "rb");  // writes fail on a stream opened for reading
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteWaveHeader(f, 0, 44100, 2, 16), -1);
    fclose(f);
}

TEST(Fskip, SeeksOrReadsForward)
{
    int fds[2];
    // A pipe cannot seek, so fskip has to read and drop bytes here. The temporary file further
    // down covers the seeking path.
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> bytes(10000);
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = uint8_t(k * 7);
    // Nobody reads yet, so the write must fit the pipe's buffer or it would block. The 10000 bytes
    // are well below the usual 64 KiB on Linux.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // While a write end is open, a read past the data waits for more. Closing it lets the last
    // skip below meet the end of the data.
    close(fds[1]);
    FILE* p = fdopen(fds[0], "rb");
    ASSERT_NE(p, nullptr);

    EXPECT_EQ(fskip(p, 0, SEEK_CUR), 0);
    EXPECT_EQ(fskip(p, 9000, SEEK_CUR), 0);  // in pieces of at most 4096
    // Neighbouring bytes differ by 7, so a skip that is off by one shows: byte 9000 is 63000 mod
    // 256 = 24, and the next one is 31.
    EXPECT_EQ(getc(p), bytes[9000]);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fskip(p, -5, SEEK_CUR), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "fskip problem: Mostly the return status of functions is not evaluate so it is "
              "more secure to polute <stderr>.\n");
    // After 9000 skipped and one read, 999 bytes are left. Running out before the full distance is
    // a failure, not a short success.
    EXPECT_EQ(fskip(p, 5000, SEEK_CUR), -1);  // ends early
    fclose(p);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, 100, f);
    rewind(f);
    EXPECT_EQ(fskip(f, 50, SEEK_CUR), 0);
    EXPECT_EQ(ftell(f), 50);
    // The offset is relative and may be negative on a stream that can seek: 50 - 20 = 30.
    EXPECT_EQ(fskip(f, -20, SEEK_CUR), 0);
    EXPECT_EQ(ftell(f), 30);
    fclose(f);
}

TEST_F(InputFiles, CloseFailureEndsWithStatus2)
{
    // With its descriptor closed, fclose on the stream fails. Status 2 sets this apart from the 1
    // used when an input cannot be opened, and the exit(0) is reached only if close_infile
    // returns.
    const std::string path = fixtures::write_fixture("close_fail.wav", wave16());
    EXPECT_EXIT(
        {
            init_infile(settings, path.c_str());
            close(fileno(g_input.musicin));  // the stream's descriptor is gone
            close_infile();
            exit(0);
        },
        ::testing::ExitedWithCode(2), "Could not close audio input file");
    remove(path.c_str());
}

TEST_F(InputFiles, AiffCheckMessages)
{
    // The empty braces set the remaining fields to zero, and the block size must be 0 for the
    // header to pass.
    aiff_info ok = {};
    ok.channels = 2;
    ok.sample_size = 16;
    ok.sample_rate = 44100.0;
    EXPECT_EQ(aiff_check2("x.aif", &ok), 0);

    // The rows fill aiff_info by position, so a change in its field order changes what they test.
    // The first number is the channel count, the third the sample size, the fourth the rate and
    // the last the block size.
    struct {
        aiff_info info;
        const char* message;
    } bad[] = {
        {{2, 0, 8, 44100.0, 0, 0, 0}, "Sound data is not 16 bits in 'x.aif'\n"},
        {{3, 0, 16, 44100.0, 0, 0, 0}, "Sound data is not mono or stereo in 'x.aif'\n"},
        {{0, 0, 16, 44100.0, 0, 0, 0}, "Sound data is not mono or stereo in 'x.aif'\n"},
        {{1, 0, 16, 44100.0, 0, 0, 4}, "Block size is not 0 bytes in 'x.aif'\n"},
        // The first failing check speaks.
        {{3, 0, 24, 44100.0, 0, 0, 4}, "Sound data is not 16 bits in 'x.aif'\n"},
    };
    for (const auto& b : bad) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(aiff_check2("x.aif", &b.info), 1);
        // An exact comparison, so a second complaint about the same header would fail the test as
        // well.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), b.message);
    }
}

TEST(FrontendSettings, InitialValuesAndPassReset)
{
    frontend_settings fs;
    frontend_settings_init(&fs);
    EXPECT_EQ(fs.silent, 0);
    EXPECT_EQ(fs.brhist, 1);
    EXPECT_EQ(fs.update_interval, 0.0f);
    EXPECT_EQ(fs.enc_delay, -1);
    EXPECT_EQ(fs.enc_padding, -1);
    EXPECT_EQ(fs.in_bitwidth, 16);
    EXPECT_EQ(fs.in_signed, 1);
    EXPECT_EQ(fs.input_format, input_unknown);

    // Each field gets a value that differs from its initial one, so the checks after the reset can
    // tell a field that was put back from one that was left alone.
    fs.silent = 10;
    fs.brhist = 0;
    fs.disable_wav_header = 1;
    fs.mp3_delay = 5;
    fs.mp3_delay_set = 1;
    fs.enc_delay = 576;
    fs.enc_padding = 1000;
    fs.update_interval = 3.0f;
    fs.swapbytes = 1;
    fs.input_format = input_raw;
    fs.in_bitwidth = 24;
    // The reset returns the listed fields to their initial values, which need not be 0: brhist
    // goes back to 1 and the delay and padding to -1. What describes the input, such as swapbytes,
    // input_format and in_bitwidth, has to outlast it.
    frontend_settings_reset_pass(&fs);
    EXPECT_EQ(fs.silent, 0);
    EXPECT_EQ(fs.brhist, 1);
    EXPECT_EQ(fs.disable_wav_header, 0);
    EXPECT_EQ(fs.mp3_delay, 0);
    EXPECT_EQ(fs.mp3_delay_set, 0);
    EXPECT_EQ(fs.enc_delay, -1);
    EXPECT_EQ(fs.enc_padding, -1);
    // These survive a pass.
    EXPECT_EQ(fs.update_interval, 3.0f);
    EXPECT_EQ(fs.swapbytes, 1);
    EXPECT_EQ(fs.input_format, input_raw);
    EXPECT_EQ(fs.in_bitwidth, 24);
}

}  // namespace
