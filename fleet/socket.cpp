// The agent's local socket: a Unix stream socket, mode 0660, one address per
// line in, one answer line out.
#include "tavro_fleet.h"

#include "output.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <stdexcept>

namespace quorvel::fleet {

namespace {

// The longest line taken: an address literal is at most 45 bytes.
constexpr std::size_t max_line = 256;

class fd_owner {
public:
    explicit fd_owner(int fd) noexcept : fd_(fd) {}
    ~fd_owner()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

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

// Answers the lines of one client until it closes, is silent for two
// seconds, or sends a line too long to be an address.
void serve_client(int fd, agent& a)
{
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string buffer;
    char chunk[512];
    for (;;) {
        std::size_t nl = 0;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!send_line(fd, agent::answer(a.ban(line), line)))
                return;
        }
        if (buffer.size() > max_line) {
            send_line(fd, "not banned: a line longer than " + std::to_string(max_line) + " bytes");
            return;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (cfg.socket.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + cfg.socket);
    std::memcpy(addr.sun_path, cfg.socket.c_str(), cfg.socket.size() + 1);
    const fd_owner listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        throw std::runtime_error(std::string("socket: ") + std::generic_category().message(errno));
    // A socket file left by an agent that was killed; anything else stays.
    struct stat st {};
    if (::lstat(cfg.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(cfg.socket.c_str());
    // Created with no access for others, then opened to the group.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0)
        throw std::runtime_error("bind " + cfg.socket + ": " + std::generic_category().message(errno));
    if (::chmod(cfg.socket.c_str(), 0660) != 0 || ::listen(listener.get(), 16) != 0)
        throw std::runtime_error("listen on " + cfg.socket + ": " + std::generic_category().message(errno));
    say("socket: " + cfg.socket + " ready");
    while (!stop.load()) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const fd_owner client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() >= 0)
            serve_client(client.get(), a);
    }
    ::unlink(cfg.socket.c_str());
}

}  // namespace quorvel::fleet
