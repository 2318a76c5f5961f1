// Benchmarks: the ban manager's own work next to the firewall command it runs.
//
// Every case times the manager and, in the same run, the limit it is judged
// against. The manager lives in a host process of its own (`--host`, below),
// reached through its public interface only: the benchmark asks it for a ban
// or for its destruction over a pipe, and kills it at the end, so that no list
// needs emptying and no destructor runs thousands of lifts.
//   ban/FS/held/N     ban with N records held, its command line through exec,
//                     the bare command (no shell, no pipe) and the durable
//                     replacement of the ban file's bytes, call by call,
//                     through an instant fake firewall (fake_sudo.cpp)
//   sweep/expired/N   one sweep lifting N expired records, against N bare
//                     delete commands through exec
//   memory/held/N     peak resident size of a process holding N records
//   real/rules/N      (--real-ufw, inside the sandbox only) N rules in force
//                     in the real ufw: a ban against its command through exec
//                     and the bare command, a lift against the bare delete,
//                     and the own work at N records with the fake
//   real/system/K     K bans in a row, the destruction of a manager holding
//                     K, one killed while it lifts, and a sweep of K
#include "exec.h"
#include "scratch.h"
#include "tavro.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvel::tavro;

// About two years: no sweep lifts a record while a case runs.
constexpr unsigned int long_ban = 1000000;

// ---------------------------------------------------------------------------
// Clocks, files, addresses.

// The monotonic clock read with a raw system call, which a clock faker does
// not change: hosts on an accelerated clock time their calls with it too.
double raw_now()
{
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void raw_sleep(long nanoseconds)
{
    timespec pause{0, nanoseconds};
    syscall(SYS_nanosleep, &pause, nullptr);
}

template <typename F>
double timed(F&& f)
{
    const double t0 = raw_now();
    f();
    return raw_now() - t0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

using testsupport::temp_base;

// The kind of file system that holds `path`, as the numbers depend on it.
std::string file_system_of(const std::string& path)
{
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";  // ext2, ext3 and ext4 share the number
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "fs-0x%lx", static_cast<unsigned long>(info.f_type));
        return hex;
    }
    }
}

using testsupport::read_file;

