// The agent's stop on the ufw path, seen through the fake sudo's watch of
// the ban file: what the file held as each firewall command ran. (The
// nftables path's batches are tested against the kernel, in
// tests/integration/fleet_nft_e2e_test.sh.)
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace fleettest;

// Each command the fake sudo ran while it watched, with the number of
// records the ban file held then.
std::vector<std::pair<std::string, std::size_t>> watched(const member& m)
{
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const std::string& line : lines_of(read_file(m.bin() / "watched"))) {
        if (line.rfind("== ", 0) == 0)
            out.emplace_back(line.substr(3), 0);
        else if (!out.empty() && !line.empty())
            ++out.back().second;
    }
    return out;
}

// The record counts that the commands starting with `prefix` saw, in order.
std::vector<std::size_t> seen_by(const member& m, const std::string& prefix)
{
    std::vector<std::size_t> out;
    for (const auto& [command, records] : watched(m))
        if (command.rfind(prefix, 0) == 0)
            out.push_back(records);
    return out;
}

std::vector<std::string> addresses(int n, const std::string& prefix)
{
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

class Batch : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// Twenty bans of host a reach host b. b's stop lifts them as its manager's
// destructor does, with one rewrite of the ban file after the last delete:
// every delete finds all twenty records still on file, and the agent's own
// stop lifts none of them one by one before.
TEST_F(Batch, TheStopLiftsEveryBanWithOneRewrite)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("a") && net.fetching("b"));
    const std::vector<std::string> bans = addresses(20, "192.0.2.");
    for (const std::string& x : bans)
        ASSERT_EQ(net.ban("a", x).status, 0) << x;
    member& b = net["b"];
    ASSERT_TRUE(eventually([&] {
        return std::all_of(bans.begin(), bans.end(),
                           [&](const std::string& x) { return b.count(deny(x)) == 1; });
    })) << b.output();
    // The deny is logged as it starts: the last record is on file once its
    // applied line is out.
    ASSERT_TRUE(eventually([&] {
        return b.output().find("applied 192.0.2.20 from a") != std::string::npos;
    })) << b.output();

    write_file(b.bin() / "watch", (b.dir / "bans.db").string());
    EXPECT_EQ(b.agent->end(SIGTERM), 0) << b.output();
    for (const std::string& x : bans)
        EXPECT_EQ(b.count(deletion(x)), 1U) << x;
    EXPECT_EQ(seen_by(b, "ufw delete "), std::vector<std::size_t>(bans.size(), bans.size()))
        << read_file(b.bin() / "watched");
    EXPECT_EQ(seen_by(b, "ufw deny "), std::vector<std::size_t>{});
    EXPECT_EQ(read_file(b.dir / "bans.db"), "");
}

}  // namespace
