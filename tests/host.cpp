// A host program for tests: runs a manager through a script of steps given on
// the command line and reports each step on standard output with the time.
//
//   tavro-test-host MINUTES DB STEP...
//
//   ban ADDR         ban one address; prints "ban ADDR 1|0 TIME", TIME that of
//                    the call
//   sleep SECONDS    pause
//   threads N M      N threads each ban M addresses 198.51.(100+thread).(1..M)
//   dump             prints the database file between "dump TIME" and "end"
//   signals          from now on signals every thread but the main one with
//                    SIGUSR1 every 5 ms, whose handler does nothing, as a
//                    profiler or a busy host program might
//   wait             prints "waiting TIME", then reads one line from standard
//                    input (or its end), so a test can say when to go on
//   exit             ends at once without destroying the manager
//
// Prints "constructed TIME" after construction and "destroyed TIME" after the
// manager's end; "destroying TIME" before it.
#include "tavro.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mutex;

void report(const std::string& text, std::time_t when = std::time(nullptr))
{
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << text << " " << when << std::endl;
}

// The time reported is that of the call: the ban's record takes its start
// when the call begins, before the deny command runs.
void ban_one(quorvel::tavro& manager, const std::string& ip)
{
    const std::time_t called = std::time(nullptr);
    const bool ok = manager.ban(ip);
    report("ban " + ip + (ok ? " 1" : " 0"), called);
}

void on_signal(int) {}

void signal_other_threads()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    const long main_thread = ::syscall(SYS_gettid);
    std::thread([main_thread] {
        const long self = ::syscall(SYS_gettid);
        for (;;) {
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                const long id = std::stol(task.path().filename().string());
                if (id != main_thread && id != self)
                    ::syscall(SYS_tgkill, ::getpid(), id, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: tavro-test-host MINUTES DB STEP...\n";
        return 2;
    }
    const unsigned int minutes = static_cast<unsigned int>(std::stoul(argv[1]));
    const std::string db = argv[2];
    {
        quorvel::tavro manager(minutes, db);
        report("constructed");
        for (int i = 3; i < argc; ++i) {
            const std::string step = argv[i];
            if (step == "ban" && i + 1 < argc) {
                ban_one(manager, argv[++i]);
            } else if (step == "sleep" && i + 1 < argc) {
                sleep(static_cast<unsigned>(std::stoul(argv[++i])));
            } else if (step == "threads" && i + 2 < argc) {
                const int n = std::stoi(argv[++i]);
                const int m = std::stoi(argv[++i]);
                std::vector<std::thread> threads;
                for (int t = 0; t < n; ++t)
                    threads.emplace_back([&manager, t, m] {
                        for (int k = 1; k <= m; ++k)
                            ban_one(manager, "198.51." + std::to_string(100 + t) + "." +
                                                 std::to_string(k));
                    });
                for (std::thread& th : threads)
                    th.join();
            } else if (step == "signals") {
                signal_other_threads();
            } else if (step == "dump") {
                std::ifstream in(db);
                const std::string contents((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
                std::lock_guard<std::mutex> lock(out_mutex);
                std::cout << "dump " << std::time(nullptr) << "\n" << contents << "end" << std::endl;
            } else if (step == "wait") {
                report("waiting");
                std::string line;
                std::getline(std::cin, line);
            } else if (step == "exit") {
                std::cout.flush();
                std::_Exit(0);
            } else {
                std::cerr << "unknown step " << step << "\n";
                std::_Exit(2);
            }
        }
        report("destroying");
    }
    report("destroyed");
    return 0;
}
