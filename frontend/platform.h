// Platform layer of the option parser: process priority and the pager of the long help.
#ifndef MUPA_PLATFORM_H
#define MUPA_PLATFORM_H

#include <cstdio>

// Priority classes of the priority option (with a delta of -31..+31 inside the class).
enum priority_class : int {
    priority_class_idle = 1,     // runs only when nothing else wants the processor
    priority_class_regular = 2   // the normal class; delta 0 is the usual priority
};

// The nice value a class and delta map onto: idle 0 -> 19, idle +31 -> 15,
// regular -31 -> 10, regular 0 -> 0, regular +31 -> -10 (monotonic in between).
int mupa_priority_nice(int priority_class, int delta);

// Sets this process's priority; the result of setpriority (0 or -1) is returned
// for the curious, but the priority option ignores it (an unprivileged process may
// not raise its priority, and that is fine).
int mupa_set_process_priority(int priority_class, int delta);

// A replacement for the priority call (tests: record instead of renicing the test
// program). Null puts the platform's call back.
typedef int (*mupa_priority_hook)(int priority_class, int delta);
void mupa_set_priority_hook(mupa_priority_hook hook);

// The pager command of the long help.
constexpr const char* MUPA_PAGER_COMMAND = "less -Mqc";

// 1 when an executable of that name lies in one of the PATH directories, else 0.
int mupa_program_in_path(const char* name);

// Runs writer(stream, context) with the stream being a pipe into the pager.
// SIGPIPE is ignored meanwhile (a pager quit early makes the writes fail quietly).
// Returns 0 when the pager ran; -1 when it is missing or could not be started, in
// which case nothing was shown and the caller writes the text elsewhere.
int mupa_write_through_pager(void (*writer)(FILE* stream, void* context), void* context);

#endif
