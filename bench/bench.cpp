// Benchmarks: the ban manager's own work next to the firewall command it runs,
// through an instant fake firewall (fake_sudo.cpp); real_ufw.cpp holds the
// cases against the real ufw, which run in the firewall sandbox only.
//
// Every case times the manager and, in the same run, call by call, the limit
// it is judged against. The manager lives in a host process (tests/host.cpp)
// that the case drives over a pipe and kills at the end, so that no list
// needs emptying and no destructor runs thousands of lifts.
//   ban/FS/held/N     ban with N records held, its command line through exec,
//                     the bare command (no shell, no pipe) and the durable
//                     replacement of the ban file's bytes
//   sweep/expired/N   one sweep lifting N expired records, against N bare
//                     delete commands through exec
//   memory/held/N     peak resident size of a process holding N records
#include "bench.h"

#include "exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

std::string held_address(std::size_t i)
{
    i %= 131072;
    return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::string command_address(int kind, std::size_t i)
{
    return "100." + std::to_string(64 + kind) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

void write_db(const fs::path& db, std::size_t count, std::int64_t start)
{
    const std::string tail = "-" + std::to_string(start) + "\n";
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += held_address(i) + tail;
    std::ofstream(db, std::ios::binary | std::ios::trunc) << text;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::size_t count_lines(const fs::path& path, const std::string& prefix)
{
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind(prefix, 0) == 0;
    return count;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double paired::diff() const
{
    std::vector<double> d;
    for (std::size_t i = 0; i < a.size(); ++i)
        d.push_back(a[i] - b[i]);
    return median(d);
}

std::vector<double> paired::ratios(std::size_t from, std::size_t to) const
{
    std::vector<double> r;
    for (std::size_t i = from; i < std::min(to, a.size()); ++i)
        r.push_back(a[i] / b[i]);
    return r;
}

double raw_now()
{
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void rotated(std::size_t round, const std::vector<std::function<void()>>& calls)
{
    for (std::size_t k = 0; k < calls.size(); ++k)
        calls[(round + k) % calls.size()]();
}

host::host(const fs::path& db, unsigned int minutes, bool fast_clock, bool nftables)
{
    std::vector<std::string> args;
    if (fast_clock)
        args = {"faketime", "-f", "+0 x60"};
    args.emplace_back(TAVRO_BENCH_HOST);
    if (nftables)
        args.emplace_back("--nftables");
    args.insert(args.end(), {std::to_string(minutes), db.string(), "unfake", "stdin", "exit"});
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // O_CLOEXEC: the commands the host runs must not hold our ends, or
    // reading the host's output would wait for them too.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_host_ = in_pipe[1];
    from_host_ = out_pipe[0];
    if (failed != 0) {
        pid_ = -1;
        wait();
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
    }
}

host::~host() { wait(); }

void host::wait()
{
    if (to_host_ >= 0)
        ::close(to_host_);
    to_host_ = -1;
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (from_host_ >= 0)
        ::close(from_host_);
    from_host_ = -1;
}

void host::send(const std::string& steps)
{
    const std::string text = steps + "\n";
    if (::write(to_host_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the host does not read");
}

std::vector<std::string> host::answer(const std::string& word)
{
    for (;;) {
        std::string line;
        char c = 0;
        while (::read(from_host_, &c, 1) == 1 && c != '\n')
            line += c;
        if (line.empty())
            throw std::runtime_error("the host ended before answering " + word);
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                       std::istream_iterator<std::string>()};
        if (words[0] == word)
            return words;
        // A step's own line: "ban ADDR 1|0 TIME" and the like.
        if (word == "took" && words.size() == 4 && words[2] == "0")
            failed_ = true;
    }
}

double host::batch(const std::string& step, std::size_t& count)
{
    send("time " + step);
    const std::string word = step.substr(0, step.find(' '));
    count = std::stoul(answer(word).at(1));
    return std::stod(answer("took").at(1));
}

reply host::call(const std::string& step)
{
    failed_ = false;
    send("time " + step);
    const auto took = answer("took");
    return {!failed_, std::stod(took.at(1))};
}

void host::kill_now()
{
    ::kill(-pid_, SIGKILL);
    wait();
}

void record(host& to, const std::string& step, std::vector<double>& into, bool& ok)
{
    const reply r = to.call(step);
    ok &= r.ok;
    into.push_back(r.seconds);
}

namespace {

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

// ban against its command, the bare command and the floor of the rewrite.
void ban_case(benchmark::State& state, const std::string& base)
{
    const auto held = static_cast<std::size_t>(state.range(0));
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
                    [&] { record(h, "command deny " + command_address(1, i), exec_s, ok); },
                    [&] { record(h, "bare deny " + command_address(2, i), bare, ok); },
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

// A sweep that lifts N expired records.
void sweep_case(benchmark::State& state)
{
    const auto expired = static_cast<std::size_t>(state.range(0));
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
        h.send("sweep");
        const auto sweep = h.answer("sweep");
        if (sweep.at(1) != "1" || !bare_ok) {
            state.SkipWithError("the sweep or the bare commands did not finish as expected");
            return;
        }
        // From the first lift to the rewrite after the last: N - 1 lifts.
        const double seconds = std::stod(sweep.at(2));
        const double lift = seconds / static_cast<double>(expired - 1);
        const double bare = bare_s / static_cast<double>(expired);
        state.SetIterationTime(seconds);
        state.counters["lift_ms"] = 1e3 * lift;
        state.counters["bare_ms"] = 1e3 * bare;
        state.counters["own_ms"] = 1e3 * (lift - bare);
        state.counters["ratio"] = lift / bare;
    }
    state.SetLabel(file_system_of(dir.path().string()));
}

// Peak resident size in KiB of a fresh host that loads `db` and bans once
// (one rewrite with its buffer).
double peak_kib_of(const fs::path& db)
{
    host h(db, long_ban);
    if (!h.call("ban 100.127.255.255").ok)
        return 0;
    h.send("peak");
    return std::stod(h.answer("peak").at(1));
}

// Peak resident size against records held, each size in a fresh process.
void memory_case(benchmark::State& state)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    write_db(dir.path() / "empty.db", 0, now_seconds());
    write_db(dir.path() / "bans.db", held, now_seconds());
    const double file_per_record =
        static_cast<double>(fs::file_size(dir.path() / "bans.db")) / static_cast<double>(held);

    for (auto _ : state) {
        const double base = peak_kib_of(dir.path() / "empty.db");
        const double loaded = peak_kib_of(dir.path() / "bans.db");
        if (base == 0 || loaded == 0) {
            state.SkipWithError("a measuring process failed");
            return;
        }
        const double per_record = (loaded - base) * 1024 / static_cast<double>(held);
        state.counters["peak_MiB"] = loaded / 1024;
        state.counters["B_per_rec"] = per_record;
        state.counters["file_B_per_rec"] = file_per_record;
        state.counters["ratio"] = per_record / file_per_record;
    }
}

void register_fake_cases()
{
    const char* path = std::getenv("PATH");
    setenv("PATH", (std::string(TAVRO_BENCH_FAKE_BIN ":") + (path ? path : "/usr/bin:/bin")).c_str(),
           1);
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

}  // namespace
}  // namespace bench

int main(int argc, char** argv)
{
    // --real-ufw="NET MNT" runs the real firewall cases only (real_ufw.cpp).
    const char* outside = nullptr;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--real-ufw=", 11) == 0)
            outside = argv[i] + 11;
        else
            args.push_back(argv[i]);
    }
    if (!outside)
        bench::register_fake_cases();
    else if (!bench::register_real_ufw_cases(outside))
        return 2;

    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
