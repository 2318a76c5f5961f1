// Lifts against a real nats-server: agents as tavro-fleet processes, each
// with a fake sudo, on the real clock.
#include "fleet_support.h"

#include <gtest/gtest.h>

namespace {

using namespace fleettest;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string undeny(const std::string& address)
{
    return "ufw delete deny from " + address + " to any";
}

class Lift : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A lift on the origin reaches every host, and a ban of the address made
// after it stays in force.
TEST_F(Lift, OnTheOriginReachesEveryHostAndALaterBanStays)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    ASSERT_EQ(net.ban("a", "192.0.2.20").status, 0);
    for (const char* h : {"b", "c"})
        ASSERT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.20")) == 1; }))
            << h << ": " << net[h].output();

    const run_result r = net.lift("a", "192.0.2.20");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "lifted 192.0.2.20 here; the other hosts lift this host's bans of it\n");
    EXPECT_EQ(net["a"].count(undeny("192.0.2.20")), 1U);
    for (const char* h : {"b", "c"}) {
        EXPECT_TRUE(eventually([&] { return net[h].count(undeny("192.0.2.20")) == 1; }, 1))
            << h << ": " << net[h].output();
        EXPECT_TRUE(has(net[h].output(), "lifted 192.0.2.20 from a")) << net[h].output();
    }

    ASSERT_EQ(net.ban("a", "192.0.2.20").status, 0);
    for (const char* h : {"b", "c"})
        EXPECT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.20")) == 2; }))
            << h << ": " << net[h].output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const char* h : {"a", "b", "c"})
        EXPECT_EQ(net[h].count(undeny("192.0.2.20")), 1U) << h << ": " << net[h].output();
}

}  // namespace
