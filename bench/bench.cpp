// Benchmarks: the ban manager's own work next to the firewall command it runs.
//
// Every case times the manager and, in the same run, the limit it is judged
// against, and reports both with their ratio:
//   ban/held/N        ban with N records held, against the bare exec of the
//                     same kind of command line, both through an instant fake
//                     firewall (fake_sudo.cpp), so the command's cost cancels
//   rewrite/FS/records/N  the crash-safe rewrite of N records, against the
//                     same bytes replaced with the bare system calls that the
//                     durable replacement needs
//   sweep/expired/N   one sweep lifting N expired records, against N bare
//                     delete commands
//   memory/held/N     peak resident size of a process holding N records
//   real_ufw/held/N   (--real-ufw, inside the sandbox only) ban against the
//                     bare "sudo ufw deny ..." with the real firewall
//
// The manager is used as a host uses it; the benchmark adds no hook to the
// library. The rewrite and the list are private, so they are reached through
// the explicit-instantiation rule below.
#include "exec.h"
#include "tavro.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvel::_ban;
using quorvel::tavro;
using steady = std::chrono::steady_clock;

// About two years: no sweep lifts a record while a case runs.
constexpr unsigned int long_ban = 1000000;

// ---------------------------------------------------------------------------
// Private members. Access is not checked in an explicit instantiation, so
// private_member<Tag, &tavro::x> may name a private member and hands its
// pointer out through the friend get(Tag).

template <typename Tag, typename Tag::type Member>
struct private_member {
    friend typename Tag::type get(Tag) { return Member; }
};
struct update_db_tag {
    using type = bool (tavro::*)();
    friend type get(update_db_tag);
};
struct banned_tag {
    using type = std::vector<_ban> tavro::*;
    friend type get(banned_tag);
};
struct list_mutex_tag {
    using type = std::mutex tavro::*;
    friend type get(list_mutex_tag);
};
template struct private_member<update_db_tag, &tavro::update_db>;
template struct private_member<banned_tag, &tavro::banned>;
template struct private_member<list_mutex_tag, &tavro::list_mutex>;

// The rewrite alone, under the lock as the manager's callers hold it.
bool rewrite(tavro& manager)
{
    std::lock_guard<std::mutex> lock(manager.*get(list_mutex_tag{}));
    return (manager.*get(update_db_tag{}))();
}

// Empties the list without lifting anything, so that destroying a manager
// with 100,000 records held costs one rewrite instead of 100,000 commands.
// The fake firewall holds no rules; in the sandbox the rules die with it.
void drop_records(tavro& manager)
{
    std::lock_guard<std::mutex> lock(manager.*get(list_mutex_tag{}));
    (manager.*get(banned_tag{})).clear();
}

// ---------------------------------------------------------------------------
// Files, addresses, processes.

