// Lifts against a real nats-server: agents as tavro-fleet processes, each
// with a fake sudo that keeps its rules as ufw does, on the real clock (one
// on a clock that libfaketime runs sixty times faster, for its passes). A
// lift reaches every host, a host that was down included; what it lifted
// stays lifted through restarts, kills and passes; it leaves the bans of
// other origins in force; the operator's lift clears every host; a kill in
// the middle of a lift (a firewall delete that hangs) orphans no rule; and a
// fleet set up by the previous version keeps its bans and lifts once the
// hosts may publish their lifts.
#include "rules_support.h"

#include "books/coverage.h"
#include "local/local_client.h"
#include "wire/fleet_wire.h"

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

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// The answer to a lift of `address` that ended a ban of the host's own.
std::string lifted_own(const std::string& address)
{
    return "lifted " + address +
           " here; the other hosts lift this host's bans of it; a log watcher that banned it "
           "here bans it again only after its own unban (fail2ban: fail2ban-client unban " +
           address + ", which also lifts)";
}

// The lines in which the member lifted `address` from `origin` (a delivery's
// or a pass's, whatever the firewall said).
std::size_t lifts_seen(const member& m, const std::string& address, const std::string& origin)
{
    const std::string what = " " + address + " from " + origin;
    std::size_t n = 0;
    for (const std::string& line : lines_of(m.output())) {
        const bool lifted =
            line.rfind("lifted ", 0) == 0 || line.rfind("reconcile: lifted ", 0) == 0;
        n += lifted && has(line, what) ? 1U : 0U;
    }
    return n;
}
std::size_t passes_of(const member& m) { return count_of(m.output(), "reconcile: read "); }

// Restarts the member's agent after `sig`, and waits for its start pass.
void restart(fleet_net& net, const std::string& h, int sig, const std::string& faketime = "")
{
    const std::size_t passes = passes_of(net[h]);
    net[h].agent->end(sig);
    net.start(h, faketime);
    if (!eventually([&] { return passes_of(net[h]) > passes; }))
        throw std::runtime_error(h + " ran no start pass: " + net[h].output());
}

class Lift : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};
// The tests whose agents run on libfaketime's accelerated clock, which the
// ThreadSanitizer run leaves out (.ci/sanitizers.sh says why).
using LiftOnTheFastClock = Lift;

// A lift on the origin reaches every host, and a ban of the address made
// after it stays in force.
TEST_F(Lift, OnTheOriginReachesEveryHostAndALaterBanStays)
{
    fleet_net net({"a", "b", "c"});
    start_fleet(net, {"a", "b", "c"});
    ASSERT_TRUE(marked(net, "a", {"b", "c"}, "192.0.2.20"));

    const run_result r = net.lift("a", "192.0.2.20");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, lifted_own("192.0.2.20") + "\n");
    EXPECT_EQ(net["a"].count(deletion("192.0.2.20")), 1U);
    for (const char* h : {"b", "c"}) {
        EXPECT_TRUE(eventually([&] { return net[h].count(deletion("192.0.2.20")) == 1; }, 1))
            << h << ": " << net[h].output();
        EXPECT_TRUE(eventually([&] { return lifts_seen(net[h], "192.0.2.20", "a") == 1; }))
            << net[h].output();
    }

    ASSERT_EQ(net.ban("a", "192.0.2.20").status, 0);
    for (const char* h : {"b", "c"})
        EXPECT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.20")) == 2; }))
            << h << ": " << net[h].output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const char* h : {"a", "b", "c"}) {
        EXPECT_EQ(net[h].count(deletion("192.0.2.20")), 1U) << h << ": " << net[h].output();
        EXPECT_TRUE(in_force(net[h], "192.0.2.20")) << h;
        EXPECT_EQ(on_file(net[h], "192.0.2.20").size(), 1U) << h;
    }
}

