// The fleet through a cluster's faults: three clustered nats-servers, three
// agents with fake firewalls that keep one rule per address, 200 bans made
// round-robin; meanwhile the stream's leader is killed and started again,
// then another server, then the whole cluster is stopped and started. Every
// ban must reach every other host, and no host may deny an address twice.
// Prints one line of counts. Run by .ci/fleet-faults.sh, not by CTest.
#include "cluster_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace {

using namespace fleettest;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(FleetFaults, EveryBanReachesEveryHostOnceThroughLeaderLossServerLossAndAFullRestart)
{
    REQUIRE_NATS_SERVER();
    const std::vector<std::string> hosts = {"a", "b", "c"};
    cluster_net net(hosts, 30, "rate = 1000\n");
    for (const std::string& h : hosts)
        fs::create_directory(net[h].bin() / "rules");  // ufw's one rule per address
    net.start_cluster();
    net.setup_all();
    net.start_all();
    for (const std::string& h : hosts)
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    constexpr int bans = 200;
    std::map<std::string, std::string> origin_of;  // address -> host
    std::size_t leader = cluster_net::size;
    std::size_t other = cluster_net::size;
    const auto say = [](const std::string& what) {
        std::printf("fleet faults: %s\n", what.c_str());
        std::fflush(stdout);
    };
    for (int i = 0; i < bans; ++i) {
        switch (i) {
        case 30:
            leader = net.stream_leader();
            ASSERT_LT(leader, cluster_net::size);
            say("ban " + std::to_string(i) + ": stream leader " + cluster_net::name(leader) +
                " killed");
            net.stop(leader, SIGKILL);
            break;
        case 60:
            say("ban " + std::to_string(i) + ": " + cluster_net::name(leader) + " started again");
            net.start(leader);
            break;
        case 90:
            // Wait for the restarted server to catch up, then take one that
            // neither leads the stream now nor was killed before.
            net.start_cluster();
            for (std::size_t s = 0; s < cluster_net::size; ++s)
                if (s != net.stream_leader() && s != leader)
                    other = s;
            if (other == cluster_net::size)
                other = (net.stream_leader() + 1) % cluster_net::size;
            say("ban " + std::to_string(i) + ": " + cluster_net::name(other) + " killed");
            net.stop(other, SIGKILL);
            break;
        case 120:
            say("ban " + std::to_string(i) + ": " + cluster_net::name(other) + " started again");
            net.start(other);
            break;
        case 150:
            net.start_cluster();
            say("ban " + std::to_string(i) + ": the whole cluster stopped");
            net.stop_cluster();
            break;
        case 170:
            say("ban " + std::to_string(i) + ": the whole cluster started again");
            net.start_cluster(60);
            break;
        default:
            break;
        }
        const std::string& origin = hosts[static_cast<std::size_t>(i) % hosts.size()];
        const std::string addr =
            "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const run_result r = net.ban(origin, addr);
        ASSERT_EQ(r.status, 0) << origin << " " << addr << ": " << r.output;
        origin_of[addr] = origin;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Every host has every other host's bans, or the time is up; then each
    // has run a pass since the last restart.
    const auto denies = [&](const std::string& h) {
        std::map<std::string, std::size_t> n;
        for (const std::string& c : net[h].commands())
            if (c.rfind("ufw deny from ", 0) == 0)
                ++n[c.substr(14, c.find(' ', 14) - 14)];
        return n;
    };
    const auto delivered = [&] {
        std::size_t d = 0;
        for (const std::string& h : hosts) {
            const auto n = denies(h);
            for (const auto& [addr, origin] : origin_of)
                if (origin != h && n.count(addr) != 0)
                    ++d;
        }
        return d;
    };
    const std::size_t expected = origin_of.size() * (hosts.size() - 1);
    eventually([&] { return delivered() == expected; }, 60);
    eventually(
        [&] {
            for (const std::string& h : hosts) {
                const std::string out = net[h].output();
                const std::size_t restart = out.rfind("engine: connected to");
                if (restart == std::string::npos ||
                    out.find("reconcile: read ", restart) == std::string::npos)
                    return false;
            }
            return true;
        },
        30);

    const std::size_t got = delivered();
    std::size_t doubled = 0;
    std::size_t found = 0;
    std::size_t again = 0;
    for (const std::string& h : hosts) {
        for (const auto& [addr, count] : denies(h))
            doubled += count - 1;
        found += occurrences(net[h].output(), "reconcile: applied");
        again += occurrences(net[h].output(), "already banned here: ");
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "fleet faults: %zu bans made, %zu deliveries expected, %zu delivered, %zu "
                  "lost, %zu doubled, reconciliation found %zu",
                  origin_of.size(), expected, got, expected - got, doubled, found);
    std::printf("%s\n", line);
    std::printf("fleet faults: %zu deliveries came again and were skipped\n", again);
    std::fflush(stdout);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(doubled, 0U);
    // What the agents said: everything on a failure, the passes' lines when
    // one found something.
    const bool failed = got != expected || doubled != 0;
    for (const std::string& h : hosts) {
        if (!failed && found == 0)
            break;
        std::printf("--- %s\n", h.c_str());
        for (const std::string& l : lines_of(net[h].output()))
            if (failed || l.find("reconcile") != std::string::npos)
                std::printf("%s\n", l.c_str());
    }
}

}  // namespace
