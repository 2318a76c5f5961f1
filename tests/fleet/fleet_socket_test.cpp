// The agent's edges in one host, against a real nats-server: clients that
// hold its socket open hold up neither other bans nor the stop; the socket's
// verbs and the bare address of the first clients, and tavro-fleet ban's exit
// status; and the figures an agent in the test's own process counts.
#include "fleet_support.h"
#include "local_client.h"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <atomic>
#include <cstring>

namespace {

using namespace fleettest;

class Fleet : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A client of the agent's socket that holds it open: one that trickles a
// line that never ends, one that sends a whole line every half second, and
// one that sends nothing. Meanwhile another ban through the socket is
// answered at once, and SIGTERM stops the agent within its second.
TEST_F(Fleet, ClientsThatHoldTheSocketHoldUpNeitherOtherBansNorTheStop)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    struct holder {
        std::string name;
        std::string each;  // sent every half second
    };
    const std::vector<holder> cases = {
        {"trickle", "1"}, {"whole lines", "192.0.2.83\n"}, {"silent", ""}};
    for (const holder& h : cases) {
        net.start("a");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (net["a"].dir / "agent.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        std::atomic<bool> done{false};
        std::thread sender([&] {
            while (!done) {
                if (!h.each.empty())
                    ::send(fd, h.each.data(), h.each.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto before = std::chrono::steady_clock::now();
        const run_result r = net.ban("a", "192.0.2.84");
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(r.output, "banned 192.0.2.84\n") << h.name;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << h.name;
        ASSERT_EQ(::kill(net["a"].agent->pid(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return !fs::exists(path); }, 2.5))
            << h.name << ": the agent did not stop: " << net["a"].output();
        done = true;
        sender.join();
        ::close(fd);
        net["a"].agent->end(SIGKILL);
    }
}

// The socket's requests: a verb's answer starts with whether it was done,
// a bare address (the form of the first clients) is a ban answered with the
// text alone, and tavro-fleet ban prints the text and exits by the field.
TEST_F(Fleet, TheSocketAnswersAVerbWithItsOutcomeAndABareAddressAsBefore)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.append_config("a", "allow = 198.51.100.0/24\n");
    net.start("a");
    const std::string path = (net["a"].dir / "agent.sock").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.90", "banned 192.0.2.90"},
        {"ban 192.0.2.91", "ok banned 192.0.2.91"},
        {"ban 198.51.100.9", "failed not banned: 198.51.100.9 is on the allow list"},
        {"198.51.100.9", "not banned: 198.51.100.9 is on the allow list"},
        {"ban web-1", "failed not banned: not an IPv4 or IPv6 address literal"},
        {"ban", "failed not banned: not an IPv4 or IPv6 address literal"},
        {"ban  192.0.2.92", "failed not banned: not an IPv4 or IPv6 address literal"},
        {"lift 192.0.2.90", "not banned: not an IPv4 or IPv6 address literal"},
    };
    for (const auto& [request, answer] : cases) {
        std::string error;
        EXPECT_EQ(fleet::ask_agent(path, request, error), std::optional<std::string>(answer))
            << request << ": " << error;
    }
    EXPECT_EQ(net["a"].commands(), (std::vector<std::string>{deny("192.0.2.90"), deny("192.0.2.91")}));
    const run_result banned = net.ban("a", "192.0.2.93");
    EXPECT_EQ(banned.status, 0);
    EXPECT_EQ(banned.output, "banned 192.0.2.93\n");
    const run_result refused = net.ban("a", "198.51.100.10");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "not banned: 198.51.100.10 is on the allow list\n");
}

// The agent's figures, taken in the test's own process: its own ban
// published, another host's applied, a malformed message not applied, and
// the engine it is connected to.
TEST_F(Fleet, TheAgentsFiguresCountWhatItDid)
{
    FakeFirewall firewall;
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start("b");
    ASSERT_TRUE(net.fetching("b"));
    const fleet::config cfg = fleet::read_config(net["a"].conf.string());
    quorvel::tavro manager(cfg.minutes, cfg.database);
    fleet::agent a(cfg, fleet::read_password(cfg), manager);
    const auto figures_show = [&](const std::function<bool(const fleet::agent::figures&)>& done) {
        return eventually([&] { return done(a.snapshot()); }, 10);
    };
    ASSERT_TRUE(figures_show([](const auto& f) { return f.connected; }));
    EXPECT_EQ(a.snapshot().server, "nats://127.0.0.1:" + std::to_string(net.port()));

    EXPECT_EQ(a.ban("192.0.2.94"), fleet::agent::result::banned);
    EXPECT_TRUE(figures_show([](const auto& f) { return f.published == 1 && f.outbox == 0; }));
    ASSERT_EQ(net.ban("b", "192.0.2.95").status, 0);
    EXPECT_TRUE(figures_show([](const auto& f) { return f.applied == 1; }));
    client admin(net.port(), "admin", net.admin_password());
    ASSERT_EQ(admin.publish("tavro.bans.b", "192.0.2.96 x 0"), NATS_OK);
    EXPECT_TRUE(figures_show([](const auto& f) {
        return f.not_applied == std::map<std::string, std::uint64_t>{{"malformed", 1}};
    }));
    const fleet::agent::figures f = a.snapshot();
    EXPECT_EQ(f.found, 0U);
    EXPECT_EQ(f.reconnects, 0U);
    EXPECT_TRUE(f.capped.empty());
}

}  // namespace
