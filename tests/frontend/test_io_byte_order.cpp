// Byte-order readers and writers, the 80-bit extended conversion, and the platform
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "byte_io.h"
#include "mupatime.h"

namespace {

// A temporary stream holding the given bytes, positioned at the start.
FILE* stream_of(const std::vector<uint8_t>& bytes)
{
    // The file comes from tmpfile, which opens it for both writing and reading and removes it once
    // it is closed, so a test only has to call fclose.
    FILE* f = tmpfile();
    if (f == nullptr)
        return nullptr;
    // An empty vector may return a null data pointer, so the write is skipped; the stream is then
    // at its end from the first read.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    // A stream open for update needs a positioning call between a write and a read. This one also
    // sets the position to byte 0.
    rewind(f);
    return f;
}

// Reads back everything written to the stream, from its first byte, and leaves the position at the
// end. The caller still owns and closes the stream.
std::vector<uint8_t> contents(FILE* f)
{
    fflush(f);
    rewind(f);
    std::vector<uint8_t> out;
    // Held as an int so that a stored byte 0xFF (255) stays distinct from EOF. With a char the
    // loop could stop at the first 0xFF, and WritersByOrder writes several.
    int c;
    while ((c = getc(f)) != EOF)
        out.push_back(uint8_t(c));
    return out;
}

// One reader call: the bytes of the stream, the function to apply and the value it must return.
// Readers share the signature int(FILE*), so one test body serves them whatever their width or
// order.
struct read_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int (*reader)(FILE*);
    int expected;
};

// GoogleTest finds this overload by argument lookup and prints the case name in a failure instead
// of a dump of the object's bytes.
void PrintTo(const read_case& c, std::ostream* os)
{
    *os << c.name;
}

class ReadIntegers : public ::testing::TestWithParam<read_case> {};

TEST_P(ReadIntegers, ValueAndSign)
{
    const read_case& c = GetParam();
    FILE* f = stream_of(c.bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.reader(f), c.expected);
    fclose(f);
}

// The extremes check sign extension: 0x80 0x00 read high byte first is 0x8000, which must come out
// as -32768 and not 32768. At the end of the stream the missing bytes count as 0xFF, so an empty
// stream gives -1 at 8, 16 and 32 bits.
INSTANTIATE_TEST_SUITE_P(
    ByteIo, ReadIntegers,
    ::testing::Values(
        read_case{"LowHighMax", {0xFF, 0x7F}, Read16BitsLowHigh, 32767},
        read_case{"LowHighMin", {0x00, 0x80}, Read16BitsLowHigh, -32768},
        read_case{"HighLowMin", {0x80, 0x00}, Read16BitsHighLow, -32768},
        read_case{"HighLowPlain", {0x12, 0x34}, Read16BitsHighLow, 0x1234},
        read_case{"Bits24Min", {0x80, 0x00, 0x00}, Read24BitsHighLow, -8388608},
        read_case{"Bits24Max", {0x7F, 0xFF, 0xFF}, Read24BitsHighLow, 8388607},
        read_case{"RiffHighLow", {'R', 'I', 'F', 'F'}, Read32BitsHighLow, 0x52494646},
        read_case{"RiffLowHigh", {'R', 'I', 'F', 'F'}, Read32Bits, 0x46464952},
        read_case{"Negative32", {0xFE, 0xFF, 0xFF, 0xFF}, Read32Bits, -2},
        read_case{"ByteSigned", {0x80}, ReadByte, -128},
        read_case{"ByteAtEnd", {}, ReadByte, -1},
        read_case{"Read16AtEnd", {}, Read16BitsLowHigh, -1},
        read_case{"Read32AtEnd", {}, Read32BitsHighLow, -1},
        // One byte left: the three missing bytes read as 0xFF.
        read_case{"Read32OneByteLeft", {0x5A}, Read32Bits, int(0xFFFFFF5Au)}),
    [](const ::testing::TestParamInfo<read_case>& info) { return std::string(info.param.name); });

