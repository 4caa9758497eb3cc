// Reporting a failed check of a fuzz target: the message goes to a copy of standard error
// taken at start-up (libFuzzer's -close_fd_mask=2 silences the code under test, not the
// target's own findings), then the run aborts so that libFuzzer saves the input.
#ifndef MUPA_FUZZ_REPORT_H
#define MUPA_FUZZ_REPORT_H

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz_report {

inline int& report_fd()
{
    static int fd = -1;
    return fd;
}

// Call from LLVMFuzzerInitialize, before libFuzzer closes standard error.
inline void keep_stderr()
{
    if (report_fd() < 0)
        report_fd() = dup(2);
}

[[noreturn]] inline void fail(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const int fd = report_fd() >= 0 ? report_fd() : 2;
    if (n > 0) {
        const size_t len = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
        (void)!write(fd, "fuzz check failed: ", 19);
        (void)!write(fd, text, len);
        (void)!write(fd, "\n", 1);
    }
    abort();
}

}  // namespace fuzz_report

#endif
