// What the fleet's two benchmarks share: starting and ending the member
// processes, waiting for a condition, asking a member's socket, and the
// percentiles of their figures.
#pragma once

#include "scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fleetbench {

namespace fs = std::filesystem;

// Starts `argv` with its output appended to `out`; with `sudo_log`, the fake
// sudo logs when each of its calls starts there.
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& out,
                   const std::string& sudo_log = "")
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (!sudo_log.empty())
            setenv("TAVRO_BENCH_SUDO_LOG", sudo_log.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void end(pid_t pid, int sig = SIGTERM)
{
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

// Whether `done` holds within `seconds`, asked every `poll`.
inline bool wait_for(const std::function<bool()>& done, double seconds,
                     std::chrono::microseconds poll = std::chrono::milliseconds(20))
{
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// Writes `address` as one line to the member's socket and returns its answer.
inline std::string ask(const std::string& socket_path, const std::string& address)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string line = address + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                answer += c;
        }
    }
    ::close(fd);
    return answer;
}

// The `p`th percentile (0 to 100, nearest rank) of `v`; 0 when it is empty.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

}  // namespace fleetbench
