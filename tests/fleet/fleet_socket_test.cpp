// The agent's edges in one host, against a real nats-server: clients that
// hold its socket open hold up neither other bans nor the stop, nor take its
// slots; a client with many requests is served in turn with the others; the
// socket's mode comes with its bind; the socket's verbs and the bare address
// of the first clients, and tavro-fleet ban's exit status; and the figures an
// agent in the test's own process counts.
#include "fleet_support.h"
#include "local/local_client.h"
#include "local/socket.h"
#include "unique_fd.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

using namespace fleettest;
using quorvel::unique_fd;

// For the agent on libfaketime (support.h).
[[maybe_unused]] testing::Environment* const private_dev_shm =
    testing::AddGlobalTestEnvironment(new PrivateDevShm);

// Makes chmod and fchmodat fail with EPERM in the calling thread and the
// threads it starts: a mode can then be given by no path. False when the
// filter cannot be had.
bool forbid_chmod_by_path()
{
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    const std::vector<long> calls = {
#ifdef SYS_chmod
        SYS_chmod,
#endif
#ifdef SYS_fchmodat2
        SYS_fchmodat2,
#endif
        SYS_fchmodat};
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

long long ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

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
// text alone, a ban may end with its request's id (a lift or a bare address
// may not), a refusal names the text refused (escaped), and tavro-fleet
// ban prints the text and exits by the field.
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
        {"ban web-1", "failed not banned: \"web-1\" is not an IPv4 or IPv6 address literal"},
        {"ban", "failed not banned: \"\" is not an IPv4 or IPv6 address literal"},
        {"ban  192.0.2.92",
         "failed not banned: \" 192.0.2.92\" is not an IPv4 or IPv6 address literal"},
        {"ban 192.0.2.9\x1b[2J",
         "failed not banned: \"192.0.2.9\\x1b[2J\" is not an IPv4 or IPv6 address literal"},
        {"ban 192.0.2.95 id=0123456789abcdef", "ok banned 192.0.2.95"},
        {"ban 192.0.2.96 id=short",
         "failed not banned: \"192.0.2.96 id=short\" is not an IPv4 or IPv6 address literal"},
        {"192.0.2.97 id=0123456789abcdef",
         "not banned: \"192.0.2.97 id=0123456789abcdef\" is not an IPv4 or IPv6 address literal"},
        {"lift 192.0.2.97 id=0123456789abcdef",
         "failed not lifted: \"192.0.2.97 id=0123456789abcdef\" is not an IPv4 or IPv6 address "
         "literal"},
        {"lift 192.0.2.90",
         "ok lifted 192.0.2.90 here; the other hosts lift this host's bans of it; a log watcher "
         "that banned it here bans it again only after its own unban (fail2ban: fail2ban-client "
         "unban 192.0.2.90, which also lifts)"},
        {"lift web-1", "failed not lifted: \"web-1\" is not an IPv4 or IPv6 address literal"},
    };
    for (const auto& [request, answer] : cases) {
        std::string error;
        EXPECT_EQ(fleet::ask_agent(path, request, error), std::optional<std::string>(answer))
            << request << ": " << error;
    }
    EXPECT_EQ(net["a"].commands(),
              (std::vector<std::string>{deny("192.0.2.90"), deny("192.0.2.91"), deny("192.0.2.95"),
                                        "ufw delete deny from 192.0.2.90 to any"}));
    const run_result banned = net.ban("a", "192.0.2.93");
    EXPECT_EQ(banned.status, 0);
    EXPECT_EQ(banned.output, "banned 192.0.2.93\n");
    const run_result refused = net.ban("a", "198.51.100.10");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "not banned: 198.51.100.10 is on the allow list\n");
}