// A ban made a moment after a lift of its address on the same host, within
// the same second, stays in force there and on the other host, through a
// SIGKILL of its origin, the restart that does the lift on file again and
// the start pass that reads it from the stream, with no delete in between.
// The two requests come down one connection (the ban is read before the
// lift is done) or one after the other.
TEST_F(Lift, ABanMadeInTheSecondAfterALiftStays)
{
    const std::string x = "192.0.2.25";
    for (const bool one_connection : {true, false}) {
        const char* what = one_connection ? "one connection" : "one after the other";
        fleet_net net({"a", "b"});
        start_fleet(net, {"a", "b"});
        ASSERT_TRUE(eventually([&] { return passes_of(net["a"]) == 1; })) << net["a"].output();
        ASSERT_TRUE(marked(net, "a", {"b"}, x)) << what;
        // b holds that ban's record beyond the coverage slack of the next.
        std::this_thread::sleep_for(std::chrono::seconds(fleet::coverage::slack_s));
        const std::string sock = (net["a"].dir / "agent.sock").string();
        const std::vector<std::string> requests = {"lift " + x, "ban " + x};
        // Early in a second; again in a later one should it be over first.
        bool same_second = false;
        for (int tries = 0; tries < 5 && !same_second; ++tries) {
            const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(1020) -
                (since_epoch - std::chrono::duration_cast<std::chrono::seconds>(since_epoch)));
            const std::time_t second = std::time(nullptr);
            std::vector<std::string> answers;
            std::string error;
            if (one_connection)
                fleet::ask_agent_all(
                    sock, requests, [&](const std::string& a) { answers.push_back(a); }, error);
            else
                for (const std::string& request : requests)
                    if (const std::optional<std::string> a = fleet::ask_agent(sock, request, error))
                        answers.push_back(*a);
            ASSERT_EQ(answers.size(), 2U) << what << ": " << error;
            ASSERT_EQ(answers[0].rfind("ok lifted " + x + " here", 0), 0U) << what << ": "
                                                                           << answers[0];
            ASSERT_EQ(answers[1], "ok banned " + x) << what;
            same_second = std::time(nullptr) == second;
        }
        ASSERT_TRUE(same_second) << what << ": no lift and ban within one second in five tries";
        ASSERT_TRUE(marked(net, "a", {"b"}, "198.51.100.25")) << what;

        const std::size_t deletions = net["a"].count(deletion(x));
        restart(net, "a", SIGKILL);
        EXPECT_EQ(net["a"].count(deletion(x)), deletions) << what << ": " << net["a"].output();
        for (const char* h : {"a", "b"}) {
            EXPECT_TRUE(in_force(net[h], x)) << what << ": " << h << ": " << net[h].output();
            EXPECT_EQ(on_file(net[h], x).size(), 1U) << what << ": " << h << ": "
                                                     << net[h].output();
        }
    }
}

// A local lift ends every ban of the address held here, whatever the clock
// offset made of its start: here a's clock runs sixty times faster, so the
// offset that b's ban measures after a's own ban puts that ban's start, on
// the server's clock, minutes after the lift's.
TEST_F(LiftOnTheFastClock, ALocalLiftEndsWhatIsHeldHereWhateverTheClockMadeOfItsStart)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    for (const char* h : {"a", "b"})
        keep_rules(net[h]);
    net.start("a", "+0 x60");
    net.start("b");
    for (const char* h : {"a", "b"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    // Two seconds on: a's clock is some two minutes ahead of the server's.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(net.ban("a", "192.0.2.70").status, 0);
    ASSERT_TRUE(marked(net, "b", {"a"}, "192.0.2.71"));

    const run_result r = net.lift("a", "192.0.2.70");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, lifted_own("192.0.2.70") + "\n")
        << net["a"].output();
    EXPECT_TRUE(cleared(net["a"], "192.0.2.70")) << net["a"].output();
    EXPECT_TRUE(eventually([&] { return cleared(net["b"], "192.0.2.70"); })) << net["b"].output();
}

