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

void remove_dir() {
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
        std::atexit(remove_dir);
    }
    return path.c_str();
}