std::size_t count_lines(const fs::path& path, const std::string& prefix)
{
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind(prefix, 0) == 0;
    return count;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Held record number i: an address of 198.18.0.0/15, the range set aside for
// benchmarks, repeating after 131,072 (the list allows repeats).
std::string held_address(std::size_t i)
{
    i %= 131072;
    return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// The address of command number i of a kind (0 bans, 1 exec, 2 bare, ...):
// never one twice in a process, since the real ufw skips a rule it already
// has, and of the same length for every kind.
std::string command_address(int kind, std::size_t i)
{
    return "100." + std::to_string(64 + kind) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// A database file of `count` records, all begun at `start`.
void write_db(const fs::path& db, std::size_t count, std::int64_t start)
{
    const std::string tail = "-" + std::to_string(start) + "\n";
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += held_address(i) + tail;
    std::ofstream(db, std::ios::binary | std::ios::trunc) << text;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string original_path;
void use_fake_firewall()
{
    setenv("PATH", (std::string(TAVRO_BENCH_FAKE_BIN) + ":" + original_path).c_str(), 1);
}

// ---------------------------------------------------------------------------
// Child processes.

// A child process started with posix_spawnp in a process group of its own,
// its standard input and output optionally piped to us.
struct child_process {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    int wait()
    {
        if (to_child >= 0)
            ::close(to_child);
        to_child = -1;
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        if (from_child >= 0)
            ::close(from_child);
        from_child = -1;
        return status;
    }
};

child_process spawn(const std::vector<std::string>& args, bool pipes, bool quiet = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // O_CLOEXEC: the commands the child runs must not hold our ends, or
    // reading the child's output would wait for them too.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (pipes) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    child_process child;
    const int failed = posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipes) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        child.to_child = in_pipe[1];
        child.from_child = out_pipe[0];
    }
    if (failed != 0) {
        child.pid = -1;
        child.wait();
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
    }
    return child;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The command a firewall call runs, with no shell and no pipe around it:
// what exec adds to it is timed apart. True when it exited with 0.
bool run_bare(const std::vector<std::string>& args)
{
    child_process child = spawn(args, false, true);
    const int status = child.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// The host: a process that holds one manager and runs, for each line on its
// standard input, one call, answering "OK SECONDS":
//   ban ADDR          manager.ban(ADDR)
//   exec ADDR         exec("sudo ufw deny from ADDR to any"), "Rule added"
//   bare ADDR         sudo ufw deny from ADDR to any, with no shell or pipe
//   bare-delete ADDR  sudo ufw delete deny from ADDR to any, likewise
//   fake              put the fake firewall first on PATH (not timed)
//   destroy           destroy the manager (its lifts, its stop)
//   sweep             wait for the file to shrink, then to be empty: the time
//                     from the first lift's rewrite to the last one's
// At the end of its input it leaves without destroying the manager, as a
// killed host would. Under a clock faker it runs its commands without it.

int host_main(const std::string& db, unsigned int minutes)
{
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    unsetenv("FAKETIME_SHARED");
    std::cout.precision(9);
    std::optional<tavro> manager;
    manager.emplace(minutes, db);
    const std::string deny = "sudo ufw deny from ";

    for (std::string line; std::getline(std::cin, line);) {
        const auto blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string ip = blank == std::string::npos ? "" : line.substr(blank + 1);
        bool ok = true;
        double seconds = 0;
        if (verb == "ban") {
            seconds = timed([&] { ok = manager->ban(ip); });
        } else if (verb == "exec") {
            seconds = timed([&] { ok = exec(deny + ip + " to any") == "Rule added\n"; });
        } else if (verb == "bare") {
            seconds = timed([&] { ok = run_bare({"sudo", "ufw", "deny", "from", ip, "to", "any"}); });
        } else if (verb == "bare-delete") {
            seconds = timed([&] {
                ok = run_bare({"sudo", "ufw", "delete", "deny", "from", ip, "to", "any"});
            });
        } else if (verb == "fake") {
            original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
            use_fake_firewall();
        } else if (verb == "destroy") {
            seconds = timed([&] { manager.reset(); });
        } else if (verb == "sweep") {
            struct stat info {};
            ok = ::stat(db.c_str(), &info) == 0;
            const auto full = info.st_size;
            double first = 0;
            const double give_up = raw_now() + 3600;
            while (ok && ::stat(db.c_str(), &info) == 0 && info.st_size > 0) {
                if (first == 0 && info.st_size < full)
                    first = raw_now();
                ok = raw_now() < give_up;
                raw_sleep(100000);
            }
            seconds = raw_now() - first;
            ok = ok && first > 0;
        } else {
            ok = false;
        }
        std::cout << ok << ' ' << seconds << std::endl;
    }
    if (manager)
        ::_exit(0);
    return 0;
}

struct reply {
    bool ok;
    double seconds;
};

// The parent's end of a host, ended by closing its input.
class host {
public:
    host(const fs::path& db, unsigned int minutes, bool fast_clock = false)
    {
        std::vector<std::string> args;
        if (fast_clock)
            args = {"faketime", "-f", "+0 x60"};
        args.insert(args.end(), {self_exe(), "--host", db.string(), std::to_string(minutes)});
        child_ = spawn(args, true);
    }
    ~host() { child_.wait(); }
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(child_.to_child, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the host does not read");
    }
    reply call(const std::string& line)
    {
        send(line);
        std::string answer;
        char c = 0;
        while (::read(child_.from_child, &c, 1) == 1 && c != '\n')
            answer += c;
        reply r{false, 0};
        if (!(std::istringstream(answer) >> r.ok >> r.seconds))
            throw std::runtime_error("the host ended before answering " + line);
        return r;
    }
    // Ends the host and every command it runs at once, as systemd does.
    void kill_now()
    {
        ::kill(-child_.pid, SIGKILL);
        child_.wait();
    }

private:
    child_process child_;
};

// Runs the calls of `round` (functions of the round number) in an order
// rotated by one each round, so that drift in the machine's load falls on
// every kind alike.
void rotated(std::size_t round, const std::vector<std::function<void()>>& calls)
{
    for (std::size_t k = 0; k < calls.size(); ++k)
        calls[(round + k) % calls.size()]();
}

// One call of a host, its time added to `into`; `ok` turns false when the
// call was not confirmed.
void record(host& to, const std::string& line, std::vector<double>& into, bool& ok)
{
    const reply r = to.call(line);
    ok &= r.ok;
    into.push_back(r.seconds);
}

// ---------------------------------------------------------------------------
// ban against its command, the bare command and the floor of the rewrite.

// Replaces `path` by a file of `contents` with only the calls that a durable
// replacement needs: write, fsync, close, rename, fsync of the directory.
bool bare_replace(const fs::path& path, const std::string& contents)
{
    const std::string temp = path.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced || ::rename(temp.c_str(), path.c_str()) != 0)
        return false;
    const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    const bool dir_synced = ::fsync(dfd) == 0;
    ::close(dfd);
    return dir_synced;
}

// Paired figures of one kind of call against another, call by call.
struct paired {
    std::vector<double> a, b;
    double diff() const
    {
        std::vector<double> d;
        for (std::size_t i = 0; i < a.size(); ++i)
            d.push_back(a[i] - b[i]);
        return median(d);
    }
    std::vector<double> ratios(std::size_t from = 0, std::size_t to = SIZE_MAX) const
    {
        std::vector<double> r;
        for (std::size_t i = from; i < std::min(to, a.size()); ++i)
            r.push_back(a[i] / b[i]);
        return r;
    }
};

void ban_case(benchmark::State& state, const std::string& base)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    const testsupport::TempDir dir(base, "tavro-bench");
    const fs::path db = dir.path() / "bans.db";
    write_db(db, held, now_seconds());
    host h(db, long_ban);

    std::vector<double> ban, exec_s, bare, floor;
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const std::string contents = read_file(db);
        rotated(i, {[&] { record(h, "ban " + command_address(0, i), ban, ok); },
                    [&] { record(h, "exec " + command_address(1, i), exec_s, ok); },
                    [&] { record(h, "bare " + command_address(2, i), bare, ok); },
                    [&] {
                        floor.push_back(
                            timed([&] { ok &= bare_replace(dir.path() / "bare.db", contents); }));
                    }});
        if (!ok) {
            state.SkipWithError("a call was not confirmed");
            return;
        }
        state.SetIterationTime(ban.back());
        ++i;
    }
    const double own = paired{ban, exec_s}.diff();
    state.counters["ban_ms"] = 1e3 * median(ban);
    state.counters["exec_ms"] = 1e3 * median(exec_s);
    state.counters["shell_pipe_ms"] = 1e3 * paired{exec_s, bare}.diff();
    state.counters["own_ms"] = 1e3 * own;
    state.counters["floor_ms"] = 1e3 * median(floor);
    state.counters["own_floor"] = own / median(floor);
    state.counters["bytes"] = static_cast<double>(fs::file_size(db));
    state.SetLabel(file_system_of(dir.path().string()));
}

// ---------------------------------------------------------------------------
// A sweep that lifts N expired records.

void sweep_case(benchmark::State& state)
{
    const auto expired = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    const fs::path db = dir.path() / "bans.db";
    for (auto _ : state) {
        double bare_s = 0;
        bool bare_ok = true;
        for (std::size_t i = 0; i < expired; ++i)
            bare_s += timed([&] {
                bare_ok &= exec("sudo ufw delete deny from " + held_address(i) + " to any") ==
                           "Rule deleted\n";
            });
        // An hour old, with a 0-minute ban length: every record has expired.
        // At 60 times speed the first sweep comes a second after the start.
        write_db(db, expired, now_seconds() - 3600);
        host h(db, 0, true);
        const reply r = h.call("sweep");
        if (!r.ok || !bare_ok) {
            state.SkipWithError("the sweep or the bare commands did not finish as expected");
            return;
        }
        // From the first lift's rewrite to the last one's: N - 1 lifts.
        const double lift = r.seconds / static_cast<double>(expired - 1);
        const double bare = bare_s / static_cast<double>(expired);
        state.SetIterationTime(r.seconds);
        state.counters["lift_ms"] = 1e3 * lift;
        state.counters["bare_ms"] = 1e3 * bare;
        state.counters["own_ms"] = 1e3 * (lift - bare);
        state.counters["ratio"] = lift / bare;
    }
    state.SetLabel(file_system_of(dir.path().string()));
}

// ---------------------------------------------------------------------------
// Peak resident size against records held, each size in a fresh process.

std::optional<double> peak_kib_of(const fs::path& db)
{
    child_process child = spawn({self_exe(), "--memory-child", db.string()}, true);
    const std::string out = read_all(child.from_child);
    const int status = child.wait();
    double peak = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(std::istringstream(out) >> peak))
        return std::nullopt;
    return peak;
}