// c is down while a lifts a ban: stopped after it applied the ban (its stop
// lifted it, its start puts back what is still in force), killed after it
// applied it (its record stays on file), or down from before the ban. When
// it comes back it applies the lift in order with the bans: it never
// applies the ban again, and no rule of it is left.
TEST_F(Lift, AHostDownDuringTheLiftNeitherAppliesTheBanNorKeepsARule)
{
    struct row {
        const char* what;
        int signal;  // 0: down from before the ban
    };
    const std::vector<row> rows = {
        {"stopped", SIGTERM}, {"killed", SIGKILL}, {"down from before the ban", 0}};
    const std::string x = "192.0.2.30";
    for (const row& r : rows) {
        fleet_net net({"a", "b", "c"});
        if (r.signal != 0)
            start_fleet(net, {"a", "b", "c"});
        else
            start_fleet(net, {"a", "b", "c"}, {}, {"c"});
        ASSERT_TRUE(marked(net, "a", r.signal != 0 ? std::vector<std::string>{"b", "c"}
                                                   : std::vector<std::string>{"b"},
                           x))
            << r.what;
        if (r.signal != 0)
            net["c"].agent->end(r.signal);
        EXPECT_EQ(in_force(net["c"], x), r.signal == SIGKILL) << r.what;
        ASSERT_EQ(net.lift("a", x).status, 0) << r.what;
        ASSERT_TRUE(eventually([&] { return cleared(net["b"], x); })) << r.what;

        const std::size_t passes = passes_of(net["c"]);
        net.start("c");
        ASSERT_TRUE(eventually([&] { return passes_of(net["c"]) > passes; }))
            << r.what << ": " << net["c"].output();
        ASSERT_TRUE(marked(net, "a", {"c"}, "198.51.100.30")) << r.what;
        const member& c = net["c"];
        EXPECT_TRUE(cleared(c, x)) << r.what << ": " << c.output();
        EXPECT_EQ(c.count(deny(x)), r.signal != 0 ? 1U : 0U) << r.what << ": " << c.output();
        EXPECT_EQ(c.count(deletion(x)), r.signal != 0 ? 1U : 0U) << r.what << ": " << c.output();
        EXPECT_EQ(lifts_seen(c, x, "a"), r.signal == SIGKILL ? 1U : 0U) << r.what << ": "
                                                                        << c.output();
    }
}

// After a lift, restarts of the origin and of another host (stopped or
// killed) and reconciliation passes apply nothing. b runs a pass every
// minute on a clock sixty times faster: a pass a second.
TEST_F(LiftOnTheFastClock, ARestartOrAPassAfterALiftAppliesNothing)
{
    REQUIRE_LIBFAKETIME();
    fleet_net net({"a", "b", "c"}, 60);
    net.append_config("b", "reconcile = 1\n");
    net.start_server();
    net.setup_all();
    for (const char* h : {"a", "b", "c"}) {
        keep_rules(net[h]);
        net.start(h, std::string(h) == "b" ? "+0 x60" : "");
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    }
    const std::string x = "192.0.2.40";
    ASSERT_TRUE(marked(net, "a", {"b", "c"}, x));
    ASSERT_EQ(net.lift("a", x).status, 0);
    for (const char* h : {"b", "c"})
        ASSERT_TRUE(eventually([&] { return cleared(net[h], x); })) << h << ": "
                                                                     << net[h].output();

    const std::size_t passes = passes_of(net["b"]);
    const std::vector<std::pair<std::string, int>> restarts = {
        {"a", SIGKILL}, {"c", SIGTERM}, {"c", SIGKILL}};
    for (const auto& [h, sig] : restarts)
        restart(net, h, sig);
    EXPECT_TRUE(eventually([&] { return passes_of(net["b"]) >= passes + 3; }))
        << net["b"].output();
    ASSERT_TRUE(marked(net, "a", {"b", "c"}, "198.51.100.40"));
    for (const char* h : {"a", "b", "c"}) {
        EXPECT_EQ(net[h].count(deny(x)), 1U) << h << ": " << net[h].output();
        EXPECT_TRUE(cleared(net[h], x)) << h << ": " << net[h].output();
        EXPECT_FALSE(has(net[h].output(), "re-applied " + x)) << h << ": " << net[h].output();
    }
}

