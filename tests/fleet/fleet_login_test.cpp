// A connection that the server refuses, against a real nats-server whose
// configuration the test rewrites and reloads (SIGHUP): a login the server
// does not know, at the start and after a reconnection, and a TLS handshake
// that fails. The agent says the reason once, goes on trying, and connects
// and sends its outbox once the server is fixed, without a restart. And a
// login by a URL's user info, which no line shows.
#include "engine/engine.h"
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

using namespace fleettest;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// A fleet whose server's configuration the test rewrites.
class reloadable_net : public fleet_net {
public:
    using fleet_net::fleet_net;
    engine& server() { return servers(); }
};

// The server's configuration `conf` without the user of `host`.
std::string without_host(std::string conf, const std::string& host)
{
    const std::size_t from = conf.find("    # Host " + host + ":");
    const std::size_t to = conf.find("} }\n", from);
    if (from == std::string::npos || to == std::string::npos)
        throw std::runtime_error("no block of " + host + " in " + conf);
    conf.erase(from, to + 4 - from);
    return conf;
}

// What the server is at each step: as set up, without the user web-2, or with
// TLS on the certificate that the members trust or on another one.
enum class server_state { as_set_up, without_web_2, tls_trusted, tls_other };

struct refusal_case {
    const char* name;
    server_state first;      // when web-2 starts
    bool refused_later;      // the server refuses web-2 only once it is connected
    bool tls;                // the members trust certificate "trusted" (ca)
    server_state then;       // the fix
    const char* words;       // the line that says why
};

const refusal_case refusal_cases[] = {
    {"LoginRefusedAtTheStart", server_state::without_web_2, false, false,
     server_state::as_set_up, "[ERROR] engine: Authorization Violation"},
    {"LoginRefusedAfterAReconnection", server_state::as_set_up, true, false,
     server_state::as_set_up, "[ERROR] engine: Authorization Violation"},
    {"ServerWithoutTls", server_state::as_set_up, false, true, server_state::tls_trusted,
     "[ERROR] engine: Secure Connection not available"},
    {"CertificateOfAnotherAuthority", server_state::tls_other, false, true,
     server_state::tls_trusted, "[ERROR] engine: SSL handshake error"},
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<refusal_case> {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A self-signed certificate for 127.0.0.1 at DIR/NAME.pem, its key at
// DIR/NAME.key.
void make_certificate(const fs::path& dir, const std::string& name)
{
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".pem")).string() +
        "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_P(Refusal, IsSaidOnceAndTriedAgainUntilTheServerIsFixed)
{
    const refusal_case& c = GetParam();
    reloadable_net net({"web-1", "web-2"});
    net.start_server();
    net.setup_all();
    const std::string set_up = net.server().config();
    if (c.tls) {
        make_certificate(net.dir(), "trusted");
        make_certificate(net.dir(), "other");
        for (const char* h : {"web-1", "web-2"})
            net.append_config(h, "ca = " + (net.dir() / "trusted.pem").string() + "\n");
    }
    const auto conf = [&](server_state s) {
        std::string text = set_up;
        if (s == server_state::without_web_2)
            text = without_host(text, "web-2");
        if (s == server_state::tls_trusted || s == server_state::tls_other) {
            const fs::path cert = net.dir() / (s == server_state::tls_trusted ? "trusted" : "other");
            text += "\ntls { cert_file: \"" + cert.string() + ".pem\", key_file: \"" +
                    cert.string() + ".key\" }\n";
        }
        return text;
    };
    member& web2 = net["web-2"];
    const auto said = [&](const std::string& part) {
        return eventually([&] { return occurrences(web2.output(), part) > 0; }, 10);
    };

    net.server().reload(conf(c.first));
    net.start("web-2");
    if (c.refused_later) {
        ASSERT_TRUE(said("engine: connected to")) << web2.output();
        net.server().reload(conf(server_state::without_web_2));
    }
    ASSERT_TRUE(said(c.words)) << web2.output();
    const run_result r = net.ban("web-2", "198.51.100.44");
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(said("outbox: 198.51.100.44 waits for the engine")) << web2.output();
    // Tried again meanwhile, and said once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(occurrences(web2.output(), c.words), 1U) << web2.output();
    const std::size_t connections = occurrences(web2.output(), "engine: connected to");

    net.server().reload(conf(c.then));
    EXPECT_TRUE(eventually(
        [&] { return occurrences(web2.output(), "engine: connected to") > connections; }, 5))
        << web2.output();
    EXPECT_TRUE(said("outbox: sent 198.51.100.44")) << web2.output();
    net.start("web-1");
    EXPECT_TRUE(eventually([&] { return net["web-1"].count(deny("198.51.100.44")) == 1; }))
        << net["web-1"].output();
}

INSTANTIATE_TEST_SUITE_P(Engine, Refusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<refusal_case>& i) {
                             return std::string(i.param.name);
                         });

