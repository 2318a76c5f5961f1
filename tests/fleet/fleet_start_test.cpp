// The agent's start and the ban command's edges, against a real nats-server:
// a ban asked for while no agent answers is kept in the spool and applied at
// the next start on every host with its own start, and so is what the
// previous version's spool file holds; callers at once all land in the
// spool; another user holds nothing that the spool needs; a start that fails
// before the manager touches no rule; and `ban` against a stopped agent
// returns within its bound.
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

namespace {

using namespace fleettest;
using quorvel::unique_fd;

class Start : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
    // One host, "a", set up and with its agent running.
    member& start_one()
    {
        net_ = std::make_unique<fleet_net>(std::vector<std::string>{"a"});
        net_->start_server();
        net_->setup_all();
        net_->start("a");
        return (*net_)["a"];
    }
    std::unique_ptr<fleet_net> net_;
};

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

fs::path spool_of(member& m) { return m.dir / "bans.db.spool"; }

// The start of the first record of `address` in a ban file's text.
std::optional<std::int64_t> start_of(const std::string& text, const std::string& address)
{
    for (const std::string& line : lines_of(text))
        if (line.rfind(address + "-", 0) == 0)
            return std::stoll(line.substr(address.size() + 1));
    return std::nullopt;
}

// With no agent running, `ban` keeps the request in the spool's directory
// and exits 3; the previous version's spool file, DATABASE.spool, still
// holds three bans of a host that upgraded. The agent applies both at its
// start, before it serves its socket, each with the start of its request,
// and so does the other host. A record whose ban has ended, and one on the
// allow list, are not applied; the old file goes, and the directory is
// empty afterwards.
TEST_F(Start, ABanAskedForWithNoAgentIsAppliedAtTheStartOnEveryHostWithItsStart)
{
    fleet_net net({"a", "b"}, 10);
    net.start_server();
    net.setup_all();
    net.append_config("a", "allow = 198.51.100.0/24\n");
    net.start("b");
    ASSERT_TRUE(net.fetching("b"));
    member& a = net["a"];
    const std::int64_t ended = now_s() - 11 * 60;
    const std::int64_t upgraded = now_s() - 5;
    write_file(spool_of(a), "192.0.2.40-" + std::to_string(ended) + "\n198.51.100.7-" +
                                std::to_string(now_s()) + "\n192.0.2.42-" +
                                std::to_string(upgraded) + "\n");

    const std::int64_t before = now_s();
    const run_result r = net.ban("a", "192.0.2.41");
    const std::int64_t after = now_s();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_EQ(r.output.rfind("waits for the agent: 192.0.2.41 kept in " + a.spool_dir().string() +
                                 " (no agent answers on ",
                             0),
              0U)
        << r.output;
    const std::optional<std::int64_t> asked = start_of(a.spooled(), "192.0.2.41");
    ASSERT_TRUE(asked) << a.spooled();
    EXPECT_GE(*asked, before);
    EXPECT_LE(*asked, after);
    EXPECT_EQ(lines_of(a.spooled()).size(), 1U);
    EXPECT_EQ(lines_of(read_file(spool_of(a))).size(), 3U);

    // Late enough that a start of now would differ from the request's.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    net.start("a");
    EXPECT_TRUE(eventually([&] { return !fs::exists(spool_of(a)) && a.spooled().empty(); }, 10))
        << read_file(spool_of(a)) << a.spooled();
    EXPECT_EQ(start_of(read_file(a.dir / "bans.db"), "192.0.2.41"), asked);
    EXPECT_EQ(start_of(read_file(a.dir / "bans.db"), "192.0.2.42"), upgraded);
    EXPECT_EQ(a.commands(), (std::vector<std::string>{deny("192.0.2.42"), deny("192.0.2.41")}));
    const std::string out = a.output();
    EXPECT_LT(out.find("spool: banned 192.0.2.41, asked for "), out.find("socket: "));
    EXPECT_LT(out.find("spool: banned 192.0.2.42, asked for "), out.find("socket: "));
    EXPECT_NE(out.find("spool: dropped 192.0.2.40, asked for "), std::string::npos) << out;
    EXPECT_NE(out.find("refused: 198.51.100.7 is on the allow list"), std::string::npos) << out;

    // The other host's records start where the requests did, within the
    // rounding of a received start to whole seconds.
    for (const auto& [address, start] :
         {std::pair<std::string, std::int64_t>{"192.0.2.41", *asked}, {"192.0.2.42", upgraded}}) {
        ASSERT_TRUE(eventually([&] { return net["b"].count(deny(address)) == 1; }, 10))
            << net["b"].output();
        const std::optional<std::int64_t> there =
            start_of(read_file(net["b"].dir / "bans.db"), address);
        ASSERT_TRUE(there);
        EXPECT_LE(std::llabs(*there - start), 1) << address << ": b's start " << *there
                                                 << ", asked " << start;
    }
}

