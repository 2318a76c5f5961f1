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
#include "tavro.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string dir;

// Answers as ufw does and logs the address of every command that reached it.
const char* const fake_sudo = R"SH(#!/bin/sh
if [ "$2" = delete ]; then addr=$5; else addr=$4; fi
printf '%s\n' "$addr" >> "${0%/*}/log"
case $2 in delete) echo "Rule deleted" ;; *) echo "Rule added" ;; esac
)SH";

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush())
        std::abort();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

void remove_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/tavro-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    dir = pattern;
    std::atexit(remove_dir);
    write_file(dir + "/sudo", fake_sudo);
    if (chmod((dir + "/sudo").c_str(), 0700) != 0)
        std::abort();
    // The fake comes first on PATH, so the real sudo is never run.
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);

    struct sigaction action {};
    action.sa_handler = on_wake;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string db = dir + "/bans.db";
    const std::string log = dir + "/log";
    const std::string contents(reinterpret_cast<const char*>(data), size);
    write_file(db, contents);
    std::remove(log.c_str());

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

    if (constructed ? !read_file(db).empty() : read_file(db) != contents)
        __builtin_trap();
    std::istringstream commands(read_file(log));
    for (std::string address; std::getline(commands, address);)
        if (!quorvel::is_address(address) || constructed == false)
            __builtin_trap();
    return 0;
}
