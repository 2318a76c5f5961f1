// The fleet on a replicated engine and when a delivery goes missing: three
// clustered nats-servers with the stream and consumers on three replicas,
// agents that fail over by themselves, reconciliation passes that apply
// what a durable consumer missed, once, and a flood of 1,000 bans from one
// origin held at the cap while another origin's bans flow (its "fleet
// flood:" line gives their delay).
#include "cluster_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iostream>

namespace {

using namespace fleettest;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class FleetScale : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// setup makes the stream and each consumer with three replicas; the agents
// take all three URLs, and go on through the loss of the stream's leader and
// of the server that they are connected to.
TEST_F(FleetScale, ThreeReplicasAndAgentsFailOverByThemselves)
{
    cluster_net net({"a", "b", "c"});
    net.start_cluster();
    net.setup_all();
    for (const char* h : {"a", "b", "c"})
        EXPECT_EQ(net.replicas(h), (std::pair<std::int64_t, std::int64_t>{3, 3})) << h;
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    int round = 0;
    for (const char* fault : {"none", "stream leader killed", "another server killed"}) {
        std::size_t killed = cluster_net::size;
        if (std::string(fault) == "stream leader killed")
            killed = net.stream_leader();
        if (std::string(fault) == "another server killed") {
            // One server lost, not two: the server started again must be
            // current on every group first. nats-server 2.9.10 may leave a
            // consumer's replica on it behind for good after a restart; the
            // loss of another server would then leave that consumer without
            // a quorum, and the engine stops serving it until a server is
            // back. The lagging replica's server is the one lost then.
            killed = (net.stream_leader() + 1) % cluster_net::size;
            if (!eventually([&] { return net.replicas_current(); }, 20)) {
                std::cout << "fleet failover: " << net.not_current() << std::endl;
                if (net.server_named(net.lagging()) < cluster_net::size)
                    killed = net.server_named(net.lagging());
            }
        }
        if (killed < cluster_net::size)
            net.stop(killed, SIGKILL);
        const std::string addr = "192.0.2." + std::to_string(60 + round);
        const std::string origin = round % 2 == 0 ? "a" : "b";
        ASSERT_EQ(net.ban(origin, addr).status, 0);
        for (const char* h : {"a", "b", "c"}) {
            if (h != origin) {
                EXPECT_TRUE(eventually([&] { return net[h].count(deny(addr)) == 1; }, 30))
                    << fault << ": " << h << " lacks " << addr << ": " << net[h].output();
            }
        }
        if (killed < cluster_net::size)
            net.start_cluster();
        ++round;
    }
    for (const char* h : {"a", "b", "c"})
        EXPECT_EQ(occurrences(net[h].output(), "Skipping"), 0U) << net[h].output();
}

// A message that a host's durable consumer passed without handing it to the
// agent (here the admin takes and acks it meanwhile) is found by the next
// pass, applied with one line, and not applied again by later passes; bans
// the consumer did deliver are not applied a second time, nor are those
// dropped by the allow list.
TEST_F(FleetScale, ReconciliationAppliesWhatTheDurableConsumerMissedOnce)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.append_config("b", "allow = 198.51.100.0/24\n");
    fs::create_directory(net["b"].bin() / "rules");  // the fake ufw keeps its rules
    net.start_all();
    ASSERT_TRUE(net.fetching("b"));
    ASSERT_EQ(net.ban("a", "192.0.2.70").status, 0);
    ASSERT_EQ(net.ban("a", "198.51.100.70").status, 0);
    ASSERT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.70")) == 1; }))
        << net["b"].output();
    ASSERT_TRUE(eventually([&] { return has(net["b"].output(), "198.51.100.70 from a is on"); }));

    // Killed, so that its records and rules stay (a stopped agent lifts its bans).
    net["b"].agent->end(SIGKILL);
    ASSERT_EQ(net.ban("a", "192.0.2.71").status, 0);
    client admin(net.port(), "admin", net.admin_password());
    ASSERT_TRUE(eventually([&] { return admin.messages("TAVRO_BANS") == 3; }));
    {
        // The missed delivery: the message leaves b's consumer, acked.
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = "TAVRO_BANS";
        so.Consumer = "b";
        so.ManualAck = true;
        natsSubscription* sub = nullptr;
        ASSERT_EQ(js_PullSubscribe(&sub, admin.js(), "tavro.bans.>", "b", nullptr, &so, nullptr),
                  NATS_OK);
        natsMsgList list{};
        ASSERT_EQ(natsSubscription_Fetch(&list, sub, 1, 5000, nullptr), NATS_OK);
        ASSERT_EQ(list.Count, 1);
        EXPECT_TRUE(has(natsMsg_GetData(list.Msgs[0]), "192.0.2.71 "));
        EXPECT_EQ(natsMsg_AckSync(list.Msgs[0], nullptr, nullptr), NATS_OK);
        natsMsgList_Destroy(&list);
        natsSubscription_Destroy(sub);
    }

