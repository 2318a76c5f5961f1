// The agent's Prometheus metrics, against a real nats-server and Debian's
// Prometheus: the endpoint passes `promtool check metrics` and its figures
// count a local and a received ban; Debian's Prometheus server, with a
// private configuration and storage, scrapes an agent and answers a query
// for a counter that a ban moved. No mock of the scraper.
#include "fleet_support.h"

#include <gtest/gtest.h>

namespace {

using namespace fleettest;

// The value of the sample `name` (with its labels, as the text format spells
// them), or -1 when the page has none.
double sample(const std::string& page, const std::string& name)
{
    for (const std::string& line : lines_of(page))
        if (line.rfind(name + " ", 0) == 0)
            return std::stod(line.substr(name.size() + 1));
    return -1;
}

class Metrics : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NATS_SERVER();
        if (std::system("command -v promtool >/dev/null && command -v prometheus >/dev/null && "
                        "command -v jq >/dev/null") != 0)
            SKIP_OR_FAIL_IN_CI("prometheus or jq is not installed (scripts/packages-fleet)");
    }
};

// Two hosts, web-1 with metrics on `port`; both fetching.
void start_pair(fleet_net& net, int port)
{
    net.append_config("web-1", "metrics = 127.0.0.1:" + std::to_string(port) + "\n");
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("web-1") && net.fetching("web-2"));
    ASSERT_NE(net["web-1"].output().find("metrics: http://127.0.0.1:" + std::to_string(port) +
                                         "/metrics ready"),
              std::string::npos)
        << net["web-1"].output();
}

TEST_F(Metrics, TheEndpointPassesPromtoolAndCountsALocalAndAReceivedBan)
{
    fleet_net net({"web-1", "web-2"});
    const int port = free_port();
    start_pair(net, port);
    ASSERT_EQ(net.ban("web-1", "198.51.100.7").status, 0);
    ASSERT_EQ(net.ban("web-2", "203.0.113.9").status, 0);
    ASSERT_TRUE(eventually([&] { return net["web-1"].count(deny("203.0.113.9")) == 1; }))
        << net["web-1"].output();

    // The deny is logged as it starts; the ban is counted once it is done.
    std::string page;
    EXPECT_TRUE(eventually([&] {
        page = http_get(port, "/metrics");
        return sample(page, "tavro_fleet_bans_applied_total{source=\"received\"}") == 1 &&
               sample(page, "tavro_fleet_firewall_command_seconds_count") == 2;
    })) << page;
    ASSERT_FALSE(page.empty());
    const fs::path file = net.dir() / "metrics.txt";
    write_file(file, page);
    const std::string lint = "promtool check metrics < '" + file.string() + "' 2>&1";
    const run_result checked = run({"sh", "-c", lint}, {}, net.dir());
    EXPECT_EQ(checked.status, 0) << checked.output << page;
    EXPECT_EQ(checked.output, "") << page;

    struct expected {
        const char* name;
        double value;
    };
    const expected samples[] = {
        {"tavro_fleet_build_info{version=\"" TAVRO_VERSION "\",firewall=\"ufw\"}", 1},
        {"tavro_fleet_bans_applied_total{source=\"local\"}", 1},
        {"tavro_fleet_bans_applied_total{source=\"received\"}", 1},
        {"tavro_fleet_bans_applied_total{source=\"reconciliation\"}", 0},
        {"tavro_fleet_lifts_total{source=\"local\"}", 0},
        {"tavro_fleet_messages_dropped_total{reason=\"malformed\"}", 0},
        {"tavro_fleet_bans_in_force", 2},
        {"tavro_fleet_outbox_entries", 0},
        {"tavro_fleet_engine_connected", 1},
        {"tavro_fleet_reconnections_total", 0},
        {"tavro_fleet_published_total", 1},
        // One ban delivered; two bans, each a batch of one.
        {"tavro_fleet_ban_delay_seconds_count", 1},
        {"tavro_fleet_firewall_command_seconds_count", 2},
        {"tavro_fleet_firewall_batch_size_count", 2},
        {"tavro_fleet_firewall_batch_size_sum", 2},
        {"tavro_fleet_firewall_batch_size_bucket{le=\"1\"}", 2},
    };
    for (const expected& e : samples)
        EXPECT_EQ(sample(page, e.name), e.value) << e.name << "\n" << page;
    // The delay is under a second here; its buckets count it.
    EXPECT_EQ(sample(page, "tavro_fleet_ban_delay_seconds_bucket{le=\"1\"}"), 1) << page;
    // No label holds an address.
    EXPECT_EQ(page.find("198.51.100.7"), std::string::npos) << page;

    // A lift here, and web-2's lift of its own ban, which web-1 takes.
    for (const auto& [h, address] : {std::pair<const char*, const char*>{"web-1", "198.51.100.7"},
                                     {"web-2", "203.0.113.9"}})
        ASSERT_EQ(run({TAVRO_FLEET_BIN, "lift", address, "--config", net[h].conf.string()},
                      net[h].env(), net[h].dir)
                      .status,
                  0);
    ASSERT_TRUE(eventually([&] { return net["web-1"].count(deletion("203.0.113.9")) == 1; }))
        << net["web-1"].output();
    // The delete is logged as it starts; the lift is counted once it is done.
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = http_get(port, "/metrics");
        return sample(after, "tavro_fleet_lifts_total{source=\"received\"}") == 1;
    })) << after;
    EXPECT_EQ(sample(after, "tavro_fleet_lifts_total{source=\"local\"}"), 1) << after;
    EXPECT_EQ(sample(after, "tavro_fleet_lifts_total{source=\"received\"}"), 1) << after;
    EXPECT_EQ(sample(after, "tavro_fleet_bans_in_force"), 0) << after;
}