void memory_case(benchmark::State& state)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    write_db(dir.path() / "empty.db", 0, now_seconds());
    write_db(dir.path() / "bans.db", held, now_seconds());
    const double file_per_record =
        static_cast<double>(fs::file_size(dir.path() / "bans.db")) / static_cast<double>(held);

    for (auto _ : state) {
        const auto base = peak_kib_of(dir.path() / "empty.db");
        const auto loaded = peak_kib_of(dir.path() / "bans.db");
        if (!base || !loaded) {
            state.SkipWithError("a measuring process failed");
            return;
        }
        const double per_record = (*loaded - *base) * 1024 / static_cast<double>(held);
        state.counters["peak_MiB"] = *loaded / 1024;
        state.counters["B_per_rec"] = per_record;
        state.counters["file_B_per_rec"] = file_per_record;
        state.counters["ratio"] = per_record / file_per_record;
    }
}

// Loads the file, bans once (one rewrite with its buffer), prints the peak
// resident size in KiB and ends without destroying the manager.
int memory_child(const char* db)
{
    auto* manager = new tavro(long_ban, db);
    if (!manager->ban("100.127.255.255"))
        return 1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            std::printf("%ld\n", std::stol(line.substr(6)));
    std::fflush(stdout);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// The real firewall, inside the sandbox. main lets these run only in a
// network and mount namespace other than the machine's, where /etc/ufw is a
// private copy.

const fs::path user_rules = "/etc/ufw/user.rules";
constexpr const char* tuple_mark = "### tuple ###";

// Puts `count` deny rules in force the way ufw keeps them: one tuple comment
// and one iptables line per rule in user.rules (from the package's empty
// template), then "ufw reload". The addresses are those of the records that
// write_db writes. IPv6 (user6.rules) stays empty. Seconds of the reload.
double preload_rules(std::size_t count)
{
    std::string text = read_file("/usr/share/ufw/iptables/user.rules");
    const std::string marker = "### RULES ###\n";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        throw std::runtime_error("no rules section in ufw's template");
    std::string rules;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string ip = held_address(i);
        rules += "\n" + std::string(tuple_mark) + " deny any any 0.0.0.0/0 any " + ip +
                 " in\n-A ufw-user-input -s " + ip + " -j DROP\n";
    }
    text.insert(at + marker.size(), rules);
    std::ofstream(user_rules, std::ios::trunc) << text;
    std::string answer;
    const double seconds = timed([&] { answer = exec("ufw reload 2>&1"); });
    if (answer != "Firewall reloaded\n")
        throw std::runtime_error("ufw reload: " + answer);
    return seconds;
}

