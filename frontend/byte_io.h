// Integers of fixed width and byte order, and runs of bytes, on buffered C streams;
// and the 80-bit IEEE extended numbers of AIFF files.
//
// "LowHigh" is least significant byte first, "HighLow" most significant first;
// Read32Bits and Write32Bits without a suffix are little-endian. Every routine moves
// one byte at a time through the stream's buffer, so it mixes freely with other
// buffered I/O on the same stream. A byte read at end of file (or after a read
// error) counts as 0xFF; the readers report nothing, the stream's indicators tell.
#ifndef MUPA_BYTE_IO_H
#define MUPA_BYTE_IO_H

#include <cstdio>

int ReadByte(FILE* fp);            // -128..127
int Read16BitsLowHigh(FILE* fp);   // -32768..32767
int Read16BitsHighLow(FILE* fp);
int Read24BitsHighLow(FILE* fp);   // -8388608..8388607
int Read32Bits(FILE* fp);          // little-endian, two's complement
int Read32BitsHighLow(FILE* fp);   // big-endian, two's complement

// Reads up to n bytes into p in the order read; stops after the read that meets end
// of file (which stores 0xFF); the rest of the buffer is left untouched.
void ReadBytes(FILE* fp, char* p, int n);
// As ReadBytes, then reverses the bytes actually stored.
void ReadBytesSwapped(FILE* fp, char* p, int n);

// Reads 10 bytes and converts them as ConvertFromIeeeExtended.
double ReadIeeeExtendedHighLow(FILE* fp);
// 80-bit IEEE extended number, most significant byte first, to double. Exponent 0x7FFF
// gives infinity whatever the mantissa holds (there is no not-a-number result).
double ConvertFromIeeeExtended(const unsigned char* bytes);

void Write8Bits(FILE* fp, int i);
void Write16BitsLowHigh(FILE* fp, int i);
void Write16BitsHighLow(FILE* fp, int i);
void Write32Bits(FILE* fp, int i);
void Write32BitsLowHigh(FILE* fp, int i);
void Write32BitsHighLow(FILE* fp, int i);
// n bytes in memory order; nothing for n <= 0.
void WriteBytes(FILE* fp, const char* p, int n);
// n bytes from the last to the first; nothing for n <= 0.
void WriteBytesSwapped(FILE* fp, const char* p, int n);

#endif
