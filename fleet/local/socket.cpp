// The local socket's poll loop: accepts clients, reads their lines, and
// serves their requests in turn, one a turn, writing each answer.
#include "local/socket.h"

#include "common/output.h"
#include "unique_fd.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::fleet {

namespace {

using steady = std::chrono::steady_clock;

// The longest line taken: an address literal is at most 45 bytes.
constexpr std::size_t max_line = 256;
// A client silent this long, or that does not take an answer within it, is
// let go.
constexpr auto idle_limit = std::chrono::seconds(2);
// Clients served at once. With every slot taken, the client idle longest
// gives its slot up to a new one; when none is idle, new ones wait in the
// listener's queue for a slot.
constexpr std::size_t max_clients = 64;
// Clients of one uid served at once, but for root's and the agent's own
// uid, which may stop the agent anyway: a member of the socket's group takes
// at most this many of the slots, and one more is told so and let go.
constexpr std::size_t max_per_uid = 8;
// Connections that wait for a slot in the listener's queue; a caller
// beyond them waits in its connect.
constexpr int queued = 128;
// The first words of the socket's refusals for the number of clients.
const std::string busy = "not banned: the agent serves ";
// Connections taken from the listener's queue a turn.
constexpr int accepts_a_turn = 16;
// Requests of one client read ahead of their turns: a burst down one
// connection goes to the taker as it comes, before it waits in line behind
// the other clients' jobs, within a bound on the jobs one client holds.
constexpr std::size_t max_ahead = 1024;

std::string reason() { return std::generic_category().message(errno); }

bool would_block() { return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK; }

// Sends what the socket takes of `line` now; for a refusal, after which the
// client is let go whether it took the line or not.
void tell(int fd, const std::string& line)
{
    const std::string whole = line + "\n";
    if (::send(fd, whole.data(), whole.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        return;  // the client is let go all the same
}

struct client {
    client(unique_fd fd, uid_t id) : socket(std::move(fd)), uid(id), last(steady::now()) {}
    unique_fd socket;                  // none once it is gone
    uid_t uid;                         // its peer credential's
    std::string partial;               // what came after its last newline
    std::deque<answer_job> requests;   // its whole lines taken, not yet served
    std::string unsent;                // what it has not taken of its last answer
    bool overlong = false;             // it sent a line too long to be an address
    bool gone = false;                 // it closed, failed or was let go
    bool served = false;               // it had the last turn
    // Its connection, its last request, or its last answer given or taken.
    steady::time_point last;

    // A request of its waits for its turn: its silence meanwhile is the
    // agent's, not its own.
    [[nodiscard]] bool waiting() const { return !requests.empty() && unsent.empty(); }
    // Nothing of its is under way: no request waits, no answer is owed.
    [[nodiscard]] bool idle() const { return !gone && requests.empty() && unsent.empty(); }
    // It is read while fewer than max_ahead of its requests wait, so that
    // what it holds in the agent is bounded.
    [[nodiscard]] bool reading() const
    {
        return requests.size() < max_ahead && !overlong && !gone;
    }
    // Closes its connection; the requests it sent are still served, but
    // nobody is told their answers.
    void leave()
    {
        gone = true;
        unsent.clear();
        socket.reset();
    }
};

// Takes the whole lines that `c` sent and that wait in `partial`, while
// fewer than max_ahead of its requests wait.
void take_lines(client& c, const line_taker& take)
{
    std::size_t nl = 0;
    while (c.requests.size() < max_ahead && (nl = c.partial.find('\n')) != std::string::npos) {
        std::string line = c.partial.substr(0, nl);
        c.partial.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        c.requests.push_back(take(line));
        c.last = steady::now();
    }
    if (c.partial.size() > max_line && c.partial.find('\n') == std::string::npos)
        c.overlong = true;
}

// Takes what `c` sent, while it may send more: each whole line is a
// request, handed to `take` at once, but an empty one, which is not even a
// sign of life.
void receive(client& c, const line_taker& take)
{
    while (c.reading()) {
        char chunk[512];
        const ssize_t n = ::recv(c.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && would_block())
            return;
        if (n <= 0) {
            c.leave();
            return;
        }
        c.partial.append(chunk, static_cast<std::size_t>(n));
        take_lines(c, take);
    }
}

// Sends what the socket takes of `c`'s answer now.
void flush(client& c)
{
    const ssize_t n = ::send(c.socket.get(), c.unsent.data(), c.unsent.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && would_block())
        return;
    if (n <= 0) {
        c.leave();
        return;
    }
    c.unsent.erase(0, static_cast<std::size_t>(n));
    if (c.unsent.empty())
        c.last = steady::now();
}

// Binds `listener` to `addr` with the socket's mode, 0660, from the bind
// itself: a chmod by path after it would follow whatever a writer of the
// directory put there meanwhile. Linux masks a socket file's mode with the
// umask (an fchmod of the socket before bind is masked too), and the umask
// is the process's. So the bind runs in a thread of its own that first takes
// a private copy of the file-system attributes (unshare CLONE_FS): its umask
// 0117 touches no file that the agent's other threads make meanwhile.
void bind_with_mode(int listener, const sockaddr_un& addr, const std::string& path)
{
    std::string failure;
    std::thread binding([&] {
        if (::unshare(CLONE_FS) != 0) {
            failure = "a umask of its own for " + path + ": " + reason();
            return;
        }
        ::umask(0117);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            failure = "bind " + path + ": " + reason();
    });
    binding.join();
    if (!failure.empty())
        throw std::runtime_error(failure);
}

class server {
public:
    server(int listener, const line_taker& take) : listener_(listener), take_(take) {}

    // One turn: takes what clients sent and took, lets go of those done,
    // admits new ones, and serves the first waiting request, if any.
    void turn()
    {
        const bool owed = std::any_of(clients_.begin(), clients_.end(),
                                      [](const auto& c) { return c->waiting(); });
        // With every slot busy, new connections wait in the queue.
        const bool room = clients_.size() < max_clients ||
                          std::any_of(clients_.begin(), clients_.end(),
                                      [](const auto& c) { return c->idle(); });
        std::vector<pollfd> fds(clients_.size() + 1);
        fds[0] = {listener_, static_cast<short>(room ? POLLIN : 0), 0};
        std::transform(clients_.begin(), clients_.end(), fds.begin() + 1, [](const auto& c) {
            const auto events =
                static_cast<short>((c->reading() ? POLLIN : 0) | (c->unsent.empty() ? 0 : POLLOUT));
            // A client that is gone has no descriptor, which poll skips.
            return pollfd{c->socket.get(), events, 0};
        });
        if (::poll(fds.data(), fds.size(), owed ? 0 : 200) < 0)
            return;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            client& c = *clients_[i];
            if (fds[i + 1].revents == 0)
                continue;
            if (!c.unsent.empty() && (fds[i + 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
                flush(c);
            if (c.reading())
                receive(c, take_);
        }
        let_go();
        int taken = 0;
        while ((fds[0].revents & POLLIN) != 0 && taken < accepts_a_turn && admit())
            ++taken;
        // The client served last goes behind every other, those just
        // admitted too, so that its next request waits for theirs.
        const auto last = std::find_if(clients_.begin(), clients_.end(),
                                       [](const auto& c) { return c->served; });
        if (last != clients_.end()) {
            (*last)->served = false;
            std::rotate(last, last + 1, clients_.end());
        }
        serve();
    }

private:
    // Lets go of a client that closed or failed, that sent a line too long
    // (told so once its answers are taken), or that has been silent, or has
    // not taken an answer, for idle_limit. One with requests left that were
    // taken already stays, without its connection, until they are served:
    // what the taker did at once of them is not left half done.
    void let_go()
    {
        const auto now = steady::now();
        std::vector<std::unique_ptr<client>> kept;
        for (auto& c : clients_) {
            if (!c->gone && c->overlong && c->requests.empty() && c->unsent.empty()) {
                tell(c->socket.get(),
                     "not banned: a line longer than " + std::to_string(max_line) + " bytes");
                continue;
            }
            if (!c->gone && !c->waiting() && now - c->last >= idle_limit)
                c->leave();
            if (c->gone && c->requests.empty())
                continue;
            kept.push_back(std::move(c));
        }
        clients_ = std::move(kept);
    }

    // Takes one connection from the queue, if any: served, or told why not
    // and let go. False when the queue is empty.
    bool admit()
    {
        unique_fd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd)
            return false;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            tell(fd.get(), "not banned: the agent cannot tell the client's uid: " + reason());
            return true;
        }
        if (const std::optional<std::string> no = refusal(peer.uid)) {
            tell(fd.get(), *no);
            return true;
        }
        if (clients_.size() >= max_clients && !free_slot()) {
            tell(fd.get(), busy + std::to_string(max_clients) + " clients already");
            return true;
        }
        clients_.push_back(std::make_unique<client>(std::move(fd), peer.uid));
        // What it sent with its connection waits for this turn.
        receive(*clients_.back(), take_);
        return true;
    }

    // Why a client of `uid` is not served: its uid has its share of the
    // slots.
    [[nodiscard]] std::optional<std::string> refusal(uid_t uid) const
    {
        if (uid == 0 || uid == own_uid_)
            return std::nullopt;
        const auto same = std::count_if(clients_.begin(), clients_.end(),
                                        [uid](const auto& c) { return c->uid == uid; });
        if (static_cast<std::size_t>(same) < max_per_uid)
            return std::nullopt;
        return busy + std::to_string(max_per_uid) + " clients of uid " + std::to_string(uid) +
               " already";
    }

    // Frees a slot for a new client: the client idle longest, whatever its
    // uid, is told that the agent serves its number of clients and let go,
    // once a last read finds that it has still asked nothing; what it sends
    // later is not taken. False when every client has a request or an
    // answer under way.
    bool free_slot()
    {
        for (;;) {
            const auto longest = std::min_element(
                clients_.begin(), clients_.end(), [](const auto& x, const auto& y) {
                    return x->idle() && (!y->idle() || x->last < y->last);
                });
            if (longest == clients_.end() || !(*longest)->idle())
                return false;
            client& c = **longest;
            receive(c, take_);
            // It asked something meanwhile, and keeps its slot until it is
            // served.
            if (!c.requests.empty())
                continue;
            if (!c.gone)
                tell(c.socket.get(), busy + std::to_string(max_clients) +
                                         " clients already, and lets this idle one go");
            c.leave();
            clients_.erase(longest);
            return true;
        }
    }

    // Answers the first client's request that waits, one request.
    void serve()
    {
        const auto next = std::find_if(clients_.begin(), clients_.end(),
                                       [](const auto& c) { return c->waiting(); });
        if (next == clients_.end())
            return;
        client& c = **next;
        const answer_job job = std::move(c.requests.front());
        c.requests.pop_front();
        const std::string answer = job() + "\n";
        c.last = steady::now();
        c.served = true;
        if (c.gone)
            return;
        c.unsent = answer;
        flush(c);
        // Lines that waited for room among its requests.
        take_lines(c, take_);
    }

    int listener_;
    const line_taker& take_;
    const uid_t own_uid_ = ::geteuid();
    // In turn order: the first that waits is served next.
    std::vector<std::unique_ptr<client>> clients_;
};

}  // namespace

bool is_busy_refusal(const std::string& answer) { return answer.rfind(busy, 0) == 0; }

void serve_lines(const std::string& path, const line_handler& handle,
                 const std::atomic<bool>& stop)
{
    serve_lines(
        path,
        [&handle](const std::string& line) -> answer_job {
            return [&handle, line] { return handle(line); };
        },
        stop);
}

void serve_lines(const std::string& path, const line_taker& take, const std::atomic<bool>& stop)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0)
        throw std::runtime_error("socket: " + reason());
    // A socket file left by an agent that was killed; anything else stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    bind_with_mode(listener.get(), addr, path);
    if (::listen(listener.get(), queued) != 0)
        throw std::runtime_error("listen on " + path + ": " + reason());
    say("socket: " + path + " ready");
    // No client holds up the others or the stop: each turn serves one
    // request, and a client that sends no request for idle_limit is let go,
    // however it trickles.
    server s(listener.get(), take);
    while (!stop.load())
        s.turn();
    ::unlink(path.c_str());
}

}  // namespace quorvel::fleet
