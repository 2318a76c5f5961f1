// The local socket's poll loop: accepts clients, reads their lines, hands
// each to the handler and writes its answer.
#include "socket.h"

#include "output.h"
#include "unique_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <stdexcept>
#include <vector>

namespace quorvel::fleet {

namespace {

// The longest line taken: an address literal is at most 45 bytes.
constexpr std::size_t max_line = 256;
// A client silent this long is let go.
constexpr auto idle_limit = std::chrono::seconds(2);
// Clients served at once; one more is told so and let go.
constexpr std::size_t max_clients = 64;

bool send_line(int fd, const std::string& line)
{
    const std::string whole = line + "\n";
    std::size_t off = 0;
    while (off < whole.size()) {
        const ssize_t n = ::send(fd, whole.data() + off, whole.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

struct client {
    explicit client(int fd) : socket(fd), last(std::chrono::steady_clock::now()) {}
    unique_fd socket;
    std::string buffer;
    std::chrono::steady_clock::time_point last;  // its connection, or its last whole line
};

// Takes what `c` sent and answers each whole line; false when it is to be
// let go: it closed, failed, did not take an answer, or sent a line too
// long to be an address.
bool serve_client(client& c, const line_handler& handle)
{
    char chunk[512];
    const ssize_t n = ::recv(c.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0)
        return false;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl = 0;
    while ((nl = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!send_line(c.socket.get(), handle(line)))
            return false;
        c.last = std::chrono::steady_clock::now();
    }
    if (c.buffer.size() > max_line) {
        send_line(c.socket.get(), "not banned: a line longer than " + std::to_string(max_line) + " bytes");
        return false;
    }
    return true;
}

}  // namespace

void serve_lines(const std::string& path, const line_handler& handle,
                 const std::atomic<bool>& stop)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        throw std::runtime_error(std::string("socket: ") + std::generic_category().message(errno));
    // A socket file left by an agent that was killed; anything else stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // Created with no access for others, then opened to the group.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0)
        throw std::runtime_error("bind " + path + ": " + std::generic_category().message(errno));
    if (::chmod(path.c_str(), 0660) != 0 || ::listen(listener.get(), 16) != 0)
        throw std::runtime_error("listen on " + path + ": " + std::generic_category().message(errno));
    say("socket: " + path + " ready");
    // Every client is served as its lines come, so that none holds up the
    // others or the stop; one that sends no whole line for idle_limit is
    // let go, however it trickles.
    std::vector<std::unique_ptr<client>> clients;
    while (!stop.load()) {
        std::vector<pollfd> fds(clients.size() + 1);
        fds[0] = {listener.get(), POLLIN, 0};
        std::transform(clients.begin(), clients.end(), fds.begin() + 1,
                       [](const std::unique_ptr<client>& c) { return pollfd{c->socket.get(), POLLIN, 0}; });
        if (::poll(fds.data(), fds.size(), 200) < 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<client>> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const bool keep = (fds[i + 1].revents == 0 || serve_client(*clients[i], handle)) &&
                              now - clients[i]->last < idle_limit;
            if (keep)
                kept.push_back(std::move(clients[i]));
        }
        clients = std::move(kept);
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        auto c = std::make_unique<client>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c->socket.get() < 0)
            continue;
        // An answer that the client does not take within this lets it go.
        timeval tv{2, 0};
        ::setsockopt(c->socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (clients.size() < max_clients)
            clients.push_back(std::move(c));
        else
            send_line(c->socket.get(), "not banned: the agent serves " +
                                           std::to_string(max_clients) + " clients already");
    }
    ::unlink(path.c_str());
}

}  // namespace quorvel::fleet
