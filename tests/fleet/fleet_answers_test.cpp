// The socket's `list` and `status` answers, byte for byte: what scripts and
// tavro-fleet's views read (`list --json`, `list --fleet --json` and
// `status --json` print them as they are). One line each, members in their
// order, counts as integers, the clock offset with three decimals, a
// text's quote, backslash, newline and control bytes escaped, and a byte
// that is not UTF-8 written as U+FFFD.
#include "local/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fleet = quorvel::fleet;
using fleet::agent;

constexpr std::int64_t now = 1798000000;  // 2026-12-23T04:26:40Z

std::vector<agent::holding> holdings()
{
    return {
        {"2001:db8::7", {"web-2", "web-3"}, now - 100, now + 500},
        {"198.51.100.7", {"web-1"}, now - 700, now - 100},
        {"203.0.113.9", {}, now - 50, now + 500},
    };
}

fleet::config host(const std::string& name)
{
    fleet::config cfg;
    cfg.host = name;
    return cfg;
}

// An agent that has run a while: an engine that refused it, an outbox, a
// pass, drops and a cap.
agent::figures busy()
{
    agent::figures f;
    f.started = now - 3725;
    f.firewall = "nftables";
    f.last_error = "Authorization \"Violation\" \\ \xc3\xa9\n\x01";
    f.reconnects = 2;
    f.local = 3;
    f.published = 2;
    f.outbox = 1;
    f.outbox_oldest_start = now - 40;
    f.applied = 18446744073709551615ULL;
    f.found = 1;
    f.not_applied = {{"malformed", 2}, {"allowed", 1}};
    f.capped = {{"x", 940}};
    f.offset_ns = -1234567;
    f.pending = 4;
    f.ack_floor = 77;
    f.passes = 5;
    f.last_pass_floor = 70;
    f.last_pass_read = 9;
    f.last_pass_missed = 1;
    f.last_pass_at = now - 60;
    f.last_pass_error = "direct get: Timeout";
    return f;
}

// An agent just started and connected, its clock `offset_ns` behind the
// server's.
agent::figures fresh(std::int64_t offset_ns)
{
    agent::figures f;
    f.started = now;
    f.firewall = "ufw";
    f.connected = true;
    f.server = "nats://127.0.0.1:4222";
    f.offset_ns = offset_ns;
    return f;
}

const std::string fresh_head =
    R"({"host":"web-1","firewall":"ufw","started":"2026-12-23T04:26:40Z","running_seconds":0,)"
    R"("engine":{"connected":true,"server":"nats://127.0.0.1:4222","last_error":"","reconnects":0},)"
    R"("outbox":{"entries":0,"oldest_seconds":null,"lifts":0,"last_error":""},)"
    R"("consumer":{"pending":0,"ack_floor":0,"error":""},)"
    R"("reconcile":{"passes":0,"last":null,"read":0,"floor":0,"missed":0,"found":0,"error":""},)";
const std::string fresh_tail =
    R"("bans":{"local":0,"failed":0,"published":0,"applied":0},"held":{},"dropped":{},"capped":{},)"
    R"("problems":[]})";

struct answer_case {
    const char* what;
    std::string made;
    std::string expected;
};

TEST(Answers, AreTheSameTextByteForByte)
{
    agent::figures odd_text = fresh(0);
    odd_text.last_pass_error = "direct get\tfailed: \xff";
    const std::vector<answer_case> cases = {
        {"a list, sorted by end, an ended ban's seconds_left 0",
         fleet::list_answer(holdings(), now),
         R"([{"address":"198.51.100.7","origins":["web-1"],"start":"2026-12-23T04:15:00Z",)"
         R"("end":"2026-12-23T04:25:00Z","seconds_left":0},)"
         R"({"address":"2001:db8::7","origins":["web-2","web-3"],"start":"2026-12-23T04:25:00Z",)"
         R"("end":"2026-12-23T04:35:00Z","seconds_left":500},)"
         R"({"address":"203.0.113.9","origins":[],"start":"2026-12-23T04:25:50Z",)"
         R"("end":"2026-12-23T04:35:00Z","seconds_left":500}])"},
        {"an empty list", fleet::list_answer({}, now), "[]"},
        {"a busy agent's status", fleet::status_answer(host("web-1"), busy(), holdings(), now),
         R"({"host":"web-1","firewall":"nftables","started":"2026-12-23T03:24:35Z",)"
         R"("running_seconds":3725,)"
         R"("engine":{"connected":false,"server":"",)"
         "\"last_error\":\"Authorization \\\"Violation\\\" \\\\ \xc3\xa9\\n\\u0001\","
         R"("reconnects":2},"outbox":{"entries":1,"oldest_seconds":40,"lifts":0,"last_error":""},)"
         R"("consumer":{"pending":4,"ack_floor":77,"error":""},)"
         R"("reconcile":{"passes":5,"last":"2026-12-23T04:25:40Z","read":9,"floor":70,"missed":1,)"
         R"("found":1,"error":"direct get: Timeout"},"offset_seconds":-0.001,)"
         R"("bans":{"local":3,"failed":0,"published":2,"applied":18446744073709551615},)"
         R"("held":{"web-1":1,"web-2":1,"web-3":1},"dropped":{"allowed":1,"malformed":2},)"
         R"("capped":{"x":940},"problems":[)"
         "\"not connected to the engine: Authorization \\\"Violation\\\" \\\\ \xc3\xa9\\n\\u0001\","
         R"("1 ban waits unsent in the outbox, the oldest 40 s old"]})"},
        {"a fresh agent's status", fleet::status_answer(host("web-1"), fresh(0), {}, now),
         fresh_head + R"("offset_seconds":0.000,)" + fresh_tail},
        {"an offset of whole seconds", fleet::status_answer(host("web-1"), fresh(2500000000), {}, now),
         fresh_head + R"("offset_seconds":2.500,)" + fresh_tail},
        {"a tab in a text, and a byte that is not UTF-8, which would break the line's JSON",
         fleet::status_answer(host("web-1"), odd_text, {}, now),
         fresh_head.substr(0, fresh_head.rfind("\"error\":\"\"")) +
             "\"error\":\"direct get\\tfailed: \xef\xbf\xbd\"}," + R"("offset_seconds":0.000,)" +
             fresh_tail},
        {"an offset under half a millisecond behind",
         fleet::status_answer(host("web-1"), fresh(-400000), {}, now),
         fresh_head + R"("offset_seconds":-0.000,)" + fresh_tail},
    };
    for (const answer_case& c : cases)
        EXPECT_EQ(c.made, c.expected) << c.what;
}

}  // namespace
