// The fleet against a real nats-server: agents as tavro-fleet processes, each
// with a fake sudo, on the real clock. Delivery to three agents, the engine
// down and back, a SIGKILLed agent, hostile messages published with the
// admin user, a host that takes another's message ids first, a later ban of
// an address held already, a member stopped while a ban waits for it, the
// allow list and the cap. The socket and the figures are in
// fleet_socket_test.cpp, the permissions and setup in
// fleet_permissions_test.cpp.
#include "fleet_support.h"
#include "wire/fleet_wire.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace fleettest;

std::string now_text() { return std::to_string(std::time(nullptr)); }

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The start of the latest record of `address` in the ban file `db`, or -1.
long latest_start(const fs::path& db, const std::string& address)
{
    long latest = -1;
    for (const std::string& line : lines_of(read_file(db)))
        if (line.rfind(address + "-", 0) == 0)
            latest = std::max(latest, std::stol(line.substr(address.size() + 1)));
    return latest;
}

class Fleet : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A ban on one host reaches the other two; the origin skips its own when it
// comes back; nobody publishes a received ban again.
TEST_F(Fleet, BanReachesEveryOtherHostOnceAndIsNotPublishedAgain)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    const run_result r = net.ban("a", "192.0.2.10");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "banned 192.0.2.10\n");
    for (const char* h : {"b", "c"})
        EXPECT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.10")) == 1; }))
            << h << ": " << net[h].output();
    // Give a loop time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(net["a"].count(deny("192.0.2.10")), 1U) << net["a"].output();
    for (const char* h : {"b", "c"})
        EXPECT_EQ(net[h].count(deny("192.0.2.10")), 1U) << h << ": " << net[h].output();
    EXPECT_FALSE(has(net["a"].output(), "applied 192.0.2.10")) << net["a"].output();
    EXPECT_TRUE(has(net["b"].output(), "applied 192.0.2.10 from a")) << net["b"].output();
    client admin(net.port(), "admin", net.admin_password());
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);

    // The socket is the owner's and the group's; the password is in no
    // command line and no environment of the agent.
    EXPECT_EQ(fs::status(net["a"].dir / "agent.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write);
    const std::string proc = "/proc/" + std::to_string(net["a"].agent->pid());
    for (const char* what : {"/cmdline", "/environ"})
        EXPECT_FALSE(has(read_file(proc + what), net["a"].password)) << what;
}

// With the engine down, local bans work at once and wait in the outbox, also
// across a SIGKILL of the agent; once the engine is back every host gets
// each of them, once. The same when the engine goes away mid-run.
TEST_F(Fleet, BansMadeWhileTheEngineIsDownReachEveryHostWhenItIsBack)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    net.stop_server();
    net.start_all();

    const auto before = std::chrono::steady_clock::now();
    const run_result r1 = net.ban("a", "192.0.2.21");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r1.status, 0) << r1.output;
    EXPECT_LT(took, std::chrono::seconds(1)) << "a local ban waited for the engine";
    EXPECT_EQ(net["a"].count(deny("192.0.2.21")), 1U);
    EXPECT_EQ(net.ban("b", "2001:db8::22").status, 0);
    EXPECT_EQ(net.ban("a", "192.0.2.23").status, 0);
    const fs::path outbox = net["a"].dir / "bans.db.outbox";
    ASSERT_TRUE(eventually([&] {
        return has(read_file(outbox), "192.0.2.21-") && has(read_file(outbox), "192.0.2.23-");
    })) << net["a"].output();

    // The outbox survives a SIGKILL of its agent, and the temporary file of
    // a rewrite that a kill cut short goes with the next start.
    net["a"].agent->end(SIGKILL);
    process gone({"true"}, {}, net["a"].dir / "true.out");
    const pid_t dead = gone.pid();
    gone.wait();
    const fs::path stale = outbox.string() + ".tmp." + std::to_string(dead) + ".0";
    write_file(stale, "192.0.2.29-1\n");
    net.start("a");
    EXPECT_TRUE(eventually([&] { return has(net["a"].output(), "outbox: 2 publications"); }))
        << net["a"].output();
    EXPECT_FALSE(fs::exists(stale));

    net.start_server();
    const std::map<std::string, std::vector<std::string>> expected = {
        {"a", {"2001:db8::22"}},
        {"b", {"192.0.2.21", "192.0.2.23"}},
        {"c", {"192.0.2.21", "2001:db8::22", "192.0.2.23"}},
    };
    for (const auto& [h, addresses] : expected)
        for (const std::string& addr : addresses)
            EXPECT_TRUE(eventually([&] { return net[h].count(deny(addr)) == 1; }, 15))
                << h << " lacks " << addr << ": " << net[h].output();
    EXPECT_TRUE(eventually([&] { return read_file(outbox).empty(); })) << read_file(outbox);
    {
        client admin(net.port(), "admin", net.admin_password());
        EXPECT_EQ(admin.messages("TAVRO_BANS"), 3U);
    }

    // The engine goes away under running agents and comes back.
    net.stop_server();
    EXPECT_EQ(net.ban("c", "192.0.2.24").status, 0);
    net.start_server();
    for (const char* h : {"a", "b"})
        EXPECT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.24")) == 1; }, 15))
            << h << ": " << net[h].output();
    EXPECT_TRUE(has(net["c"].output(), "engine: disconnected")) << net["c"].output();
    client admin(net.port(), "admin", net.admin_password());
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 4U);
}

