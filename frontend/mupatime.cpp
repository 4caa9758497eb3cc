/*
 * Supplies the front end's clocks and file queries through POSIX calls, with both time getters
 * going through a replaceable function pointer that starts at the platform's clock and is shared
 * without locking.
 */
#include "mupatime.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

namespace {

double platform_cpu_time()
{
    // clock() counts processor time, so the value barely moves while the process waits for input.
    return static_cast<double>(clock()) / static_cast<double>(CLOCKS_PER_SEC);
}

double platform_real_time()
{
#ifdef MUPA_NO_PAGER
    // Calendar time in whole seconds, as an unsigned 32-bit count.
    return static_cast<double>(static_cast<uint32_t>(time(nullptr)));
#else
    struct timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
#endif
}

mupa_clock_source cpu_time_source = platform_cpu_time;
mupa_clock_source real_time_source = platform_real_time;

}  // namespace

double GetCPUTime()
{
    return cpu_time_source();
}

double GetRealTime()
{
    return real_time_source();
}

void mupa_set_cpu_time_source(mupa_clock_source source)
{
    cpu_time_source = source ? source : platform_cpu_time;
}

void mupa_set_real_time_source(mupa_clock_source source)
{
    real_time_source = source ? source : platform_real_time;
}

int mupa_set_stream_binary_mode(FILE* fp)
{
    // POSIX streams make no text/binary distinction.
    (void)fp;
    return 0;
}

int64_t mupa_get_file_size(const char* filename)
{
    // A pipe or device passes stat as well, so a result of 0 or more does not prove a regular
    // file.
    struct stat sb;
    if (filename == nullptr || stat(filename, &sb) != 0)
        return -1;
    return static_cast<int64_t>(sb.st_size);
}