// A ban of an address in force here is a success: ufw skips the rule it
// holds ("Skipping adding existing rule"), the manager's new record keeps
// the rule for the ban length from now, and the answer and the agent's line
// say so, with exit 0, whether the ban in force is this host's own or
// another host's. A ban whose rule never came into force (ufw refused it)
// fails again the second time. The status counts each ban once.
TEST_F(Fleet, ABanOfAnAddressInForceHereIsASuccess)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    for (const char* h : {"a", "b"})
        fs::create_directory(net[h].bin() / "rules");  // the fake ufw keeps its rules
    write_file(net["a"].bin() / "answer-deny-192.0.2.122", "ERROR: problem running iptables\n");
    net.start_all();
    ASSERT_TRUE(net.fetching("a"));
    ASSERT_EQ(net.ban("b", "192.0.2.121").status, 0);
    ASSERT_TRUE(eventually([&] { return net["a"].count(deny("192.0.2.121")) == 1; }))
        << net["a"].output();
    const auto again = [](const std::string& address) {
        return "banned " + address + " (already banned here), ends in 600 s";
    };
    const std::string refused = "not banned: the firewall or the ban file failed for "
                                "192.0.2.122 (it stays recorded and is lifted on time)";
    struct asked {
        std::string address;
        int status;
        std::string answer;
    };
    const std::vector<asked> bans = {
        {"192.0.2.120", 0, "banned 192.0.2.120"},
        {"192.0.2.120", 0, again("192.0.2.120")},
        {"2001:db8::120", 0, "banned 2001:db8::120"},
        {"2001:db8::120", 0, again("2001:db8::120")},
        {"192.0.2.121", 0, again("192.0.2.121")},  // b's, applied here
        {"192.0.2.122", 1, refused},
        {"192.0.2.122", 1, refused},
    };
    for (const asked& b : bans) {
        const run_result r = net.ban("a", b.address);
        EXPECT_EQ(r.status, b.status) << b.address << ": " << r.output;
        EXPECT_EQ(r.output, b.answer + "\n") << b.address;
    }
    const std::string out = net["a"].output();
    for (const char* address : {"192.0.2.120", "2001:db8::120", "192.0.2.121"})
        EXPECT_NE(out.find("\n" + again(address) + "\n"), std::string::npos) << out;
    // The refused ones are the only failures the agent tells of.
    std::vector<std::string> failures;
    for (const std::string& line : lines_of(out))
        if (line.rfind("banned (the firewall or the file failed) ", 0) == 0)
            failures.push_back(line);
    EXPECT_EQ(failures, std::vector<std::string>(
                            2, "banned (the firewall or the file failed) 192.0.2.122, ends in 600 s"))
        << out;
    // One rule for each address in force; none for the one refused.
    EXPECT_EQ(names_in(net["a"].bin() / "rules"),
              (std::vector<std::string>{"192.0.2.120", "192.0.2.121", "2001:db8::120"}));
    const run_result status = run(
        {TAVRO_FLEET_BIN, "status", "--json", "--config", net["a"].conf.string()},
        net["a"].env(), net["a"].dir);
    EXPECT_EQ(status.status, 0) << status.output;
    const nlohmann::json v = nlohmann::json::parse(status.output, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << status.output;
    EXPECT_EQ(v["bans"]["local"], 5) << status.output;
    EXPECT_EQ(v["bans"]["failed"], 2) << status.output;
}

