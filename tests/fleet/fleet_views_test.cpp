// What an operator sees, against a real nats-server: `list` of one host's
// bans, its own and received ones, with their origins and ends; `list
// --fleet` of every host's bans, read with a host's own rights while the
// agents run, less a lifted one; `status`
// of an agent whose login the server refuses, word for word and exit 1, then
// exit 0 once the server knows the user and the outbox is sent; exit 1, with
// why, while a lift waits unsent or the durable consumer cannot be read. Each
// --json output is read with jq, as a script would read it.
#include "fleet_support.h"
#include "local/answers.h"

#include <gtest/gtest.h>

namespace {

using namespace fleettest;

class Views : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NATS_SERVER();
        if (std::system("command -v jq >/dev/null 2>&1") != 0)
            SKIP_OR_FAIL_IN_CI("jq is not installed (scripts/packages-fleet)");
    }
};

// What jq's filter `filter` makes of `json` (-r: raw strings), or "jq
// failed" when it cannot read it.
std::string jq(const fs::path& dir, const std::string& json, const std::string& filter)
{
    const fs::path file = dir / "view.json";
    write_file(file, json);
    const std::string out =
        exec("jq -r '" + filter + "' '" + file.string() + "' 2>&1 || echo 'jq failed'");
    return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
}

TEST_F(Views, ListShowsALocalAndAReceivedBanWithTheirOriginsAndEnds)
{
    fleet_net net({"web-1", "web-2"});
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("web-1") && net.fetching("web-2"));
    const long before = calendar_now();
    ASSERT_EQ(net.ban("web-1", "198.51.100.7").status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(net.ban("web-2", "203.0.113.9").status, 0);
    ASSERT_TRUE(eventually([&] { return net["web-1"].count(deny("203.0.113.9")) == 1; }))
        << net["web-1"].output();
    const long after = calendar_now();

    const run_result json = net.command("web-1", {"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.output;
    // Sorted by end: the local ban first, made a second earlier.
    EXPECT_EQ(jq(net.dir(), json.output, "[.[].address] | join(\" \")"),
              "198.51.100.7 203.0.113.9");
    for (const char* address : {"198.51.100.7", "203.0.113.9"}) {
        const std::string row = ".[] | select(.address == \"" + std::string(address) + "\")";
        // Ten minutes from the ban, in RFC 3339 and in seconds left.
        const std::string end = jq(net.dir(), json.output, row + " | .end");
        const std::string start = jq(net.dir(), json.output, row + " | .start");
        // RFC 3339 times of one form sort as the times do; each ban was made
        // between `before` and `after`.
        EXPECT_TRUE(end >= fleet::rfc3339(before + 600) && end <= fleet::rfc3339(after + 600))
            << end;
        EXPECT_TRUE(start >= fleet::rfc3339(before) && start <= fleet::rfc3339(after)) << start;
        const long left = std::stol(jq(net.dir(), json.output, row + " | .seconds_left"));
        EXPECT_GE(left, 590) << json.output;
        EXPECT_LE(left, 600) << json.output;
        EXPECT_EQ(jq(net.dir(), json.output, row + " | .origins | join(\",\")"),
                  address == std::string("198.51.100.7") ? "web-1" : "web-2");
    }

    const run_result table = net.command("web-1", {"list"});
    ASSERT_EQ(table.status, 0) << table.output;
    const std::vector<std::string> lines = lines_of(table.output);
    ASSERT_EQ(lines.size(), 4U) << table.output;
    EXPECT_EQ(lines[0].rfind("ADDRESS", 0), 0U) << table.output;
    EXPECT_EQ(lines[1].rfind("198.51.100.7 ", 0), 0U) << table.output;
    EXPECT_EQ(lines[2].rfind("203.0.113.9 ", 0), 0U) << table.output;
    // Aligned: the origins' column starts at the same place in each row.
    EXPECT_EQ(lines[1].find_first_not_of(' ', lines[1].find(' ')), lines[0].find("ORIGINS"))
        << table.output;
    EXPECT_EQ(lines[3], "2 bans in force here, firewall: ufw");
}

TEST_F(Views, FleetListShowsEveryHostsBansWithAHostsOwnRights)
{
    fleet_net net({"web-1", "web-2", "web-3"});
    net.start_server();
    net.setup_all();
    net.start_all();
    const std::map<std::string, std::string> bans = {
        {"web-1", "198.51.100.1"}, {"web-2", "198.51.100.2"}, {"web-3", "2001:db8::3"}};
    for (const auto& [h, address] : bans)
        ASSERT_EQ(net.ban(h, address).status, 0);
    client admin(net.port(), "admin", net.admin_password());
    ASSERT_TRUE(eventually([&] { return admin.messages("TAVRO_BANS") == 3; }));

    const run_result json = net.command("web-3", {"list", "--fleet", "--json"});
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_EQ(jq(net.dir(), json.output, "length"), "3") << json.output;
    for (const auto& [h, address] : bans) {
        const std::string row = ".[] | select(.address == \"" + address + "\")";
        EXPECT_EQ(jq(net.dir(), json.output, row + " | .origins | join(\",\")"), h)
            << json.output;
        const long left = std::stol(jq(net.dir(), json.output, row + " | .seconds_left"));
        EXPECT_GE(left, 590) << json.output;
        EXPECT_LE(left, 600) << json.output;
    }
    const run_result table = net.command("web-1", {"list", "--fleet"});
    ASSERT_EQ(table.status, 0) << table.output;
    EXPECT_NE(table.output.find("\n3 bans in force\n"), std::string::npos) << table.output;
    // web-1 lifts its ban: the fleet holds the two others.
    ASSERT_EQ(net.command("web-1", {"lift", "198.51.100.1"}).status, 0);
    ASSERT_TRUE(eventually([&] { return admin.messages("TAVRO_BANS") == 4; }));
    const run_result lifted = net.command("web-2", {"list", "--fleet", "--json"});
    ASSERT_EQ(lifted.status, 0) << lifted.output;
    EXPECT_EQ(jq(net.dir(), lifted.output, "[.[].address] | sort | join(\" \")"),
              "198.51.100.2 2001:db8::3")
        << lifted.output;
    // The agents went on untouched: no error line from the read.
    for (const auto& [h, address] : bans)
        EXPECT_EQ(net[h].output().find("[ERROR]"), std::string::npos) << net[h].output();
}

// A fleet whose server's configuration the test rewrites.
class reloadable_net : public fleet_net {
public:
    using fleet_net::fleet_net;
    engine& server() { return servers(); }
};

TEST_F(Views, StatusShowsARefusedLoginWordForWordThenTheConnection)
{
    reloadable_net net({"web-1", "web-2"});
    net.start_server();
    net.setup_all();
    const std::string set_up = net.server().config();
    std::string without = set_up;
    const std::size_t from = without.find("    # Host web-2:");
    const std::size_t to = without.find("} }\n", from);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << set_up;
    without.erase(from, to + 4 - from);

    // No agent yet: as ban's status when none answers.
    EXPECT_EQ(net.command("web-2", {"status"}).status, 3);

    net.server().reload(without);
    net.start("web-2");
    ASSERT_TRUE(eventually([&] {
        return net["web-2"].output().find("[ERROR] engine: Authorization Violation") !=
               std::string::npos;
    })) << net["web-2"].output();
    const run_result refused = net.command("web-2", {"status"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("not connected: Authorization Violation"), std::string::npos)
        << refused.output;
    const run_result refused_json = net.command("web-2", {"status", "--json"});
    EXPECT_EQ(refused_json.status, 1) << refused_json.output;
    EXPECT_EQ(jq(net.dir(), refused_json.output,
                 "[.engine.connected, .engine.last_error, .host, .firewall] | map(tostring) | "
                 "join(\"/\")"),
              "false/Authorization Violation/web-2/ufw");
    EXPECT_NE(refused.output.find("\nfirewall  "), std::string::npos) << refused.output;

    net.server().reload(set_up);
    ASSERT_TRUE(eventually([&] { return net.command("web-2", {"status"}).status == 0; }, 10))
        << net["web-2"].output();
    const run_result fine = net.command("web-2", {"status"});
    EXPECT_NE(fine.output.find("connected to nats://127.0.0.1:" + std::to_string(net.port())),
              std::string::npos)
        << fine.output;
    const run_result fine_json = net.command("web-2", {"status", "--json"});
    EXPECT_EQ(fine_json.status, 0) << fine_json.output;
    EXPECT_EQ(jq(net.dir(), fine_json.output,
                 "[.engine.connected, .engine.last_error, .outbox.entries] | map(tostring) | "
                 "join(\"/\")"),
              "true//0");

    // A ban that waits in the outbox makes the agent not current.
    net.stop_server();
    ASSERT_TRUE(eventually([&] { return net.command("web-2", {"status"}).status == 1; }, 10));
    ASSERT_EQ(net.ban("web-2", "198.51.100.50").status, 0);
    ASSERT_TRUE(eventually([&] {
        return jq(net.dir(), net.command("web-2", {"status", "--json"}).output,
                  ".outbox.entries") == "1";
    }));
}

// status tells the truth while the agent cannot do its job, connected as it
// is: exit 1, naming why in the table and the JSON, while a lift waits
// unsent (the server refuses this host the lift subject, as a fleet not yet
// upgraded does), and while the durable consumer cannot be read (its stream
// never made, or deleted); exit 0 again once each is mended.
TEST_F(Views, StatusFailsWhileALiftWaitsOrTheConsumerCannotBeRead)
{
    reloadable_net net({"web-1"});
    net.start_server();
    const std::string set_up = net.server().config();
    const std::string lift_right = "\"tavro.bans.web-1.lift\",";
    std::string without_lifts = set_up;
    ASSERT_NE(without_lifts.find(lift_right), std::string::npos) << set_up;
    without_lifts.erase(without_lifts.find(lift_right), lift_right.size());
    const auto status = [&] { return net.command("web-1", {"status"}); };
    const auto json_of = [&](const std::string& filter) {
        return jq(net.dir(), net.command("web-1", {"status", "--json"}).output, filter);
    };
    const auto shows = [&](const std::string& why) {
        const run_result table = status();
        const run_result json = net.command("web-1", {"status", "--json"});
        return table.status == 1 && table.output.find(why) != std::string::npos &&
               json.status == 1 &&
               jq(net.dir(), json.output, ".problems | map(select(contains(\"" + why +
                                              "\"))) | length") == "1";
    };

    // No stream yet: setup was not run.
    net.start("web-1");
    const std::string no_stream = "consumer web-1 on stream TAVRO_BANS cannot be read";
    EXPECT_TRUE(eventually([&] { return shows(no_stream); }, 10))
        << status().output << net["web-1"].output();
    EXPECT_NE(json_of(".consumer.error"), "") << net["web-1"].output();
    ASSERT_EQ(net.setup("web-1").status, 0);
    EXPECT_TRUE(eventually([&] { return status().status == 0; }, 10))
        << status().output << net["web-1"].output();
    EXPECT_EQ(json_of(".problems | length"), "0");

    // A lift that the server does not take.
    net.server().reload(without_lifts);
    ASSERT_EQ(net.ban("web-1", "192.0.2.60").status, 0);
    ASSERT_EQ(net.command("web-1", {"lift", "192.0.2.60"}).status, 0);
    const std::string lift_waits = "1 lift waits unsent";
    EXPECT_TRUE(eventually([&] { return shows(lift_waits); }, 10))
        << status().output << net["web-1"].output();
    EXPECT_EQ(json_of(".outbox.lifts"), "1");
    EXPECT_EQ(json_of(".outbox.entries"), "0");
    net.server().reload(set_up);
    EXPECT_TRUE(eventually([&] { return status().status == 0; }, 10))
        << status().output << net["web-1"].output();
    EXPECT_EQ(json_of(".outbox.lifts"), "0");

    // The stream deleted under the running agent, and made again: the
    // agent reads another host's ban from it.
    client admin(net.port(), "admin", net.admin_password());
    ASSERT_EQ(js_DeleteStream(admin.js(), "TAVRO_BANS", nullptr, nullptr), NATS_OK);
    EXPECT_TRUE(eventually([&] { return shows(no_stream); }, 15))
        << status().output << net["web-1"].output();
    ASSERT_EQ(net.setup("web-1").status, 0);
    EXPECT_TRUE(eventually([&] { return status().status == 0; }, 15))
        << status().output << net["web-1"].output();
    ASSERT_EQ(admin.publish("tavro.bans.web-2",
                            "192.0.2.61 " + std::to_string(calendar_now()) + " 0"),
              NATS_OK);
    EXPECT_TRUE(eventually([&] { return net["web-1"].count(deny("192.0.2.61")) == 1; }, 15))
        << net["web-1"].output();
}

}  // namespace
