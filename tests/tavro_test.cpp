// The manager against a fake firewall (tests/fake_sudo.sh), in the test's
// own process: the address check, and hostile texts that must reach neither
// the shell nor the file; the firewall's answers and what each makes of a
// ban; the database file after each change; construction and destruction.
// A fake firewall can give any answer at once and log every command line, so
// each rule of the contract is tested case by case, fast and in parallel.
#include "support.h"
#include "tavro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

namespace {

using namespace testsupport;
using quorvel::tavro;

// "ADDR-START" lines of the database file, with each start checked to lie
// within [from, to] and then dropped.
std::vector<std::string> addresses_in(const fs::path& db, std::time_t from, std::time_t to)
{
    std::vector<std::string> out;
    for (const std::string& line : lines_of(read_file(db))) {
        const auto dash = line.rfind('-');
        const long start = std::stol(line.substr(dash + 1));
        EXPECT_GE(start, from) << line;
        EXPECT_LE(start, to) << line;
        out.push_back(line.substr(0, dash));
    }
    return out;
}

TEST(AddressCheck, AcceptsOnlyAddressLiterals)
{
    const std::string good[] = {
        "203.0.113.7", "0.0.0.0", "255.255.255.255", "127.0.0.1", "2001:db8::1",
        "::", "::1", "fe80::1", "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1",
    };
    for (const std::string& text : good)
        EXPECT_TRUE(quorvel::is_address(text)) << text;

    const std::string bad[] = {
        "", " ", "203.0.113.7 ", " 203.0.113.7", "203.0.113.7/24", "2001:db8::/32",
        "example.com", "localhost", "256.0.0.1", "1.2.3", "1.2.3.4.5", "fe80::1%eth0",
        "-203.0.113.7", "203.0.113.7\n", "203.0.113.7\r", "1.2.3.4;", "1.2.3.4\n2.3.4.5",
        "2001:db8:::1", "1.2.3.4-600", std::string("1.2.3.4\0", 8),
        std::string("1.2.3.4\0; touch canary", 22),
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(quorvel::is_address(text)) << text;
}

// Texts aimed at the shell or at the file format. An injection that ran would
// create the file named by $TAVRO_CANARY; naming it by a variable keeps the
// texts free of the temporary path, which holds a "-".
const char* const canary_variable = "TAVRO_CANARY";

std::vector<std::string> hostile_texts()
{
    const std::string c = "$TAVRO_CANARY";
    return {
        // Command separators and substitutions, with and without blanks.
        "203.0.113.7; touch " + c,
        "203.0.113.7;touch " + c,
        "203.0.113.7 && touch " + c,
        "203.0.113.7&&touch " + c,
        "203.0.113.7 & touch " + c,
        "203.0.113.7&touch " + c,
        "203.0.113.7 | touch " + c,
        "203.0.113.7|touch " + c,
        "203.0.113.7 || touch " + c,
        "2001:db8::1;touch " + c,
        "$(touch " + c + ")",
        "203.0.113.7$(touch " + c + ")",
        "`touch " + c + "`",
        "203.0.113.7`touch " + c + "`",
        "203.0.113.7 > " + c,
        "203.0.113.7 to any; touch " + c + " #",
        // Quotes.
        "'203.0.113.7'",
        "\"203.0.113.7\"",
        "203.0.113.7'; touch " + c + "; '",
        "203.0.113.7\"; touch " + c + "; \"",
        // Line breaks: to the shell, and as a second record in the file.
        "203.0.113.7\ntouch " + c,
        "203.0.113.7\n198.51.100.1-0",
        "203.0.113.7\r",
        "203.0.113.7\r\n",
        "\r203.0.113.7",
        // Blanks.
        " 203.0.113.7",
        "203.0.113.7 ",
        "203.0.113.7 198.51.100.1",
        "203.0.113.7\t",
        "2001:db8:: 1",
        // Options for ufw, and the file's separator.
        "-203.0.113.7",
        "--dry-run",
        "203.0.113.7-600",
        // Prefix lengths and scopes.
        "203.0.113.0/24",
        "203.0.113.7/32",
        "2001:db8::/32",
        "2001:db8::1/128",
        "fe80::1%eth0",
        "fe80::1%1",
        "fe80::1%eth0;touch " + c,
        "fe80::1%$(touch " + c + ")",
        // A NUL would end the command line early.
        std::string("203.0.113.7\0; touch ", 20) + c,
        std::string("203.0.113.7\0", 12),
        // Very long texts.
        std::string(100000, '1'),
        "::" + std::string(4096, '0'),
        [] {
            std::string s;
            for (int i = 0; i < 10000; ++i)
                s += "203.0.113.7;";
            return s;
        }(),
        // Bytes that are no UTF-8, an overlong ".", and digits that are not ASCII.
        "\xff\xfe" "203.0.113.7",
        "203.0.113.7\xff",
        "203\xc0\xae" "0.113.7",
        "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x93.0.113.7",
    };
}

// A short printable name for a hostile text in failure messages.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text.substr(0, 60)) {
        const auto ch = static_cast<unsigned char>(c);
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return text.size() > 60 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

class HostileText : public testing::Test {
protected:
    void SetUp() override { setenv(canary_variable, canary.c_str(), 1); }
    void TearDown() override
    {
        unsetenv(canary_variable);
        EXPECT_FALSE(fs::exists(canary)) << "a text reached the shell";
    }

    FakeFirewall fw;
    const fs::path canary = fw.dir() / "canary";
};

// `ban` refuses each text at once: no command, no record, no change of file.
TEST_F(HostileText, BanRefusesItWithoutRunningAnything)
{
    write_file(fw.db(), "192.0.2.1-600\n");
    {
        tavro manager(long_ban, fw.db().string());
        for (const std::string& text : hostile_texts()) {
            SCOPED_TRACE(shown(text));
            EXPECT_FALSE(quorvel::is_address(text));
            EXPECT_FALSE(manager.ban(text));
            EXPECT_TRUE(fw.commands().empty());
            EXPECT_EQ(read_file(fw.db()), "192.0.2.1-600\n");
        }
    }
    // Nothing was recorded: destruction lifts the one real record only.
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("192.0.2.1")});
}

