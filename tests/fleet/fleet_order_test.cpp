// One order, the origin's: a host's bans and lifts reach the other hosts in
// the order it made them, against a real nats-server. With the engine down,
// the origin lifts an address it banned and bans it again a moment later;
// once the engine is back, every host holds the new ban and keeps it, five
// times in a row: two requests 60 ms apart, two read together off one
// connection, and two before a SIGKILL and restart of the origin, which
// finds them in its outbox and its lift file.
#include "rules_support.h"

#include "local/local_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace fleettest;

class Order : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

TEST_F(Order, ABanMadeAfterALiftInAnOutageStandsOnEveryHost)
{
    enum class made { apart, one_connection, before_a_restart };
    struct row {
        const char* what;
        made how;
    };
    const std::vector<row> rows = {{"60 ms apart", made::apart},
                                   {"on one connection", made::one_connection},
                                   {"before a restart of the origin", made::before_a_restart}};
    const std::vector<std::string> hosts = {"a", "b", "c"};
    for (const row& r : rows) {
        fleet_net net(hosts);
        start_fleet(net, hosts);
        const std::string sock = (net["a"].dir / "agent.sock").string();
        std::vector<std::string> addresses;
        for (int trial = 1; trial <= 5; ++trial) {
            const std::string x = "192.0.2." + std::to_string(100 + trial);
            const std::string at = std::string(r.what) + ", trial " + std::to_string(trial);
            addresses.push_back(x);
            ASSERT_TRUE(marked(net, "a", {"b", "c"}, x)) << at;

            net.stop_server();
            std::vector<std::string> answers;
            std::string error;
            if (r.how == made::one_connection) {
                fleet::ask_agent_all(
                    sock, {"lift " + x, "ban " + x},
                    [&](const std::string& a) { answers.push_back(a); }, error);
            } else {
                for (const std::string& request : {"lift " + x, "ban " + x}) {
                    if (const std::optional<std::string> a = fleet::ask_agent(sock, request, error))
                        answers.push_back(*a);
                    if (answers.size() == 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
            }
            ASSERT_EQ(answers.size(), 2U) << at << ": " << error;
            ASSERT_EQ(answers[0].rfind("ok lifted " + x + " here", 0), 0U) << at << ": "
                                                                           << answers[0];
            ASSERT_EQ(answers[1], "ok banned " + x) << at;
            if (r.how == made::before_a_restart) {
                const fs::path outbox = net["a"].dir / "bans.db.outbox";
                ASSERT_TRUE(eventually([&] { return read_file(outbox).find(x + "-") == 0; }))
                    << at << ": " << net["a"].output();
                net["a"].agent->end(SIGKILL);
                net.start("a");
            }
            net.start_server();

            // The marker comes after both: once each host has it, it has
            // done the lift and the ban.
            ASSERT_TRUE(marked(net, "a", {"b", "c"}, "198.51.100." + std::to_string(trial), 20))
                << at;
            for (const std::string& h : hosts) {
                const member& m = net[h];
                EXPECT_TRUE(holds(m, x)) << at << ": " << h << ": " << m.output();
                EXPECT_EQ(m.count(deny(x)), 2U) << at << ": " << h << ": " << m.output();
                EXPECT_EQ(m.count(deletion(x)), 1U) << at << ": " << h << ": " << m.output();
            }
        }
        // And they stay: nothing lifts them afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (const std::string& h : hosts)
            for (const std::string& x : addresses) {
                EXPECT_TRUE(holds(net[h], x)) << r.what << ": " << h << ": " << x;
                EXPECT_EQ(net[h].count(deletion(x)), 1U) << r.what << ": " << h << ": " << x;
            }
    }
}

}  // namespace
