// The socket's requests against a real nats-server, however they meet: a ban
// read ahead of a lift of its address and served after it is covered by the
// lift on every host; a crowd of callers larger than the socket's slots is
// served or spooled, each one; a full socket gives the slot of the client
// idle longest to a new one; and a request that both timed out into the
// spool and waited in the socket is applied once.
#include "fleet_support.h"
#include "local/local_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace {

using namespace fleettest;
using quorvel::unique_fd;

class Requests : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// The records of `address` in a ban file's text.
std::size_t records_of(const std::string& text, const std::string& address)
{
    std::size_t n = 0;
    for (const std::string& line : lines_of(text))
        n += line.rfind(address + "-", 0) == 0 ? 1U : 0U;
    return n;
}

// Client B sends 40 bans in one go, the last of 198.51.100.1, and a firewall
// command takes 50 ms: each ban is published as it is read, and b applies
// the last at once. Then client A lifts 198.51.100.1; it is served at its
// turn, while B's ban of it still waits for a's firewall. b lifts it, since
// it was published before the lift; a, at that ban's turn, knows it covered
// and puts nothing in force. Both tell their callers they were done, and
// neither host holds the address.
TEST_F(Requests, ABanReadBeforeALiftIsCoveredByItHereAsOnTheOtherHost)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    net.start_all();
    ASSERT_TRUE(net.fetching("b"));
    member& a = net["a"];
    member& b = net["b"];
    write_file(a.bin() / "delay", "0.05\n");
    const std::string path = (a.dir / "agent.sock").string();
    const std::string x = "198.51.100.1";
    const unique_fd burst = connect_to(path);
    ASSERT_TRUE(burst);
    std::string lines;
    for (int i = 1; i <= 39; ++i)
        lines += "ban 192.0.2." + std::to_string(i) + "\n";
    lines += "ban " + x + "\n";
    ASSERT_EQ(::send(burst.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(eventually([&] { return b.count(deny(x)) == 1; }, 10)) << b.output();
    ASSERT_LT(a.count(deny("192.0.2.20")), 1U) << "the burst is served already";

    std::string error;
    const std::optional<std::string> lifted = fleet::ask_agent(path, "lift " + x, error);
    ASSERT_TRUE(lifted) << error;
    EXPECT_EQ(lifted->rfind("ok ", 0), 0U) << *lifted;
    for (int i = 1; i <= 39; ++i)
        EXPECT_EQ(read_line(burst.get(), 10), "ok banned 192.0.2." + std::to_string(i));
    const std::string last = read_line(burst.get(), 10);
    EXPECT_EQ(last.rfind("ok banned " + x, 0), 0U) << last;

    EXPECT_TRUE(eventually([&] { return b.count("ufw delete deny from " + x + " to any") == 1; }, 10))
        << b.output();
    EXPECT_EQ(records_of(read_file(b.dir / "bans.db"), x), 0U);
    EXPECT_EQ(a.count(deny(x)), 0U) << a.output();
    EXPECT_EQ(records_of(read_file(a.dir / "bans.db"), x), 0U) << read_file(a.dir / "bans.db");
    EXPECT_EQ(records_of(read_file(a.dir / "bans.db"), "192.0.2.39"), 1U);
}

// 100 callers of `tavro-fleet ban` at once, as a log watcher with many jails
// makes in a burst, with a firewall command of 50 ms: more than the
// socket's 64 slots. None is turned away: each ends banned (0), or kept in
// the spool once its wait is over (3), and every address is banned.
TEST_F(Requests, ACrowdOfCallersIsServedOrSpooledEveryOne)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.start("a");
    member& a = net["a"];
    write_file(a.bin() / "delay", "0.05\n");
    constexpr std::size_t n = 100;
    const auto v4 = [](std::size_t i) { return "192.0.2." + std::to_string(i + 1); };
    std::vector<std::unique_ptr<process>> callers;
    for (std::size_t i = 0; i < n; ++i)
        callers.push_back(std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "ban", v4(i), "--config", a.conf.string()},
            a.env(), a.dir / ("caller-" + std::to_string(i) + ".out")));
    for (std::size_t i = 0; i < n; ++i) {
        const int status = callers[i]->wait();
        const std::string out = read_file(a.dir / ("caller-" + std::to_string(i) + ".out"));
        EXPECT_TRUE(status == 0 || status == 3) << i << ": " << status << ": " << out;
    }
    EXPECT_TRUE(eventually(
        [&] {
            const std::string bans = read_file(a.dir / "bans.db");
            for (std::size_t i = 0; i < n; ++i)
                if (records_of(bans, v4(i)) != 1)
                    return false;
            return true;
        },
        15))
        << read_file(a.dir / "bans.db");
}