// A TCP connection to 127.0.0.1:`port` that sends nothing, closed with the
// object.
class idle_connection {
public:
    explicit idle_connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~idle_connection() { ::close(fd_); }
    idle_connection(const idle_connection&) = delete;
    idle_connection& operator=(const idle_connection&) = delete;

    // Whether the server has closed it, waiting up to `seconds`.
    bool closed_within(int seconds) const
    {
        timeval tv{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c = 0;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_;
};

// Connections that send nothing hold up no scrape: with one and with a few
// open, every scrape is answered within a second; and the server closes
// each of them after its request timeout. One worker and civetweb's default
// 30 s timeout let the first idle connection hold every scrape for 30 s.
TEST(MetricsServer, IdleConnectionsHoldUpNoScrape)
{
    REQUIRE_NATS_SERVER();
    fleet_net net({"web-1"});
    const int port = free_port();
    net.append_config("web-1", "metrics = 127.0.0.1:" + std::to_string(port) + "\n");
    net.start_server();
    net.setup_all();
    net.start("web-1");
    for (const int idle : {1, 3}) {
        std::vector<std::unique_ptr<idle_connection>> held;
        for (int i = 0; i < idle; ++i)
            held.push_back(std::make_unique<idle_connection>(port));
        for (int scrape = 0; scrape < 5; ++scrape) {
            const auto start = std::chrono::steady_clock::now();
            const std::string page = http_get(port, "/metrics");
            const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            EXPECT_NE(page.find("tavro_fleet_build_info"), std::string::npos)
                << idle << " idle, scrape " << scrape;
            EXPECT_LT(took_ms, 1000) << idle << " idle, scrape " << scrape;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (const auto& c : held)
            EXPECT_TRUE(c->closed_within(5)) << idle << " idle";
    }
}

// A listening socket of the test's own on `address` (IPv4 or IPv6 loopback)
// and a port the system picks; -1 when there is none.
int listener(const std::string& address, int& port)
{
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr);
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a4.sin_addr);
        len = sizeof a4;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                    : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return fd;
}

// An address that cannot be served fails the start with the system's
// reason, before the manager: a port that the test holds, on IPv4 and IPv6,
// and an address that is not this host's.
TEST(MetricsServer, AnAddressThatCannotBeBoundFailsTheStartWithTheSystemsReason)
{
    REQUIRE_NATS_SERVER();
    struct refusal {
        const char* address;  // as the test binds it
        const char* bracketed;  // as the configuration gives it
        bool taken;
        const char* reason;
    };
    const refusal cases[] = {
        {"127.0.0.1", "127.0.0.1", true, "Address already in use"},
        {"::1", "[::1]", true, "Address already in use"},
        {"192.0.2.1", "192.0.2.1", false, "Cannot assign requested address"},
    };
    for (const refusal& c : cases) {
        fleet_net net({"web-1"});
        int port = free_port();
        const int fd = c.taken ? listener(c.address, port) : -1;
        if (c.taken && fd < 0) {
            ADD_FAILURE() << "cannot listen on " << c.address;
            continue;
        }
        const std::string listen = std::string(c.bracketed) + ":" + std::to_string(port);
        net.append_config("web-1", "metrics = " + listen + "\n");
        const member& m = net["web-1"];
        const run_result r = run({"timeout", "20", TAVRO_FLEET_BIN, "run", "--config", m.conf.string()},
                                 m.env(), m.dir);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(r.status, 1) << listen << ": " << r.output;
        EXPECT_EQ(without_times(r.output),
                  "[ERROR] tavro-fleet: cannot serve metrics on " + listen + ": " + c.reason + "\n");
        EXPECT_EQ(m.commands(), std::vector<std::string>{}) << listen;
    }
}

// The alert rules that docs/fleet-design.md gives are rules Prometheus takes.
TEST_F(Metrics, TheDocumentsAlertRulesPassPromtool)
{
    const std::string doc =
        read_file(fs::path(TAVRO_FLEET_SOURCE) / ".." / "docs" / "fleet-design.md");
    const std::size_t from = doc.find("\n    groups:\n");
    ASSERT_NE(from, std::string::npos);
    std::string rules;
    for (const std::string& line : lines_of(doc.substr(from + 1))) {
        if (line.rfind("    ", 0) != 0)
            break;
        rules += line.substr(4) + "\n";
    }
    TempDir dir;
    write_file(dir.path() / "rules.yml", rules);
    const run_result r = run({"promtool", "check", "rules", (dir.path() / "rules.yml").string()},
                             {}, dir.path());
    EXPECT_EQ(r.status, 0) << r.output << rules;
    EXPECT_NE(r.output.find("SUCCESS: 3 rules found"), std::string::npos) << r.output;
}

TEST_F(Metrics, PrometheusScrapesAnAgentAndSeesACounterMoveAfterABan)
{
    fleet_net net({"web-1", "web-2"});
    const int port = free_port();
    start_pair(net, port);

    const int web = free_port();
    const fs::path dir = net.dir() / "prometheus";
    fs::create_directories(dir / "data");
    write_file(dir / "prometheus.yml",
               "global:\n"
               "  scrape_interval: 1s\n"
               "scrape_configs:\n"
               "  - job_name: tavro-fleet\n"
               "    static_configs:\n"
               "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
    process prometheus({"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                        "--storage.tsdb.path=" + (dir / "data").string(),
                        "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                       {}, dir / "prometheus.out");
    const auto query = [&](const std::string& q) {
        const std::string body = http_get(web, "/api/v1/query?query=" + q);
        if (body.empty())
            return std::string();
        write_file(dir / "answer.json", body);
        const run_result r =
            run({"jq", "-r", ".data.result[0].value[1] // empty", (dir / "answer.json").string()},
                {}, dir);
        return r.status == 0 && !r.output.empty() ? r.output.substr(0, r.output.find('\n')) : "";
    };
    // tavro_fleet_bans_applied_total{source="local"}, URL-encoded.
    const std::string local = "tavro_fleet_bans_applied_total%7Bsource%3D%22local%22%7D";
    ASSERT_TRUE(eventually([&] { return query(local) == "0"; }, 30))
        << read_file(dir / "prometheus.out");
    ASSERT_EQ(net.ban("web-1", "198.51.100.8").status, 0);
    EXPECT_TRUE(eventually([&] { return query(local) == "1"; }, 15))
        << read_file(dir / "prometheus.out");
    EXPECT_TRUE(eventually([&] { return query("tavro_fleet_engine_connected") == "1"; }, 5));
    EXPECT_EQ(prometheus.end(SIGTERM), 0) << read_file(dir / "prometheus.out");
}

}  // namespace
