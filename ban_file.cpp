// The ban database file: reading it, replacing it whole through a temporary
// file, and removing the temporary files that killed rewrites left.
#include "ban_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorvel::ban_file {

namespace {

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

// `path` with `suffix` added to its file name. When that name would exceed
// the longest name a directory takes, the file name part is cut short to
// make room for the suffix.
std::string name_beside(const std::string& path, const std::string& suffix)
{
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t name_length = path.size() - name_start;
    if (name_length + suffix.size() <= NAME_MAX)
        return path + suffix;
    return path.substr(0, name_start + NAME_MAX - suffix.size()) + suffix;
}

// The temporary file of a rewrite: "PATH.tmp.PID.N", beside the target.
std::string temp_name(const std::string& path, unsigned counter)
{
    return name_beside(path, ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter));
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

}  // namespace

lock::lock(const std::string& path) : path_(name_beside(path, ".lock"))
{
    // The file is removed when the lock is released, so a lock taken on a
    // file that has meanwhile been removed, or replaced, is taken again on
    // the file now at the path. It is the owner's alone (0600): a user who
    // could open it could hold its flock after a killed manager left it, and
    // no manager would start.
    bool replaced = false;
    for (;;) {
        unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) {
            const int error = errno;
            if (error == ENOENT) {
                // The directory is missing: no manager can write the file.
                path_.clear();
                return;
            }
            throw std::system_error(error, std::generic_category(),
                                    "the ban database file " + path + " cannot be locked (" +
                                        path_ + ")");
        }
        int status = 0;
        do
            status = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        while (status != 0 && errno == EINTR);
        if (status != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                throw std::runtime_error("the ban database file " + path +
                                         " is in use by another ban manager (" + path_ +
                                         " is locked)");
            throw std::system_error(error, std::generic_category(),
                                    "the ban database file " + path + " cannot be locked (" +
                                        path_ + ")");
        }
        struct stat held {};
        struct stat now {};
        if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            // A file left by a killed manager of an earlier version, or of
            // another user, may be open elsewhere: it is removed while
            // locked, as a release does, and one of this user's own takes
            // its place. A chmod would leave those descriptors able to lock.
            if ((held.st_uid != ::geteuid() || (held.st_mode & 077) != 0) && !replaced &&
                ::unlink(path_.c_str()) == 0) {
                replaced = true;
                continue;
            }
            // The umask may have taken the owner's bits of a new file, and
            // the next start must be able to open it. Where the file system
            // keeps no modes, the lock still holds.
            if ((held.st_mode & 07777) != 0600)
                (void)::fchmod(fd.get(), 0600);
            fd_ = std::move(fd);
            return;
        }
    }
}

// The file is removed while still locked (fd_ closes after the body): a
// manager that then gets the lock on it sees it gone from the path and opens
// the file there instead.
lock::~lock()
{
    if (fd_)
        ::unlink(path_.c_str());
}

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

namespace {

// Calls `each` with every line of the file at `path`, without its newline.
// A read that stops part-way would load a shorter list, and the next rewrite
// would drop the rest and with it the lifts of their rules: it throws. A path
// that names a directory opens but reads nothing; a missing file reads none.
void read_each(const std::string& path, const char* what,
               const std::function<void(const std::string&)>& each)
{
    errno = 0;
    std::ifstream in(path, std::ios::in);
    if (!in.is_open()) {
        // Only a missing file is an empty list. Any other failure (no
        // permission, no descriptor left) would load none of the records,
        // and the next rewrite would drop them and the lifts of their rules.
        const int error = errno;
        if (error == ENOENT)
            return;
        throw std::system_error(error != 0 ? error : EIO, std::generic_category(),
                                std::string(what) + " " + path + " cannot be opened");
    }
    struct stat st {};
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // getline stops at the end of the file, and with badbit set when the
    // line cannot grow (out of memory) or the read fails.
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        each(line);
        ++lines;
    }
    if (in.bad() && regular)
        throw std::runtime_error(std::string(what) + " " + path +
                                 " could not be read to its end (" + std::to_string(lines) +
                                 " records read)");
}

// Writes `count` lines, the i-th appended by `line_of`, to a new file in the
// same directory, flushes it to disk and renames it over path, so a crash at
// any moment leaves either the old file or the new one, never a part of
// either.
bool replace(const std::string& path, std::size_t count,
             const std::function<void(std::size_t, std::string&)>& line_of)
{
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return false;

    // A new file gets 0666 less the umask, as a stream would give it; a
    // rewrite keeps the old file's bits, which the umask may have cut from
    // the temporary file, so they are set again in full.
    const mode_t mode = exists ? existing.st_mode & 07777 : 0666;
    std::string temp_path;
    unique_fd fd(create_temp_beside(path, mode, temp_path));
    if (!fd)
        return false;
    temp_file_guard temp(temp_path);

    if (exists && ::fchmod(fd.get(), mode) != 0)
        return false;

    // Lines go out in chunks of about 64 KiB as they are formatted, so the
    // buffer stays small and is not grown and copied with the list.
    static const std::size_t chunk_size = std::size_t{64} * 1024;
    std::string chunk;
    try {
        chunk.reserve(chunk_size + 64);
        for (std::size_t i = 0; i < count; ++i) {
            line_of(i, chunk);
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
    if (::rename(temp_path.c_str(), path.c_str()) != 0)
        return false;
    temp.release();

    // Make the rename itself durable; the new file is in place either way.
    unique_fd dir(::open(directory_of(path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    return true;
}

}  // namespace

std::vector<_ban> read(const std::string& path)
{
    std::vector<_ban> records;
    read_each(path, "the ban database file", [&](const std::string& line) {
        // Split at the first "-"; a line without one is both address and
        // time text. stol skips leading blanks and ignores what follows the
        // digits, a carriage return included.
        const auto dash = line.find('-');
        std::string ip = dash == std::string::npos ? line : line.substr(0, dash);
        const std::string time_text = dash == std::string::npos ? line : line.substr(dash + 1);
        _ban record{std::move(ip), std::stol(time_text, nullptr, 10)};
        records.push_back(std::move(record));
    });
    return records;
}

bool write(const std::string& path, const std::vector<_ban>& records)
{
    return replace(path, records.size(), [&](std::size_t i, std::string& chunk) {
        char digits[24];
        const auto formatted =
            std::to_chars(digits, digits + sizeof digits, static_cast<long>(records[i].start));
        chunk += records[i].ip;
        chunk += '-';
        chunk.append(digits, formatted.ptr);
        chunk += '\n';
    });
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    read_each(path, "the file", [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

bool write_lines(const std::string& path, const std::vector<std::string>& lines)
{
    return replace(path, lines.size(), [&](std::size_t i, std::string& chunk) {
        chunk += lines[i];
        chunk += '\n';
    });
}

}  // namespace quorvel::ban_file