// The same texts as address parts of database lines, between real records:
// lifting a reloaded record that fails the check runs no command, and the
// lifts go on to the next record. A text with a "-" or a line feed cannot be
// an address part (either ends it), so it is left out.
TEST_F(HostileText, ReloadedRecordRunsNoCommandWhenLifted)
{
    std::string contents = "192.0.2.1-600\n";
    std::vector<std::string> expected = {deletion("192.0.2.1")};
    std::size_t lines = 0;
    for (const std::string& text : hostile_texts()) {
        if (text.find_first_of("-\n") != std::string::npos)
            continue;
        contents += text + "-600\n";
        if (++lines % 10 == 0) {
            const std::string real = "192.0.2." + std::to_string(1 + lines / 10);
            contents += real + "-600\n";
            expected.push_back(deletion(real));
        }
    }
    ASSERT_GE(lines, 40u);
    write_file(fw.db(), contents);
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(fw.commands().empty());
    }
    EXPECT_EQ(fw.commands(), expected);
    EXPECT_EQ(read_file(fw.db()), "");
}

TEST(Ban, RunsTheDenyCommandAndRewritesTheFileAfterEachChange)
{
    FakeFirewall fw;
    const std::time_t before = std::time(nullptr);
    tavro manager(long_ban, fw.db().string());
    EXPECT_FALSE(fs::exists(fw.db()));

    EXPECT_TRUE(manager.ban("203.0.113.7"));
    EXPECT_EQ(addresses_in(fw.db(), before, std::time(nullptr)),
              std::vector<std::string>{"203.0.113.7"});
    EXPECT_TRUE(manager.ban("2001:db8::7"));
    EXPECT_TRUE(manager.ban("203.0.113.7"));  // a second record of its own
    EXPECT_EQ(addresses_in(fw.db(), before, std::time(nullptr)),
              (std::vector<std::string>{"203.0.113.7", "2001:db8::7", "203.0.113.7"}));
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny("203.0.113.7"), deny("2001:db8::7"),
                                                       deny("203.0.113.7")}));
}