// a lifts its ban of an address that b banned too: before a, after a, or
// within the coverage slack after a, so that on c a's record held b's ban.
// a's answer names b; b and c keep a rule and a record that reach the end
// of b's ban, with no delete in between. With the operator's lift instead,
// the answer names no ban that stays, and b and c lift theirs.
TEST_F(Lift, AHostsLiftLeavesAnotherOriginsBanInForce)
{
    struct row {
        const char* what;
        bool b_first;
        int gap_s;  // between the two bans
        bool by_operator;
    };
    constexpr int apart = fleet::coverage::slack_s + 1;
    const std::vector<row> rows = {{"b banned before a", true, apart, false},
                                   {"b banned after a", false, apart, false},
                                   {"held by a's record", false, 0, false},
                                   {"the operator's lift", true, apart, true}};
    const std::string x = "192.0.2.50";
    const std::string here = lifted_own(x);
    for (const row& r : rows) {
        const std::string answer =
            here + (r.by_operator ? "\npublished the lift of every host's bans of " + x +
                                        " as operator\n"
                                  : "; the bans of it from b stay in force on the other hosts: "
                                    "an operator lifts them everywhere with tavro-fleet lift " +
                                        x + " --operator FILE\n");
        fleet_net net({"a", "b", "c"});
        start_fleet(net, {"a", "b", "c"});
        std::int64_t b_start = 0;
        for (const bool b_now : {r.b_first, !r.b_first}) {
            if (b_now)
                b_start = static_cast<std::int64_t>(std::time(nullptr));
            net.ban(b_now ? "b" : "a", x);
            if (b_now == r.b_first)
                std::this_thread::sleep_for(std::chrono::seconds(r.gap_s));
        }
        for (const char* h : {"a", "c"})
            ASSERT_TRUE(eventually([&] { return has(net[h].output(), x + " from b"); }))
                << r.what << ": " << h << ": " << net[h].output();
        ASSERT_TRUE(eventually([&] { return has(net["b"].output(), x + " from a"); }))
            << r.what << ": " << net["b"].output();
        if (r.gap_s == 0) {
            EXPECT_TRUE(has(net["c"].output(), "already banned here: " + x + " from b"))
                << net["c"].output();
        }

        const run_result lifted = net.lift("a", x, r.by_operator);
        EXPECT_EQ(lifted.status, 0) << r.what;
        EXPECT_EQ(lifted.output, answer) << r.what;
        EXPECT_TRUE(cleared(net["a"], x)) << r.what;
        if (r.by_operator) {
            for (const char* h : {"b", "c"})
                EXPECT_TRUE(eventually([&] { return cleared(net[h], x); }))
                    << r.what << ": " << h << ": " << net[h].output();
            continue;
        }
        ASSERT_TRUE(marked(net, "a", {"b", "c"}, "198.51.100.50")) << r.what;
        for (const char* h : {"b", "c"}) {
            const member& m = net[h];
            EXPECT_TRUE(in_force(m, x)) << r.what << ": " << h << ": " << m.output();
            EXPECT_EQ(m.count(deletion(x)), 0U) << r.what << ": " << h << ": " << m.output();
            const std::vector<std::int64_t> starts = on_file(m, x);
            ASSERT_FALSE(starts.empty()) << r.what << ": " << h;
            EXPECT_GE(*std::max_element(starts.begin(), starts.end()),
                      b_start - fleet::coverage::slack_s)
                << r.what << ": " << h;
        }
    }
}

// A host's credentials publish the lifts of its own bans, and neither the
// operator's lift nor another host's.
TEST_F(Lift, AHostCannotPublishTheOperatorsLiftNorAnotherHosts)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    client a(net.port(), "a", net["a"].password, "_INBOX_a");
    const std::string payload = fleet::lift_payload_of({"192.0.2.60", 0});
    EXPECT_NE(a.publish(fleet::lift_all_subject(), payload), NATS_OK);
    EXPECT_NE(a.publish(fleet::lift_subject_of("b"), payload), NATS_OK);
    EXPECT_EQ(a.publish(fleet::lift_subject_of("a"), payload), NATS_OK);
    EXPECT_TRUE(eventually([&] {
        return has(a.errors(), "Permissions Violation for Publish to \"" +
                                   fleet::lift_all_subject() + "\"") &&
               has(a.errors(), "Permissions Violation for Publish to \"" +
                                   fleet::lift_subject_of("b") + "\"");
    })) << a.errors();
    client admin(net.port(), "admin", net.admin_password());
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);
}

