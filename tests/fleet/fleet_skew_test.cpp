// No time before the clock is known: host a runs 300 s ahead of the others
// and of the engine, or 300 s behind (libfaketime), and its first ban or
// lift comes before it has measured its clock. Against a real nats-server:
// a local lift on a, and an operator's lift, end the bans they should on
// every host, a's own included; the bans made after the lift stay on every
// host, each starting where it should on that host's clock.
#include "rules_support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace fleettest;

// For the agent on libfaketime (support.h).
[[maybe_unused]] testing::Environment* const private_dev_shm =
    testing::AddGlobalTestEnvironment(new PrivateDevShm);

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

class Skew : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NATS_SERVER();
        REQUIRE_LIBFAKETIME();
    }
};

TEST_F(Skew, AClockFarOffBeforeItsFirstMeasureLiftsAndKeepsTheRightBans)
{
    struct row {
        const char* what;
        int skew_s;        // of a's clock
        bool by_operator;  // the operator's lift from c, or a's own
    };
    const std::vector<row> rows = {{"300 s ahead, a local lift", 300, false},
                                   {"300 s behind, a local lift", -300, false},
                                   {"300 s ahead, the operator's lift", 300, true},
                                   {"300 s behind, the operator's lift", -300, true}};
    const std::vector<std::string> hosts = {"a", "b", "c"};
    const std::string x = "192.0.2.40";
    for (const row& r : rows) {
        fleet_net net(hosts);
        start_fleet(net, hosts, {{"a", (r.skew_s > 0 ? "+" : "") + std::to_string(r.skew_s)}});
        const auto skew_of = [&](const std::string& h) { return h == "a" ? r.skew_s : 0; };
        // On `h`, the latest record of `address` starts at `start` (the
        // engine's clock) on h's clock.
        const auto starts_at = [&](const std::string& h, const std::string& address,
                                   std::int64_t start) {
            const std::vector<std::int64_t> s = on_file(net[h], address);
            const std::int64_t latest = s.empty() ? 0 : *std::max_element(s.begin(), s.end());
            return std::abs(latest - (start + skew_of(h))) <= 3;
        };

        if (r.by_operator) {
            // a's own ban, its first: every host ends it at the operator's lift.
            const std::int64_t banned = now_s();
            ASSERT_TRUE(marked(net, "a", {"b", "c"}, x)) << r.what;
            for (const std::string& h : hosts)
                EXPECT_TRUE(starts_at(h, x, banned)) << r.what << ": " << h << ": "
                                                     << net[h].output();
            const run_result lifted = net.lift("c", x, true);
            ASSERT_EQ(lifted.status, 0) << r.what << ": " << lifted.output;
            for (const std::string& h : hosts)
                EXPECT_TRUE(eventually([&] { return cleared(net[h], x); })) << r.what << ": " << h
                                                                            << ": " << net[h].output();
        } else {
            // a's lift, its first: it holds nothing, and b's ban after it
            // stays there.
            const run_result lifted = net.lift("a", x);
            ASSERT_EQ(lifted.status, 0) << r.what << ": " << lifted.output;
            ASSERT_TRUE(eventually([&] { return has(net["a"].output(), "published the lift of " + x); }))
                << r.what << ": " << net["a"].output();
        }

        // The bans after the lift: b's, then a's, a few seconds on (a's
        // firewall may have b's rule already: ufw then adds none, and the
        // ban answers that it failed, with its record kept all the same).
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::int64_t after = now_s();
        ASSERT_EQ(net.ban("b", x).status, 0) << r.what;
        net.ban("a", x);
        ASSERT_TRUE(marked(net, "b", {"a", "c"}, "198.51.100.40")) << r.what;
        ASSERT_TRUE(marked(net, "a", {"b", "c"}, "198.51.100.41")) << r.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (const std::string& h : hosts) {
            const member& m = net[h];
            EXPECT_TRUE(holds(m, x)) << r.what << ": " << h << ": " << m.output();
            EXPECT_TRUE(starts_at(h, x, after)) << r.what << ": " << h << ": " << m.output();
            EXPECT_FALSE(has(m.output(), "not applied: " + x)) << r.what << ": " << h << ": "
                                                                << m.output();
            EXPECT_EQ(m.count(deletion(x)), r.by_operator ? 1U : 0U)
                << r.what << ": " << h << ": " << m.output();
        }
    }
}

}  // namespace