// A configuration made in a program may hold a URL with a password, which
// the client logs in with and reports as the URL connected to: neither the
// line nor the figure shows it.
TEST(Engine, AUrlsPasswordShowsInNoLineNorFigure)
{
    REQUIRE_NATS_SERVER();
    fleet_net net({"web-1"});
    net.start_server();
    fleet::config cfg = fleet::read_config(net["web-1"].conf.string());
    const std::string password = net["web-1"].password;
    const std::string port = std::to_string(net.port());
    cfg.servers = {"nats://web-1:" + password + "@127.0.0.1:" + port};
    testing::internal::CaptureStdout();
    fleet::engine::figures f;
    {
        fleet::pacer pace;
        fleet::engine link(cfg, password);
        link.connect(pace);
        f = link.snapshot();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(f.connected) << output;
    EXPECT_EQ(f.server, "nats://***@127.0.0.1:" + port);
    EXPECT_NE(output.find("engine: connected to nats://***@127.0.0.1:" + port + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(password), std::string::npos) << output;
}

// A refused login is tried again after 0.5 s, then twice as long each time,
// as the server's log counts: over the 10 s from its first authentication
// error it logs four more (at 0.5, 1.5, 3.5 and 7.5 s), not twenty. Refused
// at the start, and after a reconnection, where the client library's own
// attempt comes first and the agent's first at once when it gives up.
TEST(Engine, ARefusedLoginIsTriedAgainLessAndLessOften)
{
    REQUIRE_NATS_SERVER();
    for (const bool connected_first : {false, true}) {
        reloadable_net net({"web-1", "web-2"});
        net.start_server();
        net.setup_all();
        const std::string set_up = net.server().config();
        member& web2 = net["web-2"];
        const auto refusals = [&] { return occurrences(net.server().output(0), "authentication error"); };
        if (connected_first) {
            net.start("web-2");
            ASSERT_TRUE(eventually([&] { return occurrences(web2.output(), "engine: connected to") > 0; }))
                << web2.output();
            net.server().reload(without_host(set_up, "web-2"));
        } else {
            net.server().reload(without_host(set_up, "web-2"));
            net.start("web-2");
        }
        ASSERT_TRUE(eventually([&] { return refusals() > 0; })) << net.server().output(0);
        const std::size_t first = refusals();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::size_t more = refusals() - first;
        std::string logged;
        for (const std::string& line : lines_of(net.server().output(0)))
            if (line.find("authentication error") != std::string::npos)
                logged += line + "\n";
        const char* when = connected_first ? "after a reconnection:\n" : "at the start:\n";
        EXPECT_GE(more, 3U) << when << logged;
        EXPECT_LE(more, 7U) << when << logged;
        EXPECT_EQ(occurrences(web2.output(), "[ERROR] engine: Authorization Violation"), 1U)
            << web2.output();
    }
}

// The client's error texts, without the source positions it writes into
// them.
TEST(EngineWords, TheClientsSourcePositionsAreLeftOut)
{
    const std::pair<const char*, const char*> cases[] = {
        {"(conn.c:1905): Authorization Violation", "Authorization Violation"},
        {"(js.c:1750): Server Shutdown", "Server Shutdown"},
        {"Authentication Violation: (conn.c:1905): Authorization Violation",
         "Authentication Violation: Authorization Violation"},
        {"Authentication Violation: (conn.c:1905)", "Authentication Violation"},
        {"(sub.c:703): Timeout (src/nats/js.c:12)", "Timeout"},
        // Texts of the server's, with brackets of their own.
        {"Permissions Violation for Publish to \"tavro.bans.b\"",
         "Permissions Violation for Publish to \"tavro.bans.b\""},
        {"stream name (TAVRO) in use (a.c) (b.c:) (c.c:1x)",
         "stream name (TAVRO) in use (a.c) (b.c:) (c.c:1x)"},
        {"", ""},
    };
    for (const auto& [noted, words] : cases)
        EXPECT_EQ(fleet::without_source_positions(noted), words) << noted;
}

// Whether `text` holds a source position of the client's: "(conn.c:1905)".
bool has_source_position(const std::string& text)
{
    static const std::regex position(R"(\([A-Za-z0-9_./-]+\.[ch]:[0-9]+\))");
    return std::regex_search(text, position);
}

// What a refused login and a server's shutdown say, in the agent's run
// output, its status and the commands that connect on their own: the
// server's reason, without the client's source positions.
TEST(EngineWords, ARefusedLoginAndAServerShutdownSayTheServersReason)
{
    REQUIRE_NATS_SERVER();
    fleet_net net({"web-1", "web-2"});
    net.start_server();
    net.setup_all();
    net.start("web-1");
    ASSERT_TRUE(net.fetching("web-1"));
    member& m = net["web-2"];
    for (const char* file : {"password", "admin-password", "operator-password"}) {
        write_file(m.dir / file, "wrong\n");
        fs::permissions(m.dir / file, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path operator_conf = m.dir / "operator.conf";
    write_file(operator_conf, "servers = " + net.servers().urls() +
                                  "\nuser = operator\npassword_file = " +
                                  (m.dir / "operator-password").string() + "\n");

    struct command {
        std::vector<std::string> args;
        std::string line;  // a line of its output
    };
    const command commands[] = {
        {{"setup", "--config", m.admin_conf.string()},
         "[ERROR] setup: cannot connect: Authorization Violation"},
        {{"list", "--fleet", "--config", m.conf.string()},
         "[ERROR] tavro-fleet list --fleet: cannot connect: Authorization Violation"},
        {{"lift", "192.0.2.1", "--config", net["web-1"].conf.string(), "--operator",
          operator_conf.string()},
         "[ERROR] tavro-fleet: the lift of every host's bans of 192.0.2.1 is not published: "
         "cannot connect as operator: Authorization Violation"},
    };
    for (const command& c : commands) {
        std::vector<std::string> argv{TAVRO_FLEET_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run(argv, m.env(), m.dir);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.output;
        const std::vector<std::string> lines = lines_of(r.output);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
            << c.args[0] << ": " << r.output;
        EXPECT_FALSE(has_source_position(r.output)) << c.args[0] << ": " << r.output;
    }

    net.start("web-2");
    ASSERT_TRUE(eventually(
        [&] { return m.output().find("[ERROR] engine: Authorization Violation\n") != std::string::npos; }))
        << m.output();
    const run_result refused = run({TAVRO_FLEET_BIN, "status", "--config", m.conf.string()}, m.env(), m.dir);
    EXPECT_NE(refused.output.find("not connected: Authorization Violation"), std::string::npos)
        << refused.output;

    // A fetch waits at the server when it shuts down.
    member& web1 = net["web-1"];
    net.servers().stop(0);
    EXPECT_TRUE(eventually([&] {
        return web1.output().find("[ERROR] fetch from consumer web-1: Server Shutdown\n") !=
               std::string::npos;
    })) << web1.output();
    const run_result down =
        run({TAVRO_FLEET_BIN, "status", "--config", web1.conf.string()}, web1.env(), web1.dir);
    for (const std::string& text : {m.output(), refused.output, web1.output(), down.output})
        EXPECT_FALSE(has_source_position(text)) << text;
}

}  // namespace
