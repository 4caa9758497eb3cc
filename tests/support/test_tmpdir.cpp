#include "test_tmpdir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string& dir_path() {
    static std::string path;
    return path;
}

pid_t& owner_pid() {
    static pid_t pid = 0;
    return pid;
}

// Only the process that made the directory removes it: a death test's child that ends
// with exit() runs this handler too, and must leave its parent's files alone.
void remove_dir() {
    if (getpid() != owner_pid()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_path(), ec);
}

}  // namespace

const char* mupa_test_tmpdir() {
    std::string& path = dir_path();
    if (path.empty()) {
        path = std::string(MUPA_TEST_TMPROOT) + "/" + std::to_string(getpid());
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        owner_pid() = getpid();
        std::atexit(remove_dir);
    }
    return path.c_str();
}
