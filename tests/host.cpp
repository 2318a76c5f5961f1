// The host program of the tests and the benchmarks: runs a manager through a
// script of steps and reports each step on standard output with the time.
//
//   tavro-test-host [--nftables] MINUTES DB STEP...
//
// The manager takes the ufw path, or with --nftables the nftables path.
//
//   ban ADDR         ban one address; prints "ban ADDR 1|0 TIME", TIME that of
//                    the call
//   since ADDR START ban_since; printed as by "ban"
//   bans N ADDR...   one batch of the N addresses that follow; prints a "ban"
//                    line for each, in order
//   many N FROM      one batch of N addresses, 198.18.0.0/15 from its
//                    FROM-th (0 on), as the benchmarks number them; prints
//                    "many OK-COUNT TIME"
//   rewrites         prints "rewrites COUNT TIME": the rewrites of the ban
//                    file since the host started, or since the last such step
//   sleep SECONDS    pause
//   threads N M      N threads each ban M addresses 198.51.(100+thread).(1..M)
//   lift ADDR        lifts the address's records; prints "lift ADDR OUTCOME
//                    TIME" (lifted, not_held, failed or kept), TIME that of
//                    the return
//   lift-after ADDR START
//                    lift_started_after; printed as by "lift"
//   liftall N ADDR...
//                    one batch of lifts of the N addresses that follow; a
//                    "lift" line for each, in order
//   liftmany N FROM  one batch of lifts of addresses numbered as by "many";
//                    prints "liftmany LIFTED-COUNT TIME"
//   lifts N M        N threads, each M times: a ban of one of the eight
//                    addresses 198.51.100.(1..8) and a lift of another,
//                    printed as by "ban" and "lift"
//   jam              fills standard output's pipe, so that the next line
//                    of any thread waits until the reader reads
//   dump             prints the database file between "dump TIME" and "end"
//   signals          from now on signals every thread but the main one with
//                    SIGUSR1 every 5 ms, whose handler does nothing, as a
//                    profiler or a busy host program might
//   wait             prints "waiting TIME", then reads one line from standard
//                    input (or its end), so a test can say when to go on
//   exit             ends at once without destroying the manager
//
// Steps for the benchmarks, which compare the manager with the command it runs:
//   stdin            runs the steps of each line of standard input (words
//                    separated by blanks) until its end, then the next step
//   time STEP        runs STEP, then prints "took SECONDS" (the raw monotonic
//                    clock, which a clock faker does not change)
//   command deny|delete ADDR
//                    runs the manager's command line for that verb
//                    ("sudo ufw [delete ]deny from ADDR to any") through exec,
//                    without the manager; prints "command ADDR 1|0 TIME", 1
//                    when ufw confirmed the rule or its deletion
//   bare deny|delete ADDR
//                    the same command started directly, no shell, no pipe, its
//                    output dropped; prints "bare ADDR 1|0 TIME", 1 when it
//                    exited with 0
//   path DIR         puts DIR first on PATH for the commands from then on
//   unfake           the commands from then on run without libfaketime
//   destroy          prints "destroying TIME", destroys the manager, prints
//                    "destroyed TIME"; later steps may not need the manager
//   sweep            waits until the manager's list has shrunk and then the
//                    database file is empty (an hour at most); prints "sweep
//                    1|0 SECONDS TIME", SECONDS from the first lift seen in
//                    the list to the rewrite that emptied the file (a sweep
//                    rewrites it once)
//   peak             prints "peak KIB TIME", the process's peak resident size
//
// Prints "constructed TIME" after construction and, unless a step destroyed
// the manager or ended the host, "destroying TIME" and "destroyed TIME" around
// the manager's end after the last step.
#include "exec.h"
#include "scratch.h"
#include "tavro.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

const char* outcome_name(quorvel::tavro::lift_outcome outcome)
{
    using lift_outcome = quorvel::tavro::lift_outcome;
    switch (outcome) {
    case lift_outcome::lifted:
        return "lifted";
    case lift_outcome::not_held:
        return "not_held";
    case lift_outcome::failed:
        return "failed";
    case lift_outcome::kept:
        return "kept";
    }
    return "?";
}

void lift_one(quorvel::tavro& manager, const std::string& ip)
{
    report("lift " + ip + " " + outcome_name(manager.lift(ip)));
}

// The FROM-th address of 198.18.0.0/15, as the benchmarks number them.
std::string numbered_address(std::size_t i)
{
    i %= 131072;
    return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// Writes to standard output, without blocking, until its pipe takes no more.
void jam_output()
{
    std::cout.flush();
    const int flags = ::fcntl(1, F_GETFL);
    ::fcntl(1, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '#');
    std::size_t chunk = filler.size();
    while (chunk > 0) {
        if (::write(1, filler.data(), chunk) < 0)
            chunk /= 2;
    }
    ::fcntl(1, F_SETFL, flags);
}

// Runs body(0) to body(n - 1) on n threads at once, and waits for them all.
template <typename Body>
void on_threads(int n, const Body& body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&body, t] { body(t); });
    for (std::thread& th : threads)
        th.join();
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

