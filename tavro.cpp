#include "tavro.h"

#include "exec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

// Owns a file descriptor; closes it on every way out unless `close` was
// called, which reports the close error that a full disk may give.
class unique_fd {
public:
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return fd_; }
    bool close() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Removes the temporary file of a rewrite unless the rename has consumed it.
class temp_file_guard {
public:
    explicit temp_file_guard(std::string path) : path_(std::move(path)) {}
    ~temp_file_guard()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    temp_file_guard(const temp_file_guard&) = delete;
    temp_file_guard& operator=(const temp_file_guard&) = delete;

    void release() noexcept { path_.clear(); }

private:
    std::string path_;
};

bool write_all(int fd, const std::string& data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The temporary file of a rewrite: "PATH.tmp.PID.N", beside the target. When
// that name would exceed the longest name a directory takes, the file name
// part is cut short to make room for the suffix.
std::string temp_name(const std::string& path, unsigned counter)
{
    const std::string suffix = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter);
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t name_length = path.size() - name_start;
    if (name_length + suffix.size() <= NAME_MAX)
        return path + suffix;
    return path.substr(0, name_start + NAME_MAX - suffix.size()) + suffix;
}

// Creates a new, empty file beside `path` for a rewrite, with `mode` as its
// permission bits (less the umask), so that it is never open to anyone the
// finished file would shut out. O_EXCL with a per-process counter gives a
// unique name. -1 when it cannot be made.
int create_temp_beside(const std::string& path, mode_t mode, std::string& temp_path)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = temp_name(path, counter++);
        const int fd = ::open(temp_path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The process id in the name of a temporary file of a rewrite of the file
// named `base`, "BASE.tmp.PID.N" or its shortened form (temp_name), or 0
// when `name` is none.
pid_t temp_file_owner(const std::string& name, const std::string& base)
{
    // Read "PID.N" from the end: N, a dot, PID, then ".tmp." before them.
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string::npos || last_dot == 0)
        return 0;
    const auto pid_dot = name.rfind('.', last_dot - 1);
    static const std::string tmp = ".tmp";
    if (pid_dot == std::string::npos || pid_dot < tmp.size() ||
        name.compare(pid_dot - tmp.size(), tmp.size(), tmp) != 0)
        return 0;
    const std::string counter = name.substr(last_dot + 1);
    const std::string pid_text = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
    const auto digits_only = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits_only(counter) || !digits_only(pid_text) || pid_text[0] == '0')
        return 0;
    const std::string stem = name.substr(0, pid_dot - tmp.size());
    const bool shortened = name.size() == NAME_MAX && stem.size() < base.size() &&
                           base.compare(0, stem.size(), stem) == 0;
    if (stem != base && !shortened)
        return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    return error == std::errc() && end == pid_text.data() + pid_text.size() ? pid : 0;
}

struct dir_closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Removes the temporary files of rewrites that processes killed mid-rewrite
// left beside `path`: regular files named "PATH.tmp.PID.N" whose process no
// longer runs. A live process's file may be a rewrite in progress.
void remove_stale_temp_files(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::unique_ptr<DIR, dir_closer> dir(::opendir(directory_of(path).c_str()));
    if (!dir)
        return;
    // A stream of this call's own: glibc's readdir is safe for that.
    while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
        const pid_t owner = temp_file_owner(entry->d_name, base);
        if (owner == 0 || owner == ::getpid())
            continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

// An address literal as inet_pton reads it. ufw keeps one rule per address,
// and "2001:db8::1" and "2001:DB8:0::1" are one address, so records of one
// address are found by these bytes, not by their text.
struct parsed_address {
    int family = 0;  // AF_INET or AF_INET6; 0 for any other text
    unsigned char bytes[sizeof(in6_addr)] = {};

    bool same_as(const parsed_address& other) const
    {
        return family != 0 && family == other.family &&
               std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
    // ::ffff:a.b.c.d, the form in which a dual-stack socket shows an IPv4
    // peer. The kernel matches that peer's packets against IPv4 rules.
    bool ipv4_mapped() const
    {
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return family == AF_INET6 && std::memcmp(bytes, prefix, sizeof prefix) == 0;
    }
};

// A NUL would hide the rest of the text from inet_pton, so it fails.
parsed_address parse_address(const std::string& text)
{
    parsed_address parsed;
    if (text.find('\0') != std::string::npos)
        return parsed;
    if (inet_pton(AF_INET, text.c_str(), parsed.bytes) == 1)
        parsed.family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), parsed.bytes) == 1)
        parsed.family = AF_INET6;
    return parsed;
}

