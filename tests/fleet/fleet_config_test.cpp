// The agent's configuration and its texts, without an engine: every bad
// file, key or value gives one error line naming the line and exit status 2;
// the password file must be its owner's alone and never shows, nor does a
// password in a server URL; the shipped example file checks fine; the
// payload reader and the allow list take exactly their forms.
#include "fleet_support.h"
#include "common/output.h"
#include "wire/fleet_wire.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using namespace fleettest;

// A self-signed certificate, for a `ca` file that the engine's client loads.
const std::string test_ca = R"(-----BEGIN CERTIFICATE-----
MIIBiDCCAS2gAwIBAgIURykhgXBzcvsnOi0Th0eAwnHF9KwwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNdGF2cm8tdGVzdC1jYTAgFw0yNjEyMjYwMDE4MzJaGA8yMTI2
MTIwMjAwMTgzMlowGDEWMBQGA1UEAwwNdGF2cm8tdGVzdC1jYTBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABF8uiDaoZrq6kvH79P+o0TnkNfHPmrIKIa3pYtxoB4Gs
a2647qlW50kqlthe1lTsX3BApNM0AxrqCDRETcQyLCijUzBRMB0GA1UdDgQWBBTG
k8F/M4ZsrA00eWHHFu5hmHadfTAfBgNVHSMEGDAWgBTGk8F/M4ZsrA00eWHHFu5h
mHadfTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCotBCps/Z1
DZgL8tXRpMyYafJpVCubj1hwRQXGGE8PzwIhAPc23cMVZ2+1wKgs3/lzKt2V5AN1
Zn8+cyiTDBFiM9Pd
-----END CERTIFICATE-----
)";

class Config : public testing::Test {
protected:
    Config()
    {
        write_file(dir_.path() / "pw", secret + "\n");
        fs::permissions(dir_.path() / "pw", fs::perms::owner_read | fs::perms::owner_write);
        write_file(dir_.path() / "ca.pem", test_ca);
    }
    std::string good() const
    {
        return "# a member\n"
               "host = web-1\n"
               "servers = nats://127.0.0.1:4222, tls://10.0.0.2:4222\n"
               "ca = " + (dir_.path() / "ca.pem").string() + "\n"
               "user = web-1\n"
               "password_file = " + (dir_.path() / "pw").string() + "\n"
               "minutes = 30   # the fleet's ban length\n"
               "database = " + (dir_.path() / "bans.db").string() + "\n"
               "socket = " + (dir_.path() / "fleet.sock").string() + "\n"
               "allow = 10.0.0.0/8 2001:db8::/32\n"
               "rate = 60\n"
               "replicas = 3\n"
               "reconcile = 5\n"
               "metrics = 127.0.0.1:9464\n";
    }
    run_result check(const std::string& text)
    {
        write_file(dir_.path() / "fleet.conf", text);
        return run({TAVRO_FLEET_BIN, "check", "--config", (dir_.path() / "fleet.conf").string()},
                   {}, dir_.path());
    }
    fs::path file() const { return dir_.path() / "fleet.conf"; }

    const std::string secret = "s3cr3t-do-not-print";
    TempDir dir_;
};

TEST_F(Config, AGoodFileChecksFine)
{
    const run_result r = check(good());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, file().string() + ": fine (the engine was not asked)\n");
    std::string ipv6 = good();
    replace_all(ipv6, "metrics = 127.0.0.1:9464", "metrics = [::1]:9464");
    EXPECT_EQ(check(ipv6).status, 0) << check(ipv6).output;
}