std::size_t rules_in_force() { return count_lines(user_rules, tuple_mark); }

constexpr std::size_t runs = 3;
constexpr std::size_t rounds_per_run = 12;

// The median of paired ratios, and the lowest and highest of its medians over
// the runs.
void report_ratio(benchmark::State& state, const std::string& name, const paired& p)
{
    std::vector<double> per_run;
    for (std::size_t r = 0; r < runs; ++r)
        per_run.push_back(median(p.ratios(r * rounds_per_run, (r + 1) * rounds_per_run)));
    state.counters[name] = median(p.ratios());
    state.counters[name + "_lo"] = *std::min_element(per_run.begin(), per_run.end());
    state.counters[name + "_hi"] = *std::max_element(per_run.begin(), per_run.end());
}

void real_rules_case(benchmark::State& state)
{
    const auto rules = static_cast<std::size_t>(state.range(0));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    const fs::path db = dir.path() / "bans.db";
    for (auto _ : state) {
        const double reload_s = preload_rules(rules);
        write_db(db, rules, now_seconds());
        host h(db, long_ban);
        bool ok = true;
        auto call = [&](host& to, const std::string& line, std::vector<double>& into) {
            record(to, line, into, ok);
        };

        // Bans, their command line through exec, bare commands.
        std::vector<double> ban, exec_s, bare;
        const std::size_t calls = runs * rounds_per_run;
        for (std::size_t i = 0; i < calls && ok; ++i)
            rotated(i, {[&] { call(h, "ban " + command_address(0, i), ban); },
                        [&] { call(h, "exec " + command_address(1, i), exec_s); },
                        [&] { call(h, "bare " + command_address(2, i), bare); }});

        // A lift is the destruction of a host holding one record (the rule of
        // an exec above) less that of a host holding none, both at 60 times
        // speed so that the sweeper stops in a sixtieth of a second. The bare
        // delete removes a bare command's rule.
        std::vector<double> lift, empty, bare_delete;
        const fs::path one = dir.path() / "one.db", none = dir.path() / "none.db";
        for (std::size_t i = 0; i < calls && ok; ++i)
            rotated(i, {[&] {
                            std::ofstream(one) << command_address(1, i) << "-" << now_seconds() << "\n";
                            host single(one, long_ban, true);
                            call(single, "destroy", lift);
                        },
                        [&] {
                            write_db(none, 0, 0);
                            host nothing(none, long_ban, true);
                            call(nothing, "destroy", empty);
                        },
                        [&] { call(h, "bare-delete " + command_address(2, i), bare_delete); }});
        lift.resize(empty.size());
        for (std::size_t i = 0; i < lift.size(); ++i)
            lift[i] -= empty[i];

        // The own work at this size, in the same manager, with the fake.
        h.call("fake");
        std::vector<double> fake_ban, fake_exec;
        for (std::size_t i = 0; i < 100 && ok; ++i)
            rotated(i, {[&] { call(h, "ban " + command_address(3, i), fake_ban); },
                        [&] { call(h, "exec " + command_address(3, i), fake_exec); }});

        // Left in force: the rules, and the bans of the manager.
        if (!ok || rules_in_force() != rules + calls) {
            state.SkipWithError("a call was not confirmed, or rules were lost or left");
            return;
        }
        state.SetIterationTime(median(ban));
        const double own = paired{fake_ban, fake_exec}.diff();
        state.counters["rules"] = static_cast<double>(rules);
        state.counters["calls"] = static_cast<double>(calls);
        state.counters["reload_s"] = reload_s;
        state.counters["ban_ms"] = 1e3 * median(ban);
        state.counters["exec_ms"] = 1e3 * median(exec_s);
        state.counters["bare_ms"] = 1e3 * median(bare);
        state.counters["shell_pipe_ms"] = 1e3 * paired{exec_s, bare}.diff();
        state.counters["lift_ms"] = 1e3 * median(lift);
        state.counters["delete_ms"] = 1e3 * median(bare_delete);
        state.counters["own_ms"] = 1e3 * own;
        state.counters["own_pct"] = 100 * own / median(bare);
        report_ratio(state, "ban_exec", {ban, exec_s});
        report_ratio(state, "ban_bare", {ban, bare});
        report_ratio(state, "lift_delete", {lift, bare_delete});
    }
}