// The text that `ban` records and puts on its command lines: the dotted IPv4
// address for an IPv4-mapped one, which an IPv6 rule would not block; any
// other address literal as given.
std::string text_to_ban(const std::string& ip, const parsed_address& parsed)
{
    if (!parsed.ipv4_mapped())
        return ip;
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, parsed.bytes + 12, dotted, sizeof dotted) == nullptr)
        return ip;
    return dotted;
}

// One second of the monotonic clock, slept again after a signal unless
// `flag` reads false by then, so that signals to this thread neither shorten
// a pause nor delay the stop. A clock that runs backwards (only a faked one
// can) ends the step.
void sleep_one_second(const std::atomic<bool>& flag)
{
    using std::chrono::steady_clock;
    const steady_clock::time_point start = steady_clock::now();
    const steady_clock::time_point end = start + std::chrono::seconds(1);
    for (;;) {
        const steady_clock::time_point now = steady_clock::now();
        if (now >= end || now < start)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        const timespec wait{static_cast<std::time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
        if (::nanosleep(&wait, nullptr) == 0 || errno != EINTR || !flag)
            return;
    }
}

// Pauses for `seconds` one-second steps, or until `flag` reads false, checked
// after each step. It counts its steps rather than reading the calendar
// clock, so a step of the clock, back or forward, changes no pause.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag)
{
    std::uint32_t slept = 0;
    do {
        sleep_one_second(flag);
        ++slept;
    } while (slept < seconds && flag);
}

}  // namespace

// Examines every record once, front to back, under the lock, and lifts each
// expired one without it. A lifted record's successor moves into its index
// and is examined next; a kept one is stepped over, for the next sweep.
void tavro::sweep()
{
    std::size_t index = 0;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(list_mutex);
            if (index >= banned.size())
                return;
            const double age = std::difftime(std::time(nullptr),
                                             static_cast<std::time_t>(banned[index].start));
            if (age < static_cast<double>(unban_after)) {
                ++index;
                continue;
            }
        }
        const lift_result result = unban(index);
        if (result != lift_result::lifted)
            std::cout << "[ERROR] Unban is not done properly! " << std::endl;
        if (result == lift_result::kept)
            ++index;
    }
}

bool is_address(const std::string& text)
{
    return parse_address(text).family != 0;
}

std::mutex tavro::firewall_mutex;

// The constructor's signature is part of the interface.
// NOLINTNEXTLINE(modernize-pass-by-value)
tavro::tavro(const unsigned int& minutes, const std::string& path)
    : unban_after(static_cast<std::int64_t>(minutes) * 60),
      db_path(path),
      running(true)
{
    load_db();
    remove_stale_temp_files(db_path);
    // The sweeper's body: a 60-second pause, then a sweep, until the
    // destructor clears `running`. A sweep that has begun runs to its end,
    // and a pause cut short is still followed by one last sweep. A sweep
    // that throws (out of memory, a lock that fails) is reported, and the
    // next one comes after the usual pause.
    sweeper = std::async(std::launch::async, [this] {
        static const std::uint32_t pause = 60;
        while (running) {
            sleep_if(pause, running);
            try {
                sweep();
            } catch (const std::exception& e) {
                std::cout << "[ERROR] Sweep failed: " << e.what() << " " << std::endl;
            } catch (...) {
                std::cout << "[ERROR] Sweep failed: unknown exception " << std::endl;
            }
        }
    });
}