TEST_F(Config, EachBadLineGivesOneErrorLineNamingItAndStatusTwo)
{
    struct bad {
        std::string replace;  // a line of good() ...
        std::string with;     // ... replaced by this
        std::string line;     // the line number named
        std::string says;
    };
    const std::vector<bad> cases = {
        {"rate = 60", "colour = blue", "11", "unknown key: colour"},
        {"rate = 60", "rate = 60\nhost = web-2", "12", "host is given twice"},
        {"host = web-1", "host = web.1", "2", "host must be"},
        {"host = web-1", "host = web-1; rm -rf /", "2", "host must be"},
        {"host = web-1", "host web-1", "2", "not a \"key = value\" line"},
        {"host = web-1", "host =", "2", "no value for host"},
        {"servers = nats://127.0.0.1:4222, tls://10.0.0.2:4222", "servers = http://x:1", "3",
         "not a nats:// or tls:// server URL"},
        {"servers = nats://127.0.0.1:4222, tls://10.0.0.2:4222",
         "servers = nats://u:p@127.0.0.1:4222", "3", "without user info"},
        {"minutes = 30   # the fleet's ban length", "minutes = 0", "7", "minutes must be"},
        {"minutes = 30   # the fleet's ban length", "minutes = 30m", "7", "minutes must be"},
        {"minutes = 30   # the fleet's ban length", "minutes = 99999999999", "7", "minutes must be"},
        {"rate = 60", "rate = -1", "11", "rate must be"},
        {"allow = 10.0.0.0/8 2001:db8::/32", "allow = 10.0.0.0/33", "10",
         "not an address or CIDR prefix: 10.0.0.0/33"},
        {"allow = 10.0.0.0/8 2001:db8::/32", "allow = example.org", "10",
         "not an address or CIDR prefix"},
        {"user = web-1", "user = $(id)", "5", "user must be"},
        {"replicas = 3", "replicas = 2", "12", "replicas must be 1, 3 or 5"},
        {"replicas = 3", "replicas = 7", "12", "replicas must be 1, 3 or 5"},
        {"replicas = 3", "replicas = 03", "12", "replicas must be 1, 3 or 5"},
        {"reconcile = 5", "reconcile = -5", "13", "reconcile must be"},
        {"reconcile = 5", "reconcile = 1441", "13", "reconcile must be"},
        {"reconcile = 5", "reconcile = 00", "13", "reconcile must be"},
        {"metrics = 127.0.0.1:9464", "metrics = 127.0.0.1", "14", "metrics must be ADDRESS:PORT"},
        {"metrics = 127.0.0.1:9464", "metrics = localhost:9464", "14", "metrics must be"},
        {"metrics = 127.0.0.1:9464", "metrics = 127.0.0.1:0", "14", "metrics must be"},
        {"metrics = 127.0.0.1:9464", "metrics = 127.0.0.1:65536", "14", "metrics must be"},
        {"metrics = 127.0.0.1:9464", "metrics = ::1:9464", "14", "metrics must be"},
        {"metrics = 127.0.0.1:9464", "metrics = [127.0.0.1]:9464", "14", "metrics must be"},
    };
    for (const bad& c : cases) {
        std::string text = good();
        replace_all(text, c.replace, c.with);
        const run_result r = check(text);
        EXPECT_EQ(r.status, 2) << c.with;
        EXPECT_EQ(lines_of(r.output).size(), 1U) << r.output;
        EXPECT_EQ(r.output.rfind("[ERROR] " + file().string() + ":" + c.line + ": ", 0), 0U)
            << c.with << " gave: " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.with << " gave: " << r.output;
    }
}

TEST_F(Config, MissingKeysAndAMissingFileAreNamed)
{
    std::string no_socket = good();
    replace_all(no_socket, "socket = " + (dir_.path() / "fleet.sock").string() + "\n", "");
    EXPECT_EQ(check(no_socket).output,
              "[ERROR] " + file().string() + ": socket is missing\n");
    std::string no_ca = good();
    replace_all(no_ca, "ca = " + (dir_.path() / "ca.pem").string() + "\n", "");
    const run_result r = check(no_ca);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("ca is missing, and tls://10.0.0.2:4222 needs it"), std::string::npos)
        << r.output;
    const run_result none = run({TAVRO_FLEET_BIN, "run", "--config", "/nonexistent/fleet.conf"}, {},
                                dir_.path());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.output.rfind("[ERROR] /nonexistent/fleet.conf: cannot read the file", 0), 0U)
        << none.output;
    EXPECT_EQ(run({TAVRO_FLEET_BIN, "run"}, {}, dir_.path()).status, 2);
    EXPECT_EQ(run({TAVRO_FLEET_BIN, "frobnicate", "--config", file().string()}, {}, dir_.path())
                  .status,
              2);
}

// The firewall path: ufw when the key is left out, exactly "ufw" or
// "nftables" otherwise; any other value is refused with the file and the
// line, as `check` reports it.
TEST_F(Config, TheFirewallKeyTakesUfwOrNftablesAndNothingElse)
{
    struct case_ {
        std::string line;  // added to good(), as its line 15
        std::optional<quorvel::firewall_path> read;
        std::string says;  // for a refusal
    };
    const std::vector<case_> cases = {
        {"", quorvel::firewall_path::ufw, ""},
        {"firewall = ufw", quorvel::firewall_path::ufw, ""},
        {"firewall = nftables", quorvel::firewall_path::nftables, ""},
        {"firewall=nftables   # the set path", quorvel::firewall_path::nftables, ""},
        {"firewall = NFTABLES", std::nullopt, "firewall must be ufw or nftables"},
        {"firewall = nft", std::nullopt, "firewall must be ufw or nftables"},
        {"firewall = iptables", std::nullopt, "firewall must be ufw or nftables"},
        {"firewall = ufw, nftables", std::nullopt, "firewall must be ufw or nftables"},
        {"firewall = ufw\nfirewall = nftables", std::nullopt, "firewall is given twice"},
        {"firewall =", std::nullopt, "no value for firewall"},
    };
    for (const case_& c : cases) {
        write_file(file(), good() + c.line + "\n");
        const std::string where = file().string() + ":" + (c.line.find('\n') != std::string::npos ? "16" : "15") + ": ";
        if (c.read) {
            EXPECT_EQ(fleet::read_config(file().string()).firewall, *c.read) << c.line;
            const run_result r = check(good() + c.line + "\n");
            EXPECT_EQ(r.status, 0) << c.line << ": " << r.output;
            continue;
        }
        try {
            fleet::read_config(file().string());
            ADD_FAILURE() << c.line << " was taken";
        } catch (const fleet::config_error& e) {
            EXPECT_EQ(std::string(e.what()), where + c.says) << c.line;
        }
        const run_result r = check(good() + c.line + "\n");
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.output, "[ERROR] " + where + c.says + "\n") << c.line;
    }
    EXPECT_STREQ(fleet::name_of(quorvel::firewall_path::ufw), "ufw");
    EXPECT_STREQ(fleet::name_of(quorvel::firewall_path::nftables), "nftables");
}

