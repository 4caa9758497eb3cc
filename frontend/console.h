// The console the progress display writes to: the stream, its width, the cursor-up
// sequence and the buffer standard error gets while encoding.
#ifndef MUPA_CONSOLE_H
#define MUPA_CONSOLE_H

#include <cstdio>

struct console_record {
    FILE* console_stream;       // histogram and totals (standard error)
    FILE* error_stream;         // brhist_init's range messages (standard error)
    int display_width;          // characters per console line
    char cursor_up[10];         // moves the cursor one line up
    char console_buffer[1024];  // full buffer of standard error
};

extern console_record Console_IO;

// Points both streams at standard error, width 80, cursor-up ESC [ A.
void console_reset();

// Gives standard error the 1024-byte full buffer. Does its work once per process
// (setvbuf is only sound before a stream's first output): later calls do nothing.
void console_use_stderr_buffer();

#endif
