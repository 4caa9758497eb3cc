/*
 * Holds the console record that the progress display writes through, and sets up standard error
 * for it.
 */
#include "console.h"

#include <cstring>

console_record Console_IO = {nullptr, nullptr, 80, {'\033', '[', 'A', '\0'}, {}};

namespace {
bool stderr_buffered = false;
}

void console_reset()
{
    Console_IO.console_stream = stderr;
    Console_IO.error_stream = stderr;
    Console_IO.display_width = 80;
    std::memset(Console_IO.cursor_up, 0, sizeof Console_IO.cursor_up);
    std::memcpy(Console_IO.cursor_up, "\033[A", 3);
}

void console_use_stderr_buffer()
{
    if (stderr_buffered)
        return;
    stderr_buffered = true;
    // The stream keeps using this buffer after the call, so it has to live in the global record.
    setvbuf(stderr, Console_IO.console_buffer, _IOFBF, sizeof Console_IO.console_buffer);
}