struct Answer {
    std::string address;
    std::string output;
    bool confirmed;
};

// Only the exact confirmation counts; " (v6)" only for an IPv6 address.
TEST(Ban, TakesOnlyTheExactConfirmation)
{
    const Answer answers[] = {
        {"203.0.113.7", "Rule added\n", true},
        {"203.0.113.7", "Rule added", false},
        {"203.0.113.7", "", false},
        {"203.0.113.7", "Rule added\nRule added\n", false},
        {"203.0.113.7", "rule added\n", false},
        {"203.0.113.7", "Rule added (v6)\n", false},
        {"203.0.113.7", "Skipping adding existing rule\n", false},
        {"203.0.113.7", "ERROR: Could not find a profile matching 'x'\n", false},
        {"2001:db8::7", "Rule added (v6)\n", true},
        {"2001:db8::7", "Rule added\n", true},
        {"2001:db8::7", "Rule added (v6)", false},
        {"2001:db8::7", "Rule added (v6)\nRule added\n", false},
        {"2001:db8::7", "Skipping adding existing rule (v6)\n", false},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.address + " answered " + a.output);
        FakeFirewall fw;
        write_file(fw.db(), "192.0.2.1-600\n");
        {
            tavro manager(long_ban, fw.db().string());
            fw.answer("deny", a.output);
            EXPECT_EQ(manager.ban(a.address), a.confirmed);
            // The record is on file whatever the answer.
            EXPECT_EQ(lines_of(read_file(fw.db())).size(), 2u);
        }
        // The record was kept either way, so destruction lifts it.
        EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny(a.address), deletion("192.0.2.1"),
                                                           deletion(a.address)}));
    }
}

// A process killed while ufw adds the rule must leave it listed: the file
// lists the record while the deny runs, also when ufw then does not confirm.
TEST(Ban, RecordIsOnFileWhileItsDenyRuns)
{
    FakeFirewall fw;
    fw.watch(fw.db());
    const std::time_t before = std::time(nullptr);
    tavro manager(long_ban, fw.db().string());
    fw.answer_for("deny", "203.0.113.1", "Skipping adding existing rule\n");
    EXPECT_FALSE(manager.ban("203.0.113.1"));
    EXPECT_EQ(addresses_in(fw.db(), before, std::time(nullptr)),
              std::vector<std::string>{"203.0.113.1"});
    EXPECT_TRUE(manager.ban("203.0.113.2"));
    EXPECT_EQ(addresses_in(fw.db(), before, std::time(nullptr)),
              (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
    const std::regex start("-[0-9]+\n");
    EXPECT_EQ(std::regex_replace(fw.watched(), start, "-T\n"),
              "== ufw deny from 203.0.113.1 to any\n203.0.113.1-T\n"
              "== ufw deny from 203.0.113.2 to any\n203.0.113.1-T\n203.0.113.2-T\n");
}

// popen fails once no file descriptor is left: the runner's message is printed
// on a line of its own, ban gives false and keeps the record.
TEST(BanDeathTest, ReportsACommandThatCannotStart)
{
    FakeFirewall fw;
    const std::string db = fw.db().string();
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            bool result = true;
            {
                tavro manager(long_ban, db);
                const DescriptorLimit none(0);
                result = manager.ban("203.0.113.7");
            }
            const std::string out = testing::internal::GetCapturedStdout();
            const bool printed = out.rfind("[ERROR] Cant pipe stream in execute command \n", 0) == 0;
            std::_Exit(!result && printed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Destruction, with descriptors again, lifted the kept record.
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("203.0.113.7")});
}

TEST(Construction, ReloadsTheFileWithoutRunningCommands)
{
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-600\nfd00::7-660\n");
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(fw.commands().empty());
        EXPECT_EQ(read_file(fw.db()), "203.0.113.1-600\nfd00::7-660\n");
        EXPECT_TRUE(manager.ban("203.0.113.2"));
        const auto lines = lines_of(read_file(fw.db()));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "203.0.113.1-600");  // stored start times kept
        EXPECT_EQ(lines[1], "fd00::7-660");
    }
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny("203.0.113.2"),
                                                       deletion("203.0.113.1"), deletion("fd00::7"),
                                                       deletion("203.0.113.2")}));
}

