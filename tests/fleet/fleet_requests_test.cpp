// The socket's requests against a real nats-server, however they meet: a ban
// read ahead of a lift of its address and served after it is covered by the
// lift on every host.
#include "fleet_support.h"
#include "local/local_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace fleettest;
using quorvel::unique_fd;

class Requests : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// The records of `address` in a ban file's text.
std::size_t records_of(const std::string& text, const std::string& address)
{
    std::size_t n = 0;
    for (const std::string& line : lines_of(text))
        n += line.rfind(address + "-", 0) == 0 ? 1U : 0U;
    return n;
}

// Client B sends 40 bans in one go, the last of 198.51.100.1, and a firewall
// command takes 50 ms: each ban is published as it is read, and b applies
// the last at once. Then client A lifts 198.51.100.1; it is served at its
// turn, while B's ban of it still waits for a's firewall. b lifts it, since
// it was published before the lift; a, at that ban's turn, knows it covered
// and puts nothing in force. Both tell their callers they were done, and
// neither host holds the address.
TEST_F(Requests, ABanReadBeforeALiftIsCoveredByItHereAsOnTheOtherHost)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("b"));
    member& a = net["a"];
    member& b = net["b"];
    write_file(a.bin() / "delay", "0.05\n");
    const std::string path = (a.dir / "agent.sock").string();
    const std::string x = "198.51.100.1";
    const unique_fd burst = connect_to(path);
    ASSERT_TRUE(burst);
    std::string lines;
    for (int i = 1; i <= 39; ++i)
        lines += "ban 192.0.2." + std::to_string(i) + "\n";
    lines += "ban " + x + "\n";
    ASSERT_EQ(::send(burst.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(eventually([&] { return b.count(deny(x)) == 1; }, 10)) << b.output();
    ASSERT_LT(a.count(deny("192.0.2.20")), 1U) << "the burst is served already";

    std::string error;
    const std::optional<std::string> lifted = fleet::ask_agent(path, "lift " + x, error);
    ASSERT_TRUE(lifted) << error;
    EXPECT_EQ(lifted->rfind("ok ", 0), 0U) << *lifted;
    for (int i = 1; i <= 39; ++i)
        EXPECT_EQ(read_line(burst.get(), 10), "ok banned 192.0.2." + std::to_string(i));
    const std::string last = read_line(burst.get(), 10);
    EXPECT_EQ(last.rfind("ok banned " + x, 0), 0U) << last;

    EXPECT_TRUE(eventually([&] { return b.count("ufw delete deny from " + x + " to any") == 1; }, 10))
        << b.output();
    EXPECT_EQ(records_of(read_file(b.dir / "bans.db"), x), 0U);
    EXPECT_EQ(a.count(deny(x)), 0U) << a.output();
    EXPECT_EQ(records_of(read_file(a.dir / "bans.db"), x), 0U) << read_file(a.dir / "bans.db");
    EXPECT_EQ(records_of(read_file(a.dir / "bans.db"), "192.0.2.39"), 1U);
}

}  // namespace
