#include "exec.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
