// The checks on a received message, without a server: one row per check, in
// the order the inbound path makes them, each with the verdict it gives and,
// for a drop, the reason its line names; and the start and end of the bans
// that pass, on this host's clock. The cap counts by the minute the server
// stored a ban in; a pass judges this host's own bans as any other's. Lifts
// go through the same rows, the cap aside, and so do the bans that a lift on
// file covers; an agent of the previous version's parser drops every lift.
#include "address.h"
#include "agent/judge.h"

#include "../scratch.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fleet = quorvel::fleet;
using fleet::verdict_kind;

// Seconds and nanoseconds are mixed on purpose here: START, coverage ends and verdict start and
// end are in seconds, while stored and received times, clock offsets, cap entries and lift times
// are in nanoseconds.
constexpr std::int64_t ns = 1000000000;
constexpr std::int64_t server_s = 1800000000;  // the server's time of the message
// The cap and the lift book take this length in minutes, as length_s / 60, and the judge takes it
// in seconds. Keep it a multiple of 60, or the division truncates and they disagree about when a
// ban ends.
constexpr std::int64_t length_s = 600;

std::string ban(const std::string& address, std::int64_t start, std::int64_t waited = 0)
{
    return fleet::payload_of({address, start, waited});
}

// One case of the table: change edits a message and a context that are valid to begin with, so a
// row states just what differs from an ordinary ban by web-2 that has this moment arrived at
// web-1.
struct row {
    const char* what;
    std::function<void(fleet::inbound_message&, fleet::judge_context&)> change;
    verdict_kind kind;
    // Looked for as a substring, so a row names the telling words and leaves the rest of the line
    // free to change.
    std::string why;  // a part of the drop's reason
    std::int64_t start = 0;  // for apply: on this clock, from server_s; for lift: its time
    std::string scope = "";  // for lift: whose bans it covers
};

// A lift's payload counts its wait in milliseconds, so 40 s here is written as 40000. It carries
// no start time: the judge takes the lift's time from when the server stored it, less the wait.
std::string lift(const std::string& address, std::int64_t waited_s = 0)
{
    return fleet::lift_payload_of({address, waited_s * 1000});
}