// A member killed with SIGKILL and started again applies the bans made
// meanwhile, keeps the one it had, and holds one rule per address, each
// listed in its ban file.
TEST_F(Fleet, AgentKilledAndStartedAgainCatchesUpWithoutOrphansOrDoubles)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    net["c"].agent.reset();
    fs::create_directory(net["c"].bin() / "rules");  // the fake ufw keeps its rules
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h));
    ASSERT_EQ(net.ban("a", "192.0.2.30").status, 0);
    ASSERT_TRUE(eventually([&] { return net[std::string("c")].count(deny("192.0.2.30")) == 1; }))
        << net["c"].output();

    net["c"].agent->end(SIGKILL);
    ASSERT_EQ(net.ban("a", "192.0.2.31").status, 0);
    ASSERT_EQ(net.ban("b", "2001:db8::32").status, 0);
    net.start("c");
    for (const char* addr : {"192.0.2.31", "2001:db8::32"})
        EXPECT_TRUE(eventually([&] { return net[std::string("c")].count(deny(addr)) == 1; }))
            << addr << ": " << net["c"].output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(net["c"].count(deny("192.0.2.30")), 1U) << net["c"].output();

    std::vector<std::string> rules;
    for (const auto& e : fs::directory_iterator(net["c"].bin() / "rules"))
        rules.push_back(e.path().filename().string());
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"192.0.2.30", "192.0.2.31", "2001:db8::32"}));
    const std::string db = read_file(net["c"].dir / "bans.db");
    for (const std::string& rule : rules)
        EXPECT_TRUE(has(db, rule + "-")) << "rule " << rule << " is not on file: " << db;
}