// The example that is installed beside the server's examples checks fine,
// with this test's files in place of its paths: as shipped, and with each
// "#key = value" line put in force, so that no value it shows goes stale.
TEST_F(Config, TheShippedExampleChecksFine)
{
    const std::string example =
        read_file(fs::path(TAVRO_FLEET_SOURCE) / "conf" / "tavro-fleet.conf.example");
    ASSERT_FALSE(example.empty());
    const std::map<std::string, fs::path> here = {{"password_file", dir_.path() / "pw"},
                                                  {"ca", dir_.path() / "ca.pem"},
                                                  {"database", dir_.path() / "bans.db"},
                                                  {"socket", dir_.path() / "fleet.sock"}};
    for (const bool every_key : {false, true}) {
        std::string text;
        for (std::string line : lines_of(example)) {
            if (every_key && line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z')
                line.erase(0, 1);
            const std::size_t eq = line.find(" = ");
            if (eq != std::string::npos && here.count(line.substr(0, eq)) != 0)
                line = line.substr(0, eq + 3) + here.at(line.substr(0, eq)).string();
            text += line + "\n";
        }
        const run_result r = check(text);
        EXPECT_EQ(r.status, 0) << (every_key ? "every key in force" : "as shipped") << ": "
                               << r.output << text;
        EXPECT_EQ(r.output, file().string() + ": fine (the engine was not asked)\n");
    }
}

// With no agent, the ban is kept in the spool beside the ban file; where
// that cannot be written either, the command says both and exits 1.
TEST_F(Config, BanWithNoAgentAndNoSpoolSaysSo)
{
    std::string text = good();
    replace_all(text, (dir_.path() / "bans.db").string(), "/nonexistent/bans.db");
    write_file(file(), text);
    const run_result r =
        run({TAVRO_FLEET_BIN, "ban", "192.0.2.1", "--config", file().string()}, {}, dir_.path());
    EXPECT_EQ(r.status, 1);
    const std::string socket = (dir_.path() / "fleet.sock").string();
    EXPECT_EQ(r.output, "[ERROR] tavro-fleet: no agent answers on " + socket +
                            ": No such file or directory; the ban cannot be kept either: cannot "
                            "open /nonexistent/bans.db.spool.lock: No such file or directory\n");
}

// Like an unprotected private key: a password file that its group or others
// may read or write is refused, and the password never shows.
TEST_F(Config, APasswordFileOthersMayReadIsRefused)
{
    for (const auto mode : {fs::perms::group_read, fs::perms::others_read, fs::perms::group_write}) {
        fs::permissions(dir_.path() / "pw", fs::perms::owner_read | fs::perms::owner_write | mode);
        for (const char* command : {"check", "run", "setup"}) {
            write_file(file(), good());
            const run_result r =
                run({TAVRO_FLEET_BIN, command, "--config", file().string()}, {}, dir_.path());
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_NE(r.output.find("may be read or written by others than its owner"),
                      std::string::npos)
                << r.output;
            EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
        }
    }
    fs::permissions(dir_.path() / "pw", fs::perms::owner_read);
    EXPECT_EQ(check(good()).status, 0);
}

// A server URL with user info is refused, and the line that says so shows
// the URL without it, whichever command reads the file.
TEST_F(Config, APasswordInAServerUrlNeverShows)
{
    std::string text = good();
    replace_all(text, "servers = nats://127.0.0.1:4222,",
                "servers = nats://127.0.0.1:4222 nats://web-1:s3cret@127.0.0.1:4223,");
    write_file(file(), text);
    for (const char* command : {"check", "run", "setup"}) {
        const run_result r = run({TAVRO_FLEET_BIN, command, "--config", file().string()}, {}, dir_.path());
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.output, "[ERROR] " + file().string() +
                                ":3: not a nats:// or tls:// server URL without user info: "
                                "nats://***@127.0.0.1:4223\n")
            << command;
        EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
    }
    // The error itself, for a program that reads the file.
    try {
        fleet::read_config(file().string());
        ADD_FAILURE() << "read";
    } catch (const fleet::config_error& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
}

// Every line goes through this on its way out.
TEST(UserInfo, IsReplacedInEveryUrlOfAText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"engine: connected to nats://web-1:s3cret@127.0.0.1:4222",
         "engine: connected to nats://***@127.0.0.1:4222"},
        {"tls://tok3n@10.0.0.2:4222 said no", "tls://***@10.0.0.2:4222 said no"},
        {"nats://a:p1@h1:1, nats://b:p2@h2:2,nats://c:p3@h3:3",
         "nats://***@h1:1, nats://***@h2:2,nats://***@h3:3"},
        {"nats://u:p@[::1]:4222 and nats://[::1]:4222", "nats://***@[::1]:4222 and nats://[::1]:4222"},
        // A password holding '@', '/' or '#' shows nothing of itself.
        {"'nats://u:p@ss/w#rd@h:1'", "'nats://***@h:1'"},
        // Nothing to hide: the text as it is, byte for byte.
        {"engine: connected to nats://127.0.0.1:4222", "engine: connected to nats://127.0.0.1:4222"},
        {"mail root@example.org about nats://h:1", "mail root@example.org about nats://h:1"},
        {"nats://h:1 root@example.org", "nats://h:1 root@example.org"},
        {"not a nats:// or tls:// URL: a@b", "not a nats:// or tls:// URL: a@b"},
        {"nats://@h:1", "nats://@h:1"},
        {"nats://***@h:1", "nats://***@h:1"},
        {"@://", "@://"},
        {"://", "://"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(fleet::without_user_info(text), shown) << text;
        testing::internal::CaptureStdout();
        fleet::say(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), shown + "\n") << text;
    }
}