TEST(ByteIo, ReadBytesStopsAtEndAndLeavesTheRest)
{
    FILE* f = stream_of({1, 2, 3});
    ASSERT_NE(f, nullptr);
    char buf[10];
    // The filler 0x55 shows which elements were stored: three data bytes, then one 0xFF from the
    // read that met the end, and nothing after that.
    for (char& b : buf)
        b = 0x55;
    ReadBytes(f, buf, 10);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(static_cast<unsigned char>(buf[3]), 0xFF);
    for (int k = 4; k < 10; ++k)
        EXPECT_EQ(buf[k], 0x55) << k;
    EXPECT_TRUE(feof(f));
    fclose(f);
}

TEST(ByteIo, ReadBytesSwappedReversesWhatWasStored)
{
    FILE* f = stream_of({1, 2, 3, 4, 5});
    ASSERT_NE(f, nullptr);
    char buf[4];
    ReadBytesSwapped(f, buf, 4);
    EXPECT_EQ(std::vector<char>(buf, buf + 4), (std::vector<char>{4, 3, 2, 1}));
    // At the end: 5 and the 0xFF of the read that met the end, reversed; buf[2..] kept.
    char tail[4] = {9, 9, 9, 9};
    ReadBytesSwapped(f, tail, 4);
    EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xFF);
    EXPECT_EQ(tail[1], 5);
    EXPECT_EQ(tail[2], 9);
    EXPECT_EQ(tail[3], 9);
    fclose(f);
}

struct extended_case {
    const char* name;
    std::vector<uint8_t> bytes;
    double expected;
};

void PrintTo(const extended_case& c, std::ostream* os)
{
    *os << c.name;
}

// The type only carries the parameter; there is no set-up, as a conversion depends on nothing but
// its ten bytes.
class IeeeExtended : public ::testing::TestWithParam<extended_case> {};

TEST_P(IeeeExtended, Converts)
{
    const extended_case& c = GetParam();
    const double v = ConvertFromIeeeExtended(c.bytes.data());
    EXPECT_EQ(v, c.expected);
    // The sign is compared separately because -0.0 == 0.0 holds, so the NegativeZero case would
    // pass the value check even with its sign lost.
    EXPECT_EQ(std::signbit(v), std::signbit(c.expected));
    // The stream reader gives the same.
    FILE* f = stream_of(c.bytes);
    ASSERT_NE(f, nullptr);
    const double r = ReadIeeeExtendedHighLow(f);
    EXPECT_EQ(r, c.expected);
    fclose(f);
}