// 64 clients that connected and sent nothing hold every slot of the socket,
// all of root's, which no bound per uid limits. A ban gets a slot at once:
// the client idle longest gives its slot up, told that the agent serves 64
// clients already, and the others keep theirs.
TEST_F(Requests, AFullSocketGivesTheSlotOfTheClientIdleLongestToANewOne)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.start("a");
    const std::string path = (net["a"].dir / "agent.sock").string();
    std::vector<unique_fd> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(connect_to(path));
        ASSERT_TRUE(idle.back()) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    const run_result r = net.ban("a", "192.0.2.85");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "banned 192.0.2.85\n");
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    const std::string told = read_line(idle.front().get(), 1);
    EXPECT_EQ(told.rfind("not banned: the agent serves 64 clients already", 0), 0U) << told;
    char c = 0;
    EXPECT_EQ(::recv(idle.front().get(), &c, 1, 0), 0) << "the client idle longest is let go";
    EXPECT_LT(::recv(idle.back().get(), &c, 1, MSG_DONTWAIT), 0) << "the newest keeps its slot";
}

// A ban that gets no answer within its wait, 2 s, is kept in the spool
// (exit 3) while its line waits in the socket. The agent then finds the
// request twice, on the socket and in the spool, and applies it once: one
// record, one firewall command, one publication. Whichever way comes first:
// an agent stopped (SIGSTOP) reads its socket first once it goes on; one
// whose socket waits behind a firewall command that hangs applies the
// spool first, and the socket's turn gives the spool's result.
TEST_F(Requests, ARequestThatTimedOutIntoTheSpoolIsAppliedOnce)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.start("a");
    member& a = net["a"];
    client admin(net.port(), "admin", net.admin_password());
    const std::string path = (a.dir / "agent.sock").string();
    unique_fd other;
    struct meeting {
        std::string name;
        std::string address;
        std::function<void()> before, after;
        std::uint64_t publications;  // of the case
    };
    const std::vector<meeting> cases = {
        {"stopped", "192.0.2.66", [&] { a.agent->signal(SIGSTOP); },
         [&] { a.agent->signal(SIGCONT); }, 1},
        {"behind a firewall command that hangs", "192.0.2.67",
         [&] {
             write_file(a.bin() / "hold-deny", "");
             other = connect_to(path);
             const std::string line = "ban 192.0.2.68\n";
             ::send(other.get(), line.data(), line.size(), MSG_NOSIGNAL);
             ASSERT_TRUE(eventually([&] { return a.count(deny("192.0.2.68")) == 1; }, 5));
         },
         [&] {
             // The spool's pass, within a second, claims the request and
             // waits for the firewall.
             std::this_thread::sleep_for(std::chrono::seconds(2));
             fs::remove(a.bin() / "hold-deny");
         },
         2},
    };
    for (const meeting& c : cases) {
        const std::uint64_t before = admin.messages("TAVRO_BANS");
        c.before();
        const run_result r = run({"timeout", "30", TAVRO_FLEET_BIN, "ban", c.address, "--wait", "2",
                                  "--config", a.conf.string()},
                                 a.env(), a.dir);
        c.after();
        EXPECT_EQ(r.status, 3) << c.name << ": " << r.output;
        ASSERT_TRUE(eventually([&] { return a.count(deny(c.address)) >= 1; }, 5)) << a.output();
        EXPECT_TRUE(eventually([&] { return a.spooled().empty(); }, 5)) << c.name << a.spooled();
        // Both ways had their time: the socket's next turn, the spool's
        // next pass a second later.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(a.count(deny(c.address)), 1U) << c.name << ": " << a.output();
        EXPECT_EQ(records_of(read_file(a.dir / "bans.db"), c.address), 1U)
            << c.name << ": " << read_file(a.dir / "bans.db");
        EXPECT_TRUE(eventually(
            [&] { return admin.messages("TAVRO_BANS") >= before + c.publications; }, 5));
        EXPECT_EQ(admin.messages("TAVRO_BANS"), before + c.publications) << c.name;
    }
    EXPECT_NE(a.output().find("spool: 192.0.2.66: the same request came by the socket, and was done there"),
              std::string::npos)
        << a.output();
    EXPECT_NE(a.output().find("spool: banned 192.0.2.67"), std::string::npos) << a.output();
}

}  // namespace
