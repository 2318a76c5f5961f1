// Fuzzes the database reader: a manager constructed over the fuzzed bytes as
// its ban database file, against a fake firewall, and destroyed again.
//
// Construction either succeeds, and then destruction lifts every record and
// leaves the file empty, or fails with the reader's conversion error
// (std::invalid_argument or std::out_of_range), and then no command has run
// and the file is as it was. Either way only address literals reach the
// shell. Any other outcome, and any sanitizer report, is a crash.
//
// Destroying a manager waits for its sweeper's current one-second sleep. A
// signal cuts that sleep short, as any signal would: sleep returns early and
// the sweeper sees that the manager is ending. So while the destructor waits,
// a second thread keeps signalling the sweeper's thread. The handler has
// SA_RESTART, so the sweeper's reads and waits of a firewall command go on
// as if nothing had happened; only sleep ends early, as it always may.
#include "scratch.h"
#include "tavro.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The scratch directory: the fake sudo (tests/fake_sudo.sh), its log and the
// database file. Removed at exit.
std::optional<testsupport::TempDir> scratch;

std::set<long> thread_ids()
{
    std::set<long> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        std::abort();
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ids.insert(std::strtol(entry->d_name, nullptr, 10));
    closedir(tasks);
    return ids;
}

void on_wake(int) {}

// Signals the given threads every 100 microseconds while it lives.
class waker {
public:
    explicit waker(std::set<long> ids) : ids_(std::move(ids)), thread_([this] { run(); }) {}
    ~waker()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run() const
    {
        while (!stop_) {
            for (const long id : ids_)
                syscall(SYS_tgkill, getpid(), id, SIGUSR1);
            usleep(100);
        }
    }

    std::set<long> ids_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratch.emplace();
    testsupport::install_fake_sudo(scratch->path());
    // The fake comes first on PATH, so the real sudo is never run.
    setenv("PATH", (scratch->path().string() + ":/usr/bin:/bin").c_str(), 1);

    struct sigaction action {};
    action.sa_handler = on_wake;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using testsupport::read_file;
    const std::filesystem::path db = scratch->path() / "bans.db";
    const std::filesystem::path log = scratch->path() / "log";
    const std::string contents(reinterpret_cast<const char*>(data), size);
    testsupport::write_file(db, contents);
    if (read_file(db) != contents)
        std::abort();
    std::error_code ignored;
    std::filesystem::remove(log, ignored);

    bool constructed = false;
    try {
        std::optional<quorvel::tavro> manager;
        const std::set<long> before = thread_ids();
        manager.emplace(0, db);
        constructed = true;
        std::set<long> sweeper;
        for (const long id : thread_ids())
            if (before.count(id) == 0)
                sweeper.insert(id);
        waker wake(sweeper);
        manager.reset();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }

    // On a failed check, what the manager left, for the report.
    const auto fail = [&](const char* why) {
        std::fprintf(stderr, "check failed: %s\nconstructed: %d\nfile after:\n%s\ncommands:\n%s\n",
                     why, constructed ? 1 : 0, read_file(db).c_str(), read_file(log).c_str());
        __builtin_trap();
    };
    // The fake answers every delete, so no record has cause to stay.
    if (constructed && !read_file(db).empty())
        fail("destruction left records in the file");
    if (!constructed && read_file(db) != contents)
        fail("a failed construction changed the file");
    // The fake logs each command line; a manager that only lifts runs
    // "ufw delete deny from ADDRESS to any".
    const std::string before = "ufw delete deny from ", after = " to any";
    for (const std::string& line : testsupport::lines_of(read_file(log))) {
        if (!constructed || line.size() < before.size() + after.size() ||
            line.compare(0, before.size(), before) != 0 ||
            line.compare(line.size() - after.size(), after.size(), after) != 0)
            fail("a command other than a delete reached the shell");
        const std::string address =
            line.substr(before.size(), line.size() - before.size() - after.size());
        if (!quorvel::is_address(address))
            fail("a text that is no address reached the shell");
    }
    return 0;
}