// records() holds what the file lists, in its order: the reloaded records
// as written (an address or not), then those of the bans, the mapped form
// as its IPv4 address; a text refused adds none.
TEST(Records, AreWhatTheFileLists)
{
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-600\n::ffff:192.0.2.1-660\nhost.example-720\n");
    tavro manager(long_ban, fw.db().string());
    const auto held = [&manager] {
        std::vector<std::string> lines;
        for (const quorvel::_ban& record : manager.records())
            lines.push_back(record.ip + "-" + std::to_string(record.start));
        return lines;
    };
    EXPECT_EQ(held(), lines_of(read_file(fw.db())));

    EXPECT_TRUE(manager.ban("2001:DB8::7"));
    EXPECT_TRUE(manager.ban_since("::ffff:203.0.113.9", 1700000000));
    EXPECT_FALSE(manager.ban("203.0.113.10; true"));
    const std::vector<std::string> lines = held();
    EXPECT_EQ(lines, lines_of(read_file(fw.db())));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind("2001:DB8::7-", 0), 0u);
    EXPECT_EQ(lines[4], "203.0.113.9-1700000000");
}

TEST(Construction, MissingFileGivesAnEmptyListAndCreatesNothing)
{
    FakeFirewall fw;
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_FALSE(fs::exists(fw.db()));
    }
    EXPECT_TRUE(fw.commands().empty());
    EXPECT_TRUE(fs::exists(fw.db()));  // the final rewrite creates it empty
    EXPECT_EQ(read_file(fw.db()), "");
}

// Every record is lifted once, in list order, also when lifts fail or the
// record is no address; the file ends empty.
TEST(Destruction, LiftsEveryRecordInOrderAndEmptiesTheFile)
{
    FakeFirewall fw;
    write_file(fw.db(), "host.example-600\n203.0.113.1 -600\n");
    {
        tavro manager(long_ban, fw.db().string());
    }
    EXPECT_TRUE(fw.commands().empty()) << "a loaded non-address reached the shell";
    EXPECT_EQ(read_file(fw.db()), "");

    write_file(fw.db(), "203.0.113.1-600\n203.0.113.2-600\n2001:db8::3-600\n");
    fw.answer_for("delete", "203.0.113.2", "Could not delete non-existent rule\n");
    {
        tavro manager(long_ban, fw.db().string());
    }
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deletion("203.0.113.1"),
                                                       deletion("203.0.113.2"),
                                                       deletion("2001:db8::3")}));
    EXPECT_EQ(read_file(fw.db()), "");
}

