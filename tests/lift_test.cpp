// `lift` and `lift_started_after` against the fake firewall, in the test's
// own process: what each outcome means for the command run, the records
// held and the file; the process-wide count, which keeps a rule that
// another manager of the process still holds; and the records that a lift
// of the later bans leaves. A lift must end every record it names and no
// other, and must keep listed whatever rule may still be in force.
#include "support.h"
#include "tavro.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using quorvel::tavro;
using lift_outcome = quorvel::tavro::lift_outcome;

std::vector<std::string> held(const tavro& manager)
{
    std::vector<std::string> lines;
    for (const quorvel::_ban& record : manager.records())
        lines.push_back(record.ip + "-" + std::to_string(record.start));
    return lines;
}

std::vector<std::string> addresses(const tavro& manager)
{
    std::vector<std::string> out;
    for (const quorvel::_ban& record : manager.records())
        out.push_back(record.ip);
    return out;
}

// One lift of a manager that reloaded `file` and then banned `bans`, with
// the firewall set up by `firewall`: the outcome, the commands the lift ran
// and the records left, which the file lists too (unless its rewrite was
// made to fail).
TEST(Lift, OutcomeCommandsAndRecordsLeft)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> bans;
        std::function<void(FakeFirewall&)> firewall;
        std::string lifted;
        lift_outcome outcome;
        std::vector<std::string> commands;
        std::vector<std::string> left;
        bool rewrite_fails = false;
    };
    const auto none = [](FakeFirewall&) {};
    const Case cases[] = {
        {"two records of the address, one delete", "", {"203.0.113.1", "203.0.113.2",
         "203.0.113.1"}, none, "203.0.113.1", lift_outcome::lifted,
         {deletion("203.0.113.1")}, {"203.0.113.2"}},
        {"the mapped form of a banned IPv4 address", "", {"::ffff:203.0.113.3"}, none,
         "::FFFF:203.0.113.3", lift_outcome::lifted, {deletion("203.0.113.3")}, {}},
        {"an IPv6 address in three spellings", "", {"2001:db8::5", "2001:DB8:0::5"}, none,
         "2001:db8:0:0:0:0:0:5", lift_outcome::lifted, {deletion("2001:DB8:0::5")}, {}},
        {"a reloaded record of the earliest start", "203.0.113.9--9223372036854775808\n",
         {"203.0.113.9"}, none, "203.0.113.9", lift_outcome::lifted,
         {deletion("203.0.113.9")}, {}},
        {"an address not held", "", {"203.0.113.1"}, none, "203.0.113.4",
         lift_outcome::not_held, {}, {"203.0.113.1"}},
        {"a text that is no address", "", {"203.0.113.1"}, none, "203.0.113.1; true",
         lift_outcome::not_held, {}, {"203.0.113.1"}},
        {"a reloaded mapped record, an IPv6 rule of its own", "::ffff:203.0.113.6-600\n", {},
         none, "203.0.113.6", lift_outcome::not_held, {}, {"::ffff:203.0.113.6"}},
        {"a delete of a rule that is gone already", "", {"203.0.113.1", "203.0.113.1"},
         [](FakeFirewall& fw) { fw.answer("delete", "Could not delete non-existent rule\n"); },
         "203.0.113.1", lift_outcome::failed, {deletion("203.0.113.1")}, {}},
        {"a refused delete", "", {"203.0.113.1", "203.0.113.2", "203.0.113.1"},
         [](FakeFirewall& fw) { fw.answer("delete", "ERROR: problem running iptables\n"); },
         "203.0.113.1", lift_outcome::kept, {deletion("203.0.113.1")},
         {"203.0.113.1", "203.0.113.2", "203.0.113.1"}},
        {"a delete that an inactive ufw only stores", "", {"2001:db8::1"},
         [](FakeFirewall& fw) { fw.answer("delete", "Rules updated (v6)\n"); }, "2001:db8::1",
         lift_outcome::kept, {deletion("2001:db8::1")}, {"2001:db8::1"}},
        {"a delete with no answer", "", {"203.0.113.1", "203.0.113.2", "203.0.113.1"},
         [](FakeFirewall& fw) { fw.answer("delete", ""); }, "203.0.113.1", lift_outcome::kept,
         {deletion("203.0.113.1")}, {"203.0.113.1", "203.0.113.2", "203.0.113.1"}},
        {"a failed rewrite", "", {"203.0.113.1", "203.0.113.2"}, none, "203.0.113.1",
         lift_outcome::failed, {deletion("203.0.113.1")}, {"203.0.113.2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirewall fw;
        if (!c.file.empty())
            write_file(fw.db(), c.file);
        tavro manager(long_ban, fw.db().string());
        for (const std::string& address : c.bans)
            manager.ban(address);
        const std::string before = read_file(fw.db());
        fw.clear_log();
        c.firewall(fw);
        if (c.rewrite_fails) {
            fs::rename(fw.db(), fw.dir() / "aside");
            fs::create_directory(fw.db());  // a rewrite fails over a directory
        }
        EXPECT_EQ(manager.lift(c.lifted), c.outcome);
        EXPECT_EQ(fw.commands(), c.commands);
        EXPECT_EQ(addresses(manager), c.left);
        if (c.rewrite_fails) {
            fs::remove(fw.db());
            EXPECT_EQ(read_file(fw.dir() / "aside"), before);  // the old file stays whole
        } else {
            EXPECT_EQ(lines_of(read_file(fw.db())), held(manager));
        }
    }
}

// Another manager of the process holds the address, in another spelling or
// in the mapped form: the lift drops this manager's records without a
// command, and the rule goes with the other manager's lift.
TEST(Lift, RuleStaysWhileAnotherManagerOfTheProcessHoldsTheAddress)
{
    struct Case {
        const char* name;
        const char* here;   // banned twice by this manager, and lifted
        const char* there;  // banned once by the other manager, and lifted
        const char* deleted;
    };
    const Case cases[] = {
        {"one text", "192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"two spellings of an IPv6 address", "2001:db8::7", "2001:DB8:0::7", "2001:DB8:0::7"},
        {"the mapped form and the dotted one", "::ffff:192.0.2.8", "192.0.2.8", "192.0.2.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirewall fw;
        const fs::path other_db = fw.dir() / "other.db";
        tavro here(long_ban, fw.db().string());
        tavro there(long_ban, other_db.string());
        here.ban(c.here);
        here.ban(c.here);
        there.ban(c.there);
        fw.clear_log();
        EXPECT_EQ(here.lift(c.here), lift_outcome::lifted);
        EXPECT_TRUE(fw.commands().empty());
        EXPECT_TRUE(here.records().empty());
        EXPECT_EQ(read_file(fw.db()), "");
        EXPECT_EQ(lines_of(read_file(other_db)), held(there));
        EXPECT_EQ(here.lift(c.here), lift_outcome::not_held);

        EXPECT_EQ(there.lift(c.there), lift_outcome::lifted);
        EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion(c.deleted)});
        EXPECT_EQ(read_file(other_db), "");
    }
}

// A record whose delete ufw refused still holds the address for the process:
// another manager's lift of it runs no command, and the rule goes with the
// next lift of the kept record, once ufw answers.
TEST(Lift, RefusedRecordStillHoldsTheRuleForTheProcess)
{
    FakeFirewall fw;
    fw.keep_rules();
    tavro here(long_ban, fw.db().string());
    tavro there(long_ban, (fw.dir() / "other.db").string());
    EXPECT_TRUE(here.ban("192.0.2.1"));
    fw.answer("delete", "ERROR: problem running iptables\n");
    fw.clear_log();
    EXPECT_EQ(here.lift("192.0.2.1"), lift_outcome::kept);
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("192.0.2.1")});
    EXPECT_EQ(addresses(here), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(lines_of(read_file(fw.db())), held(here));

    fs::remove(fw.dir() / "bin" / "answer-delete");
    EXPECT_FALSE(there.ban("192.0.2.1"));  // ufw skips the rule in force
    fw.clear_log();
    EXPECT_EQ(there.lift("192.0.2.1"), lift_outcome::lifted);
    EXPECT_TRUE(fw.commands().empty()) << "the kept record lost its count";
    EXPECT_EQ(fw.rules(), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(here.lift("192.0.2.1"), lift_outcome::lifted);
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("192.0.2.1")});
    EXPECT_TRUE(fw.rules().empty());
    EXPECT_EQ(read_file(fw.db()), "");
}