// Callers at once with no agent: every request lands in the spool, since
// each writes a file of its own.
TEST(Spool, CallersAtOnceWithNoAgentAllLandInTheSpool)
{
    fleet_net net({"a"});
    member& a = net["a"];
    std::vector<std::unique_ptr<process>> callers;
    constexpr std::size_t n = 16;
    for (std::size_t i = 0; i < n; ++i)
        callers.push_back(std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "ban", "192.0.2." + std::to_string(100 + i),
                                     "--config", a.conf.string()},
            a.env(), a.dir / ("caller-" + std::to_string(i) + ".out")));
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(callers[i]->wait(), 3) << read_file(a.dir / ("caller-" + std::to_string(i) + ".out"));
    const std::string spool = a.spooled();
    EXPECT_EQ(lines_of(spool).size(), n) << spool;
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_TRUE(start_of(spool, "192.0.2." + std::to_string(100 + i))) << i << ": " << spool;
}

// Another user holds what it can of the spool: uid 65534 keeps a shared
// flock on DATABASE.spool.lock, the lock file that the previous version
// left readable by all, and cannot make a file in the spool's directory. It
// holds nothing that the spool needs: a ban with no agent is kept (3), the
// agent applies it at its start, and a ban kept while the agent is stopped
// within a second of its going on, without a word of a lock.
TEST(Spool, ALockHeldByAnotherUserHoldsNoBanUp)
{
    REQUIRE_NATS_SERVER();
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of another uid needs root";
    fleet_net net({"a"});
    net.start_server();
    net.setup_all();
    member& a = net["a"];
    // Others may reach the member's directory, as they may a state
    // directory readable by all.
    for (const fs::path& d : {net.dir(), a.dir})
        fs::permissions(d, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path lock = a.dir / "bans.db.spool.lock";
    write_file(lock, "");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "--"};
    std::vector<std::string> hold = nobody;
    // One process, which holds the lock through its descriptor 9 until it
    // is killed.
    hold.insert(hold.end(), {"sh", "-c", "exec 9<\"$0\" && flock -s 9 && exec sleep 60",
                             lock.string()});
    process holder(hold, {}, a.dir / "holder.out");
    ASSERT_TRUE(eventually([&] {
        const unique_fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    }, 5)) << read_file(a.dir / "holder.out");

    const run_result kept = net.ban("a", "192.0.2.70");
    EXPECT_EQ(kept.status, 3) << kept.output;
    EXPECT_EQ(fs::status(a.spool_dir()).permissions(),
              fs::perms::owner_all | fs::perms::group_all);
    std::vector<std::string> touch = nobody;
    touch.insert(touch.end(), {"touch", (a.spool_dir() / "0123456789abcdef").string()});
    EXPECT_NE(run(touch, {}, a.dir).status, 0) << "uid 65534 made a file in the spool's directory";

    net.start("a");
    EXPECT_TRUE(eventually([&] { return a.count(deny("192.0.2.70")) == 1; }, 5)) << a.output();
    a.agent->signal(SIGSTOP);
    const run_result waited = run({TAVRO_FLEET_BIN, "ban", "192.0.2.71", "--wait", "1", "--config",
                                   a.conf.string()},
                                  a.env(), a.dir);
    a.agent->signal(SIGCONT);
    EXPECT_EQ(waited.status, 3) << waited.output;
    EXPECT_TRUE(eventually([&] { return a.count(deny("192.0.2.71")) == 1; }, 3)) << a.output();
    EXPECT_TRUE(eventually([&] { return a.spooled().empty(); }, 3)) << a.spooled();
    EXPECT_EQ(a.output().find("held by another process"), std::string::npos) << a.output();
}

