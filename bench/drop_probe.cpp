// When a ban is in force, seen from the banned address: new TCP connections
// from it get no answer. Run by scripts/fleet-firewall-bench.sh inside the
// firewall sandbox, on the fleet's test network (scripts/fleet-lib.sh):
//
//   tavro-drop-probe serve ADDRESS PORT
//       a listener on ADDRESS:PORT that accepts and closes every connection,
//       until it is killed (a full accept queue would drop SYNs and pass for
//       a ban)
//   tavro-drop-probe watch PORT INTERVAL_MS SECONDS SOURCE>TARGET...
//       every INTERVAL_MS, one new connection from SOURCE to TARGET:PORT for
//       each pair not settled yet; a probe with no answer (no SYN-ACK, no
//       reset) within 100 ms is dropped. A pair is settled once its probes
//       have been dropped for 300 ms in a row: its moment is the sending of
//       the first of them. Prints "SOURCE>TARGET EPOCH_SECONDS" per pair (the
//       calendar clock, as bash's EPOCHREALTIME), or "SOURCE>TARGET never"
//       for a pair not settled after SECONDS; exits 0 once every pair is
//       printed, 1 when one was never settled.
//
// Every address is one of the test network's, on this machine: SOURCE is an
// address of the namespace that runs `watch`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds no_answer{100};
constexpr milliseconds settled_after{300};

sockaddr_in endpoint(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + ip);
    return a;
}

double calendar_now()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int serve(const std::string& address, int port)
{
    const quorvel::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in here = endpoint(address, port);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
        ::listen(listener.get(), 4096) != 0)
        throw std::runtime_error("cannot listen on " + address);
    for (;;) {
        const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            ::close(c);
    }
}

// One probe in flight: its socket and when it was sent.
struct probe {
    quorvel::unique_fd fd;
    clock_type::time_point sent;
    double sent_calendar;
};

// One pair and its probes, oldest first.
struct pair_state {
    std::string name;
    sockaddr_in from{};
    sockaddr_in to{};
    std::deque<probe> flying;
    // The first dropped probe since the last answered one.
    bool dropping = false;
    clock_type::time_point dropping_since;
    double dropping_since_calendar = 0;
    bool settled = false;
};

// Sends one probe of `p`: a non-blocking connect from its source.
void send_probe(pair_state& p)
{
    probe next{quorvel::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
               clock_type::now(), calendar_now()};
    // Closed with a reset, lest TIME_WAIT use up the source's ports.
    const linger reset{1, 0};
    ::setsockopt(next.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::bind(next.fd.get(), reinterpret_cast<const sockaddr*>(&p.from), sizeof p.from) != 0)
        throw std::runtime_error("cannot bind the source of " + p.name);
    if (::connect(next.fd.get(), reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) != 0 &&
        errno != EINPROGRESS)
        throw std::runtime_error("cannot start a connection for " + p.name);
    p.flying.push_back(std::move(next));
}

// Whether the probe has its answer: the connection made or refused.
bool answered(const probe& q)
{
    pollfd f{q.fd.get(), POLLOUT, 0};
    return ::poll(&f, 1, 0) == 1;
}

// Settles what the probes of `p` have shown so far: an answered probe ends a
// run of dropped ones, a probe past `no_answer` extends it.
void judge(pair_state& p, clock_type::time_point now)
{
    while (!p.flying.empty()) {
        probe& q = p.flying.front();
        if (answered(q)) {
            p.dropping = false;
        } else if (now - q.sent >= no_answer) {
            if (!p.dropping) {
                p.dropping = true;
                p.dropping_since = q.sent;
                p.dropping_since_calendar = q.sent_calendar;
            }
        } else {
            break;  // still waiting: the younger ones are younger still
        }
        p.flying.pop_front();
    }
    if (p.dropping && now - p.dropping_since >= settled_after + no_answer) {
        p.settled = true;
        p.flying.clear();
        std::printf("%s %.6f\n", p.name.c_str(), p.dropping_since_calendar);
        std::fflush(stdout);
    }
}

int watch(int port, milliseconds interval, double seconds, const std::vector<std::string>& pairs)
{
    // Made in place: a deque's move may throw, so the vector never moves them.
    std::vector<pair_state> states(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto at = pairs[i].find('>');
        if (at == std::string::npos)
            throw std::runtime_error("not SOURCE>TARGET: " + pairs[i]);
        states[i].name = pairs[i];
        states[i].from = endpoint(pairs[i].substr(0, at), 0);
        states[i].to = endpoint(pairs[i].substr(at + 1), port);
    }
    const auto deadline =
        clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(seconds));
    auto next = clock_type::now();
    std::size_t left = states.size();
    while (left > 0 && clock_type::now() < deadline) {
        std::this_thread::sleep_until(next);
        next += interval;
        const auto now = clock_type::now();
        for (auto& p : states) {
            if (p.settled)
                continue;
            judge(p, now);
            if (p.settled)
                --left;
            else
                send_probe(p);
        }
    }
    for (const auto& p : states) {
        if (!p.settled)
            std::printf("%s never\n", p.name.c_str());
    }
    return left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "serve")
            return serve(args[1], std::stoi(args[2]));
        if (args.size() >= 5 && args[0] == "watch")
            return watch(std::stoi(args[1]), milliseconds{std::stoi(args[2])}, std::stod(args[3]),
                         {args.begin() + 4, args.end()});
    } catch (const std::exception& e) {
        std::cerr << "tavro-drop-probe: " << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: tavro-drop-probe serve ADDRESS PORT |"
                 " watch PORT INTERVAL_MS SECONDS SOURCE>TARGET...\n";
    return 2;
}
