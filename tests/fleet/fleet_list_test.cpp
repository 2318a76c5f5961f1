// `list --fleet`'s rows: the fold of bans and lifts, a table of cases each
// read in every order, and the rule it keeps (a ban is in force when no
// lift of its origin's or of an operator's came at or after its start; a
// row shows its latest such ban) on random streams; then, against a real
// nats-server, 100,000 messages of one host, whose rows come out right and
// whose read stays within a memory bound set by its rows, not by the
// messages.
#include "fleet_support.h"
#include "engine/fleet_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <random>
#include <tuple>

namespace {

using namespace fleettest;

constexpr std::int64_t ns = 1000000000;
constexpr std::int64_t at = 1798000000;  // the time the rows are asked for
constexpr std::int64_t length_s = 600;

// One message of the stream: a ban of `host`'s, or a lift of `host`'s (of
// every host's when `host` is ""), at `t_ns` on the server's clock.
struct message {
    bool ban;
    std::string address, host;
    std::int64_t t_ns;
};

message ban(const std::string& address, const std::string& origin, std::int64_t t_s)
{
    return {true, address, origin, t_s * ns};
}

message lift(const std::string& address, const std::string& host, std::int64_t t_s)
{
    return {false, address, host, t_s * ns};
}

// A row as the list shows it: address, origin, start.
using row = std::tuple<std::string, std::string, std::int64_t>;

std::vector<row> folded(const std::vector<message>& stream)
{
    fleet::fleet_fold fold;
    for (const message& m : stream) {
        if (m.ban)
            fold.ban(m.address, m.host, m.t_ns);
        else
            fold.lift(m.address, m.host, m.t_ns);
    }
    std::vector<row> out;
    for (const fleet::agent::holding& h : fold.in_force(length_s, at)) {
        EXPECT_EQ(h.origins.size(), 1U);
        EXPECT_EQ(h.end, h.start + length_s);
        out.emplace_back(h.address, h.origins.at(0), h.start);
    }
    return out;
}

// The rule itself, ban by ban against every lift: the rows in address,
// then origin order.
std::vector<row> by_the_rule(const std::vector<message>& stream)
{
    std::map<std::pair<std::string, std::string>, std::int64_t> latest;
    for (const message& b : stream) {
        if (!b.ban)
            continue;
        const bool lifted = std::any_of(stream.begin(), stream.end(), [&](const message& l) {
            return !l.ban && l.address == b.address && (l.host.empty() || l.host == b.host) &&
                   b.t_ns <= l.t_ns;
        });
        const std::int64_t start = b.t_ns / ns;
        if (!lifted && start + length_s > at) {
            auto [it, added] = latest.try_emplace({b.address, b.host}, start);
            it->second = std::max(it->second, start);
        }
    }
    std::vector<row> out;
    for (const auto& [key, start] : latest)
        out.emplace_back(key.first, key.second, start);
    return out;
}

struct fold_case {
    const char* what;
    std::vector<message> stream;
    std::vector<row> rows;
};

TEST(FleetFold, GivesTheSameRowsInEveryOrderOfReading)
{
    const std::string a = "198.51.100.7", b = "2001:db8::7";
    const std::vector<fold_case> cases = {
        {"a ban", {ban(a, "web-1", at - 10)}, {{a, "web-1", at - 10}}},
        {"a ban and its origin's lift after it", {ban(a, "web-1", at - 10), lift(a, "web-1", at - 5)}, {}},
        {"a lift at the ban's very start covers it",
         {ban(a, "web-1", at - 10), lift(a, "web-1", at - 10)},
         {}},
        {"a lift before the ban does not", {lift(a, "web-1", at - 20), ban(a, "web-1", at - 10)},
         {{a, "web-1", at - 10}}},
        {"a ban again after the lift, the rest covered",
         {ban(a, "web-1", at - 30), ban(a, "web-1", at - 25), lift(a, "web-1", at - 20),
          ban(a, "web-1", at - 10)},
         {{a, "web-1", at - 10}}},
        {"another origin's lift, and a lift of another address, cover nothing",
         {ban(a, "web-1", at - 10), lift(a, "web-2", at - 5), lift(b, "web-1", at - 5)},
         {{a, "web-1", at - 10}}},
        {"an operator's lift covers every origin's bans of the address, not a later one",
         {ban(a, "web-1", at - 30), ban(a, "web-2", at - 25), ban(b, "web-1", at - 25),
          lift(a, "", at - 20), ban(a, "web-3", at - 10)},
         {{a, "web-3", at - 10}, {b, "web-1", at - 25}}},
        {"an ended ban, and a later one of the row in force",
         {ban(a, "web-1", at - length_s), ban(b, "web-1", at - length_s - 5),
          ban(b, "web-1", at - 5)},
         {{b, "web-1", at - 5}}},
        {"one row per origin, by address then origin",
         {ban(b, "web-2", at - 3), ban(b, "web-10", at - 2), ban(a, "web-2", at - 1)},
         {{a, "web-2", at - 1}, {b, "web-10", at - 2}, {b, "web-2", at - 3}}},
    };
    for (const fold_case& c : cases) {
        EXPECT_EQ(by_the_rule(c.stream), c.rows) << c.what;
        std::vector<std::size_t> index(c.stream.size());
        std::iota(index.begin(), index.end(), 0U);
        do {
            std::vector<message> read;
            for (const std::size_t i : index)
                read.push_back(c.stream[i]);
            ASSERT_EQ(folded(read), c.rows) << c.what;
        } while (std::next_permutation(index.begin(), index.end()));
    }
}

TEST(FleetFold, KeepsTheRuleOnRandomStreams)
{
    std::mt19937 random(20261223);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
        std::vector<message> stream;
        const int n = 1 + pick(40);
        for (int i = 0; i < n; ++i) {
            const std::string address = "192.0.2." + std::to_string(1 + pick(4));
            const std::string host = "h" + std::to_string(pick(3));
            // Times within a few seconds of each other, some the same
            // second, some ended; a tenth of the lifts an operator's.
            const std::int64_t t_ns = (at - length_s + 5 - pick(15)) * ns + pick(3) * (ns / 2);
            if (pick(3) == 0)
                stream.push_back({false, address, pick(10) == 0 ? "" : host, t_ns});
            else
                stream.push_back({true, address, host, t_ns});
        }
        ASSERT_EQ(folded(stream), by_the_rule(stream)) << "round " << round;
    }
}