// Messages that a hostile or broken host could publish: each is acked and
// dropped with an error line that names its subject, runs no command, and
// the consumer goes on to the next.
TEST_F(Fleet, HostileMessagesAreDroppedWithALineAndTheConsumerGoesOn)
{
    fleet_net net({"b"});
    net.start_server();
    net.setup_all();
    net.start("b");
    ASSERT_TRUE(net.fetching("b"));
    client admin(net.port(), "admin", net.admin_password());

    const std::string now = now_text();
    const std::string day_ahead = std::to_string(std::time(nullptr) + 2 * 86400);
    const std::string long_ago = std::to_string(std::time(nullptr) - 30 * 86400);
    struct hostile {
        std::string name;
        std::string payload;
        std::string why;  // a part of the error line
    };
    const std::vector<hostile> cases = {
        {"semicolon", "192.0.2.1;touch${IFS}pwned " + now + " 0", "no address"},
        {"substitution", "$(touch${IFS}pwned) " + now + " 0", "no address"},
        {"backquote", "`id` " + now + " 0", "no address"},
        {"newline", "192.0.2.1\ntouch pwned " + now + " 0", "not printable"},
        {"nul", std::string("192.0.2.1\0 ", 11) + now + " 0", "not printable"},
        {"oversized", "192.0.2.1 " + now + " 0" + std::string(300, ' '), "more than 256"},
        {"address-only", "192.0.2.1", "1 fields"},
        {"no-waited", "192.0.2.1 " + now, "2 fields"},
        {"extra-field", "192.0.2.1 " + now + " 0 0", "4 fields"},
        {"empty", "", "1 fields"},
        {"prefix", "192.0.2.0/24 " + now + " 0", "no address"},
        {"negative-waited", "192.0.2.1 " + now + " -5", "not a plain decimal"},
        {"plus-sign", "192.0.2.1 +" + now + " 0", "not a plain decimal"},
        {"huge-number", "192.0.2.1 99999999999999999999999 0", "not a plain decimal"},
        {"start-in-future", "192.0.2.1 " + day_ahead + " 0", "more than a day"},
        {"start-far-past", "192.0.2.1 " + long_ago + " 0", "more than a day"},
        {"waited-too-long", "192.0.2.1 " + now + " 100000", "ended"},
    };
    for (const hostile& h : cases)
        ASSERT_EQ(admin.publish("tavro.bans." + h.name, h.payload), NATS_OK) << h.name;
    ASSERT_EQ(admin.publish("tavro.bans.not.a.host", "192.0.2.1 " + now + " 0"), NATS_OK);
    ASSERT_EQ(admin.publish("tavro.bans.good", "192.0.2.99 " + now + " 0"), NATS_OK);

    ASSERT_TRUE(eventually([&] { return net["b"].count(deny("192.0.2.99")) == 1; }))
        << net["b"].output();
    const std::string out = net["b"].output();
    for (const hostile& h : cases) {
        const std::string line_start = "[ERROR] dropped a message on tavro.bans." + h.name + ": ";
        const std::size_t at = out.find(line_start);
        ASSERT_NE(at, std::string::npos) << h.name << ": " << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_TRUE(has(line, h.why)) << h.name << ": " << line;
    }
    EXPECT_TRUE(has(out, "[ERROR] dropped a message on tavro.bans.not.a.host: not a ban subject"))
        << out;
    EXPECT_EQ(net["b"].commands(), std::vector<std::string>{deny("192.0.2.99")});
    EXPECT_FALSE(fs::exists(net["b"].dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// The allow list refuses a local ban and skips a received one; the cap
// applies `rate` bans of an origin a minute and drops the rest, with a line.
TEST_F(Fleet, AllowListAndCapEachGiveTheirLine)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    for (const char* h : {"a", "b"})
        net.append_config(h, "allow = 192.0.2.0/24, 2001:db8:a::/48\nallow = 198.51.100.7\nrate = 2\n");
    net.start_all();
    ASSERT_TRUE(net.fetching("b"));

    for (const char* addr : {"192.0.2.50", "::ffff:192.0.2.51", "2001:db8:a::1", "198.51.100.7"}) {
        const run_result r = net.ban("a", addr);
        EXPECT_EQ(r.status, 1) << addr;
        EXPECT_EQ(r.output, std::string("not banned: ") + addr + " is on the allow list\n");
        EXPECT_TRUE(has(net["a"].output(), std::string("refused: ") + addr + " is on the allow list"))
            << net["a"].output();
    }
    EXPECT_TRUE(net["a"].commands().empty());

    client admin(net.port(), "admin", net.admin_password());
    const std::string now = now_text();
    ASSERT_EQ(admin.publish("tavro.bans.a", "192.0.2.52 " + now + " 0"), NATS_OK);
    for (const char* addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"})
        ASSERT_EQ(admin.publish("tavro.bans.x", std::string(addr) + " " + now + " 0"), NATS_OK);
    ASSERT_EQ(admin.publish("tavro.bans.y", "203.0.113.5 " + now + " 0"), NATS_OK);
    ASSERT_TRUE(eventually([&] { return has(net["b"].output(), "203.0.113.5"); }))
        << net["b"].output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = net["b"].output();
    EXPECT_TRUE(has(out, "not applied: 192.0.2.52 from a is on the allow list")) << out;
    EXPECT_EQ(net["b"].commands(),
              (std::vector<std::string>{deny("203.0.113.1"), deny("203.0.113.2"),
                                        deny("203.0.113.5")}));
    EXPECT_TRUE(has(out, "[ERROR] cap: dropped 1 bans from x over its rate of 2 a minute (1 in all)"))
        << out;
}

// A ban of an address that this host already holds, begun a few seconds
// after the record it holds (its own ban, or another host's), gets a record
// of its own that reaches its end: the lift of the earlier record then
// leaves the rule to the later one and does not cut it short.
TEST_F(Fleet, ALaterBanOfAnAddressHeldHereHoldsTheRuleToItsOwnEnd)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    fs::create_directory(net["b"].bin() / "rules");  // b's fake ufw keeps its rules
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    struct two_bans {
        std::string address;
        std::string first;   // bans it, then
        std::string second;  // bans it a few seconds later
    };
    const std::vector<two_bans> cases = {
        {"192.0.2.80", "b", "a"},  // b's own ban, then a received one
        {"192.0.2.81", "a", "c"},  // two received ones
    };
    for (const two_bans& c : cases)
        ASSERT_EQ(net.ban(c.first, c.address).status, 0) << c.address;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const two_bans& c : cases)
        ASSERT_EQ(net.ban(c.second, c.address).status, 0) << c.address;
    for (const two_bans& c : cases) {
        const long later = latest_start(net[c.second].dir / "bans.db", c.address);
        EXPECT_TRUE(eventually(
            [&] { return latest_start(net["b"].dir / "bans.db", c.address) >= later - 1; }, 5))
            << c.address << " from " << c.second << ", started " << later << ": "
            << read_file(net["b"].dir / "bans.db") << net["b"].output();
        // ufw skips the rule in force: the line says why the manager said no.
        EXPECT_TRUE(eventually([&] {
            return has(net["b"].output(), "applied " + c.address + " from " + c.second +
                                              ", beside a ban of it held here, ends in ");
        })) << net["b"].output();
    }
    EXPECT_FALSE(has(net["b"].output(), "the firewall or the file failed")) << net["b"].output();
}

// A member whose process was stopped for a few seconds while a ban was made
// gets the ban when it goes on, as the last message pending: it is no live
// sample of the clocks (its wait says nothing of them), and the ban starts
// where it started on its origin, not when the member went on. (Taken for
// live, the wait became the offset: this ban lasted that much longer, and
// after a wait of over 30 s the next ban fetched at once was dropped as
// starting in the future.)
TEST_F(Fleet, ABanThatWaitedForAStoppedMemberStartsWhereItStartedOnItsOrigin)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    // Past the first fetch, which found nothing: b is caught up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::kill(net["b"].agent->pid(), SIGSTOP), 0);
    const run_result r = net.ban("a", "192.0.2.82");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(::kill(net["b"].agent->pid(), SIGCONT), 0);
    ASSERT_EQ(r.status, 0) << r.output;
    const long origin = latest_start(net["a"].dir / "bans.db", "192.0.2.82");
    ASSERT_TRUE(eventually([&] { return latest_start(net["b"].dir / "bans.db", "192.0.2.82") >= 0; }))
        << net["b"].output();
    EXPECT_LE(std::abs(latest_start(net["b"].dir / "bans.db", "192.0.2.82") - origin), 1)
        << "started " << origin << " on a: " << read_file(net["b"].dir / "bans.db")
        << net["b"].output();
}

// A host may publish on its own subject only, but the server drops a
// publication whose message id it has seen within the duplicate window,
// whatever its subject. A hostile host that publishes, on its own subject,
// the ids that another host's ban of an address would have for the next
// seconds must not keep that ban from the fleet.
TEST_F(Fleet, AHostCannotSuppressAnotherHostsBanByTakingItsMessageIdFirst)
{
    fleet_net net({"a", "b", "c"});
    net.start_server();
    net.setup_all();
    net.start("b");
    net.start("c");
    for (const char* h : {"b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    const std::string addr = "192.0.2.85";
    {
        client hostile(net.port(), "a", net["a"].password, "_INBOX_a");
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now - 2; t <= now + 10; ++t)
            ASSERT_EQ(hostile.publish("tavro.bans.a", "not a ban",
                                      fleet::message_id("b", addr, t)),
                      NATS_OK);
    }
    ASSERT_EQ(net.ban("b", addr).status, 0);
    EXPECT_TRUE(eventually([&] { return net["c"].count(deny(addr)) == 1; }, 5))
        << net["b"].output() << net["c"].output();
}

}  // namespace