tavro::~tavro()
{
    running = false;
    try {
        if (sweeper.valid())
            sweeper.get();
    } catch (...) {
        // The sweeper died (out of memory, say). Its exception must not end
        // the process with every ban in force: lift them all below.
    }
    // Each record is tried once. One that stays (no answer from the delete,
    // or a lift that threw) is stepped over and written out below for the
    // next manager.
    std::size_t index = 0;
    while (index < banned.size()) {
        try {
            if (unban(index) == lift_result::kept)
                ++index;
        } catch (...) {
            ++index;
        }
    }
    try {
        std::lock_guard<std::mutex> lock(list_mutex);
        update_db();
    } catch (...) {
    }
}

// The record goes on file before the deny runs, so a process killed while ufw
// adds the rule leaves it listed. The firewall lock is held from before the
// record is added, so no sweep can lift it, or another record of the same
// address, before its deny has answered.
bool tavro::ban(const std::string& ip)
{
    return add_ban(ip, std::nullopt);
}

bool tavro::ban_since(const std::string& ip, std::int64_t start)
{
    return add_ban(ip, start);
}

bool tavro::add_ban(const std::string& ip, std::optional<std::int64_t> start)
{
    const parsed_address parsed = parse_address(ip);
    if (parsed.family == 0)
        return false;
    const std::string address = text_to_ban(ip, parsed);
    const std::lock_guard<std::mutex> one_at_a_time(firewall_mutex);
    bool written = false;
    {
        const std::lock_guard<std::mutex> lock(list_mutex);
        _ban record{address, start ? *start : static_cast<std::int64_t>(std::time(nullptr))};
        banned.push_back(std::move(record));
        written = update_db();
    }
    return ufw_ban(address) && written;
}

// ufw keeps one rule for all the records of an address, so the delete goes
// with the last of them: an earlier one only leaves the list. The firewall
// lock is held from before that decision until the delete has answered, so
// no ban of the address can add a record or skip its deny in between. A
// delete that got no answer may have left the rule in force, so its record
// stays listed; any answer settles it and the record goes.
tavro::lift_result tavro::unban(std::size_t index)
{
    const std::lock_guard<std::mutex> one_at_a_time(firewall_mutex);
    std::string ip;
    {
        const std::lock_guard<std::mutex> lock(list_mutex);
        ip = banned[index].ip;
        if (another_record_of(index)) {
            banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
            return update_db() ? lift_result::lifted : lift_result::failed;
        }
    }
    const firewall_answer answer = ufw_unban(ip);
    if (answer == firewall_answer::none)
        return lift_result::kept;

    // A refused delete leaves the file alone: it lists the record until the
    // next rewrite, which does no harm.
    const std::lock_guard<std::mutex> lock(list_mutex);
    banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
    if (answer != firewall_answer::confirmed)
        return lift_result::failed;
    return update_db() ? lift_result::lifted : lift_result::failed;
}

bool tavro::another_record_of(std::size_t index) const
{
    const parsed_address address = parse_address(banned[index].ip);
    for (std::size_t other = 0; other < banned.size(); ++other)
        if (other != index && address.same_as(parse_address(banned[other].ip)))
            return true;
    return false;
}

// The firewall step shared by ufw_ban and ufw_unban: check the address, run
// prefix + address + " to any", compare the whole output with the expected
// confirmation. ufw confirms a rule for an IPv6 address with " (v6)" added.
// The caller holds the firewall lock.
tavro::firewall_answer tavro::run_firewall_command(const char* prefix, const std::string& ip,
                                                   const std::string& confirmation)
{
    using answer = firewall_answer;
    const int family = parse_address(ip).family;
    if (family == 0)
        return answer::refused;
    std::string output;
    try {
        output = exec(prefix + ip + " to any");
    } catch (const std::string& failure) {
        std::cout << failure << std::endl;
        return answer::none;
    }
    if (output.empty())
        return answer::none;
    if (output == confirmation + "\n" ||
        (family == AF_INET6 && output == confirmation + " (v6)\n"))
        return answer::confirmed;
    return answer::refused;
}

