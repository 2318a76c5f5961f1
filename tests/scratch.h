// Scratch files for the tests, the fuzz targets and the benchmarks, without
// GoogleTest: a private temporary directory, whole-file reads and writes, a
// directory listing, the fake `sudo` (tests/fake_sudo.sh) installed in a
// directory, and a free port and whether a server listens on one.
#pragma once

#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// The whole file, or "" when it cannot be read.
inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The names of the entries of `dir`, sorted.
inline std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// $TMPDIR, or /tmp.
inline std::string temp_base()
{
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A unique directory under `base`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& base = temp_base(), const std::string& name = "tavro-test")
    {
        std::string pattern = base + "/" + name + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp in " + base + " failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Counts the rewrites of a file: each replaces it through a new file renamed
// over it, which the kernel reports to an inotify watch of its directory as
// a move to its name. Counts from construction, across processes; counts
// none where the directory cannot be watched (ok() is then false).
class RewriteCount {
public:
    explicit RewriteCount(const fs::path& file)
        : name_(file.filename().string()), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RewriteCount()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    RewriteCount(const RewriteCount&) = delete;
    RewriteCount& operator=(const RewriteCount&) = delete;

    // The rewrites since the last call (or construction).
    std::size_t take()
    {
        alignas(inotify_event) char buffer[8192];
        std::size_t count = 0;
        while (fd_ >= 0) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name)
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    std::string name_;
    int fd_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for a server that a
// test or benchmark starts.
inline int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether a server accepts connections on 127.0.0.1:`port`.
inline bool port_open(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Installs tests/fake_sudo.sh as `dir`/sudo, where it keeps its state; put
// `dir` first on PATH to have it answer for the real sudo.
#ifdef TAVRO_FAKE_SUDO
inline void install_fake_sudo(const fs::path& dir)
{
    fs::copy_file(TAVRO_FAKE_SUDO, dir / "sudo", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "sudo",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
#endif

}  // namespace testsupport