// An agent killed with three bans in force, then started with one thing
// broken: each start fails with an error that names the file, before its
// manager, so the ban file and the firewall stay as they were (no delete).
// `check` finds each of them too.
TEST_F(Start, AStartThatFailsLeavesTheBanFileAndTheRulesAsTheyWere)
{
    member& a = start_one();
    for (const char* addr : {"192.0.2.50", "192.0.2.51", "192.0.2.52"})
        ASSERT_EQ(net_->ban("a", addr).status, 0);
    a.agent->end(SIGKILL);
    const std::string bans = read_file(a.dir / "bans.db");
    ASSERT_EQ(lines_of(bans).size(), 3U);
    const std::vector<std::string> commands = a.commands();
    const std::string conf = read_file(a.conf);
    const fs::path socket = a.dir / "agent.sock";

    struct broken {
        std::string name;
        std::function<void()> make;
        std::string names;  // the start of the error line
    };
    const std::vector<broken> cases = {
        {"a garbage line in the outbox",
         [&] { write_file(a.dir / "bans.db.outbox", "192.0.2.53-1\ngarbage\n"); },
         "[ERROR] " + (a.dir / "bans.db.outbox").string() + ":2: "},
        {"a garbage line in the previous version's spool",
         [&] { write_file(spool_of(a), "garbage\n"); }, "[ERROR] " + spool_of(a).string() + ":1: "},
        {"a garbage request in the spool's directory",
         [&] {
             fs::create_directory(a.spool_dir());
             write_file(a.spool_dir() / "0f1e2d3c4b5a6978", "garbage\n");
         },
         "[ERROR] " + (a.spool_dir() / "0f1e2d3c4b5a6978").string() + ":1: "},
        {"ca naming a missing file",
         [&] { write_file(a.conf, conf + "ca = " + (a.dir / "missing.pem").string() + "\n"); },
         "[ERROR] " + a.conf.string() + ": ca " + (a.dir / "missing.pem").string() + ": "},
        {"a regular file at the socket's path", [&] { write_file(socket, ""); },
         "[ERROR] " + a.conf.string() + ": socket " + socket.string() + ": "},
    };
    for (const broken& c : cases) {
        fs::remove(socket);
        c.make();
        for (const char* command : {"run", "check"}) {
            const run_result r =
                run({"timeout", "20", TAVRO_FLEET_BIN, command, "--config", a.conf.string()},
                    a.env(), a.dir);
            EXPECT_EQ(r.status, 2) << c.name << ", " << command << ": " << r.output;
            EXPECT_EQ(r.output.rfind(c.names, 0), 0U) << c.name << ", " << command << ": " << r.output;
            EXPECT_EQ(lines_of(r.output).size(), 1U) << c.name << ", " << command << ": " << r.output;
        }
        EXPECT_EQ(read_file(a.dir / "bans.db"), bans) << c.name;
        EXPECT_EQ(a.commands(), commands) << c.name;
        fs::remove(a.dir / "bans.db.outbox");
        fs::remove(spool_of(a));
        fs::remove_all(a.spool_dir());
        write_file(a.conf, conf);
    }
    fs::remove(socket);
    // Mended, it starts, with the three bans taken up and no command run.
    net_->start("a");
    EXPECT_EQ(a.commands(), commands);
    EXPECT_EQ(read_file(a.dir / "bans.db"), bans);
}

// An agent stopped with SIGSTOP takes the connection but never answers:
// `ban` keeps the request in the spool once its bound has passed, 10 s or
// the one that --wait gives, and exits 3. Once the agent goes on, it
// applies the spool.
TEST_F(Start, BanAgainstAStoppedAgentReturnsWithinItsBound)
{
    member& a = start_one();
    struct bound {
        std::vector<std::string> option;
        int seconds;
        std::string address;
    };
    const std::vector<bound> cases = {{{"--wait", "1"}, 1, "192.0.2.60"}, {{}, 10, "192.0.2.61"}};
    for (const bound& c : cases) {
        a.agent->signal(SIGSTOP);
        std::vector<std::string> argv = {"timeout", "30", TAVRO_FLEET_BIN, "ban", c.address,
                                         "--config", a.conf.string()};
        argv.insert(argv.end(), c.option.begin(), c.option.end());
        const auto before = std::chrono::steady_clock::now();
        const run_result r = run(argv, a.env(), a.dir);
        const auto took = std::chrono::steady_clock::now() - before;
        a.agent->signal(SIGCONT);
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("gave no answer within " + std::to_string(c.seconds) + " s"),
                  std::string::npos)
            << r.output;
        EXPECT_GE(took, std::chrono::seconds(c.seconds));
        EXPECT_LT(took, std::chrono::seconds(c.seconds) + std::chrono::milliseconds(1500));
        EXPECT_TRUE(eventually([&] { return a.spooled().empty(); }, 5)) << a.spooled();
        EXPECT_TRUE(eventually([&] { return a.count(deny(c.address)) >= 1; }, 5)) << a.output();
    }
}

// The run's lines carry their time, which a log file lacks; under the
// journal (JOURNAL_STREAM names standard output's device and inode), which
// stamps each line itself, they do not.
TEST_F(Start, TheRunsLinesCarryTheirTimeUnlessTheJournalStampsThem)
{
    member& a = start_one();
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
    const std::string ready = "socket: " + (a.dir / "agent.sock").string() + " ready";
    const std::vector<std::string> stamped = lines_of(read_file(a.dir / "agent.out"));
    ASSERT_FALSE(stamped.empty());
    for (const std::string& line : stamped)
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    ASSERT_EQ(a.agent->end(SIGTERM), 0) << a.output();

    const fs::path journal = a.dir / "journal.out";
    write_file(journal, "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    std::map<std::string, std::string> env = a.env();
    env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    fs::remove(a.dir / "agent.sock");
    process agent({TAVRO_FLEET_BIN, "run", "--config", a.conf.string()}, env, journal);
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> lines = lines_of(read_file(journal));
        return std::find(lines.begin(), lines.end(), ready) != lines.end();
    })) << read_file(journal);
    for (const std::string& line : lines_of(read_file(journal)))
        EXPECT_FALSE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(agent.end(SIGTERM), 0) << read_file(journal);
}

}  // namespace