// K bans in a row, the destruction of the manager that holds them, a manager
// killed while its destructor lifts K / 10 and the next one over its file,
// and a sweep of K expired bans: all from no other rule in force.
void real_system_case(benchmark::State& state)
{
    const auto k = static_cast<std::size_t>(state.range(0));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    for (auto _ : state) {
        preload_rules(0);
        bool ok = true;
        double bans_s = 0, destroy_s = 0;
        {
            host h(dir.path() / "a.db", long_ban);
            for (std::size_t i = 0; i < k; ++i) {
                const reply r = h.call("ban " + command_address(4, i));
                ok &= r.ok;
                bans_s += r.seconds;
            }
            ok &= rules_in_force() == k;
            const reply r = h.call("destroy");
            destroy_s = r.seconds;
            ok &= rules_in_force() == 0;
        }

        // A tenth of K, killed two seconds into its destruction, as systemd
        // kills a host whose stop timeout runs out; then a new manager over
        // the same file.
        const fs::path db = dir.path() / "b.db";
        const std::size_t killed = k / 10;
        std::size_t records_left = 0, rules_left = 0;
        double next_destroy_s = 0;
        {
            host h(db, long_ban);
            for (std::size_t i = 0; i < killed; ++i)
                ok &= h.call("ban " + command_address(5, i)).ok;
            h.send("destroy");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            h.kill_now();
            records_left = count_lines(db, "100.");
            rules_left = rules_in_force();
            host next(db, long_ban);
            next_destroy_s = next.call("destroy").seconds;
            ok &= rules_in_force() == 0 && fs::file_size(db) == 0;
        }

        // A sweep: K rules in force and K records an hour old, a 0-minute
        // ban length at 60 times speed. From the first lift's rewrite to the
        // last one's: K - 1 lifts.
        preload_rules(k);
        write_db(dir.path() / "c.db", k, now_seconds() - 3600);
        host h(dir.path() / "c.db", 0, true);
        const reply sweep = h.call("sweep");
        ok &= sweep.ok && rules_in_force() == 0;
        if (!ok) {
            state.SkipWithError("a call was not confirmed, or rules were lost or left");
            return;
        }
        state.SetIterationTime(bans_s);
        state.counters["bans_s"] = bans_s;
        state.counters["destroy_s"] = destroy_s;
        state.counters["sweep_lift_ms"] = 1e3 * sweep.seconds / static_cast<double>(k - 1);
        state.counters["killed_bans"] = static_cast<double>(killed);
        state.counters["killed_records_left"] = static_cast<double>(records_left);
        state.counters["killed_rules_left"] = static_cast<double>(rules_left);
        state.counters["next_destroy_s"] = next_destroy_s;
    }
}