// The monotonic clock and a pause through raw system calls, which a clock
// faker does not change: hosts on an accelerated clock time with them.
double raw_now()
{
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void raw_sleep(long nanoseconds)
{
    timespec pause{0, nanoseconds};
    ::syscall(SYS_nanosleep, &pause, nullptr);
}

// The words of a firewall command line for VERB (deny, or delete for
// "delete deny") and ADDR.
std::vector<std::string> ufw_words(const std::string& verb, const std::string& ip)
{
    std::vector<std::string> words{"sudo", "ufw", "deny", "from", ip, "to", "any"};
    if (verb == "delete")
        words.insert(words.begin() + 2, "delete");
    return words;
}

// Runs `words` with no shell and no pipe, its output dropped. True when it
// exited with 0.
bool run_bare(const std::vector<std::string>& words)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (failed == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The seconds from the first lift of `manager`'s list to the rewrite that
// empties `db`, or nothing when neither comes within an hour.
std::optional<double> sweep_of(const quorvel::tavro& manager, const std::string& db)
{
    const std::size_t full = manager.records().size();
    double first = 0;
    const double give_up = raw_now() + 3600;
    struct stat info {};
    while (::stat(db.c_str(), &info) != 0 || info.st_size > 0) {
        if (first == 0 && manager.records().size() < full)
            first = raw_now();
        if (raw_now() > give_up)
            return std::nullopt;
        // The list is copied to be looked at: every 10 ms until the first
        // lift, then only the file, every 0.1 ms.
        raw_sleep(first == 0 ? 10000000 : 100000);
    }
    if (first == 0)
        return std::nullopt;
    return raw_now() - first;
}

std::string peak_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::to_string(std::stol(line.substr(6)));
    return "0";
}

// Ends the host with status 2: a step it does not know, one short of its
// arguments, or one that needs the manager after "destroy".
[[noreturn]] void refuse(const std::string& step)
{
    std::cerr << "unknown step " << step << "\n";
    std::_Exit(2);
}

class script {
public:
    script(unsigned int minutes, std::string db, quorvel::firewall_path path)
        : db_(std::move(db)), rewrites_(db_)
    {
        manager_.emplace(minutes, db_, path);
        report("constructed");
    }

    // Runs the step at words[i] and moves i past it and its arguments.
    void step(const std::vector<std::string>& words, std::size_t& i)
    {
        const std::string& step = words[i++];
        auto arg = [&]() -> const std::string& {
            if (i >= words.size())
                refuse(step);
            return words[i++];
        };
        auto manager = [&]() -> quorvel::tavro& {
            if (!manager_)
                refuse(step);
            return *manager_;
        };
        // The N words after a count.
        auto words_after = [&]() {
            const std::size_t n = std::stoul(arg());
            std::vector<std::string> texts;
            for (std::size_t k = 0; k < n; ++k)
                texts.push_back(arg());
            return texts;
        };
        auto numbered = [&]() {
            const std::size_t n = std::stoul(arg());
            const std::size_t from = std::stoul(arg());
            std::vector<std::string> texts;
            for (std::size_t k = 0; k < n; ++k)
                texts.push_back(numbered_address(from + k));
            return texts;
        };
        if (step == "ban") {
            const std::string& ip = arg();
            ban_one(manager(), ip);
        } else if (step == "since") {
            const std::string ip = arg();
            const std::int64_t start = std::stoll(arg());
            const std::time_t called = std::time(nullptr);
            report("ban " + ip + (manager().ban_since(ip, start) ? " 1" : " 0"), called);
        } else if (step == "bans") {
            const std::vector<std::string> ips = words_after();
            const std::time_t called = std::time(nullptr);
            const std::vector<bool> results = manager().ban(ips);
            for (std::size_t k = 0; k < ips.size(); ++k)
                report("ban " + ips[k] + (results[k] ? " 1" : " 0"), called);
        } else if (step == "many") {
            const std::vector<std::string> ips = numbered();
            const std::vector<bool> results = manager().ban(ips);
            report("many " + std::to_string(std::count(results.begin(), results.end(), true)));
        } else if (step == "rewrites") {
            report("rewrites " + std::to_string(rewrites_.take()));
        } else if (step == "lift-after") {
            const std::string ip = arg();
            const std::int64_t start = std::stoll(arg());
            report("lift " + ip + " " + outcome_name(manager().lift_started_after(ip, start)));
        } else if (step == "liftall") {
            const std::vector<std::string> ips = words_after();
            const auto outcomes = manager().lift(ips);
            for (std::size_t k = 0; k < ips.size(); ++k)
                report("lift " + ips[k] + " " + outcome_name(outcomes[k]));
        } else if (step == "liftmany") {
            const std::vector<std::string> ips = numbered();
            const auto outcomes = manager().lift(ips);
            report("liftmany " +
                   std::to_string(std::count(outcomes.begin(), outcomes.end(),
                                             quorvel::tavro::lift_outcome::lifted)));
        } else if (step == "sleep") {
            sleep(static_cast<unsigned>(std::stoul(arg())));
        } else if (step == "threads") {
            const int n = std::stoi(arg());
            const int m = std::stoi(arg());
            quorvel::tavro& banning = manager();
            on_threads(n, [&banning, m](int t) {
                for (int k = 1; k <= m; ++k)
                    ban_one(banning, "198.51." + std::to_string(100 + t) + "." + std::to_string(k));
            });
        } else if (step == "lift") {
            lift_one(manager(), arg());
        } else if (step == "lifts") {
            const int n = std::stoi(arg());
            const int m = std::stoi(arg());
            quorvel::tavro& lifting = manager();
            on_threads(n, [&lifting, m](int t) {
                for (int k = 0; k < m; ++k) {
                    ban_one(lifting, "198.51.100." + std::to_string(1 + (t + k) % 8));
                    lift_one(lifting, "198.51.100." + std::to_string(1 + (3 * t + 2 * k) % 8));
                }
            });
        } else if (step == "jam") {
            jam_output();
        } else if (step == "signals") {
            signal_other_threads();
        } else if (step == "dump") {
            std::ifstream in(db_);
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
        } else if (step == "stdin") {
            for (std::string line; std::getline(std::cin, line);) {
                std::istringstream in(line);
                const std::vector<std::string> steps{std::istream_iterator<std::string>(in),
                                                     std::istream_iterator<std::string>()};
                for (std::size_t k = 0; k < steps.size();)
                    this->step(steps, k);
            }
        } else if (step == "time") {
            if (i >= words.size())
                refuse(step);
            const double start = raw_now();
            this->step(words, i);
            char took[64];
            std::snprintf(took, sizeof took, "took %.9f", raw_now() - start);
            std::lock_guard<std::mutex> lock(out_mutex);
            std::cout << took << std::endl;
        } else if (step == "command") {
            const std::string& verb = arg();
            const std::string& ip = arg();
            std::string line;
            for (const auto& w : ufw_words(verb, ip))
                line += (line.empty() ? "" : " ") + w;
            const std::string answer = exec(line);
            const std::string confirmed = verb == "delete" ? "Rule deleted" : "Rule added";
            const bool ok = answer == confirmed + (ip.find(':') == std::string::npos ? "\n" : " (v6)\n");
            report("command " + ip + (ok ? " 1" : " 0"));
        } else if (step == "bare") {
            const std::string& verb = arg();
            const std::string& ip = arg();
            report("bare " + ip + (run_bare(ufw_words(verb, ip)) ? " 1" : " 0"));
        } else if (step == "path") {
            const char* old = std::getenv("PATH");
            setenv("PATH", (arg() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
        } else if (step == "unfake") {
            for (const char* name : {"LD_PRELOAD", "FAKETIME", "FAKETIME_SHARED"})
                unsetenv(name);
        } else if (step == "destroy") {
            manager();
            destroy();
        } else if (step == "sweep") {
            const auto seconds = sweep_of(manager(), db_);
            char text[64];
            std::snprintf(text, sizeof text, "sweep %d %.9f", seconds ? 1 : 0, seconds.value_or(0));
            report(text);
        } else if (step == "peak") {
            report("peak " + peak_kib());
        } else {
            refuse(step);
        }
    }

    void destroy()
    {
        report("destroying");
        manager_.reset();
        report("destroyed");
    }
    bool destroyed() const { return !manager_; }

private:
    std::string db_;
    testsupport::RewriteCount rewrites_;
    std::optional<quorvel::tavro> manager_;
};

}  // namespace

int main(int argc, char** argv)
{
    const bool nftables = argc > 1 && std::string(argv[1]) == "--nftables";
    const int first = nftables ? 2 : 1;
    if (argc < first + 2) {
        std::cerr << "usage: tavro-test-host [--nftables] MINUTES DB STEP...\n";
        return 2;
    }
    const quorvel::firewall_path path =
        nftables ? quorvel::firewall_path::nftables : quorvel::firewall_path::ufw;
    script host(static_cast<unsigned int>(std::stoul(argv[first])), argv[first + 1], path);
    const std::vector<std::string> steps(argv + first + 2, argv + argc);
    for (std::size_t i = 0; i < steps.size();)
        host.step(steps, i);
    if (!host.destroyed())
        host.destroy();
    return 0;
}
