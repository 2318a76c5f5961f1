// A connection that the server refuses, against a real nats-server whose
// configuration the test rewrites and reloads (SIGHUP): a login the server
// does not know, at the start and after a reconnection, and a TLS handshake
// that fails. The agent says the reason once, goes on trying, and connects
// and sends its outbox once the server is fixed, without a restart. And a
// login by a URL's user info, which no line shows.
#include "engine/engine.h"
#include "fleet_support.h"

#include <gtest/gtest.h>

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
        if (s == server_state::without_web_2) {
            const std::size_t from = text.find("    # Host web-2:");
            const std::size_t to = text.find("} }\n", from);
            if (from == std::string::npos || to == std::string::npos)
                throw std::runtime_error("no block of web-2 in " + set_up);
            text.erase(from, to + 4 - from);
        }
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
    // Tried again every half second meanwhile, and said once.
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

}  // namespace
