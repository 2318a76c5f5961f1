// The local socket's client side.
#include "local/local_client.h"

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
    std::optional<std::string> answer;
    ask_agent_all(
        socket_path, {request}, [&](const std::string& a) { answer = a; }, error, wait, limit);
    return answer;
}

std::size_t ask_agent_all(const std::string& socket_path, const std::vector<std::string>& requests,
                          const std::function<void(const std::string& answer)>& answered,
                          std::string& error, std::optional<std::chrono::milliseconds> wait,
                          std::size_t limit)
{
    using clock = std::chrono::steady_clock;
    const bool bounded = wait.has_value();
    // Moved on at each answer: every answer has the whole wait.
    clock::time_point deadline = clock::now() + wait.value_or(std::chrono::milliseconds(0));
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
        return 0;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s && bounded) {
        // Bounds a connection to an agent whose queue of connections is full.
        const int ms = std::max(1, left_ms());
        timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "no agent answers on " + socket_path + ": " +
                std::generic_category().message(errno);
        return 0;
    }
    std::string unsent;
    for (const std::string& r : requests)
        unsent += r + "\n";
    std::size_t done = 0;
    std::string answer;
    bool closed = false;
    char chunk[512];
    while (done < requests.size() && !closed) {
        pollfd p{s.get(), static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&p, 1, left_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(s.get(), unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                unsent.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                closed = true;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t n = ::recv(s.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        for (ssize_t i = 0; i < n && done < requests.size(); ++i) {
            const char c = chunk[i];
            // An answer is at most `limit` bytes; the rest of a longer
            // line is cut.
            if (c == '\n') {
                answered(answer.substr(0, limit));
                answer.clear();
                ++done;
                deadline = clock::now() + wait.value_or(std::chrono::milliseconds(0));
            } else if (answer.size() <= limit) {
                answer += c;
            }
        }
    }
    // An answer that the close ended rather than a newline.
    if (closed && !answer.empty() && done < requests.size()) {
        answered(answer.substr(0, limit));
        ++done;
    }
    if (done == requests.size())
        return done;
    if (!closed && bounded && left_ms() == 0) {
        const long long ms = wait->count();
        error = "the agent on " + socket_path + " gave no answer within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
        return done;
    }
    error = "the agent on " + socket_path + " gave no answer";
    return done;
}

}  // namespace quorvel::fleet
