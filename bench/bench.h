// What the benchmark cases share: the hosts they drive (tests/host.cpp, one
// manager each, reached through its public interface only), the figures of
// paired calls, and the addresses and ban files of the cases.
#pragma once

#include "scratch.h"

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::temp_base;

// About two years: no sweep lifts a record while a case runs.
constexpr unsigned int long_ban = 1000000;

// Held record number i: an address of 198.18.0.0/15, the range set aside for
// benchmarks, repeating after 131,072 (the list allows repeats).
std::string held_address(std::size_t i);

// The address of command number i of a kind (0 bans, 1 exec, 2 bare, ...):
// never one twice in a process, since the real ufw skips a rule it already
// has, and of the same length for every kind.
std::string command_address(int kind, std::size_t i);

// A ban file of `count` held records, all begun at `start`.
void write_db(const fs::path& db, std::size_t count, std::int64_t start);

std::int64_t now_seconds();
std::size_t count_lines(const fs::path& path, const std::string& prefix);
double median(std::vector<double> values);

// The monotonic clock read with a raw system call, as the hosts read it.
double raw_now();

template <typename F>
double timed(F&& f)
{
    const double t0 = raw_now();
    f();
    return raw_now() - t0;
}

// Paired figures of one kind of call against another, call by call.
struct paired {
    std::vector<double> a, b;
    double diff() const;
    std::vector<double> ratios(std::size_t from = 0, std::size_t to = SIZE_MAX) const;
};

// Runs the calls of `round` (functions of the round number) in an order
// rotated by one each round, so that drift in the machine's load falls on
// every kind alike.
void rotated(std::size_t round, const std::vector<std::function<void()>>& calls);

struct reply {
    bool ok;
    double seconds;
};

// A host process holding one manager over `db`, in a process group of its
// own, that runs the steps sent to it (tests/host.cpp's "stdin"), its
// commands without a clock faker. `fast_clock` runs it on a clock sixty
// times fast; `nftables` gives the manager the nftables path. Ended by
// closing its input, upon which it leaves without destroying the manager, as
// a killed host would.
class host {
public:
    host(const fs::path& db, unsigned int minutes, bool fast_clock = false,
         bool nftables = false);
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    void send(const std::string& steps);
    // The words of the next output line that begins with `word`.
    std::vector<std::string> answer(const std::string& word);
    // Runs one step timed by the host itself, so that the pipe's round trip
    // is not in the figure; ok unless the step reported a failure ("... 0").
    reply call(const std::string& step);
    // Runs a batch step ("many N FROM", "liftmany N FROM") timed by the host:
    // its seconds, and in `count` the number it reports.
    double batch(const std::string& step, std::size_t& count);
    // Ends the host and every command it runs at once, as systemd does.
    void kill_now();

private:
    void wait();
    pid_t pid_ = -1;
    int to_host_ = -1;
    int from_host_ = -1;
    bool failed_ = false;  // a step of the current call reported a failure
};

// One call of a host, its time added to `into`; `ok` turns false when the
// call was not confirmed.
void record(host& to, const std::string& step, std::vector<double>& into, bool& ok);

// The real ufw (real_ufw.cpp): puts `count` deny rules in force as ufw keeps
// them, for the addresses of write_db, in seconds; the rules in force.
double preload_rules(std::size_t count);
std::size_t rules_in_force();

// The paths side by side (paths_bench.cpp): registered with the real
// firewall cases, where the build has the nftables path.
void register_path_cases();

// The real firewall cases, registered only in a network and a mount
// namespace other than `outside` ("NET MNT", as /proc/self/ns/net and mnt
// read outside the sandbox). False, with the reason on standard error, where
// they would reach the machine's own firewall or /etc/ufw.
bool register_real_ufw_cases(const std::string& outside);

}  // namespace bench
