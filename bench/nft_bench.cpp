// The nftables path's costs, run by bench/nft-bench.sh inside the firewall
// sandbox (never on this machine's own firewall):
//
//   tavro-nft-bench add COUNT        COUNT adds of one address each, one
//                                    transaction a call, into the set as it
//                                    is; prints "add MEDIAN_MS P90_MS", then
//                                    removes them in one batch
//   tavro-nft-bench batch SIZE RUNS  RUNS batches of SIZE new addresses, each
//                                    one call; prints "batch MEDIAN_MS
//                                    P90_MS" and removes each batch (not
//                                    timed)
//   tavro-nft-bench connect NETNS SOURCE TARGET PORT COUNT
//                                    a listener on TARGET:PORT here, and a
//                                    client in the network namespace NETNS
//                                    (/run/netns/NETNS) that opens COUNT new
//                                    TCP connections from SOURCE one after
//                                    another, after 200 unmeasured; prints
//                                    "connect MEDIAN_US P90_US MEAN_US" for
//                                    connect() to its return
//
// The addresses of add and batch are in 198.19.0.0/16, apart from the
// 198.18.0.0/16 of the script's preload. Times on the monotonic clock.
#include "nft_set.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The Nth address of 198.19.0.0/16 from 0, skipping .0 and .255.
std::string address(unsigned n)
{
    return "198.19." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
}

double elapsed(clock_type::time_point since, double unit)
{
    return std::chrono::duration<double>(clock_type::now() - since).count() / unit;
}

// The median and the 90th percentile of `v` (sorted here).
std::pair<double, double> spread(std::vector<double>& v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

void expect_done(const std::vector<quorvel::nft_outcome>& outcomes)
{
    for (const auto& o : outcomes) {
        if (o.result != quorvel::nft_result::done)
            throw std::runtime_error("nft: " + o.message);
    }
}

int adds(unsigned count)
{
    quorvel::nft_set table;
    std::vector<double> ms;
    std::vector<std::string> added;
    for (unsigned i = 0; i < count; ++i) {
        added.push_back(address(i));
        const auto start = clock_type::now();
        const auto outcomes = table.add({{added.back(), milliseconds{600'000}}});
        ms.push_back(elapsed(start, 1e-3));
        expect_done(outcomes);
    }
    expect_done(table.remove(added));
    const auto [median, p90] = spread(ms);
    std::printf("add %.3f %.3f\n", median, p90);
    return 0;
}

int batches(unsigned size, unsigned runs)
{
    quorvel::nft_set table;
    std::vector<double> ms;
    for (unsigned r = 0; r < runs; ++r) {
        std::vector<quorvel::nft_ban> bans;
        std::vector<std::string> addresses;
        for (unsigned i = 0; i < size; ++i) {
            addresses.push_back(address(i));
            bans.push_back({addresses.back(), milliseconds{600'000}});
        }
        const auto start = clock_type::now();
        const auto outcomes = table.add(bans);
        ms.push_back(elapsed(start, 1e-3));
        expect_done(outcomes);
        expect_done(table.remove(addresses));
    }
    const auto [median, p90] = spread(ms);
    std::printf("batch %.3f %.3f\n", median, p90);
    return 0;
}

sockaddr_in endpoint(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + ip);
    return a;
}

int connects(const std::string& netns, const std::string& source, const std::string& target,
             int port, unsigned count)
{
    quorvel::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in here = endpoint(target, port);
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
        ::listen(listener.get(), 512) != 0)
        throw std::runtime_error("cannot listen on " + target);
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                ::close(c);
        }
    });

    std::vector<double> us;
    std::string failure;
    std::thread client([&] {
        // The client's thread alone moves to the other namespace.
        const quorvel::unique_fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            failure = "cannot enter the network namespace " + netns;
            return;
        }
        const sockaddr_in from = endpoint(source, 0);
        for (unsigned i = 0; i < count + 200 && failure.empty(); ++i) {
            const quorvel::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // Closed at once with a reset, lest TIME_WAIT use up the ports.
            const linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                failure = "cannot bind to " + source;
                break;
            }
            const auto start = clock_type::now();
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
                failure = "a connection failed";
                break;
            }
            if (i >= 200)
                us.push_back(elapsed(start, 1e-6));
        }
    });
    client.join();
    done = true;
    // Wakes the acceptor with one last connection from here.
    const quorvel::unique_fd last(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::connect(last.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here);
    acceptor.join();
    if (!failure.empty())
        throw std::runtime_error(failure);
    double sum = 0;
    for (const double u : us)
        sum += u;
    const double mean = sum / static_cast<double>(us.size());
    const auto [median, p90] = spread(us);
    std::printf("connect %.2f %.2f %.2f\n", median, p90, mean);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "add")
            return adds(static_cast<unsigned>(std::stoul(args[1])));
        if (args.size() == 3 && args[0] == "batch")
            return batches(static_cast<unsigned>(std::stoul(args[1])),
                           static_cast<unsigned>(std::stoul(args[2])));
        if (args.size() == 6 && args[0] == "connect")
            return connects(args[1], args[2], args[3], std::stoi(args[4]),
                            static_cast<unsigned>(std::stoul(args[5])));
    } catch (const std::exception& e) {
        std::cerr << "tavro-nft-bench: " << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: tavro-nft-bench add COUNT | batch SIZE RUNS |"
                 " connect NETNS SOURCE TARGET PORT COUNT\n";
    return 2;
}