// The rule of a ban made while the address is in force stays for the ban
// length from that ban: the first record goes at its end without a command,
// the second one left, and the rule goes with the second at its end. On a
// clock sixty times faster: bans of 3 minutes, 3 s here, a sweep every
// second, and the second ban 2 s after the first.
TEST_F(Fleet, ABanOfAnAddressInForceKeepsTheRuleForItsWholeLength)
{
    REQUIRE_LIBFAKETIME();
    fleet_net net({"a"}, 3);
    net.start_server();
    net.setup_all();
    fs::create_directory(net["a"].bin() / "rules");
    net.start("a", "+0 x60");
    ASSERT_TRUE(net.fetching("a"));
    const std::string x = "192.0.2.130";
    const fs::path rule = net["a"].bin() / "rules" / x;
    using steady = std::chrono::steady_clock;
    ASSERT_EQ(net.ban("a", x).output, "banned " + x + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const steady::time_point asked = steady::now();
    ASSERT_EQ(net.ban("a", x).output, "banned " + x + " (already banned here), ends in 180 s\n");
    const steady::time_point answered = steady::now();
    ASSERT_TRUE(fs::exists(rule));
    ASSERT_TRUE(eventually([&] { return !fs::exists(rule); }, 15)) << net["a"].output();
    const steady::time_point gone = steady::now();
    // Past the first ban's end and the sweep after it (2 s ago), up to the
    // second's end and the sweep after that.
    EXPECT_GE(ms(gone - asked), 3000 - 100) << net["a"].output();
    EXPECT_LE(ms(gone - answered), 3000 + 1500) << net["a"].output();
    EXPECT_EQ(net["a"].commands(), (std::vector<std::string>{deny(x), deny(x), deletion(x)}));
}

// As many clients as the socket serves (64), each sending an empty line
// every second: an empty line is no request, so each is let go as silent
// after 2 s, and a ban gets in.
TEST_F(Fleet, ClientsThatSendOnlyEmptyLinesKeepNoBanOut)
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
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            for (const unique_fd& fd : idle)
                ::send(fd.get(), "\n", 1, MSG_NOSIGNAL);
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const run_result r = net.ban("a", "192.0.2.85");
    done = true;
    sender.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "banned 192.0.2.85\n");
}

// The connections of one uid other than the agent's hold at most 8 of the
// slots: the 9th is refused with a line that says so. The agent's own uid
// (here root) is not capped: its 9th connection is served. Each uid's
// connections come from a process of its own, whose file-system uid stays
// root's to reach the test's directory.
TEST_F(Fleet, AUidOtherThanTheAgentsHoldsAtMostEightSlots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another uid needs root";
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.start("a");
    const std::string path = (net["a"].dir / "agent.sock").string();
    struct holder {
        uid_t uid;
        std::string address;
        std::string answer;  // to the 9th connection's ban
    };
    const std::vector<holder> cases = {
        {65534, "192.0.2.86", "not banned: the agent serves 8 clients of uid 65534 already"},
        {0, "192.0.2.87", "ok banned 192.0.2.87"},
    };
    for (const holder& h : cases) {
        const std::string request = "ban " + h.address + "\n";
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresuid(0, h.uid, 0) != 0)
                ::_exit(1);
            ::setfsuid(0);
            std::vector<unique_fd> held;
            for (int i = 0; i < 9; ++i)
                held.push_back(connect_to(path));
            ::send(held.back().get(), request.data(), request.size(), MSG_NOSIGNAL);
            const std::string answer = read_line(held.back().get(), 3);
            const ssize_t written = ::write(out[1], answer.data(), answer.size());
            ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
        }
        ::close(out[1]);
        const unique_fd from_child(out[0]);
        std::string answer;
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::read(from_child.get(), chunk, sizeof chunk)) > 0)
            answer.append(chunk, static_cast<std::size_t>(n));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0) << h.uid;
        EXPECT_EQ(answer, h.answer) << h.uid;
    }
}