TEST(Payload, ReadsExactlyItsForm)
{
    const fleet::ban_message m{"2001:db8::7", 1700000000, 12};
    EXPECT_EQ(fleet::payload_of(m), "2001:db8::7 1700000000 12");
    std::string why;
    const auto back = fleet::parse_payload(fleet::payload_of(m), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->address, m.address);
    EXPECT_EQ(back->start, m.start);
    EXPECT_EQ(back->waited, m.waited);
    for (const char* bad : {"192.0.2.1  1 0", " 192.0.2.1 1 0", "192.0.2.1 1 0 ", "192.0.2.1 0x1 0",
                            "192.0.2.1 1 1e3", "192.0.2.1%eth0 1 0", "192.0.2.1\t1 0"})
        EXPECT_FALSE(fleet::parse_payload(bad, why)) << bad;
    EXPECT_EQ(fleet::message_id("web-1", "192.0.2.1", 1700000000), "web-1/192.0.2.1/1700000000");
}

TEST(Subject, TheOriginIsTheSubjectsHostName)
{
    EXPECT_EQ(fleet::origin_of("tavro.bans.web-1"), std::optional<std::string>("web-1"));
    for (const char* bad : {"tavro.bans.", "tavro.bans.a.b", "tavro.bans.*", "tavro.bans.>",
                            "tavro.banz.a", "x.tavro.bans.a", "tavro.bans.a b"})
        EXPECT_FALSE(fleet::origin_of(bad)) << bad;
}

TEST(AllowList, MatchesAddressesAndPrefixesOfBothFamilies)
{
    fleet::allow_list allow;
    for (const char* entry : {"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "fe80::1", "0.0.0.0/0",
                              "::ffff:198.51.100.0/120"})
        EXPECT_TRUE(allow.add(entry)) << entry;
    for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/-1", "host",
                            "10.0.0.0/8 ", "::ffff:1.2.3.4/95"})
        EXPECT_FALSE(allow.add(bad)) << bad;

    fleet::allow_list narrow;
    for (const char* entry : {"10.1.0.0/17", "192.0.2.7", "2001:db8::/32", "::ffff:198.51.100.0/120"})
        ASSERT_TRUE(narrow.add(entry));
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.1.127.255", true},  {"10.1.128.0", false},     {"192.0.2.7", true},
        {"192.0.2.8", false},    {"::ffff:192.0.2.7", true}, {"2001:db8:ffff::1", true},
        {"2001:db9::1", false},  {"198.51.100.200", true},  {"198.51.101.1", false},
        {"10.1.0.1 ", false},    {"not an address", false},
    };
    for (const auto& [addr, in] : cases)
        EXPECT_EQ(narrow.contains(addr), in) << addr;
}

}  // namespace