std::string temp_base()
{
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A unique directory under `base`, removed with everything in it.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& base)
    {
        std::string pattern = base + "/tavro-bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp in " + base + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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

// Addresses of the commands a case runs: never one twice in a process, since
// the real ufw skips a rule it already has. Bans and bare commands get
// addresses of the same length.
std::size_t next_command = 0;
std::string ban_address(std::size_t i)
{
    return "100.64." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}
std::string bare_address(std::size_t i)
{
    return "100.65." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// A database file of `count` records, all begun at `start`.
void write_db(const fs::path& db, std::size_t count, std::int64_t start)
{
    const std::string tail = "-" + std::to_string(start) + "\n";
    std::string text;
    text.reserve(count * 26);
    for (std::size_t i = 0; i < count; ++i)
        text += held_address(i) + tail;
    std::ofstream(db, std::ios::binary | std::ios::trunc) << text;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Sets environment variables for its lifetime (the commands that popen starts
// inherit them) and puts the old values back.
class env_override {
public:
    explicit env_override(const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~env_override()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    env_override(const env_override&) = delete;
    env_override& operator=(const env_override&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string original_path;
void use_fake_firewall()
{
    setenv("PATH", (std::string(TAVRO_BENCH_FAKE_BIN) + ":" + original_path).c_str(), 1);
}
void use_real_firewall() { setenv("PATH", original_path.c_str(), 1); }

// A child process started with posix_spawnp, its standard input and output
// optionally piped to us.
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
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (from_child >= 0)
            ::close(from_child);
        from_child = -1;
        return status;
    }
    bool exited() const
    {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG | WNOWAIT) == pid;
    }
};

child_process spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // O_CLOEXEC: the commands the child runs through popen must not hold our
    // ends, or reading the child's output would wait for them too.
    if (pipe_in) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    }
    if (pipe_out) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    child_process child;
    const int failed = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_in) {
        ::close(in_pipe[0]);
        child.to_child = in_pipe[1];
    }
    if (pipe_out) {
        ::close(out_pipe[1]);
        child.from_child = out_pipe[0];
    }
    if (failed != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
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

template <typename F>
double timed(F&& f)
{
    const auto t0 = steady::now();
    f();
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// ---------------------------------------------------------------------------
// ban against the bare command.

struct pair_times {
    double ban = 0;   // seconds, summed
    double bare = 0;  // seconds, summed
    std::size_t count = 0;
};

// One ban and one bare deny command line, in alternating order so that drift
// in the machine's load falls on both alike. False when either was not
// confirmed (the ban then skipped its rewrite and measured too little).
bool ban_and_bare(tavro& manager, pair_times& times, double* ban_seconds = nullptr)
{
    const std::size_t i = next_command++;
    const std::string ip = ban_address(i);
    const std::string bare = "sudo ufw deny from " + bare_address(i) + " to any";
    bool banned = false;
    std::string answer;
    double b = 0, e = 0;
    if (i % 2 == 0) {
        e = timed([&] { answer = exec(bare); });
        b = timed([&] { banned = manager.ban(ip); });
    } else {
        b = timed([&] { banned = manager.ban(ip); });
        e = timed([&] { answer = exec(bare); });
    }
    times.ban += b;
    times.bare += e;
    ++times.count;
    if (ban_seconds)
        *ban_seconds = b;
    return banned && answer == "Rule added\n";
}

void report_pairs(benchmark::State& state, const pair_times& t, const char* bare_name)
{
    if (t.count == 0)
        return;
    const double n = static_cast<double>(t.count);
    state.counters[bare_name] = 1e3 * t.bare / n;
    state.counters["own_ms"] = 1e3 * (t.ban - t.bare) / n;
    state.counters["ratio"] = t.ban / t.bare;
}

void ban_case(benchmark::State& state)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    scratch_dir dir(temp_base());
    const fs::path db = dir.path() / "bans.db";
    write_db(db, held, now_seconds());
    tavro manager(long_ban, db.string());

    pair_times times;
    for (auto _ : state) {
        double ban_seconds = 0;
        if (!ban_and_bare(manager, times, &ban_seconds)) {
            state.SkipWithError("a ban or a bare command was not confirmed");
            break;
        }
        state.SetIterationTime(ban_seconds);
    }
    report_pairs(state, times, "exec_ms");
    state.SetLabel(file_system_of(dir.path().string()));
    drop_records(manager);
}

// ---------------------------------------------------------------------------
// The rewrite alone against the floor the file format and durability set.

// Replaces `path` by a file of `contents` with only the calls that a durable
// replacement needs: write, fsync, close, rename, fsync of the directory.
bool bare_replace(const std::string& path, const std::string& temp, const std::string& dir,
                  const std::string& contents)
{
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
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    const bool dir_synced = ::fsync(dfd) == 0;
    ::close(dfd);
    return dir_synced;
}

void rewrite_case(benchmark::State& state, const std::string& base)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    scratch_dir dir(base);
    const fs::path db = dir.path() / "bans.db";
    write_db(db, held, now_seconds());
    tavro manager(long_ban, db.string());
    if (!rewrite(manager)) {
        state.SkipWithError("the rewrite failed");
        return;
    }
    // The very bytes the manager writes.
    const std::string contents = read_file(db);
    const std::string bare = (dir.path() / "bare.db").string();
    const std::string bare_temp = bare + ".tmp";

    double manager_s = 0, bare_s = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        bool ok = true, bare_ok = true;
        double m = 0;
        if (count % 2 == 0) {
            m = timed([&] { ok = rewrite(manager); });
            bare_s += timed([&] { bare_ok = bare_replace(bare, bare_temp, dir.path(), contents); });
        } else {
            bare_s += timed([&] { bare_ok = bare_replace(bare, bare_temp, dir.path(), contents); });
            m = timed([&] { ok = rewrite(manager); });
        }
        if (!ok || !bare_ok) {
            state.SkipWithError("a rewrite failed");
            break;
        }
        manager_s += m;
        ++count;
        state.SetIterationTime(m);
    }
    if (count > 0) {
        const double n = static_cast<double>(count);
        state.counters["bare_ms"] = 1e3 * bare_s / n;
        state.counters["own_ms"] = 1e3 * (manager_s - bare_s) / n;
        state.counters["ratio"] = manager_s / bare_s;
        state.counters["bytes"] = static_cast<double>(contents.size());
    }
    state.SetComplexityN(static_cast<std::int64_t>(held));
    state.SetLabel(file_system_of(dir.path().string()));
    drop_records(manager);
}

// ---------------------------------------------------------------------------
// A sweep that lifts N expired records, timed from the outside.

void sweep_case(benchmark::State& state)
{
    const auto expired = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    scratch_dir dir(temp_base());
    const fs::path db = dir.path() / "bans.db";
    const fs::path sweep_log = dir.path() / "sweep-log";

    for (auto _ : state) {
        // An hour old, with a 0-minute ban length: every record has expired.
        write_db(db, expired, now_seconds() - 3600);
        std::error_code ignored;
        fs::remove(sweep_log, ignored);

        // The bare commands, with the fake logging as it does in the sweep.
        double bare_s = 0;
        bool bare_ok = true;
        {
            env_override env({{"TAVRO_BENCH_FAKE_LOG", (dir.path() / "bare-log").string()}});
            bare_s = timed([&] {
                for (std::size_t i = 0; i < expired; ++i)
                    bare_ok = exec("sudo ufw delete deny from " + held_address(i) + " to any") ==
                                  "Rule deleted\n" &&
                              bare_ok;
            });
        }

        // The sweeping process runs 60 times fast, so its first sweep comes
        // about one second after construction. It lives until we close its
        // standard input.
        child_process child;
        try {
            env_override env({{"TAVRO_BENCH_FAKE_LOG", sweep_log.string()}});
            child = spawn({"faketime", "-f", "+0 x60", self_exe(), "--sweep-child", db.string()},
                          true, false);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        // Done when the file is empty: the last lift has been written.
        const auto give_up = steady::now() + std::chrono::seconds(60) +
                             std::chrono::milliseconds(20) * static_cast<long>(expired);
        bool emptied = false;
        steady::time_point end;
        while (steady::now() < give_up && !child.exited()) {
            struct stat info {};
            if (::stat(db.c_str(), &info) == 0 && info.st_size == 0) {
                end = steady::now();
                emptied = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        child.wait();

        std::istringstream log(read_file(sweep_log));
        std::string line;
        std::size_t lifts = 0;
        long long first_ns = 0;
        while (std::getline(log, line)) {
            if (lifts++ == 0)
                first_ns = std::stoll(line);
        }
        if (!emptied || !bare_ok || lifts != expired) {
            state.SkipWithError("the sweep or the bare commands did not finish as expected");
            break;
        }
        // From the start of the first lift's command to the empty file.
        const long long end_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
        const double sweep_s = static_cast<double>(end_ns - first_ns) * 1e-9;
        state.SetIterationTime(sweep_s);

        const double n = static_cast<double>(expired);
        state.counters["lift_ms"] = 1e3 * sweep_s / n;
        state.counters["bare_ms"] = 1e3 * bare_s / n;
        state.counters["own_ms"] = 1e3 * (sweep_s - bare_s) / n;
        state.counters["ratio"] = sweep_s / bare_s;
    }
    state.SetLabel(file_system_of(dir.path().string()));
}

// Runs under faketime. The commands it starts go without the clock faker, as
// the bare ones do: it would add its loading to each of them, and on its own,
// without the faketime wrapper, it leaves files in /dev/shm behind.
int sweep_child(const char* db)
{
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    unsetenv("FAKETIME_SHARED");
    tavro manager(0, db);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Peak resident size against records held, each size in a fresh process.

struct memory_figures {
    double peak_kib = 0;
    double load_s = 0;
};

std::optional<memory_figures> memory_of(const fs::path& db)
{
    child_process child = spawn({self_exe(), "--memory-child", db.string()}, false, true);
    const std::string out = read_all(child.from_child);
    const int status = child.wait();
    memory_figures figures;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(std::istringstream(out) >> figures.peak_kib >> figures.load_s))
        return std::nullopt;
    return figures;
}

void memory_case(benchmark::State& state)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    use_fake_firewall();
    scratch_dir dir(temp_base());
    const fs::path empty = dir.path() / "empty.db";
    const fs::path db = dir.path() / "bans.db";
    write_db(empty, 0, now_seconds());
    write_db(db, held, now_seconds());
    const double file_bytes = static_cast<double>(fs::file_size(db));

    for (auto _ : state) {
        const auto base = memory_of(empty);
        const auto loaded = memory_of(db);
        if (!base || !loaded) {
            state.SkipWithError("a measuring process failed");
            break;
        }
        state.SetIterationTime(loaded->load_s);
        const double per_record = (loaded->peak_kib - base->peak_kib) * 1024 / static_cast<double>(held);
        state.counters["peak_MiB"] = loaded->peak_kib / 1024;
        state.counters["B_per_rec"] = per_record;
        state.counters["file_B_per_rec"] = file_bytes / static_cast<double>(held);
        state.counters["ratio"] = per_record / (file_bytes / static_cast<double>(held));
    }
}

long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Loads the file, bans once (one rewrite with its buffer), prints "PEAK_KIB
// LOAD_SECONDS" and ends without destroying the manager, as a killed host
// would; the benchmark removes the file.
int memory_child(const char* db)
{
    tavro* manager = nullptr;
    const double load_s = timed([&] { manager = new tavro(long_ban, db); });
    if (!manager->ban("100.64.255.255"))
        return 1;
    std::printf("%ld %.9f\n", peak_resident_kib(), load_s);
    std::fflush(stdout);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// The real firewall, inside the sandbox.

void real_ufw_case(benchmark::State& state)
{
    const auto held = static_cast<std::size_t>(state.range(0));
    scratch_dir dir(temp_base());
    const fs::path db = dir.path() / "bans.db";
    write_db(db, held, now_seconds());
    tavro manager(long_ban, db.string());

    // The manager's own work at this size, in this process, with the fake.
    use_fake_firewall();
    pair_times fake;
    for (int i = 0; i < 100; ++i) {
        if (!ban_and_bare(manager, fake)) {
            state.SkipWithError("a ban through the fake firewall was not confirmed");
            drop_records(manager);
            return;
        }
    }

    use_real_firewall();
    pair_times real;
    for (auto _ : state) {
        double ban_seconds = 0;
        if (!ban_and_bare(manager, real, &ban_seconds)) {
            state.SkipWithError("the real firewall did not confirm a rule");
            break;
        }
        state.SetIterationTime(ban_seconds);
    }
    use_fake_firewall();
    if (real.count > 0) {
        const double n = static_cast<double>(real.count);
        const double own = (fake.ban - fake.bare) / static_cast<double>(fake.count);
        state.counters["ufw_ms"] = 1e3 * real.bare / n;
        state.counters["ratio"] = real.ban / real.bare;
        state.counters["own_ms"] = 1e3 * own;
        state.counters["own_pct"] = 100 * own / (real.bare / n);
    }
    state.SetLabel(file_system_of(dir.path().string()));
    drop_records(manager);
}

std::string net_namespace()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/ns/net", error).string();
}

void register_fake_cases()
{
    benchmark::RegisterBenchmark("ban/held", ban_case)
        ->Arg(0)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Iterations(200)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    std::vector<std::string> bases{temp_base()};
    if (file_system_of("/dev/shm") == "tmpfs" && file_system_of(temp_base()) != "tmpfs")
        bases.push_back("/dev/shm");
    for (const auto& base : bases) {
        benchmark::RegisterBenchmark(("rewrite/" + file_system_of(base) + "/records").c_str(),
                                     rewrite_case, base)
            ->RangeMultiplier(10)
            ->Range(100, 100000)
            ->Iterations(100)
            ->UseManualTime()
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMillisecond);
    }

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
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void register_real_cases()
{
    benchmark::RegisterBenchmark("real_ufw/held", real_ufw_case)
        ->Arg(0)
        ->Arg(10000)
        ->Arg(100000)
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--sweep-child") == 0)
        return sweep_child(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0)
        return memory_child(argv[2]);

    const char* path = std::getenv("PATH");
    original_path = path ? path : "/usr/bin:/bin";

    // --real-ufw=NETNS runs the real firewall case only, and only in a network
    // namespace other than NETNS (what /proc/self/ns/net reads outside the
    // sandbox), so the firewall of the machine itself is never touched.
    std::optional<std::string> outside;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--real-ufw=", 11) == 0)
            outside = argv[i] + 11;
        else
            args.push_back(argv[i]);
    }
    if (outside) {
        const std::string inside = net_namespace();
        if (outside->empty() || inside.empty() || inside == *outside) {
            std::cerr << "--real-ufw: this process is in the network namespace " << inside
                      << ", which is not a private one; run it through scripts/sandbox.sh\n";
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