// Of the answers other than the confirmation, only the one that says the rule
// is not there ("Could not delete non-existent rule", with " (v6)" for an
// IPv6 address) drops its record. Any other may leave the rule in force: ufw
// refused (another program held the firewall, say), or answered what a
// delete of its rule never gives. The destructor leaves exactly those records
// in the file, with their starts, and the next manager over it lifts them.
TEST(Destruction, OnlyANonExistentRuleDropsAnUnconfirmedRecord)
{
    struct Case {
        std::string output;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> both{"203.0.113.1", "2001:db8::1"};
    const Case cases[] = {
        {"Could not delete non-existent rule\n", {}},
        {"Could not delete non-existent rule (v6)\n", {"203.0.113.1"}},
        {"Rule deleted", both},
        {"ERROR: problem running iptables\n", both},
        {"ERROR: Couldn't determine iptables version\n", both},
        {"Rules updated\n", both},  // an inactive ufw
        {"Could not delete non-existent rule\nRule deleted\n", both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        FakeFirewall fw;
        std::vector<std::string> kept_lines;
        {
            tavro manager(long_ban, fw.db().string());
            EXPECT_TRUE(manager.ban("203.0.113.1"));
            EXPECT_TRUE(manager.ban("2001:db8::1"));
            for (const std::string& line : lines_of(read_file(fw.db())))
                for (const std::string& kept : c.kept)
                    if (line.rfind(kept + "-", 0) == 0)
                        kept_lines.push_back(line);
            fw.answer("delete", c.output);
        }
        EXPECT_EQ(fw.commands().size(), 4u);
        EXPECT_EQ(lines_of(read_file(fw.db())), kept_lines);

        fs::remove(fw.dir() / "bin" / "answer-delete");
        fw.clear_log();
        {
            tavro next(long_ban, fw.db().string());
        }
        std::vector<std::string> lifted;
        for (const std::string& kept : c.kept)
            lifted.push_back(deletion(kept));
        EXPECT_EQ(fw.commands(), lifted);
        EXPECT_EQ(read_file(fw.db()), "");
    }
}

// A delete that printed nothing may have left its rule in force: the record
// stays in the file, and the next manager lifts it.
TEST(Destruction, UnansweredDeletionKeepsItsRecordForTheNextManager)
{
    FakeFirewall fw;
    fw.answer_for("delete", "203.0.113.1", "");
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(manager.ban("203.0.113.1"));
        EXPECT_TRUE(manager.ban("2001:db8::1"));
        EXPECT_TRUE(manager.ban("203.0.113.2"));
    }
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deny("203.0.113.1"), deny("2001:db8::1"),
                                        deny("203.0.113.2"), deletion("203.0.113.1"),
                                        deletion("2001:db8::1"), deletion("203.0.113.2")}));
    EXPECT_EQ(lines_of(read_file(fw.db())).size(), 1u);
    EXPECT_EQ(read_file(fw.db()).rfind("203.0.113.1-", 0), 0u);

    fs::remove(fw.dir() / "bin" / "answer-delete-203.0.113.1");
    fw.clear_log();
    {
        tavro manager(long_ban, fw.db().string());
    }
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deletion("203.0.113.1")});
    EXPECT_EQ(read_file(fw.db()), "");
}

// A delete that cannot even start keeps its record too; the next manager
// lifts it. The descriptor limit leaves one descriptor free: too few for the
// command's pipe, enough for the rewrite, which must keep the record.
TEST(DestructionDeathTest, DeletionThatCannotStartKeepsItsRecord)
{
    FakeFirewall fw;
    const std::string db = fw.db().string();
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            auto manager = std::make_unique<tavro>(long_ban, db);
            if (!manager->ban("203.0.113.7"))
                std::_Exit(2);
            {
                const DescriptorLimit one_free(DescriptorLimit::leaving_one_free());
                manager.reset();
            }
            const std::string out = testing::internal::GetCapturedStdout();
            std::_Exit(out == "[ERROR] Cant pipe stream in execute command \n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(fw.commands(), std::vector<std::string>{deny("203.0.113.7")});
    EXPECT_EQ(read_file(fw.db()).rfind("203.0.113.7-", 0), 0u);
    {
        tavro manager(long_ban, db);
    }
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deny("203.0.113.7"), deletion("203.0.113.7")}));
    EXPECT_EQ(read_file(fw.db()), "");
}

// A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d, which only an
// IPv4 rule blocks: every form of such an address is banned, recorded and
// lifted as the dotted IPv4 address. Other IPv6 addresses stay as given, and
// a record already in the file keeps its text.
TEST(Ban, IPv4MappedAddressIsBannedAsItsIPv4Address)
{
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:10.9.0.2", "10.9.0.2"},
        {"::FFFF:10.9.0.2", "10.9.0.2"},
        {"0:0:0:0:0:ffff:10.9.0.2", "10.9.0.2"},
        {"::ffff:a09:2", "10.9.0.2"},
        {"0000:0000:0000:0000:0000:FFFF:0A09:0002", "10.9.0.2"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::10.9.0.2", "::10.9.0.2"},            // IPv4-compatible, not mapped
        {"64:ff9b::10.9.0.2", "64:ff9b::10.9.0.2"},  // a translator's prefix
        {"::fffe:10.9.0.2", "::fffe:10.9.0.2"},
        {"::1:ffff:10.9.0.2", "::1:ffff:10.9.0.2"},
    };
    for (const auto& [given, banned] : cases) {
        SCOPED_TRACE(given);
        FakeFirewall fw;
        write_file(fw.db(), "::ffff:192.0.2.1-600\n");
        {
            tavro manager(long_ban, fw.db().string());
            EXPECT_TRUE(manager.ban(given));
            const auto lines = lines_of(read_file(fw.db()));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].substr(0, lines[1].rfind('-')), banned);
        }
        EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny(banned),
                                                           deletion("::ffff:192.0.2.1"),
                                                           deletion(banned)}));
    }
}

