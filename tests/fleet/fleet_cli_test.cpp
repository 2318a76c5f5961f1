// tavro-fleet's command line as an operator's hands expect it: the help on
// standard output with status 0, the version, options in any order, a bad
// line refused with status 2; the help, the built manual pages and the
// example configuration name the same commands, options and configuration
// keys, and the reader takes every key the help names (so a command or key
// added to the table and left out of a page fails here). And a burst of bans
// down one connection: one answer line each, and every ban published
// before it waits in line for the origin's firewall, so that the other host
// has them all while the origin's slow firewall is still at its first ones.
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace {

using namespace fleettest;

std::set<std::string> matches(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

// The part of `text` from the line `from` to the next line that starts with
// no blank (a heading), or to the end.
std::string section(const std::string& text, const std::string& from)
{
    const std::size_t at = text.find("\n" + from + "\n");
    if (at == std::string::npos)
        return "";
    // From the heading's own newline, so that each line starts with one.
    const std::size_t begin = at + from.size() + 1;
    static const std::regex heading("\n[^ \n]");
    std::smatch m;
    const std::string rest = text.substr(begin);
    return std::regex_search(rest, m, heading) ? rest.substr(0, static_cast<std::size_t>(m.position(0)))
                                               : rest;
}

class Cli : public testing::Test {
protected:
    run_result fleet(std::vector<std::string> args) const
    {
        args.insert(args.begin(), TAVRO_FLEET_BIN);
        return run(args, {}, dir_.path());
    }
    // A member's file, with no agent behind its socket.
    std::string conf() const
    {
        const fs::path f = dir_.path() / "fleet.conf";
        if (!fs::exists(f))
            write_file(f, "host = a\nservers = nats://127.0.0.1:4222\nuser = a\n"
                          "password_file = " + (dir_.path() / "pw").string() + "\nminutes = 10\n"
                          "database = " + (dir_.path() / "bans.db").string() + "\n"
                          "socket = " + (dir_.path() / "agent.sock").string() + "\n");
        return f.string();
    }
    TempDir dir_;
};

TEST_F(Cli, HelpVersionAndABadCommandLine)
{
    struct case_ {
        std::vector<std::string> args;
        int status;
        std::string starts;  // the output's start
    };
    const std::string whole = "usage: tavro-fleet COMMAND [OPERANDS] --config FILE [OPTIONS]\n";
    const std::string ban = "usage: tavro-fleet ban ADDRESS...|- --config FILE [--wait SECONDS]\n";
    const std::vector<case_> cases = {
        {{"--help"}, 0, whole},
        {{"-h"}, 0, whole},
        {{"help"}, 0, whole},
        {{"ban", "--help"}, 0, ban},
        {{"--config", "x", "ban", "-h"}, 0, ban},
        {{"help", "ban"}, 0, ban},
        {{"--help", "ban"}, 0, ban},
        {{"--version"}, 0, "tavro-fleet " TAVRO_VERSION "\n"},
        {{}, 2, "[ERROR] tavro-fleet: no command; usage: tavro-fleet run --config FILE, "},
        {{"frobnicate", "--config", "x"}, 2, "[ERROR] tavro-fleet: unknown command: \"frobnicate\"; "},
        {{"run"}, 2, "[ERROR] tavro-fleet: run needs --config FILE; usage: tavro-fleet run "},
        {{"setup", "--config", "x", "--wait", "3"}, 2, "[ERROR] tavro-fleet: setup takes no --wait"},
        {{"ban", "192.0.2.1", "--config", "x", "--wait", "0"}, 2,
         "[ERROR] tavro-fleet: bad --wait \"0\"; usage: tavro-fleet ban "},
        {{"ban", "--config", "x"}, 2, "[ERROR] tavro-fleet: ban takes ADDRESS...|-; "},
        {{"ban", "-", "192.0.2.1", "--config", "x"}, 2, "[ERROR] tavro-fleet: - stands alone"},
        {{"check", "--config", "x", "--config", "y"}, 2, "[ERROR] tavro-fleet: --config is given twice"},
        {{"check", "--bogus", "--config", "x"}, 2, "[ERROR] tavro-fleet: unknown option: \"--bogus\""},
        {{"check", "--bogus=1", "--config=x"}, 2, "[ERROR] tavro-fleet: unknown option: \"--bogus\""},
        {{"check", "--config=x", "--config", "y"}, 2, "[ERROR] tavro-fleet: --config is given twice"},
        {{"list", "--config=x", "--json=yes"}, 2, "[ERROR] tavro-fleet: --json takes no value"},
        {{"ban", "192.0.2.1", "--config=x", "--wait=0"}, 2,
         "[ERROR] tavro-fleet: bad --wait \"0\"; usage: tavro-fleet ban "},
    };
    for (const case_& c : cases) {
        const run_result r = fleet(c.args);
        const std::string line = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << line << ": " << r.output;
        EXPECT_EQ(r.output.rfind(c.starts, 0), 0U) << line << ": " << r.output;
    }
}

// The same request however its options and operands are ordered: with no
// agent, each keeps its ban in the spool and exits 3.
TEST_F(Cli, OptionsAndOperandsInAnyOrder)
{
    const std::vector<std::vector<std::string>> orders = {
        {"ban", "192.0.2.1", "--config", conf()},
        {"--config", conf(), "ban", "192.0.2.2"},
        {"--wait", "1", "--config", conf(), "ban", "192.0.2.3"},
        {"ban", "--wait", "1", "192.0.2.4", "--config", conf()},
        {"ban", "--config=" + conf(), "--wait=1", "192.0.2.5"},
    };
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const run_result r = fleet(orders[i]);
        const std::string address = "192.0.2." + std::to_string(i + 1);
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_EQ(r.output.rfind("waits for the agent: " + address + " kept in ", 0), 0U)
            << r.output;
    }
}

// The help, the manual pages (as man renders them) and the example
// configuration name the same commands, each command's options, and the
// configuration keys; the reader knows every key the help names.
TEST_F(Cli, HelpAndManualPageNameTheSameCommandsOptionsAndKeys)
{
    const run_result help = fleet({"--help"});
    ASSERT_EQ(help.status, 0);
    const std::set<std::string> commands =
        matches(section(help.output, "Commands:"), std::regex("\n  tavro-fleet ([a-z]+)"));
    const std::set<std::string> keys = matches(section(help.output, "Configuration keys (key = "
                                                                    "value lines of FILE; "
                                                                    "tavro-fleet.conf(5) says more):"),
                                               std::regex("\n  ([a-z_]+) "));
    ASSERT_GE(commands.size(), 5U) << help.output;
    ASSERT_GE(keys.size(), 14U) << help.output;

    const auto rendered = [this](const char* file) {
        const run_result man = run({"man", "-l", file},
                                   {{"MANWIDTH", "200"}, {"LC_ALL", "C"}, {"MANPAGER", "cat"},
                                    {"PAGER", "cat"}, {"MAN_KEEP_FORMATTING", ""}},
                                   dir_.path());
        EXPECT_EQ(man.status, 0) << file << ": " << man.output;
        return man.output;
    };
    const std::string page = rendered(TAVRO_FLEET_MAN);
    const std::string page_commands = section(page, "COMMANDS");
    EXPECT_EQ(matches(page_commands, std::regex("\n       tavro-fleet ([a-z]+)")), commands) << page;
    // The keys are the configuration file's page's.
    const std::string conf_page = rendered(TAVRO_FLEET_CONF_MAN);
    EXPECT_EQ(matches(section(conf_page, "KEYS"), std::regex("\n       ([a-z_]+) ")), keys)
        << conf_page;
    EXPECT_NE(page.find("tavro " TAVRO_VERSION), std::string::npos) << page;
    EXPECT_NE(conf_page.find("tavro " TAVRO_VERSION), std::string::npos) << conf_page;

    // Each command's options, in its help and in its paragraph of the page.
    for (const std::string& c : commands) {
        const run_result one = fleet({c, "--help"});
        EXPECT_EQ(one.status, 0) << c;
        std::set<std::string> options = matches(section(one.output, "Options:"),
                                                std::regex("\n  (--[a-z]+)"));
        options.erase("--help");
        const std::size_t at = page_commands.find("\n       tavro-fleet " + c);
        ASSERT_NE(at, std::string::npos) << c;
        const std::size_t next = page_commands.find("\n       tavro-fleet ", at + 1);
        const std::string paragraph = page_commands.substr(at, next == std::string::npos ? next : next - at);
        std::set<std::string> named = matches(paragraph, std::regex("(--[a-z]+)"));
        named.erase("--help");
        EXPECT_EQ(named, options) << c << ": " << paragraph;
    }

    // The example configuration's keys, given or shown after a "#".
    const std::string example =
        read_file(fs::path(TAVRO_FLEET_SOURCE) / "conf" / "tavro-fleet.conf.example");
    EXPECT_EQ(matches(example, std::regex("\n#?([a-z_]+) = ")), keys);

    // The reader knows each key: given a bad value, it names the value's
    // fault, not an unknown key.
    for (const std::string& k : keys) {
        write_file(dir_.path() / "k.conf", k + " = /\n");
        const run_result r = fleet({"check", "--config", (dir_.path() / "k.conf").string()});
        EXPECT_EQ(r.status, 2) << k;
        EXPECT_EQ(r.output.find("unknown key"), std::string::npos) << k << ": " << r.output;
    }
}

class Burst : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A's firewall is slow. A ban, and a burst of eight down one connection
// (`ban -`), are on host b before their answers, while a is still at its
// first firewall commands: each is published before it waits in line. Each gets
// its answer line, in order, and a's log one line each. A refusal names
// the text it refused, a byte that is not printable escaped.
TEST_F(Burst, BansArePublishedBeforeTheyWaitForTheOriginsFirewall)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("b"));
    member& a = net["a"];
    struct case_ {
        std::vector<std::string> addresses;
        bool from_input;
        const char* delay;  // of a's firewall, in seconds
    };
    const std::vector<case_> cases = {
        {{"192.0.2.130"}, false, "1"},
        {{"192.0.2.131", "192.0.2.132", "192.0.2.133", "2001:db8::134", "192.0.2.135",
          "192.0.2.136", "192.0.2.137", "192.0.2.138"},
         true, "0.3"},
    };
    for (const case_& c : cases) {
        write_file(a.bin() / "delay", std::string(c.delay) + "\n");
        const std::size_t before = a.commands().size();
        std::string input;
        for (const std::string& addr : c.addresses)
            input += addr + "\n";
        write_file(a.dir / "input", input);
        // sh's $0 is the program, $1 the input, the rest ban's operands.
        std::vector<std::string> argv = {"sh", "-c", "f=$1; shift; exec \"$0\" ban \"$@\" < \"$f\"",
                                         TAVRO_FLEET_BIN, (a.dir / "input").string()};
        if (c.from_input) {
            argv.insert(argv.end(), {"-", "--config", a.conf.string()});
        } else {
            argv.insert(argv.end(), c.addresses.begin(), c.addresses.end());
            argv.insert(argv.end(), {"--config", a.conf.string()});
        }
        const fs::path log = a.dir / "burst.out";
        fs::remove(log);
        process caller(argv, a.env(), log);
        const auto on_b = [&] {
            return std::all_of(c.addresses.begin(), c.addresses.end(), [&](const std::string& x) {
                return net["b"].count(deny(x)) == 1;
            });
        };
        EXPECT_TRUE(eventually(on_b, 10)) << net["b"].output();
        // a's firewall had run at most one of them, and was at its second;
        // their answers had not all come.
        EXPECT_LE(a.commands().size() - before, 2U) << c.addresses.size();
        EXPECT_LT(lines_of(read_file(log)).size(), c.addresses.size()) << read_file(log);
        EXPECT_EQ(caller.wait(), 0) << read_file(log);
        std::string answers;
        for (const std::string& x : c.addresses)
            answers += "banned " + x + "\n";
        EXPECT_EQ(read_file(log), answers);
        for (const std::string& x : c.addresses)
            EXPECT_NE(a.output().find("banned " + x + ", ends in 600 s\n"), std::string::npos)
                << a.output();
    }
    fs::remove(a.bin() / "delay");
    const run_result refused = net.ban("a", "web\x01-1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "not banned: \"web\\x01-1\" is not an IPv4 or IPv6 address literal\n");
    EXPECT_TRUE(eventually([&] {
        return a.output().find("refused: \"web\\x01-1\" is not an IPv4 or IPv6 address literal\n") !=
               std::string::npos;
    }))
        << a.output();
}

}  // namespace
