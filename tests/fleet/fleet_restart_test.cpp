// A member's stop and its next start, against a real nats-server: the start
// puts back the bans that the stop lifted (this host's own and the others',
// each with its own words, none that ended meanwhile); bans that another
// host made under its rate while this one was down are all applied, by the
// minute their origin made them in; and a stop ends within its bound
// whatever the engine does, with a firewall that takes its time.
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace {

using namespace fleettest;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string ban_payload(const std::string& address, long waited)
{
    return address + " " + std::to_string(std::time(nullptr) - waited) + " " +
           std::to_string(waited);
}

class Restart : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

TEST_F(Restart, TheStartPutsBackWhatTheStopLiftedButNotWhatEnded)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    ASSERT_EQ(net.ban("a", "192.0.2.101").status, 0);
    ASSERT_EQ(net.ban("a", "2001:db8::102").status, 0);
    ASSERT_EQ(net.ban("b", "192.0.2.103").status, 0);
    // A ban of a's that ends in about 3 s, as if it had waited on a.
    client admin(net.port(), "admin", net.admin_password());
    ASSERT_EQ(admin.publish("tavro.bans.a", ban_payload("192.0.2.104", 10 * 60 - 3)), NATS_OK);
    ASSERT_TRUE(eventually([&] {
        return net["a"].count(deny("192.0.2.103")) == 1 && net["b"].count(deny("192.0.2.104")) == 1;
    })) << net["a"].output() << net["b"].output();

    EXPECT_EQ(net["a"].agent->end(SIGTERM), 0);
    EXPECT_EQ(net["a"].count(deletion("192.0.2.101")), 1U) << net["a"].output();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    net.start("a");
    ASSERT_TRUE(eventually([&] {
        return net["a"].count(deny("192.0.2.101")) == 2 &&
               net["a"].count(deny("2001:db8::102")) == 2 &&
               net["a"].count(deny("192.0.2.103")) == 2;
    })) << net["a"].output();
    ASSERT_TRUE(eventually([&] { return has(net["a"].output(), "put back"); }))
        << net["a"].output();
    const std::string out = net["a"].output();
    EXPECT_EQ(net["a"].count(deny("192.0.2.104")), 0U) << out;
    EXPECT_TRUE(has(out, "reconcile: re-applied 192.0.2.101, a ban of this host that its last "
                         "stop lifted (stream sequence 1), ends in "))
        << out;
    EXPECT_TRUE(has(out, "reconcile: re-applied 192.0.2.103 from b, which this host's last stop "
                         "lifted (stream sequence 3), ends in "))
        << out;
    EXPECT_FALSE(has(out, " missed (stream sequence")) << out;
    EXPECT_TRUE(has(out, ", 0 missed (0 in all), 3 lifted by the last stop put back")) << out;
    EXPECT_FALSE(fs::exists(net["a"].dir / "bans.db.lifted"));
    // Nothing was published again.
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 4U);
}

// While b is down, a makes two bans, and a third a minute later: three bans
// in two of a's minutes, under its rate of 2. b applies all three when it
// comes back, and a fresh ban of a's right after too.
TEST_F(Restart, ACatchUpOfBansMadeUnderTheRateIsAppliedWhole)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.append_config("b", "rate = 2\n");
    net.start("a");
    ASSERT_TRUE(net.fetching("a"));
    ASSERT_EQ(net.ban("a", "192.0.2.111").status, 0);
    ASSERT_EQ(net.ban("a", "192.0.2.112").status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(61));
    ASSERT_EQ(net.ban("a", "192.0.2.113").status, 0);
    net.start("b");
    ASSERT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.113")) == 1; }))
        << net["b"].output();
    ASSERT_EQ(net.ban("a", "192.0.2.114").status, 0);
    EXPECT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.114")) == 1; }))
        << net["b"].output();
    for (const char* addr : {"192.0.2.111", "192.0.2.112"})
        EXPECT_EQ(net["b"].count(deny(addr)), 1U) << addr << ": " << net["b"].output();
    EXPECT_FALSE(has(net["b"].output(), "cap: dropped")) << net["b"].output();
}

// The ack floor of `host`'s durable consumer, as the admin reads it; 0 when
// it cannot be read.
std::uint64_t ack_floor(client& admin, const std::string& host)
{
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, admin.js(), "TAVRO_BANS", host.c_str(), nullptr, nullptr) !=
        NATS_OK)
        return 0;
    const std::uint64_t floor = ci->AckFloor.Stream;
    jsConsumerInfo_Destroy(ci);
    return floor;
}

// Publishes `count` bans of `host` that ended long ago (WAITED an hour), of
// addresses from 10.0.0.0 on after `from`, as fast as the server takes them:
// in rounds that the client's window of unacknowledged publications holds.
// Each is dropped where it is read, delivered or found.
void publish_ended(client& admin, const std::string& host, int from, int count)
{
    const std::string subject = "tavro.bans." + host;
    const std::string ended = std::to_string(std::time(nullptr) - 3600) + " 3600";
    for (int round = from; round < from + count; round += 2000) {
        for (int i = round; i < std::min(round + 2000, from + count); ++i) {
            const std::string payload = "10." + std::to_string(i / 65536) + "." +
                                        std::to_string(i / 256 % 256) + "." +
                                        std::to_string(i % 256) + " " + ended;
            ASSERT_EQ(js_PublishAsync(admin.js(), subject.c_str(), payload.data(),
                                      static_cast<int>(payload.size()), nullptr),
                      NATS_OK);
        }
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 30000;
        ASSERT_EQ(js_PublishAsyncComplete(admin.js(), &po), NATS_OK);
    }
}

