// Test support: a fake firewall per test (a private temporary directory
// with the fake `sudo` of tests/fake_sudo.sh first on PATH, which records
// each command line and prints a chosen answer), a private /dev/shm for
// tests whose processes leave files there, the libfaketime requirement, a
// lowered descriptor limit and the calendar time.
#pragma once

#include "exec.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A ban length in minutes that no sweep reaches while a test runs.
constexpr unsigned int long_ban = 1000;

class FakeFirewall {
public:
    FakeFirewall() : bin_(dir_.path() / "bin")
    {
        fs::create_directory(bin_);
        install_fake_sudo(bin_);
        const char* old_path = std::getenv("PATH");
        saved_path_ = old_path ? old_path : "/usr/bin:/bin";
        setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    }
    ~FakeFirewall() { setenv("PATH", saved_path_.c_str(), 1); }
    FakeFirewall(const FakeFirewall&) = delete;
    FakeFirewall& operator=(const FakeFirewall&) = delete;

    // A directory of the test's own, for database files and the like.
    const fs::path& dir() const { return dir_.path(); }
    fs::path db() const { return dir_.path() / "bans.db"; }

    void answer(const std::string& verb, const std::string& text)
    {
        write_file(bin_ / ("answer-" + verb), text);
    }
    void answer_for(const std::string& verb, const std::string& addr, const std::string& text)
    {
        write_file(bin_ / ("answer-" + verb + "-" + addr), text);
    }
    void delay(const std::string& seconds) { write_file(bin_ / "delay", seconds); }
    void keep_rules() { fs::create_directory(bin_ / "rules"); }
    // The addresses whose rules are in force, after keep_rules().
    std::vector<std::string> rules() const { return names_in(bin_ / "rules"); }
    // "EPOCH ADDR" for each delete that removed a rule, after keep_rules().
    std::vector<std::string> removals() const { return lines_of(read_file(bin_ / "removals")); }
    // Each command from now on records what `file` holds while it runs.
    void watch(const fs::path& file) { write_file(bin_ / "watch", file.string()); }
    std::string watched() const { return read_file(bin_ / "watched"); }
    // Command lines that started while another command was running.
    std::vector<std::string> overlaps() const { return lines_of(read_file(bin_ / "overlaps")); }

    // The command lines run so far, "ufw deny from ..." without "sudo ".
    std::vector<std::string> commands() const { return lines_of(read_file(bin_ / "log")); }
    std::vector<std::string> timed_commands() const
    {
        return lines_of(read_file(bin_ / "timed-log"));
    }
    void clear_log() const
    {
        std::error_code ignored;
        fs::remove(bin_ / "log", ignored);
        fs::remove(bin_ / "timed-log", ignored);
    }

private:
    TempDir dir_;
    fs::path bin_;
    std::string saved_path_;
};

// Gives this process, and every process it starts from now on, a /dev/shm of
// its own: an empty tmpfs in a private mount namespace, gone with the last of
// them. libfaketime keeps its shared memory and semaphore there, named after
// the process id, and a process killed with SIGKILL leaves them behind; in a
// private /dev/shm they vanish with the test, and no file that another
// program left can stand in the way of a new process with the same id.
// Needs root, or else a user namespace, which needs a single-threaded
// process. Returns an empty string, or why it cannot; a second call does
// nothing.
inline std::string enter_private_dev_shm()
{
    static std::string outcome = [] {
        std::string why;
        if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("no private mount namespace (") + std::strerror(errno) + ")";
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return why + ", nor a user namespace (" + std::strerror(errno) +
                       "): root is needed";
            // The user keeps its own ids inside; setgroups must be denied
            // before an unprivileged process may map its group.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tavro-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return std::string("cannot mount a private /dev/shm: ") + std::strerror(errno);
        return std::string();
    }();
    return outcome;
}

// A global test environment that gives the test program a private /dev/shm
// (enter_private_dev_shm) before its first test, where one can be had.
class PrivateDevShm : public testing::Environment {
public:
    void SetUp() override { enter_private_dev_shm(); }
};

// The preload library behind the faketime wrapper, for tests that preload it
// themselves: the kill test, so that a SIGKILL reaches the host and not a
// wrapper, and the tests that step the clock. Its MT build, as the wrapper's
// -m gives it: the single-threaded one shares buffers between the threads
// that ask the time, a race inside the library.
inline std::string libfaketime()
{
    std::vector<fs::path> candidates = {"/usr/lib/faketime/libfaketimeMT.so.1",
                                        "/usr/local/lib/faketime/libfaketimeMT.so.1"};
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib", ignored))
        candidates.push_back(entry.path() / "faketime" / "libfaketimeMT.so.1");
    for (const fs::path& p : candidates)
        if (fs::exists(p, ignored))
            return p.string();
    return "";
}

// CI=true, as the scripts read it: there a test that cannot run fails
// instead of skipping. Any other value, or none, is not CI.
inline bool in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Skips the test with the reason, or fails it in CI.
#define SKIP_OR_FAIL_IN_CI(why)       \
    do {                              \
        if (testsupport::in_ci())     \
            FAIL() << (why);          \
        GTEST_SKIP() << (why);        \
    } while (0)

// Both halves of libfaketime: the faketime wrapper on PATH and the preload
// library (libfaketime()).
inline bool have_libfaketime()
{
    return !libfaketime().empty() &&
           std::system("command -v faketime >/dev/null 2>&1") == 0;
}

// For the tests that run a program on an accelerated clock.
#define REQUIRE_LIBFAKETIME()                                                               \
    do {                                                                                    \
        if (!testsupport::have_libfaketime())                                               \
            SKIP_OR_FAIL_IN_CI("libfaketime is not installed (Debian: faketime libfaketime)"); \
    } while (0)

// Lowers this process's soft limit on open descriptors to `soft` for its
// life, then puts the old limit back.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // Whether the limit was lowered.
    bool set() const { return set_; }

    // The limit under which exactly one more descriptor can be opened: the
    // number of the second free one.
    static rlim_t leaving_one_free()
    {
        int fd = 0;
        for (int free_fds = 0; free_fds < 2; ++fd)
            free_fds += fcntl(fd, F_GETFD) == -1;
        return static_cast<rlim_t>(fd - 1);
    }

private:
    rlimit saved_{};
    bool set_ = false;
};

// The calendar time in seconds, as a program that a test starts reads it.
inline long calendar_now() { return std::stol(exec("date +%s")); }

inline std::string deny(const std::string& addr) { return "ufw deny from " + addr + " to any"; }
inline std::string deletion(const std::string& addr)
{
    return "ufw delete deny from " + addr + " to any";
}

}  // namespace testsupport