// lift_started_after ends the records that began after the time given,
// strictly, and keeps the rule while an older record of the address is left.
TEST(Lift, StartedAfterKeepsTheOlderRecordsAndTheRule)
{
    FakeFirewall fw;
    fw.keep_rules();
    tavro manager(long_ban, fw.db().string());
    EXPECT_TRUE(manager.ban_since("192.0.2.1", 1000));
    EXPECT_FALSE(manager.ban_since("192.0.2.1", 2000));  // ufw skips the existing rule
    EXPECT_TRUE(manager.ban_since("192.0.2.2", 2500));
    EXPECT_FALSE(manager.ban_since("192.0.2.1", 3000));
    fw.clear_log();

    EXPECT_EQ(manager.lift_started_after("192.0.2.1", 2000), lift_outcome::lifted);
    EXPECT_TRUE(fw.commands().empty());
    EXPECT_EQ(held(manager),
              (std::vector<std::string>{"192.0.2.1-1000", "192.0.2.1-2000", "192.0.2.2-2500"}));
    EXPECT_EQ(lines_of(read_file(fw.db())), held(manager));
    EXPECT_EQ(fw.rules(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(manager.lift_started_after("192.0.2.1", 2000), lift_outcome::not_held);
    EXPECT_EQ(manager.lift_started_after("192.0.2.2", 2500), lift_outcome::not_held);

    EXPECT_EQ(manager.lift_started_after("192.0.2.1", 999), lift_outcome::lifted);
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("192.0.2.1")});
    EXPECT_EQ(held(manager), std::vector<std::string>{"192.0.2.2-2500"});
    EXPECT_EQ(fw.rules(), std::vector<std::string>{"192.0.2.2"});
}

}  // namespace