// The operator's lift clears the address on every host, the bans that each
// made itself included, and a restart of an origin does not bring its own
// ban back.
TEST_F(Lift, TheOperatorsLiftClearsEveryHost)
{
    fleet_net net({"a", "b", "c"});
    start_fleet(net, {"a", "b", "c"});
    const std::string x = "192.0.2.70";
    ASSERT_EQ(net.ban("a", x).status, 0);
    net.ban("b", x);
    for (const char* h : {"a", "c"})
        ASSERT_TRUE(eventually([&] { return has(net[h].output(), x + " from b"); }))
            << h << ": " << net[h].output();
    ASSERT_TRUE(eventually([&] { return has(net["b"].output(), x + " from a"); }))
        << net["b"].output();

    const run_result r = net.lift("c", x, true);
    EXPECT_EQ(r.status, 0) << r.output;
    // c held no ban of its own, and the operator's lift ends a's and b's.
    EXPECT_EQ(r.output, "lifted " + x +
                            " here; the other hosts lift this host's bans of it\npublished the "
                            "lift of every host's bans of " +
                            x + " as operator\n");
    const std::string everyone = "every host (an operator's lift)";
    for (const char* h : {"a", "b", "c"})
        EXPECT_TRUE(eventually([&] { return cleared(net[h], x); }, 1)) << h << ": "
                                                                        << net[h].output();
    for (const char* h : {"a", "b"}) {
        EXPECT_TRUE(eventually([&] { return lifts_seen(net[h], x, everyone) > 0; }))
            << net[h].output();
        EXPECT_EQ(lifts_seen(net[h], x, everyone), 1U) << net[h].output();
    }

    restart(net, "a", SIGTERM);
    restart(net, "b", SIGKILL);
    for (const char* h : {"a", "b"}) {
        EXPECT_EQ(net[h].count(deny(x)), h == std::string("a") ? 1U : 2U) << net[h].output();
        EXPECT_TRUE(cleared(net[h], x)) << h << ": " << net[h].output();
    }
}

// A SIGKILL in the middle of a lift, while its firewall delete hangs: on
// the origin, between its local lift and the publication; on a receiver,
// between the lift it got and its ack. Once the agent is back, the lift
// reaches every host once, the stream holds it once, and no host is left
// with a rule or a record of the address.
TEST_F(Lift, AKillInTheMiddleOfALiftLiftsOnceAndOrphansNoRule)
{
    const std::string x = "192.0.2.80";
    for (const std::string killed : {"a", "b"}) {
        fleet_net net({"a", "b", "c"});
        start_fleet(net, {"a", "b", "c"});
        ASSERT_TRUE(marked(net, "a", {"b", "c"}, x));
        member& k = net[killed];
        write_file(k.bin() / "hold-delete", "");
        process lift({TAVRO_FLEET_BIN, "lift", x, "--config", net["a"].conf.string()},
                     net["a"].env(), net.dir() / "lift.out");
        ASSERT_TRUE(eventually([&] { return k.count(deletion(x)) == 1; }, 10,
                               std::chrono::milliseconds(2)))
            << killed << ": " << k.output();
        k.agent->end(SIGKILL);
        // The delete got no answer: its rule may be in force, so its
        // record is on file.
        EXPECT_FALSE(on_file(k, x).empty()) << killed;
        client admin(net.port(), "admin", net.admin_password());
        std::printf("killed %s with %llu messages in the stream\n", killed.c_str(),
                    static_cast<unsigned long long>(admin.messages("TAVRO_BANS")));
        // The delete that the killed agent started ends on its own.
        fs::remove(k.bin() / "hold-delete");
        ASSERT_TRUE(eventually([&] { return !fs::exists(k.bin() / "busy"); }));
        lift.wait();

        restart(net, killed, SIGKILL);
        for (const char* h : {"a", "b", "c"})
            EXPECT_TRUE(eventually([&] { return cleared(net[h], x); })) << killed << ": " << h
                                                                        << ": " << net[h].output();
        ASSERT_TRUE(marked(net, "a", {"b", "c"}, "198.51.100.80"));
        for (const char* h : {"b", "c"})
            EXPECT_EQ(lifts_seen(net[h], x, "a"), 1U) << killed << ": " << h << ": "
                                                      << net[h].output();
        EXPECT_EQ(admin.messages("TAVRO_BANS"), 3U) << killed;
    }
}

