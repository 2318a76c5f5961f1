// Fleet bans end where they end on their origin: three agents on a calendar
// clock that libfaketime runs sixty times faster (a one-minute ban lasts
// about a real second, as does the sweeper's pause), one of them ten minutes
// behind; and an outbox entry that outlives its ban is dropped unsent. The
// engine runs on the real clock, as a server with its own clock would. The
// agents' steady clocks run at the real rate: they time the fetches whose
// messages sample the server's clock, and a sanitizer's slowness would
// overrun margins cut sixty-fold.
#include "fleet_support.h"

#include <gtest/gtest.h>

namespace {

using namespace fleettest;

class PrivateDevShm : public testing::Environment {
public:
    void SetUp() override { enter_private_dev_shm(); }
};
[[maybe_unused]] testing::Environment* const private_dev_shm =
    testing::AddGlobalTestEnvironment(new PrivateDevShm);

using clock_type = std::chrono::steady_clock;

// When (on the test's clock) the member's fake sudo first logged `command`.
std::optional<clock_type::time_point> first_seen(
    std::map<std::string, clock_type::time_point>& seen, const member& m, const std::string& command)
{
    const std::string key = m.host + " " + command;
    if (seen.count(key) == 0 && m.count(command) > 0)
        seen[key] = clock_type::now();
    if (seen.count(key) == 0)
        return std::nullopt;
    return seen[key];
}

TEST(FleetClock, EveryHostLiftsWithinOneSweepOfTheOriginsEndWithOneClockTenMinutesOff)
{
    REQUIRE_NATS_SERVER();
    REQUIRE_LIBFAKETIME();
    fleet_net net({"a", "b", "c"}, 1);
    net.keep_steady_clock_real();
    net.start_server();
    net.setup_all();
    net.start("a", "+0 x60");
    net.start("b", "+0 x60");
    net.start("c", "-600 x60");
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    const std::string addr = "192.0.2.60";
    ASSERT_EQ(net.ban("a", addr).status, 0);
    std::map<std::string, clock_type::time_point> seen;
    ASSERT_TRUE(eventually([&] {
        bool all = true;
        for (const char* h : {"a", "b", "c"})
            all = first_seen(seen, net[h], deletion(addr)).has_value() && all;
        for (const char* h : {"b", "c"})
            first_seen(seen, net[h], deny(addr));
        return all;
    }, 20)) << net["a"].output() << net["b"].output() << net["c"].output();

    // A real second is a sweep; the ban lasts about one. Each host lifts
    // within a sweep of the origin's lift, and no host lifts it before the
    // ban has lasted most of its minute.
    const auto origin = seen.at("a " + deletion(addr));
    for (const char* h : {"b", "c"}) {
        const auto lifted = seen.at(std::string(h) + " " + deletion(addr));
        const auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(lifted - origin);
        EXPECT_LT(std::abs(diff.count()), 1500) << h << " lifted " << diff.count()
                                                << " ms from the origin\n"
                                                << net[h].output();
        ASSERT_TRUE(seen.count(std::string(h) + " " + deny(addr)));
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
            lifted - seen.at(std::string(h) + " " + deny(addr)));
        EXPECT_GT(held.count(), 700) << h << " held the ban " << held.count() << " ms";
    }
    EXPECT_NE(net["c"].output().find("applied " + addr + " from a, ends in "), std::string::npos)
        << net["c"].output();
}

// A publication that waited in the outbox past its ban's end is dropped
// unsent: the engine comes back two accelerated minutes after a one-minute
// ban, and only the ban made since reaches the other host. The receiver
// runs on the real clock: an accelerated one runs away from the server's by
// 59 s a second, and a ban delivered a slow second late would have ended
// there already. The stream's count is what shows the stale entry unsent.
TEST(FleetClock, AnOutboxEntryWhoseBanEndedIsDroppedUnsent)
{
    REQUIRE_NATS_SERVER();
    REQUIRE_LIBFAKETIME();
    fleet_net net({"a", "b"}, 1);
    net.keep_steady_clock_real();
    net.start_server();
    net.setup_all();
    net.stop_server();
    net.start("a", "+0 x60");
    net.start("b");
    ASSERT_EQ(net.ban("a", "192.0.2.70").status, 0);
    const fs::path outbox = net["a"].dir / "bans.db.outbox";
    ASSERT_TRUE(eventually([&] { return read_file(outbox).find("192.0.2.70-") == 0; }))
        << net["a"].output();
    ASSERT_TRUE(eventually([&] { return net["a"].count(deletion("192.0.2.70")) == 1; }, 5))
        << net["a"].output();
    EXPECT_TRUE(eventually([&] { return read_file(outbox).empty(); }, 5)) << read_file(outbox);

    net.start_server();
    ASSERT_TRUE(net.fetching("b")) << net["b"].output();
    ASSERT_EQ(net.ban("a", "192.0.2.71").status, 0);
    EXPECT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.71")) == 1; }))
        << net["b"].output();
    EXPECT_EQ(net["b"].count(deny("192.0.2.70")), 0U) << net["b"].output();
    client admin(net.port(), "admin", net.admin_password());
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);
}

}  // namespace
