#include "tavro.h"

#include "exec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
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

// Creates a new, empty file beside `path` for a rewrite. O_EXCL with a
// per-process counter gives a unique name; the mode 0666 lets the umask
// decide, as for a file the stream would create. -1 when it cannot be made.
int create_temp_beside(const std::string& path, std::string& temp_path)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = path + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter++);
        const int fd = ::open(temp_path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// AF_INET or AF_INET6 for an address literal, 0 for any other text. A NUL
// would hide the rest of the text from inet_pton, so it fails the check.
int address_family(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return 0;
    unsigned char scratch[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), scratch) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, text.c_str(), scratch) == 1)
        return AF_INET6;
    return 0;
}

// The firewall step shared by ufw_ban and ufw_unban: check the address, run
// prefix + address + " to any", compare the whole output with the expected
// confirmation. ufw confirms a rule for an IPv6 address with " (v6)" added.
bool run_firewall_command(const char* prefix, const std::string& ip,
                          const std::string& confirmation)
{
    const int family = address_family(ip);
    if (family == 0)
        return false;

    // ufw reads its rule files before it takes its own lock, so two commands
    // at once lose a rule or bring a deleted one back. Every manager of the
    // process runs its commands one at a time; list_mutex is not held here.
    static std::mutex firewall_mutex;
    std::string output;
    try {
        std::lock_guard<std::mutex> one_at_a_time(firewall_mutex);
        output = exec(prefix + ip + " to any");
    } catch (const std::string& failure) {
        std::cout << failure << std::endl;
        return false;
    }
    if (output == confirmation + "\n")
        return true;
    return family == AF_INET6 && output == confirmation + " (v6)\n";
}

}  // namespace

// Pauses until `seconds` calendar seconds have passed since the call or `flag`
// reads false, checking both after each one-second step.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag)
{
    const std::time_t t0 = std::time(nullptr);
    do {
        sleep(1);  // NOLINT(concurrency-mt-unsafe): glibc's sleep is a nanosleep
    } while (std::difftime(std::time(nullptr), t0) < static_cast<double>(seconds) && flag);
}

// The sweeper's body: a 60-second pause, then a sweep, until the destructor
// clears `running`. A sweep that has begun runs to its end, and a pause cut
// short is still followed by one last sweep.
class sweeper_task {
public:
    explicit sweeper_task(tavro* manager) noexcept : manager_(manager) {}

    void operator()() const
    {
        static const std::uint32_t pause = 60;
        while (manager_->running) {
            sleep_if(pause, manager_->running);
            sweep();
        }
    }

private:
    // Examines every record once, front to back, under the lock, and lifts
    // each expired one without it. The sweeper is the only remover while it
    // runs and `ban` only appends, so a lifted record's successor moves into
    // its index and is examined next.
    void sweep() const
    {
        tavro& m = *manager_;
        std::size_t index = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m.list_mutex);
                if (index >= m.banned.size())
                    return;
                const double age = std::difftime(std::time(nullptr),
                                                 static_cast<std::time_t>(m.banned[index].start));
                if (age < static_cast<double>(m.unban_after)) {
                    ++index;
                    continue;
                }
            }
            if (!m.unban(index))
                std::cout << "[ERROR] Unban is not done properly! " << std::endl;
        }
    }

    tavro* manager_;
};

bool is_address(const std::string& text)
{
    return address_family(text) != 0;
}

// The constructor's signature is part of the interface.
// NOLINTNEXTLINE(modernize-pass-by-value)
tavro::tavro(const unsigned int& minutes, const std::string& path)
    : unban_after(static_cast<std::int64_t>(minutes) * 60),
      db_path(path),
      running(true)
{
    load_db();
    sweeper = std::async(std::launch::async, sweeper_task(this));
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
    // A lift that throws (out of memory) has left its record in the list:
    // step over it, lift the rest, and let the rewrite below keep it listed.
    std::size_t index = 0;
    while (index < banned.size()) {
        try {
            unban(banned.begin() + static_cast<std::ptrdiff_t>(index));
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

bool tavro::ban(const std::string& ip)
{
    if (!is_address(ip))
        return false;
    const bool confirmed = ufw_ban(ip);

    std::lock_guard<std::mutex> lock(list_mutex);
    _ban record{ip, static_cast<std::int64_t>(std::time(nullptr))};
    banned.push_back(std::move(record));
    return confirmed && update_db();
}

bool tavro::unban(std::vector<_ban>::iterator position)
{
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        index = static_cast<std::size_t>(position - banned.begin());
    }
    return unban(index);
}

// Only the sweeper and the destructor remove records, never both at once, and
// `ban` only appends, so the record at `index` stays the same one while the
// firewall command runs without the lock.
bool tavro::unban(std::size_t index)
{
    std::string ip;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        ip = banned[index].ip;
    }
    const bool confirmed = ufw_unban(ip);

    std::lock_guard<std::mutex> lock(list_mutex);
    banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
    return confirmed && update_db();
}

bool tavro::ufw_ban(const std::string& ip)
{
    return run_firewall_command("sudo ufw deny from ", ip, "Rule added");
}

bool tavro::ufw_unban(const std::string& ip)
{
    return run_firewall_command("sudo ufw delete deny from ", ip,
                                "Rule deleted");
}

void tavro::load_db()
{
    std::ifstream in(db_path, std::ios::in);
    if (!in.is_open())
        return;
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

    std::string temp_path;
    unique_fd fd(create_temp_beside(db_path, temp_path));
    if (fd.get() < 0)
        return false;
    temp_file_guard temp(temp_path);

    if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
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