TEST(Judge, EachCheckGivesItsVerdictInOrder)
{
    fleet::allow_list allow;
    ASSERT_TRUE(allow.add("203.0.113.0/24"));
    fleet::coverage held;
    held.note("198.51.100.1", server_s + length_s);         // reaches the ban's end
    held.note("198.51.100.2", server_s + length_s - 60);    // ends a minute before it
    // web-9 has applied its rate of 2 in the minute that began 10 s before
    // the message was stored; the minute after it has room.
    fleet::rate_cap cap(2, length_s / 60);
    cap.took("web-9", (server_s - 10) * ns);
    cap.took("web-9", (server_s - 5) * ns);

    // The lifts on file: web-2's of 192.0.2.77 and an operator's of
    // 192.0.2.78, both at the server's time of the message.
    testsupport::TempDir dir;
    fleet::config cfg;
    cfg.minutes = length_s / 60;
    cfg.database = (dir.path() / "bans.db").string();
    fleet::lift_book lifts(cfg);
    ASSERT_TRUE(lifts.add({"web-2", "192.0.2.77", server_s * ns + 5, ""}));
    ASSERT_TRUE(lifts.add({"*", "192.0.2.78", server_s * ns + 5, ""}));

    using msg = fleet::inbound_message;
    using ctx = fleet::judge_context;
    const std::vector<row> rows = {
        {"a ban from another host", [](msg&, ctx&) {}, verdict_kind::apply, "", 0},
        {"no metadata", [](msg& m, ctx&) { m.has_metadata = false; }, verdict_kind::malformed,
         "no JetStream metadata"},
        {"not a ban subject", [](msg& m, ctx&) { m.subject = "tavro.bans.a.b"; },
         verdict_kind::malformed, "not a ban subject tavro.bans.HOST"},
        {"another kind's subject", [](msg& m, ctx&) { m.subject = "tavro.banz.web-2"; },
         verdict_kind::malformed, "not a ban subject"},
        {"this host's own", [](msg& m, ctx&) { m.subject = "tavro.bans.web-1"; },
         verdict_kind::own, ""},
        {"this host's own, malformed", [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-1";
             m.payload = "junk";
         },
         verdict_kind::own, ""},
        {"two fields", [](msg& m, ctx&) { m.payload = "192.0.2.9 1800000000"; },
         verdict_kind::malformed, "fields"},
        {"a byte not printable", [](msg& m, ctx&) { m.payload[3] = '\n'; },
         verdict_kind::malformed, "printable"},
        {"too long", [](msg& m, ctx&) { m.payload += std::string(300, ' '); },
         verdict_kind::malformed, "bytes"},
        {"no address", [](msg& m, ctx&) { m.payload = ban("192.0.2.9;id", server_s); },
         verdict_kind::malformed, "no address literal"},
        {"START over a day ahead",
         [](msg& m, ctx&) { m.payload = ban("192.0.2.9", server_s + 86401); },
         verdict_kind::implausible_start, "more than a day"},
        {"START over a day behind",
         [](msg& m, ctx&) { m.payload = ban("192.0.2.9", server_s - 86401); },
         verdict_kind::implausible_start, "more than a day"},
        {"in the future on this clock", [](msg&, ctx& c) { c.offset_ns = -31 * ns; },
         verdict_kind::in_future, "31 s in the future"},
        {"up to 30 s ahead is a start of now", [](msg&, ctx& c) { c.offset_ns = -30 * ns; },
         verdict_kind::apply, "", 0},
        {"ended on this clock",
         [](msg& m, ctx&) { m.payload = ban("192.0.2.9", server_s - length_s, length_s); },
         verdict_kind::ended, "ended 0 s ago"},
        {"waited on its origin",
         [](msg& m, ctx&) { m.payload = ban("192.0.2.9", server_s - 40, 40); },
         verdict_kind::apply, "", -40},
        {"this clock behind the server's",
         [](msg&, ctx& c) { c.offset_ns = 20 * ns; c.received_ns -= 20 * ns; },
         verdict_kind::apply, "", -20},
        {"on the allow list", [](msg& m, ctx&) { m.payload = ban("203.0.113.7", server_s); },
         verdict_kind::allowed, ""},
        {"held here to its end", [](msg& m, ctx&) { m.payload = ban("198.51.100.1", server_s); },
         verdict_kind::held, ""},
        {"held here, ending earlier",
         [](msg& m, ctx&) { m.payload = ban("198.51.100.2", server_s); }, verdict_kind::apply,
         "", 0},
        {"over its origin's cap", [](msg& m, ctx&) { m.subject = "tavro.bans.web-9"; },
         verdict_kind::over_cap, ""},
        {"junk over the cap, dropped unread",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-9";
             m.payload = "junk";
         },
         verdict_kind::over_cap, ""},
        {"over the cap in a pass too",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-9";
             c.pass = true;
         },
         verdict_kind::over_cap, ""},
        {"stored in the origin's next minute",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-9";
             m.server_ns += 51 * ns;
             c.received_ns += 51 * ns;
         },
         verdict_kind::apply, "", 51},
        {"stored in the minute before its first",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-9";
             m.server_ns -= 11 * ns;
             c.received_ns -= 11 * ns;
         },
         verdict_kind::apply, "", -11},
        {"this host's own in a pass is a ban",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-1";
             c.pass = true;
         },
         verdict_kind::apply, "", 0},
        {"this host's own in a pass, held here",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-1";
             m.payload = ban("198.51.100.1", server_s);
             c.pass = true;
         },
         verdict_kind::held, ""},
        {"this host's own in a pass, ended",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-1";
             m.payload = ban("192.0.2.9", server_s - length_s, length_s);
             c.pass = true;
         },
         verdict_kind::ended, "ended"},
        // Lifts, through the same checks where they apply.
        {"another host's lift",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9");
         },
         verdict_kind::lift, "", 0, "web-2"},
        {"a lift that waited on its origin",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9", 40);
         },
         verdict_kind::lift, "", -40, "web-2"},
        {"an operator's lift",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.operator.lift-all";
             m.payload = lift("2001:db8::9");
         },
         verdict_kind::lift, "", 0, "*"},
        {"this host's own lift", [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-1.lift";
             m.payload = lift("192.0.2.9");
         },
         verdict_kind::own, ""},
        {"this host's own lift in a pass, which judges the own bans it puts back",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-1.lift";
             m.payload = lift("192.0.2.9");
             c.pass = true;
         },
         verdict_kind::lift, "", 0, "web-1"},
        {"not a lift subject", [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.unlift";
             m.payload = lift("192.0.2.9");
         },
         verdict_kind::malformed, "not a ban subject"},
        {"a lift of an origin over its cap is not capped",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-9.lift";
             m.payload = lift("192.0.2.9");
         },
         verdict_kind::lift, "", 0, "web-9"},
        {"an operator's lift is not capped",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.operator.lift-all";
             m.payload = lift("192.0.2.9");
             c.cap = nullptr;
         },
         verdict_kind::lift, "", 0, "*"},
        {"a lift's payload without \"lift\"",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = "raise 192.0.2.9 0";
         },
         verdict_kind::malformed, "does not begin with \"lift\""},
        {"a lift of no address",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9;id");
         },
         verdict_kind::malformed, "no address literal"},
        {"a lift with two fields",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = "lift 192.0.2.9";
         },
         verdict_kind::malformed, "fields"},
        {"a lift with a byte not printable",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9");
             m.payload[4] = '\t';
         },
         verdict_kind::malformed, "printable"},
        {"a lift too long",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9") + std::string(300, ' ');
         },
         verdict_kind::malformed, "bytes"},
        {"a lift's WAITED over a day",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9", 86401);
         },
         verdict_kind::implausible_start, "more than a day"},
        {"a lift of bans that have all ended",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-2.lift";
             m.payload = lift("192.0.2.9", length_s);
         },
         verdict_kind::ended, "covers only bans that have ended"},
        {"a ban that a lift here covers",
         [](msg& m, ctx&) { m.payload = ban("192.0.2.77", server_s); }, verdict_kind::lifted, ""},
        {"a ban of another origin than the lift's",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-3";
             m.payload = ban("192.0.2.77", server_s);
         },
         verdict_kind::apply, "", 0},
        {"a ban that began after the lift",
         [](msg& m, ctx& c) {
             m.payload = ban("192.0.2.77", server_s + 1);
             m.server_ns += ns;
             c.received_ns += ns;
         },
         verdict_kind::apply, "", 1},
        {"a ban that an operator's lift covers",
         [](msg& m, ctx&) {
             m.subject = "tavro.bans.web-3";
             m.payload = ban("192.0.2.78", server_s);
         },
         verdict_kind::lifted, ""},
        {"this host's own ban in a pass, lifted",
         [](msg& m, ctx& c) {
             m.subject = "tavro.bans.web-1";
             m.payload = ban("192.0.2.78", server_s);
             c.pass = true;
         },
         verdict_kind::lifted, ""},
    };
    for (const row& r : rows) {
        fleet::inbound_message m;
        m.has_metadata = true;
        m.subject = "tavro.bans.web-2";
        m.payload = ban("192.0.2.9", server_s);
        m.server_ns = server_s * ns + 5;
        m.num_delivered = 1;
        fleet::judge_context c;
        c.host = "web-1";
        c.length_s = length_s;
        c.received_ns = server_s * ns + 5;
        c.allow = &allow;
        c.applied = &held;
        c.cap = &cap;
        c.lifts = &lifts;
        r.change(m, c);
        const fleet::verdict v = fleet::judge(fleet::decoded(m), c);
        EXPECT_EQ(v.kind, r.kind) << r.what << ": " << v.why;
        EXPECT_NE(v.why.find(r.why), std::string::npos) << r.what << ": " << v.why;
        if (r.kind == verdict_kind::apply) {
            const std::int64_t here_now = c.received_ns / ns;
            EXPECT_EQ(v.start, server_s + r.start) << r.what;
            EXPECT_LE(v.start, here_now) << r.what;
            EXPECT_EQ(v.end, v.start + length_s) << r.what;
        }
        if (r.kind == verdict_kind::lift) {
            EXPECT_EQ(v.lift.scope, r.scope) << r.what;
            EXPECT_EQ(v.lift.at_ns, (server_s + r.start) * ns + 5) << r.what;
            EXPECT_EQ(v.lift.address, quorvel::canonical_address(v.ban.address)) << r.what;
        }
    }
    // Judging changes nothing: the cap is as full as before.
    EXPECT_FALSE(cap.has_room("web-9", server_s * ns));
    EXPECT_TRUE(cap.has_room("web-2", server_s * ns));
}

// An agent of the previous version reads a message with origin_of and
// parse_payload alone: both refuse every lift, so it drops one as malformed
// and never takes it for a ban.
TEST(OlderAgent, DropsEveryLift)
{
    for (const std::string& subject :
         {fleet::lift_subject_of("web-2"), fleet::lift_all_subject()})
        EXPECT_FALSE(fleet::origin_of(subject)) << subject;
    for (const char* address : {"192.0.2.9", "2001:db8::9", "::ffff:192.0.2.9"}) {
        // The payload has three fields, just as a ban has, so counting fields does not stop it.
        // What does is the word "lift" standing where the older parser expects the address.
        const std::string payload = lift(address, 30);
        std::string why;
        EXPECT_FALSE(fleet::parse_payload(payload, why)) << payload;
        // The exact reason is compared, to prove the refusal comes from the address check and
        // holds for IPv4, IPv6 and IPv4-mapped addresses alike.
        EXPECT_EQ(why, "no address literal in the payload") << payload;
    }
}

}  // namespace