// An IPv4-mapped address is confirmed as an IPv4 one: " (v6)" is not ufw's
// answer for an IPv4 rule.
TEST(Ban, IPv4MappedAddressTakesTheIPv4Confirmation)
{
    FakeFirewall fw;
    tavro manager(long_ban, fw.db().string());
    fw.answer("deny", "Rule added (v6)\n");
    EXPECT_FALSE(manager.ban("::ffff:10.9.0.2"));
    fw.answer("deny", "Rule added\n");
    EXPECT_TRUE(manager.ban("::ffff:10.9.0.3"));
}

// ufw keeps one rule for an address, however often it was banned and in
// whatever text: the destructor deletes it once, with the address's last
// record, and drops the others without a command. A text that is no
// address shares a rule with nothing. A reloaded record written in the
// mapped form names an IPv6 rule, which ufw keeps apart from the IPv4 one.
TEST(Destruction, DeletesEachAddressOnceWithItsLastRecord)
{
    FakeFirewall fw;
    const std::string now = "-" + std::to_string(std::time(nullptr)) + "\n";
    write_file(fw.db(), "2001:db8::1" + now + "host.example" + now + "203.0.113.1" + now +
                            "::ffff:203.0.113.1" + now + "host.example" + now);
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(manager.ban("203.0.113.2"));
        EXPECT_TRUE(manager.ban("2001:DB8:0::1"));
        EXPECT_TRUE(manager.ban("203.0.113.1"));
        EXPECT_TRUE(manager.ban("::ffff:203.0.113.2"));
    }
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deny("203.0.113.2"), deny("2001:DB8:0::1"),
                                        deny("203.0.113.1"), deny("203.0.113.2"),
                                        deletion("::ffff:203.0.113.1"),
                                        deletion("2001:DB8:0::1"), deletion("203.0.113.1"),
                                        deletion("203.0.113.2")}));
    EXPECT_EQ(read_file(fw.db()), "");
}

// ufw loses rules when two of its commands run at once: bans from several
// threads, and two managers, run their commands one at a time.
TEST(Ban, FirewallCommandsRunOneAtATime)
{
    FakeFirewall fw;
    fw.delay("0.02");
    {
        tavro first(long_ban, fw.db().string());
        tavro second(long_ban, (fw.dir() / "other.db").string());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 1; k <= 3; ++k)
                    EXPECT_TRUE((t % 2 ? first : second)
                                    .ban("198.51.100." + std::to_string(10 * t + k)));
            });
        for (std::thread& th : threads)
            th.join();
    }
    EXPECT_EQ(fw.commands().size(), 24u);
    EXPECT_EQ(fw.overlaps(), std::vector<std::string>{});
}

}  // namespace

// A ban made elsewhere keeps its start: the record holds it, and the command
// lines are those of `ban`, the mapped form turned into its IPv4 address.
TEST(Ban, BanSinceRecordsTheGivenStart)
{
    FakeFirewall fw;
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(manager.ban_since("203.0.113.9", 1700000000));
        EXPECT_TRUE(manager.ban_since("::ffff:203.0.113.10", 1700000060));
        EXPECT_FALSE(manager.ban_since("203.0.113.9 ; true", 1700000000));
        EXPECT_EQ(read_file(fw.db()), "203.0.113.9-1700000000\n203.0.113.10-1700000060\n");
    }
    EXPECT_EQ(fw.commands(), (std::vector<std::string>{deny("203.0.113.9"), deny("203.0.113.10"),
                                                       deletion("203.0.113.9"),
                                                       deletion("203.0.113.10")}));
}
