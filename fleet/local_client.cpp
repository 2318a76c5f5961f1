// The local socket's client side.
#include "local_client.h"

#include "unique_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvel::fleet {

std::optional<std::string> ask_agent(const std::string& socket_path, const std::string& request,
                                     std::string& error, std::optional<std::chrono::milliseconds> wait,
                                     std::size_t limit)
{
    using clock = std::chrono::steady_clock;
    const bool bounded = wait.has_value();
    const clock::time_point deadline = clock::now() + wait.value_or(std::chrono::milliseconds(0));
    // What is left of the wait in ms, 0 once it has passed; -1 without one.
    const auto left_ms = [&]() -> int {
        if (!bounded)
            return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        error = "no agent answers on " + socket_path + ": the path is too long for a socket";
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s && bounded) {
        // Bounds a connection to an agent whose queue of connections is full,
        // and the request's send.
        const int ms = std::max(1, left_ms());
        timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "no agent answers on " + socket_path + ": " +
                std::generic_category().message(errno);
        return std::nullopt;
    }
    const std::string line = request + "\n";
    std::string answer;
    bool whole = false;
    if (::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        for (;;) {
            pollfd p{s.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, left_ms());
            if (ready < 0 && errno == EINTR)
                continue;
            // One request a connection: what follows the newline is nothing.
            char chunk[4096];
            const ssize_t n = ready <= 0 ? -1 : ::recv(s.get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            const auto got = static_cast<std::size_t>(n);
            const char* newline = static_cast<const char*>(std::memchr(chunk, '\n', got));
            answer.append(chunk, newline != nullptr ? static_cast<std::size_t>(newline - chunk) : got);
            if (newline != nullptr || answer.size() >= limit) {
                answer.resize(std::min(answer.size(), limit));
                whole = true;
                break;
            }
        }
    }
    if (!whole && bounded && left_ms() == 0) {
        const long long ms = wait->count();
        error = "the agent on " + socket_path + " gave no answer within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
        return std::nullopt;
    }
    if (answer.empty()) {
        error = "the agent on " + socket_path + " gave no answer";
        return std::nullopt;
    }
    return answer;
}

}  // namespace quorvel::fleet