// Rate44100 by hand: the exponent 0x400E less the bias 16383 is 15, and the mantissa starts with
// 0xAC44, which is 44100 / 32768 with the leading bit worth 1; times 2^15 that is 44100. In
// LowerMantissaWord the single bit of the lower word is worth 2^-32.
INSTANTIATE_TEST_SUITE_P(
    ByteIo, IeeeExtended,
    ::testing::Values(
        extended_case{"Rate44100", {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100.0},
        extended_case{"Rate32000", {0x40, 0x0D, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, 32000.0},
        extended_case{"Zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0},
        extended_case{"NegativeZero", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -0.0},
        extended_case{"InfinityAnyMantissa", {0x7F, 0xFF, 0x12, 0x34, 0, 0, 0, 0, 0, 1}, HUGE_VAL},
        extended_case{"NegativeInfinity", {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, -HUGE_VAL},
        extended_case{"LowerMantissaWord", {0x3F, 0xFF, 0xC0, 0, 0, 0, 0x80, 0, 0, 0},
                      1.5 + std::ldexp(1.0, -32)},
        extended_case{"Negative8000", {0xC0, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}, -8000.0}),
    [](const ::testing::TestParamInfo<extended_case>& info) {
        return std::string(info.param.name);
    });

TEST(ByteIo, FixtureExtendedRoundTrips)
{
    for (double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
        const auto b = fixtures::ieee_extended(rate);
        EXPECT_EQ(ConvertFromIeeeExtended(b.data()), rate);
    }
}

TEST(ByteIo, WritersByOrder)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Only the low eight bits are written, so 0x1AB leaves the byte 0xAB.
    Write8Bits(f, 0x1AB);
    Write16BitsLowHigh(f, 0x1234);
    Write16BitsHighLow(f, 0x1234);
    Write32Bits(f, 0x01020304);
    Write32BitsLowHigh(f, -2);
    Write32BitsHighLow(f, 0x01020304);
    const char run[3] = {'a', 'b', 'c'};
    WriteBytes(f, run, 3);
    WriteBytesSwapped(f, run, 3);
    // A count of zero or below must write nothing; a stray byte from these four calls would show
    // in the exact comparison below.
    WriteBytes(f, run, 0);
    WriteBytes(f, run, -4);
    WriteBytesSwapped(f, run, 0);
    WriteBytesSwapped(f, run, -1);
    EXPECT_EQ(contents(f),
              (std::vector<uint8_t>{0xAB, 0x34, 0x12, 0x12, 0x34, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF,
                                    0xFF, 1, 2, 3, 4, 'a', 'b', 'c', 'c', 'b', 'a'}));
    fclose(f);
}

TEST(ByteIo, ReadsMixWithBufferedIo)
{
    FILE* f = stream_of({0x01, 0x02, 0x03, 0x04, 0x05});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(getc(f), 0x01);
    EXPECT_EQ(Read16BitsHighLow(f), 0x0203);
    // One byte by getc and two by the reader make position 3. A reader that fetched ahead on its
    // own would leave another position and spoil the fread that follows.
    EXPECT_EQ(ftell(f), 3);
    unsigned char rest[2];
    EXPECT_EQ(fread(rest, 1, 2, f), 2u);
    EXPECT_EQ(rest[1], 0x05);
    fclose(f);
}

double fixed_cpu()
{
    return 12.5;
}

double fixed_real()
{
    return 1000.25;
}

TEST(PlatformHelpers, ClocksCanBeReplacedAndRestored)
{
    mupa_set_cpu_time_source(fixed_cpu);
    mupa_set_real_time_source(fixed_real);
    EXPECT_EQ(GetCPUTime(), 12.5);
    EXPECT_EQ(GetRealTime(), 1000.25);
    // A null source brings back the built-in clock. Both replacements are process-wide, so they
    // must be undone here or later tests would read the fixed times.
    mupa_set_cpu_time_source(nullptr);
    mupa_set_real_time_source(nullptr);
    const double cpu = GetCPUTime();
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 1e6);
    // Wall-clock time of today: well past 2001 in seconds.
    EXPECT_GT(GetRealTime(), 1e9);
#ifdef MUPA_NO_PAGER
    // In this configuration the real-time clock counts whole seconds, so its value equals its own
    // floor.
    EXPECT_EQ(GetRealTime(), std::floor(GetRealTime()));
#endif
}

TEST(PlatformHelpers, FileSize)
{
    const std::string path = fixtures::write_fixture("size_probe.bin", std::vector<uint8_t>(1234, 7));
    EXPECT_EQ(mupa_get_file_size(path.c_str()), 1234);
    EXPECT_EQ(mupa_get_file_size((path + ".missing").c_str()), -1);
    remove(path.c_str());
}

TEST(PlatformHelpers, FileSizeBeyond32Bits)
{
    // A sparse file of 5 GiB: its size must not wrap.
    const std::string path = fixtures::scratch_path("sparse_probe.bin");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The shift is done in 64 bits: 5 * 2^30 is 5368709120, more than a 32-bit integer holds.
    const int64_t size = int64_t{5} << 30;
    if (fseeko(f, off_t(size - 1), SEEK_SET) != 0 || putc(0, f) == EOF) {
        fclose(f);
        remove(path.c_str());
        GTEST_SKIP() << "scratch file system cannot hold a sparse 5 GiB file";
    }
    // Closing flushes the one buffered byte at offset size - 1, which gives the file its full
    // length, so it has to come before the size query.
    fclose(f);
    EXPECT_EQ(mupa_get_file_size(path.c_str()), size);
    remove(path.c_str());
}

TEST(PlatformHelpers, BinaryModeIsANoOp)
{
    EXPECT_EQ(mupa_set_stream_binary_mode(stdout), 0);
    EXPECT_EQ(mupa_set_stream_binary_mode(stdin), 0);
}

}  // namespace