std::string namespaces()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/ns/net", error).string() + " " +
           fs::read_symlink("/proc/self/ns/mnt", error).string();
}

void register_fake_cases()
{
    std::vector<std::string> bases{temp_base()};
    if (file_system_of("/dev/shm") == "tmpfs" && file_system_of(temp_base()) != "tmpfs")
        bases.push_back("/dev/shm");
    for (const auto& base : bases)
        benchmark::RegisterBenchmark(("ban/" + file_system_of(base) + "/held").c_str(), ban_case, base)
            ->Arg(0)
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000)
            ->Iterations(200)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sweep/expired", sweep_case)
        ->Arg(1000)
        ->Arg(10000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/held", memory_case)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

void register_real_cases()
{
    benchmark::RegisterBenchmark("real/rules", real_rules_case)
        ->Arg(0)
        ->Arg(1000)
        ->Arg(3000)
        ->Arg(10000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("real/system", real_system_case)
        ->Arg(100)
        ->Iterations(1)
        ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--host") == 0)
        return host_main(argv[2], static_cast<unsigned int>(std::stoul(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0)
        return memory_child(argv[2]);

    const char* path = std::getenv("PATH");
    original_path = path ? path : "/usr/bin:/bin";

    // --real-ufw="NET MNT" runs the real firewall cases only, and only in a
    // network and a mount namespace other than NET and MNT (what
    // /proc/self/ns/net and mnt read outside the sandbox), so the firewall of
    // the machine itself and its /etc/ufw are never touched.
    std::optional<std::string> outside;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--real-ufw=", 11) == 0)
            outside = argv[i] + 11;
        else
            args.push_back(argv[i]);
    }
    if (outside) {
        std::istringstream words(*outside);
        std::string net, mnt;
        words >> net >> mnt;
        const std::string inside = namespaces();
        if (net.empty() || mnt.empty() || inside.find(net) != std::string::npos ||
            inside.find(mnt) != std::string::npos) {
            std::cerr << "--real-ufw: this process is in the namespaces " << inside
                      << ", not private ones; run it through scripts/sandbox.sh\n";
            return 2;
        }
        register_real_cases();
    } else {
        register_fake_cases();
    }

    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