bool tavro::ufw_ban(const std::string& ip)
{
    return run_firewall_command("sudo ufw deny from ", ip, "Rule added") ==
           firewall_answer::confirmed;
}

tavro::firewall_answer tavro::ufw_unban(const std::string& ip)
{
    return run_firewall_command("sudo ufw delete deny from ", ip,
                                "Rule deleted");
}

// A read that stops part-way would load a shorter list, and the next rewrite
// would drop the rest and with it the lifts of their rules: it throws. A path
// that names a directory opens but reads nothing, as before.
void tavro::load_db()
{
    std::ifstream in(db_path, std::ios::in);
    if (!in.is_open())
        return;
    struct stat st {};
    const bool regular = ::stat(db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // getline stops at the end of the file, and with badbit set when the
    // line cannot grow (out of memory) or the read fails.
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first "-"; a line without one is both address and
        // time text. stol skips leading blanks and ignores what follows the
        // digits, a carriage return included.
        const auto dash = line.find('-');
        std::string ip = dash == std::string::npos ? line : line.substr(0, dash);
        const std::string time_text =
            dash == std::string::npos ? line : line.substr(dash + 1);
        _ban record{std::move(ip), std::stol(time_text, nullptr, 10)};
        banned.push_back(std::move(record));
    }
    if (in.bad() && regular)
        throw std::runtime_error("the ban database file " + db_path +
                                 " could not be read to its end (" +
                                 std::to_string(banned.size()) + " records read)");
    in.close();
}

// Writes the whole list to a new file in the same directory, flushes it to
// disk and renames it over db_path, so a crash at any moment leaves either
// the old file or the new one, never a part of either.
bool tavro::update_db()
{
    struct stat existing {};
    const bool exists = ::stat(db_path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return false;

    // A new file gets 0666 less the umask, as a stream would give it; a
    // rewrite keeps the old file's bits, which the umask may have cut from
    // the temporary file, so they are set again in full.
    const mode_t mode = exists ? existing.st_mode & 07777 : 0666;
    std::string temp_path;
    unique_fd fd(create_temp_beside(db_path, mode, temp_path));
    if (fd.get() < 0)
        return false;
    temp_file_guard temp(temp_path);

    if (exists && ::fchmod(fd.get(), mode) != 0)
        return false;

    // Lines go out in chunks of about 64 KiB as they are formatted. A buffer
    // as large as the file is copied through each doubling, and the allocator
    // hands its pages back when it is freed, so every rewrite faulted them in
    // afresh: with 100,000 records a third of the rewrite's time.
    static const std::size_t chunk_size = std::size_t{64} * 1024;
    std::string chunk;
    try {
        chunk.reserve(chunk_size + 64);
        char digits[24];
        for (const _ban& record : banned) {
            const auto formatted = std::to_chars(digits, digits + sizeof digits,
                                                 static_cast<long>(record.start));
            chunk += record.ip;
            chunk += '-';
            chunk.append(digits, formatted.ptr);
            chunk += '\n';
            if (chunk.size() >= chunk_size) {
                if (!write_all(fd.get(), chunk))
                    return false;
                chunk.clear();
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!write_all(fd.get(), chunk) || ::fsync(fd.get()) != 0 || !fd.close())
        return false;
    if (::rename(temp_path.c_str(), db_path.c_str()) != 0)
        return false;
    temp.release();

    // Make the rename itself durable; the new file is in place either way.
    unique_fd dir(::open(directory_of(db_path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

}  // namespace quorvel
