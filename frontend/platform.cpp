// Process priority through setpriority and the long help's pager through popen.
#include "platform.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Null selects the setpriority route; a hook set here takes its place entirely.
mupa_priority_hook g_priority_hook = nullptr;

// The 0 stands for the calling process. The result is setpriority's own, 0 or -1; raising priority
// commonly needs extra privileges.
int platform_set_priority(int priority_class, int delta)
{
    return setpriority(PRIO_PROCESS, 0, mupa_priority_nice(priority_class, delta));
}

}  // namespace

// Clamping comes first, then integer division truncates toward zero: a delta of 16 gives 19 -
// 64/31 = 17 for the idle class and -160/31 = -5 for the others.
int mupa_priority_nice(int priority_class, int delta)
{
    if (delta < -31) delta = -31;
    if (delta > 31) delta = 31;
    if (priority_class == priority_class_idle)
        return 19 - (delta * 4) / 31;   // 0 -> 19, +31 -> 15
    return -(delta * 10) / 31;          // -31 -> 10, 0 -> 0, +31 -> -10
}

int mupa_set_process_priority(int priority_class, int delta)
{
    // The hook receives delta as passed, before any clamping.
    if (g_priority_hook != nullptr)
        return g_priority_hook(priority_class, delta);
    return platform_set_priority(priority_class, delta);
}

void mupa_set_priority_hook(mupa_priority_hook hook) { g_priority_hook = hook; }

int mupa_program_in_path(const char* name)
{
    if (name == nullptr || name[0] == '\0') return 0;
    // A name with a slash is taken as a path and PATH is not searched.
    if (std::strchr(name, '/') != nullptr) return access(name, X_OK) == 0 ? 1 : 0;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return 0;
    const std::string all(path);
    size_t start = 0;
    // Walks the colon-separated entries, including the last one, which has no colon after it:
    // "/bin::/opt" tries /bin, the current directory and /opt.
    for (;;) {
        const size_t end = all.find(':', start);
        std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";  // an empty PATH entry is the current directory
        const std::string candidate = dir + "/" + name;
        struct stat st;
        // Directories can pass the X_OK test too, so the regular-file check is needed to rule them
        // out.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return 1;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 0;
}

int mupa_write_through_pager(void (*writer)(FILE* stream, void* context), void* context)
{
    if (writer == nullptr) return -1;
    // popen always starts the shell; find out first whether the pager exists at all.
    if (!mupa_program_in_path("less")) return -1;

    struct sigaction ignore;
    struct sigaction previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // If the user quits the pager early, further writes would raise SIGPIPE and end the process;
    // ignored, they merely fail. The old action is kept for restoring.
    sigaction(SIGPIPE, &ignore, &previous);

    // Pushes out pending text so that it appears ahead of the pager's output.
    std::fflush(stdout);
    std::fflush(stderr);
    int result = -1;
    FILE* pipe = popen(MUPA_PAGER_COMMAND, "w");
    if (pipe != nullptr) {
        writer(pipe, context);
        std::fflush(pipe);
        // Waits until the pager exits, so the call blocks while the user reads.
        const int status = pclose(pipe);
        // 126/127: the shell could not run the pager, so nothing was shown.
        const bool not_run = status == -1 ||
                             (WIFEXITED(status) && (WEXITSTATUS(status) == 126 ||
                                                    WEXITSTATUS(status) == 127));
        result = not_run ? -1 : 0;
    }
    // Runs whether or not popen succeeded, and after pclose, whose final flush can still write to
    // the pipe.
    sigaction(SIGPIPE, &previous, nullptr);
    return result;
}
