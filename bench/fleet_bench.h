// What the fleet's two benchmarks share beside the tests' processes and
// polling (tests/fleet/process_support.h): asking a member's socket, and the
// percentiles of their figures.
#pragma once

#include "fleet/process_support.h"
#include "scratch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace fleetbench {

namespace fs = std::filesystem;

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
