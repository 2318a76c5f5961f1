// The local socket's client side.
#include "local_client.h"

#include "unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvel::fleet {

namespace {

constexpr std::size_t max_answer = 1024;

}  // namespace

std::optional<std::string> ask_agent(const std::string& socket_path, const std::string& request,
                                     std::string& error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        error = "no agent answers on " + socket_path + ": the path is too long for a socket";
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "no agent answers on " + socket_path + ": " +
                std::generic_category().message(errno);
        return std::nullopt;
    }
    const std::string line = request + "\n";
    std::string answer;
    if (::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (::recv(s.get(), &c, 1, 0) == 1 && c != '\n' && answer.size() < max_answer)
            answer += c;
    }
    if (answer.empty()) {
        error = "the agent on " + socket_path + " gave no answer";
        return std::nullopt;
    }
    return answer;
}

}  // namespace quorvel::fleet