// A delete that ufw refuses on the origin leaves its ban in force there: the
// lift says it failed here, its record stays on file, the other host lifts
// the ban all the same, and a's restart does the lift on file again once
// ufw answers.
TEST_F(Lift, ARefusedDeleteOnTheOriginIsDoneAgainAtTheNextStart)
{
    const std::string x = "192.0.2.85";
    fleet_net net({"a", "b"});
    start_fleet(net, {"a", "b"});
    ASSERT_TRUE(marked(net, "a", {"b"}, x));
    member& a = net["a"];
    write_file(a.bin() / "answer-delete", "ERROR: problem running iptables\n");
    const run_result r = net.lift("a", x);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("lift of " + x + " failed here: ", 0), 0U) << r.output;
    EXPECT_TRUE(in_force(a, x)) << a.output();
    EXPECT_EQ(on_file(a, x).size(), 1U) << a.output();
    EXPECT_TRUE(eventually([&] { return cleared(net["b"], x); })) << net["b"].output();

    fs::remove(a.bin() / "answer-delete");
    restart(net, "a", SIGKILL);
    EXPECT_TRUE(eventually([&] { return cleared(a, x); })) << a.output();
    EXPECT_EQ(a.count(deletion(x)), 2U) << a.output();
    EXPECT_EQ(a.count(deny(x)), 1U) << a.output();
}

// A fleet of the previous version: the engine lets the hosts publish their
// bans only, and setup made the stream and the consumers. This version's
// setup leaves them unchanged with their bans; a lift is done on its host at
// once, and reaches the others once the engine lets the host publish it.
TEST_F(Lift, AnUpgradedFleetKeepsItsBansAndLiftsOnceAllowed)
{
    fleet_net net({"a", "b"});
    net.start_server();
    const std::string now = net.servers().config();
    std::string before;
    for (const std::string& line : lines_of(now))
        if (!has(line, ".lift\","))
            before += line + "\n";
    ASSERT_EQ(count_of(now, ".lift\","), 2U);
    ASSERT_EQ(count_of(before, ".lift\","), 0U);
    net.servers().reload(before);

    // The stream and a consumer per host, as the previous version's setup
    // made them.
    client admin(net.port(), "admin", net.admin_password());
    const char* subjects[] = {"tavro.bans.>"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = "TAVRO_BANS";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.AllowDirect = true;
    sc.Storage = js_FileStorage;
    sc.MaxAge = 10LL * 60 * 1000000000;
    sc.Duplicates = 120LL * 1000000000;
    sc.MaxMsgSize = 1024;
    sc.MaxMsgsPerSubject = 100000;
    sc.Discard = js_DiscardOld;
    sc.Replicas = 1;
    ASSERT_EQ(js_AddStream(nullptr, admin.js(), &sc, nullptr, nullptr), NATS_OK);
    for (const char* h : {"a", "b"}) {
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = h;
        cc.AckPolicy = js_AckExplicit;
        cc.DeliverPolicy = js_DeliverAll;
        cc.FilterSubject = "tavro.bans.>";
        cc.AckWait = 10LL * 1000000000;
        cc.MaxAckPending = 1024;
        cc.Replicas = 1;
        ASSERT_EQ(js_AddConsumer(nullptr, admin.js(), "TAVRO_BANS", &cc, nullptr, nullptr),
                  NATS_OK);
        keep_rules(net[h]);
        net.start(h);
        ASSERT_TRUE(net.fetching(h)) << net[h].output();
    }
    const std::string x = "192.0.2.90";
    ASSERT_TRUE(marked(net, "a", {"b"}, x));

    for (const char* h : {"a", "b"}) {
        const run_result r = net.setup(h);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r.output, "setup: stream TAVRO_BANS unchanged")) << r.output;
        EXPECT_TRUE(has(r.output, "setup: consumer " + std::string(h) + " on TAVRO_BANS unchanged"))
            << r.output;
    }
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);

    EXPECT_EQ(net.lift("a", x).status, 0);
    EXPECT_TRUE(cleared(net["a"], x));
    EXPECT_TRUE(eventually([&] { return has(net["a"].output(), "publish of the lift of " + x); }))
        << net["a"].output();
    EXPECT_TRUE(in_force(net["b"], x));
    net.servers().reload(now);
    EXPECT_TRUE(eventually(
        [&] { return cleared(net["b"], x) && lifts_seen(net["b"], x, "a") > 0; }))
        << net["b"].output();
    EXPECT_EQ(lifts_seen(net["b"], x, "a"), 1U) << net["b"].output();
}

}  // namespace