class FleetList : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NATS_SERVER();
        if (!fs::exists("/usr/bin/time"))
            SKIP_OR_FAIL_IN_CI("GNU time is not installed (scripts/packages-fleet)");
    }
};

// The address numbered `i`, 10.60.0.1 on.
std::string address(int i)
{
    return "10." + std::to_string(60 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

// Publishes `payloads` on `subject` as fast as the server acks them, and
// waits for the last ack.
void publish_all(client& c, const std::string& subject, const std::vector<std::string>& payloads)
{
    for (const std::string& p : payloads) {
        // A publication stalled with too many in flight is tried again.
        while (js_PublishAsync(c.js(), subject.c_str(), p.data(), static_cast<int>(p.size()),
                               nullptr) == NATS_TIMEOUT) {
        }
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    ASSERT_EQ(js_PublishAsyncComplete(c.js(), &po), NATS_OK);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool built_with_sanitizer = true;
#else
constexpr bool built_with_sanitizer = false;
#endif

TEST_F(FleetList, AHundredThousandMessagesOfOneHostCostTheirRowsNotTheirCount)
{
    // Host x bans 50,000 addresses, lifts the first half of them, and bans
    // a quarter again after the lifts and another quarter again: 100,000
    // messages, as many as the stream keeps of one host by default, whose
    // rows are 37,500.
    constexpr int addresses = 50000;
    constexpr int rows = 37500;
    // Its peak resident memory stays under this: 9 MB of it is the
    // program's before it reads anything.
    constexpr long memory_bound_kb = 40 * 1024;
    fleet_net net({"web-1"});
    net.start_server();
    net.setup_all();
    client admin(net.port(), "admin", net.admin_password());
    const std::string now = std::to_string(std::time(nullptr));
    const auto bans_of = [&](int from, int to) {
        std::vector<std::string> payloads;
        for (int i = from; i < to; ++i)
            payloads.push_back(address(i) + " " + now + " 0");
        return payloads;
    };
    publish_all(admin, "tavro.bans.x", bans_of(0, addresses));
    std::vector<std::string> lifts;
    for (int i = 0; i < addresses / 2; ++i)
        lifts.push_back("lift " + address(i) + " 0");
    publish_all(admin, "tavro.bans.x.lift", lifts);
    publish_all(admin, "tavro.bans.x", bans_of(0, addresses / 4));
    publish_all(admin, "tavro.bans.x", bans_of(addresses / 2, addresses * 3 / 4));
    ASSERT_EQ(admin.messages("TAVRO_BANS"), 100000U);

    const fs::path figures = net.dir() / "time.out";
    const auto began = std::chrono::steady_clock::now();
    const run_result list = run({"/usr/bin/time", "-f", "%M", "-o", figures.string(),
                                 TAVRO_FLEET_BIN, "list", "--fleet", "--config",
                                 net["web-1"].conf.string()},
                                {}, net.dir());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(list.status, 0) << list.output.substr(0, 2000);
    const std::vector<std::string> lines = lines_of(list.output);
    ASSERT_EQ(lines.size(), rows + 2U) << list.output.substr(0, 2000);
    EXPECT_EQ(lines.back(), std::to_string(rows) + " bans in force");
    const auto listed = [&](int i) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(address(i) + " ", 0) == 0;
        });
    };
    EXPECT_TRUE(listed(0)) << "banned again after its lift";
    EXPECT_FALSE(listed(addresses / 4)) << "lifted";
    EXPECT_TRUE(listed(addresses / 2));
    EXPECT_TRUE(listed(addresses - 1));
    const long peak_kb = std::stol(read_file(figures));
    // A sanitizer's shadow memory would make any figure meaningless.
    if (!built_with_sanitizer) {
        EXPECT_LT(peak_kb, memory_bound_kb);
    }
    std::printf("fleet list: 100000 messages of one host, %d rows, read in %.1f s, peak RSS %ld "
                "kB\n",
                rows, seconds, peak_kb);
}

}  // namespace