// A client that writes 60 bans in one go is served one request a turn, as
// the others are: another client's ban, with the firewall taking 0.2 s a
// command, waits for about one of the batch's commands at most. The batch's
// answers all come, in its order.
TEST_F(Fleet, AClientsBatchHoldsAnotherBanUpByOneFirewallCommandAtMost)
{
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    net.start("a");
    write_file(net["a"].bin() / "delay", "0.2\n");
    const std::string path = (net["a"].dir / "agent.sock").string();
    const auto timed_ban = [&](const std::string& address) {
        std::string error;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(fleet::ask_agent(path, "ban " + address, error),
                  std::optional<std::string>("ok banned " + address))
            << error;
        return std::chrono::steady_clock::now() - before;
    };
    const auto alone = timed_ban("192.0.2.200");
    const unique_fd batch = connect_to(path);
    ASSERT_TRUE(batch);
    std::string lines;
    for (int i = 1; i <= 60; ++i)
        lines += "ban 192.0.2." + std::to_string(i) + "\n";
    ASSERT_EQ(::send(batch.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(eventually([&] { return net["a"].count(deny("192.0.2.1")) == 1; }, 5));
    const auto held = timed_ban("192.0.2.201");
    EXPECT_LT(ms(held), 2 * ms(alone) + 300) << "ms; one ban alone took " << ms(alone) << " ms";
    for (int i = 1; i <= 60; ++i)
        EXPECT_EQ(read_line(batch.get(), 5), "ok banned 192.0.2." + std::to_string(i));
}

// The socket has its mode, 0660, from its bind, under any umask of the
// process: the thread that serves it can change no mode by path (a seccomp
// filter fails chmod and fchmodat), so nothing swapped in at the path after
// the bind can be given a mode. The process's umask is left as it was.
TEST(FleetSocket, TheSocketHasItsModeFromItsBindUnderAnyUmask)
{
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const TempDir dir;
        const std::string path = (dir.path() / "agent.sock").string();
        const mode_t old = ::umask(mask);
        std::atomic<bool> stop{false};
        std::string failure;
        std::thread serving([&] {
            if (!forbid_chmod_by_path()) {
                failure = "no seccomp filter";
                return;
            }
            try {
                fleet::serve_lines(path, [](const std::string&) { return std::string("x"); }, stop);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        struct stat st {};
        EXPECT_TRUE(eventually([&] { return ::lstat(path.c_str(), &st) == 0; }, 5)) << mask;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFSOCK | 0660) << std::oct << mask << " " << st.st_mode;
        EXPECT_EQ(::umask(mask), mask);
        stop = true;
        serving.join();
        ::umask(old);
        EXPECT_EQ(failure, "") << std::oct << mask;
    }
}

// An agent of the previous version, as its verbs answered: a ban's operand
// is the whole rest of the line, so a ban with an id is refused as no
// address (its text cut in the answer when it is long). `tavro-fleet ban`
// then sends its lines again without their ids, and each address is
// banned.
TEST(FleetSocket, BanSendsItsLinesWithoutIdsToAnAgentOfThePreviousVersion)
{
    const TempDir dir;
    const std::string path = (dir.path() / "agent.sock").string();
    std::vector<std::string> heard;
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        fleet::serve_lines(
            path,
            [&](const std::string& line) {
                heard.push_back(line);
                const std::string operand = line.substr(4);
                return quorvel::is_address(operand)
                           ? "ok banned " + operand
                           : "failed " + fleet::agent::answer(fleet::agent::result::no_address,
                                                              operand);
            },
            stop);
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }, 5));
    const fs::path conf = dir.path() / "fleet.conf";
    write_file(conf, "host = a\nservers = nats://127.0.0.1:4222\nuser = a\npassword_file = " +
                         (dir.path() / "pw").string() + "\nminutes = 10\ndatabase = " +
                         (dir.path() / "bans.db").string() + "\nsocket = " + path + "\n");
    const run_result r =
        run({TAVRO_FLEET_BIN, "ban", "192.0.2.97", "2001:db8:1234:5678:9abc:def0:1234:5678", "--config", conf.string()}, {},
            dir.path());
    stop = true;
    serving.join();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "banned 192.0.2.97\nbanned 2001:db8:1234:5678:9abc:def0:1234:5678\n");
    ASSERT_EQ(heard.size(), 4U);
    EXPECT_EQ(heard[0].rfind("ban 192.0.2.97 id=", 0), 0U) << heard[0];
    EXPECT_EQ(heard[1].rfind("ban 2001:db8:1234:5678:9abc:def0:1234:5678 id=", 0), 0U) << heard[1];
    EXPECT_EQ(heard[2], "ban 192.0.2.97");
    EXPECT_EQ(heard[3], "ban 2001:db8:1234:5678:9abc:def0:1234:5678");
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
