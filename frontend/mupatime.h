// Platform services of the front end: processor and wall-clock time for the progress
// display, binary mode for the standard streams, and the size of a named file.
#ifndef MUPA_MUPATIME_H
#define MUPA_MUPATIME_H

#include <cstdint>
#include <cstdio>

// Processor time used by the process, in seconds.
double GetCPUTime();
// Wall-clock time in seconds (with MUPA_NO_PAGER: whole seconds).
double GetRealTime();

// A replacement clock for tests (the progress display with fixed clocks). Null puts
// the platform's clock back.
typedef double (*mupa_clock_source)();
void mupa_set_cpu_time_source(mupa_clock_source source);
void mupa_set_real_time_source(mupa_clock_source source);

// Switches the stream to binary mode (nothing to do on this platform); always 0.
int mupa_set_stream_binary_mode(FILE* fp);

// The size in bytes of the named file, or -1 when it cannot be examined.
int64_t mupa_get_file_size(const char* filename);

#endif