// A start pass over 100,000 messages holds up neither a fresh ban nor a
// backlog of deliveries: b reads them all afresh after its restart; a's ban
// made 3 s after the start, while the pass reads, is applied on b within a
// second and one firewall command; and 20,000 messages published then are
// delivered and acked while the pass still reads.
TEST_F(Restart, AStartPassOverAHundredThousandMessagesHoldsUpNoFreshBan)
{
    constexpr int filler = 100000;
    constexpr int backlog = 20000;
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    client admin(net.port(), "admin", net.admin_password());
    using steady = std::chrono::steady_clock;
    const auto ms = [](steady::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const auto filling = steady::now();
    publish_ended(admin, "x", 0, filler);
    ASSERT_EQ(admin.messages("TAVRO_BANS"), static_cast<std::uint64_t>(filler));
    const auto filled = steady::now();
    ASSERT_TRUE(eventually([&] { return ack_floor(admin, "b") == filler; }, 60))
        << ack_floor(admin, "b");
    const auto delivered = steady::now();

    ASSERT_EQ(net["b"].agent->end(SIGTERM), 0);
    // The lines of b's run to come, after those of its first.
    const std::size_t first_run = net["b"].output().size();
    const auto second_run = [&] { return net["b"].output().substr(first_run); };
    const auto pass_ended = [&] { return has(second_run(), "reconcile: read "); };
    net.start("b");
    const auto started = steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string y = "192.0.2.150";
    const auto asked = steady::now();
    ASSERT_EQ(net.ban("a", y).status, 0);
    ASSERT_TRUE(eventually([&] { return net["b"].count(deny(y)) == 1; }, 60))
        << net["b"].output();
    const auto applied = steady::now();
    EXPECT_FALSE(pass_ended()) << "the pass ended before the ban came: " << second_run();
    EXPECT_LT(ms(applied - asked), 1500) << net["b"].output();

    // Of another host: the stream keeps 100,000 of each.
    publish_ended(admin, "w", filler, backlog);
    EXPECT_TRUE(eventually([&] { return ack_floor(admin, "b") == filler + 1 + backlog; }, 60))
        << ack_floor(admin, "b");
    const auto caught_up = steady::now();
    EXPECT_FALSE(pass_ended()) << "the pass ended before the backlog was delivered: "
                               << second_run();
    ASSERT_TRUE(eventually(pass_ended, 60)) << net["b"].output();
    const auto passed = steady::now();
    EXPECT_TRUE(has(second_run(), "reconcile: read " + std::to_string(filler) +
                                      " messages up to stream sequence " +
                                      std::to_string(filler)))
        << net["b"].output();
    std::printf("fleet start pass: %d messages published in %lld ms, delivered to b in %lld ms; "
                "after b's restart a fresh ban reached b in %lld ms and %d more messages were "
                "delivered in %lld ms, while its start pass read until %lld ms after the start\n",
                filler, ms(filled - filling), ms(delivered - filled), ms(applied - asked),
                backlog, ms(caught_up - applied), ms(passed - started));
}

// b works through a batch of a's bans with a firewall that takes 0.2 s a
// call; SIGTERM ends its agent (its manager's first delete) within the bound
// with the server up, stopped (SIGSTOP) and killed.
TEST_F(Restart, AStopEndsWithinItsBoundWhateverTheEngineDoes)
{
    const std::vector<std::string> cases = {"up", "stopped", "killed"};
    for (const std::string& engine_state : cases) {
        fleet_net net({"a", "b"});
        net.start_server();
        net.setup_all();
        net.start("b");
        ASSERT_TRUE(net.fetching("b")) << net["b"].output();
        write_file(net["b"].bin() / "delay", "0.2");
        client admin(net.port(), "admin", net.admin_password());
        for (int i = 1; i <= 40; ++i)
            ASSERT_EQ(admin.publish("tavro.bans.a",
                                    ban_payload("198.51.100." + std::to_string(i), 0)),
                      NATS_OK);
        ASSERT_TRUE(eventually([&] { return net["b"].count(deny("198.51.100.3")) == 1; }))
            << net["b"].output();
        const pid_t server = net.servers().pids().at(0);
        if (engine_state == "stopped") {
            ASSERT_EQ(::kill(server, SIGSTOP), 0);
        }
        if (engine_state == "killed")
            net.servers().stop(0, SIGKILL);
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(net["b"].agent->pid(), SIGTERM), 0);
        const bool lifting = eventually(
            [&] {
                const auto c = net["b"].commands();
                return std::any_of(c.begin(), c.end(), [](const std::string& line) {
                    return line.rfind("ufw delete ", 0) == 0;
                });
            },
            30);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        if (engine_state == "stopped")
            ::kill(server, SIGCONT);
        ASSERT_TRUE(lifting) << engine_state << ": " << net["b"].output();
        EXPECT_LT(took, 2.0) << engine_state << ": " << net["b"].output();
        std::printf("stop with the server %s: the agent ended in %.2f s\n", engine_state.c_str(),
                    took);
        net["b"].agent->end(SIGKILL);
    }
}

}  // namespace
