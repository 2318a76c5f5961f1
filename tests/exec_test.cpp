#include "exec.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <string>
#include <thread>

namespace {

struct Case {
    const char* name;
    std::string command;
    std::string expected;
};

TEST(Exec, ReturnsStandardOutputByteForByte)
{
    const std::string long_line = std::string(499, 'x') + "\n";
    const std::string huge = std::string(1 << 20, 'y');
    const Case cases[] = {
        {"no output", "true", ""},
        {"one line keeps its newline", "echo Rule added", "Rule added\n"},
        {"last line without newline", "printf 'a\\nb'", "a\nb"},
        {"line longer than the buffer", "printf '%0499d\\n' 0 | tr 0 x", long_line},
        {"NUL drops the rest of its chunk", "printf 'ab\\000cd\\nef\\n'", "abef\n"},
        {"non-zero exit status", "echo Rule added; exit 3", "Rule added\n"},
        {"standard error is not kept", "echo err >&2; echo out", "out\n"},
        {"command not found", "no-such-command-anywhere 2>/dev/null", ""},
        {"a megabyte without newline", "head -c 1048576 /dev/zero | tr '\\000' y", huge},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exec(c.command), c.expected) << c.name;
}

TEST(Exec, EmbeddedNulEndsTheCommandLine)
{
    const std::string command("echo a\0; echo b", 15);
    EXPECT_EQ(exec(command), "a\n");
}

TEST(Exec, WaitsForTheCommandToEnd)
{
    EXPECT_EQ(exec("sleep 0.2; echo done"), "done\n");
}

void on_alarm(int) {}

// A host program may handle a signal without SA_RESTART (a timer's SIGALRM,
// say): each one that reaches the thread while it waits for the command's
// output cuts that read short with EINTR. The output must come whole all the
// same: a lost "Rule deleted" would leave a lifted ban on file as if its rule
// were still in force, and a lost "Rule added" would report a ban as failed.
TEST(Exec, SignalsWithoutRestartLoseNoOutput)
{
    struct sigaction action {};
    action.sa_handler = on_alarm;
    action.sa_flags = 0;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread alarms([&] {
        while (!done) {
            pthread_kill(caller, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A line that comes in two writes, and one that comes whole.
    const std::string out = exec("sleep 0.2; printf Rule; sleep 0.1; echo ' deleted'; sleep 0.1; echo end");
    done = true;
    alarms.join();
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(out, "Rule deleted\nend\n");
}

// With no file descriptor left, popen cannot make its pipe.
TEST(ExecDeathTest, ThrowsItsMessageWhenTheCommandCannotStart)
{
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 0;
            setrlimit(RLIMIT_NOFILE, &limit);
            try {
                exec("echo never");
            } catch (const std::string& failure) {
                std::_Exit(failure == "[ERROR] Cant pipe stream in execute command " ? 0 : 2);
            }
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The descriptors (3 and up) that a program started by std::system holds,
// with what each points to: "3 pipe:[1234]".
std::vector<std::string> inherited_descriptors()
{
    char name[] = "/tmp/tavro-fds.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    const std::string listing = std::string("for f in /proc/self/fd/*; do n=${f##*/}; ") +
                                "[ \"$n\" -gt 2 ] && echo \"$n $(readlink \"$f\")\"; done > " +
                                name;
    EXPECT_EQ(std::system(listing.c_str()), 0);
    std::vector<std::string> lines;
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);)
        if (line.find("/proc/") == std::string::npos)  // the glob's own directory stream
            lines.push_back(line);
    unlink(name);
    return lines;
}

}  // namespace

// A program that another thread starts while a command runs inherits no end
// of the command's pipe.
TEST(Exec, PipeIsNotInheritedByOtherThreadsChildren)
{
    const std::vector<std::string> before = inherited_descriptors();
    std::atomic<bool> started{false};
    std::thread command([&started] {
        started = true;
        exec("sleep 1");
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> during = inherited_descriptors();
    command.join();
    EXPECT_EQ(during, before);
}
