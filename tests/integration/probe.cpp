// TCP probe for the packet tests: a listener that greets every connection,
// and a client that opens one new connection and says whether it got through.
//
//   tavro-probe listen PORT
//       Listens on every IPv4 and IPv6 address of its namespace with one
//       dual-stack socket, prints "listening" once bound, then for each
//       connection prints "accepted PEER" (an IPv4 peer shows as
//       ::ffff:a.b.c.d, as on any dual-stack server), answers "hello\n" and
//       echoes what the peer sends until it closes, until killed.
//   tavro-probe connect [--from SOURCE] ADDRESS PORT TIMEOUT_MS
//       Opens one connection (from SOURCE when given) and prints "passed"
//       (exit 0) when the greeting arrived, "dropped" (exit 1) when nothing
//       answered within the time, or "failed: REASON" (exit 2), such as a
//       refused connection.
//   tavro-probe hold [--from SOURCE] ADDRESS PORT TIMEOUT_MS
//       Opens one connection as `connect` does and prints "connected" once
//       the greeting arrived, then waits for a line (or the end) on standard
//       input, sends one line on the same connection and prints "passed" when
//       it came back, "dropped" when nothing came back within the time, or
//       "failed: REASON"; the exit status is that of `connect`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

int usage()
{
    std::cerr << "usage: tavro-probe listen PORT\n"
                 "       tavro-probe connect|hold [--from SOURCE] ADDRESS PORT TIMEOUT_MS\n";
    return 2;
}

// Fills `address` from an IPv4 or IPv6 literal and a port; false for other text.
bool make_address(const std::string& text, int port, sockaddr_storage& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

int fail(const std::string& what)
{
    std::cout << "failed: " << what << ": " << std::strerror(errno) << std::endl;
    return 2;
}

// Greets one accepted connection and echoes it until the peer closes.
void serve(int connection)
{
    static const char greeting[] = "hello\n";
    (void)!::write(connection, greeting, sizeof greeting - 1);
    char buffer[256];
    ssize_t n;
    while ((n = ::read(connection, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            (void)!::write(connection, buffer, static_cast<size_t>(n));
    }
    ::close(connection);
}

int listen_on(int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    const int no = 0;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return fail("bind");
    if (::listen(fd, 16) != 0)
        return fail("listen");
    std::cout << "listening" << std::endl;
    for (;;) {
        sockaddr_in6 peer{};
        socklen_t peer_length = sizeof peer;
        const int connection =
            ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail("accept");
        }
        char text[INET6_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
        std::cout << "accepted " << text << std::endl;
        std::thread(serve, connection).detach();
    }
}

// Waits for `events` on `fd` for at most `timeout_ms`; false on time out.
bool wait_for(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Reads exactly `expected` from `fd` within `timeout_ms`; false for anything else.
bool receive(int fd, const std::string& expected, int timeout_ms)
{
    char buffer[16] = {};
    return expected.size() < sizeof buffer && wait_for(fd, POLLIN, timeout_ms) &&
           ::read(fd, buffer, sizeof buffer - 1) == static_cast<ssize_t>(expected.size()) &&
           expected == buffer;
}

// Opens a connection and reads the greeting: the connected descriptor, or -1
// with the result printed and its exit status in `status`.
int open_connection(const std::string& source, const std::string& target, int port,
                    int timeout_ms, int& status)
{
    sockaddr_storage to{};
    socklen_t to_length = 0;
    if (!make_address(target, port, to, to_length)) {
        std::cout << "failed: no address: " << target << std::endl;
        status = 2;
        return -1;
    }
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        status = fail("socket");
        return -1;
    }
    if (!source.empty()) {
        sockaddr_storage from{};
        socklen_t from_length = 0;
        if (!make_address(source, 0, from, from_length) || from.ss_family != to.ss_family) {
            std::cout << "failed: bad source address: " << source << std::endl;
            status = 2;
            return -1;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0) {
            status = fail("bind " + source);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_length) != 0 && errno != EINPROGRESS) {
        status = fail("connect");
        return -1;
    }
    if (!wait_for(fd, POLLOUT, timeout_ms)) {
        std::cout << "dropped" << std::endl;
        status = 1;
        return -1;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0) {
        errno = error;
        status = fail("connect");
        return -1;
    }
    if (!receive(fd, "hello\n", timeout_ms)) {
        std::cout << "failed: no greeting" << std::endl;
        status = 2;
        return -1;
    }
    return fd;
}

int connect_to(const std::string& source, const std::string& target, int port, int timeout_ms)
{
    int status = 0;
    const int fd = open_connection(source, target, port, timeout_ms, status);
    if (fd < 0)
        return status;
    ::close(fd);
    std::cout << "passed" << std::endl;
    return 0;
}

// Keeps a connection open until standard input gives a line, then checks
// that it still carries data both ways.
int hold(const std::string& source, const std::string& target, int port, int timeout_ms)
{
    int status = 0;
    const int fd = open_connection(source, target, port, timeout_ms, status);
    if (fd < 0)
        return status;
    std::cout << "connected" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    static const char ping[] = "ping\n";
    if (::write(fd, ping, sizeof ping - 1) != static_cast<ssize_t>(sizeof ping - 1))
        return fail("write");
    if (!wait_for(fd, POLLIN, timeout_ms)) {
        std::cout << "dropped" << std::endl;
        return 1;
    }
    if (!receive(fd, ping, timeout_ms)) {
        std::cout << "failed: no echo" << std::endl;
        return 2;
    }
    ::close(fd);
    std::cout << "passed" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "listen" && argc == 3)
            return listen_on(std::stoi(argv[2]));
        if (mode == "connect" || mode == "hold") {
            const auto run = mode == "connect" ? connect_to : hold;
            if (argc == 5)
                return run("", argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
            if (argc == 7 && std::string(argv[2]) == "--from")
                return run(argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]));
        }
    } catch (const std::exception&) {
        // A port or time that is no number: fall through to the usage text.
    }
    return usage();
}
