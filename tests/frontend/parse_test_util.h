// Helpers of the option-parser and help-text tests: captured standard streams, runs
// in a child process, and a command line with its name buffers and gapless list.
#ifndef MUPA_TESTS_PARSE_TEST_UTIL_H
#define MUPA_TESTS_PARSE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend_test_env.h"
#include "parse.h"
#include "platform.h"

namespace parse_test {

inline std::string read_all(FILE* f)
{
    std::string s;
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

struct captured {
    int result = 0;
    std::string out;
    std::string err;
};

// Runs f with standard output and standard error redirected into temporary files.
template <typename F>
captured capture(F f)
{
    captured c;
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* to = std::tmpfile();
    FILE* te = std::tmpfile();
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(to), 1);
    dup2(fileno(te), 2);
    c.result = f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    c.out = read_all(to);
    c.err = read_all(te);
    std::fclose(to);
    std::fclose(te);
    return c;
}

struct child_result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs f in a child process (standard input from /dev/null, the standard streams into
// temporary files); the child exits with f's result, or earlier through exit().
template <typename F>
child_result run_in_child(F f)
{
    child_result r;
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* to = std::tmpfile();
    FILE* te = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* devnull = std::fopen("/dev/null", "r");
        if (devnull != nullptr) dup2(fileno(devnull), 0);
        dup2(fileno(to), 1);
        dup2(fileno(te), 2);
        const int status = f();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_all(to);
    r.err = read_all(te);
    std::fclose(to);
    std::fclose(te);
    return r;
}

// The exit status the driver gives a command-line pass's result.
inline int status_of(int parse_result) { return parse_result == 0 || parse_result == -2 ? 0 : 1; }

// A command line: word 0 is the program name; buffers as the driver keeps them.
struct command_line {
    explicit command_line(std::vector<std::string> words_in, int capacity = MUPA_MAX_NOGAP)
        : words(std::move(words_in)), in(MUPA_PATH_BUFFER, 'X'), out(MUPA_PATH_BUFFER, 'X'),
          list_storage(static_cast<size_t>(capacity), std::vector<char>(MUPA_PATH_BUFFER, 'X')),
          count(capacity)
    {
        words.insert(words.begin(), "mupa");
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        for (auto& b : list_storage) list.push_back(b.data());
    }

    int parse(mupa_settings* settings)
    {
        return parse_args(settings, static_cast<int>(words.size()), argv.data(), in.data(), out.data(),
                          list.data(), &count);
    }

    std::string in_name() const { return std::string(in.data()); }
    std::string out_name() const { return std::string(out.data()); }
    std::string entry(int i) const { return std::string(list_storage[static_cast<size_t>(i)].data()); }

    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<char> in;
    std::vector<char> out;
    std::vector<std::vector<char>> list_storage;
    std::vector<char*> list;
    int count;
};

// Priority calls are recorded instead of renicing the test program.
struct priority_call {
    int priority_class;
    int delta;
};
inline std::vector<priority_call>& priority_calls()
{
    static std::vector<priority_call> calls;
    return calls;
}
inline int record_priority(int priority_class, int delta)
{
    priority_calls().push_back({priority_class, delta});
    return 0;
}

class ParseTest : public FrontendTest {
protected:
    void SetUp() override
    {
        FrontendTest::SetUp();
        priority_calls().clear();
        mupa_set_priority_hook(record_priority);
    }
    void TearDown() override
    {
        mupa_set_priority_hook(nullptr);
        FrontendTest::TearDown();
    }
};

}  // namespace parse_test

#endif