    // b's first pass comes a couple of seconds after its start; a restart of
    // the engine brings another once b is connected again.
    net.start("b");
    ASSERT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.71")) == 1; }, 15))
        << net["b"].output();
    // The lines follow the deny: the agent prints them once the ban is in.
    EXPECT_TRUE(eventually([&] {
        return has(net["b"].output(),
                   "reconcile: applied 192.0.2.71 from a, which consumer b missed (stream "
                   "sequence 3), ends in ");
    })) << net["b"].output();
    EXPECT_TRUE(eventually([&] {
        return has(net["b"].output(),
                   "reconcile: read 3 messages up to stream sequence 3, 1 missed (1 in all)");
    })) << net["b"].output();
    // The pass after the reconnection gets again only what no pass or
    // delivery of this run has judged (nothing here, but the stream's first
    // message, which says where the stream begins).
    net.stop_server();
    net.start_server();
    ASSERT_TRUE(eventually(
        [&] { return occurrences(net["b"].output(), "reconcile: read ") == 2; }, 20))
        << net["b"].output();
    EXPECT_TRUE(has(net["b"].output(), "1 missed (1 in all)\n"));
    EXPECT_TRUE(has(net["b"].output(), " messages up to stream sequence 3, 0 missed (1 in all)\n"))
        << net["b"].output();
    EXPECT_EQ(net["b"].commands(), (std::vector<std::string>{deny("192.0.2.70"), deny("192.0.2.71")}));
    // The pass's consumer is gone once the pass is over.
    jsConsumerInfo* ci = nullptr;
    EXPECT_EQ(js_GetConsumerInfo(&ci, admin.js(), "TAVRO_BANS", "b~sweep", nullptr, nullptr),
              NATS_NOT_FOUND);
    jsConsumerInfo_Destroy(ci);
}

// A flood from one origin, on a small scale (1,000 bans in about a second
// from a host "x", published with the admin's credentials as a compromised
// host would on its own subject): every other host applies the cap's worth
// and drops the rest with its line; another origin's bans made during the
// flood still reach every host, and their delay is printed.
TEST_F(FleetScale, AFloodFromOneOriginIsHeldAtTheCapWhileOtherOriginsFlow)
{
    constexpr unsigned cap = 50;
    constexpr int flood = 1000;
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    for (const char* h : {"b", "c"})
        net.append_config(h, "rate = " + std::to_string(cap) + "\n");
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    client admin(net.port(), "admin", net.admin_password());
    using clock = std::chrono::steady_clock;
    const auto flood_start = clock::now();
    clock::time_point flood_end;
    std::thread flooder([&] {
        const std::string now = std::to_string(std::time(nullptr));
        for (int i = 0; i < flood; ++i) {
            const std::string addr =
                "10.30." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const std::string payload = addr + " " + now + " 0";
            const std::string id = "x/" + addr + "/" + now;
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MsgId = id.c_str();
            js_PublishAsync(admin.js(), "tavro.bans.x", payload.data(),
                            static_cast<int>(payload.size()), &po);
        }
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 10000;
        js_PublishAsyncComplete(admin.js(), &po);
        flood_end = clock::now();
    });
    // a's bans during the flood, one every 100 ms; the delay of each to b
    // and c, to the 20 ms of the polling.
    std::vector<double> delays_ms;
    for (int i = 0; i < 5; ++i) {
        const std::string addr = "192.0.2." + std::to_string(90 + i);
        const auto made = clock::now();
        ASSERT_EQ(net.ban("a", addr).status, 0);
        for (const char* h : {"b", "c"}) {
            ASSERT_TRUE(eventually([&] { return net[h].count(deny(addr)) == 1; }, 20))
                << h << " lacks " << addr << ": " << net[h].output();
            delays_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - made).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flooder.join();
    const double flood_ms =
        std::chrono::duration<double, std::milli>(flood_end - flood_start).count();
    ASSERT_TRUE(eventually([&] { return admin.messages("TAVRO_BANS") == flood + 5; }))
        << admin.messages("TAVRO_BANS");
    std::map<std::string, std::size_t> applied;
    for (const char* h : {"b", "c"}) {
        ASSERT_TRUE(eventually([&] {
            return has(net[h].output(), "[ERROR] cap: dropped ") &&
                   net[h].count(deny("10.30.0.1")) == 1;
        })) << net[h].output();
        // The consumer works through the flood; then the agent's stop prints
        // the count of what is left unreported.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        net[h].agent->end(SIGTERM);
        for (const std::string& c : net[h].commands())
            if (c.rfind("ufw deny from 10.30.", 0) == 0)
                ++applied[h];
        EXPECT_EQ(applied[h], cap) << h;
        EXPECT_TRUE(has(net[h].output(), " bans from x over its rate of " + std::to_string(cap) +
                                             " a minute (" + std::to_string(flood - cap) +
                                             " in all)"))
            << net[h].output();
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf("fleet flood: %d bans from x in %.0f ms; b applied %zu, c applied %zu (cap %u a "
                "minute); a's 5 bans during it reached b and c in %.0f ms median, %.0f ms at "
                "most\n",
                flood, flood_ms, applied["b"], applied["c"], cap, delays_ms[delays_ms.size() / 2],
                delays_ms.back());
}

}  // namespace
