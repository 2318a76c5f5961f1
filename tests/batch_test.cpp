// Batches on the ufw path, against the fake firewall, in the test's own
// process: one result per address, in order; the same command lines, one
// per address, as single calls run; one rewrite of the ban file for the
// batch (counted by the kernel's reports of the renames over it); every
// record of a batch of bans on file before its first command; texts that
// are no address refused one by one while the rest go ahead.
#include "support.h"
#include "tavro.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace testsupport;
using quorvel::tavro;
using lift_outcome = quorvel::tavro::lift_outcome;

std::vector<std::string> addresses(const tavro& manager)
{
    std::vector<std::string> out;
    for (const quorvel::_ban& record : manager.records())
        out.push_back(record.ip);
    return out;
}

// Texts that must never reach a command line, each beside banned ones.
const std::vector<std::string> hostile = {
    "203.0.113.50; touch PWNED",
    "$(touch PWNED)",
    "203.0.113.51 ",
    "",
    "2001:db8::51%lo",
    "203.0.113.0/24",
    "203.0.113.52\n",
    std::string("203.0.113.53\0x", 14),
    "any",
    "203.0.113.54 to any; ufw disable #",
};

TEST(Batch, BansOneResultPerAddressAfterOneRewrite)
{
    FakeFirewall fw;
    fw.keep_rules();
    fw.watch(fw.db());
    RewriteCount rewrites(fw.db());
    ASSERT_TRUE(rewrites.ok());
    std::vector<std::string> batch = {"203.0.113.1", "2001:db8::1"};
    batch.insert(batch.end(), hostile.begin(), hostile.end());
    // The same address twice: two records, two commands, and ufw skips the
    // second rule. The mapped form is banned as its IPv4 address.
    batch.insert(batch.end(), {"203.0.113.1", "::ffff:203.0.113.2"});
    std::vector<bool> expected = {true, true};
    expected.insert(expected.end(), hostile.size(), false);
    expected.insert(expected.end(), {false, true});
    const std::vector<std::string> recorded = {"203.0.113.1", "2001:db8::1", "203.0.113.1",
                                               "203.0.113.2"};
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_EQ(manager.ban(batch), expected);
        EXPECT_EQ(rewrites.take(), 1u);
        EXPECT_EQ(addresses(manager), recorded);
        EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny("203.0.113.1"),
                                                           deny("2001:db8::1"),
                                                           deny("203.0.113.1"),
                                                           deny("203.0.113.2")}));
        // Every record of the batch was on file while each of its commands ran.
        std::string file;
        for (const quorvel::_ban& record : manager.records())
            file += record.ip + "-" + std::to_string(record.start) + "\n";
        std::string watched;
        for (const std::string& command : fw.commands())
            watched += "== " + command + "\n" + file;
        EXPECT_EQ(fw.watched(), watched);
        EXPECT_EQ(manager.ban(std::vector<std::string>{}), std::vector<bool>{});
        EXPECT_EQ(manager.ban(hostile), std::vector<bool>(hostile.size(), false));
        EXPECT_EQ(rewrites.take(), 0u) << "a batch with nothing to ban rewrote the file";
        fw.clear_log();
    }
    // The destructor: one delete per address, with its last record, and one
    // rewrite.
    EXPECT_EQ(rewrites.take(), 1u);
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deletion("2001:db8::1"),
                                                       deletion("203.0.113.1"),
                                                       deletion("203.0.113.2")}));
    EXPECT_EQ(read_file(fw.db()), "");
    EXPECT_FALSE(fs::exists(fw.dir() / "PWNED"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
}

TEST(Batch, LiftsOneOutcomePerAddressThenOneRewrite)
{
    FakeFirewall fw;
    tavro manager(long_ban, fw.db().string());
    manager.ban(std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3",
                                         "2001:db8::1"});
    fw.answer_for("delete", "203.0.113.3", "ERROR: problem running iptables\n");
    fw.clear_log();
    RewriteCount rewrites(fw.db());
    std::vector<std::string> batch = {"203.0.113.1", "203.0.113.9", "203.0.113.3"};
    batch.insert(batch.end(), hostile.begin(), hostile.end());
    batch.insert(batch.end(), {"203.0.113.1", "2001:DB8:0::1"});
    std::vector<lift_outcome> expected = {lift_outcome::lifted, lift_outcome::not_held,
                                          lift_outcome::kept};
    expected.insert(expected.end(), hostile.size(), lift_outcome::not_held);
    expected.insert(expected.end(), {lift_outcome::not_held, lift_outcome::lifted});
    EXPECT_EQ(manager.lift(batch), expected);
    EXPECT_EQ(rewrites.take(), 1u);
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deletion("203.0.113.1"),
                                                       deletion("203.0.113.3"),
                                                       deletion("2001:db8::1")}));
    // The refused delete keeps its record, in the list and on file.
    const std::vector<std::string> left = {"203.0.113.2", "203.0.113.3"};
    EXPECT_EQ(addresses(manager), left);
    std::vector<std::string> listed;
    for (const std::string& line : lines_of(read_file(fw.db())))
        listed.push_back(line.substr(0, line.find('-')));
    EXPECT_EQ(listed, left);
    EXPECT_EQ(manager.lift(std::vector<std::string>{"203.0.113.9"}),
              std::vector<lift_outcome>{lift_outcome::not_held});
    EXPECT_EQ(rewrites.take(), 0u) << "a batch that lifted nothing rewrote the file";
}

// ban_since and lift_started_after take a start with each address: a batch
// of them records each start, and lifts only the later records, with a
// delete only for an address that none is left of.
TEST(Batch, BansSinceAndLiftsStartedAfter)
{
    FakeFirewall fw;
    fw.keep_rules();
    tavro manager(long_ban, fw.db().string());
    RewriteCount rewrites(fw.db());
    EXPECT_EQ(manager.ban_since({{"203.0.113.1", 100},
                                 {"203.0.113.1", 200},
                                 {"203.0.113.1; true", 300},
                                 {"2001:db8::1", 300}}),
              (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(rewrites.take(), 1u);
    std::vector<std::string> held;
    for (const quorvel::_ban& record : manager.records())
        held.push_back(record.ip + "-" + std::to_string(record.start));
    EXPECT_EQ(held, (std::vector<std::string>{"203.0.113.1-100", "203.0.113.1-200",
                                              "2001:db8::1-300"}));
    fw.clear_log();
    EXPECT_EQ(manager.lift_started_after({{"203.0.113.1", 150},
                                          {"2001:db8::1", 300},
                                          {"2001:db8::1", 0}}),
              (std::vector<lift_outcome>{lift_outcome::lifted, lift_outcome::not_held,
                                         lift_outcome::lifted}));
    EXPECT_EQ(rewrites.take(), 1u);
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("2001:db8::1")});
    EXPECT_EQ(read_file(fw.db()), "203.0.113.1-100\n");
}

}  // namespace
