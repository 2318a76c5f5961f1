// The cap against a real nats-server: agents as tavro-fleet processes, each
// with a fake sudo that keeps its rules as ufw does. A host's lift is never
// lost to its cap: with `rate = 5`, a host that banned an address and five
// others and then lifted it in the same minute has its lift done on every
// other host within 3 s, and neither host's `list` nor `list --fleet` shows
// the address any more. The cap's drops are counted once a message, by
// reason and by origin alike, a restart's pass's too.
#include "rules_support.h"

#include <gtest/gtest.h>

namespace {

using namespace fleettest;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class Cap : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

TEST_F(Cap, ALiftOverItsOriginsCapEndsTheBanOnTheOtherHostsWithin3s)
{
    const std::string x = "192.0.2.60";
    const std::vector<std::string> others = {"192.0.2.61", "192.0.2.62", "192.0.2.63",
                                             "192.0.2.64", "192.0.2.65"};
    fleet_net net({"h1", "h2", "h3"});
    net.start_server();
    net.setup_all();
    for (const char* h : {"h2", "h3"}) {
        net.append_config(h, "rate = 5\n");
        fs::create_directory(net[h].bin() / "rules");
    }
    net.start_all();
    for (const char* h : {"h1", "h2", "h3"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    // X and five others in the same minute: the last of them is over the
    // cap on h2 and h3, and so is all that follows in that minute.
    ASSERT_EQ(net.ban("h1", x).status, 0);
    for (const char* h : {"h2", "h3"})
        ASSERT_TRUE(eventually([&] { return in_force(net[h], x); })) << h << ": "
                                                                     << net[h].output();
    for (const std::string& a : others)
        ASSERT_EQ(net.ban("h1", a).status, 0);
    for (const char* h : {"h2", "h3"})
        ASSERT_TRUE(eventually([&] {
            return has(net[h].output(), "[ERROR] cap: dropped 1 bans from h1");
        })) << h << ": " << net[h].output();

    const auto lifted_at = std::chrono::steady_clock::now();
    ASSERT_EQ(net.lift("h1", x).status, 0);
    for (const char* h : {"h2", "h3"}) {
        // The rule gone, and the lift done: its line comes once the record
        // is gone too.
        EXPECT_TRUE(eventually([&] {
            return !in_force(net[h], x) && has(net[h].output(), "lifted " + x + " from h1");
        }, 3.0)) << h << " holds " << x << " 3 s after its lift: " << net[h].output();
    }
    std::printf("a lift over its origin's cap: done on h2 and h3 in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          lifted_at)
                    .count());
    // What a host still holds is what the views show: x on none of them.
    for (const char* h : {"h2", "h3"}) {
        EXPECT_EQ(net[h].count(deletion(x)), 1U) << h << ": " << net[h].output();
        const run_result here = net.command(h, {"list", "--json"});
        EXPECT_EQ(here.status, 0) << here.output;
        EXPECT_FALSE(has(here.output, "\"" + x + "\"")) << h << ": " << here.output;
        EXPECT_TRUE(has(here.output, "\"" + others.front() + "\"")) << h << ": " << here.output;
    }
    const run_result fleet = net.command("h2", {"list", "--fleet", "--json"});
    EXPECT_EQ(fleet.status, 0) << fleet.output;
    EXPECT_FALSE(has(fleet.output, "\"" + x + "\"")) << fleet.output;
    // The lift was no drop: the first cap line counted the one ban over the
    // cap, and the stop has none left to tell.
    for (const char* h : {"h2", "h3"}) {
        net[h].agent->end(SIGTERM);
        std::size_t cap_lines = 0;
        for (const std::string& line : lines_of(net[h].output()))
            cap_lines += has(line, "[ERROR] cap: dropped") ? 1U : 0U;
        EXPECT_EQ(cap_lines, 1U) << h << ": " << net[h].output();
    }
}

// b takes two of a's four bans of a minute and drops two over its cap of 2.
// After b's restart its start pass puts back the two that its stop lifted,
// which fill the minute again, and judges the two others over the cap for
// the first time in this run: the status counts them once, by reason and by
// origin alike, and no line is given for a pass's drops.
TEST_F(Cap, ARestartsPassCountsItsDropsOverTheCapByReasonAndByOrigin)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.append_config("b", "rate = 2\n");
    net.start_all();
    for (const char* h : {"a", "b"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    for (const char* address : {"192.0.2.71", "192.0.2.72", "192.0.2.73", "192.0.2.74"})
        ASSERT_EQ(net.ban("a", address).status, 0);
    ASSERT_TRUE(eventually([&] { return has(net["b"].output(), "[ERROR] cap: dropped 1 bans"); }))
        << net["b"].output();
    net["b"].agent->end(SIGTERM);
    net.start("b");
    ASSERT_TRUE(eventually([&] {
        return has(net["b"].output(), "2 lifted by the last stop put back");
    })) << net["b"].output();
    const run_result status = net.command("b", {"status", "--json"});
    EXPECT_TRUE(has(status.output, "\"over_cap\":2")) << status.output;
    EXPECT_TRUE(has(status.output, "\"capped\":{\"a\":2}")) << status.output;
    std::size_t cap_lines = 0;
    for (const std::string& line : lines_of(net["b"].output()))
        cap_lines += has(line, "[ERROR] cap: dropped") ? 1U : 0U;
    // The first run's: its first drop at once, the other at its stop.
    EXPECT_EQ(cap_lines, 2U) << net["b"].output();
}

}  // namespace
