// A ban's and a lift's time on the server's clock, without a server: the
// header that carries a ban's WAITED in milliseconds, read strictly off a
// real message and preferred only when it agrees with the payload's WAITED,
// so that a ban made 60 ms after a lift is not taken for one before it; and
// the books' times that are not yet known (unplaced), which cover nothing
// until they are placed, and the outbox's moments, kept through a rewrite.
#include "agent/judge.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "books/outbox.h"
#include "engine/stream_message.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include "../scratch.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

namespace fleet = quorvel::fleet;
using fleet::verdict_kind;

constexpr std::int64_t ns = 1000000000;
constexpr std::int64_t ms = 1000000;
constexpr std::int64_t server_s = 1800000000;  // the server's time of the messages

// A ban of web-2 from `start`, stored at `server_ns`, as the engine hands it
// over: its payload with WAITED `waited`, and its header's text when it has
// one.
fleet::inbound_message ban_message(std::int64_t server_ns, std::int64_t start,
                                   std::int64_t waited, const std::optional<std::string>& header)
{
    natsMsg* raw = nullptr;
    const std::string payload = fleet::payload_of({"192.0.2.9", start, waited});
    EXPECT_EQ(natsMsg_Create(&raw, "tavro.bans.web-2", nullptr, payload.data(),
                             static_cast<int>(payload.size())),
              NATS_OK);
    const fleet::message_ptr msg(raw);
    if (header) {
        EXPECT_EQ(natsMsgHeader_Set(msg.get(), fleet::waited_ms_header, header->c_str()), NATS_OK);
    }
    fleet::inbound_message m = fleet::decode(msg.get());
    m.has_metadata = true;
    m.server_ns = server_ns;
    m.num_delivered = 1;
    return m;
}

fleet::config config_in(const testsupport::TempDir& dir)
{
    fleet::config cfg;
    cfg.minutes = 10;
    cfg.database = (dir.path() / "bans.db").string();
    return cfg;
}

TEST(WaitedMs, TheHeaderIsPreferredWhenItAgreesWithWaited)
{
    struct row {
        const char* what;
        std::optional<std::string> header;
        std::int64_t waited_ms;  // what the ban is taken to have waited
    };
    const std::vector<row> rows = {
        {"no header, as an agent of the previous version sends", std::nullopt, 1000},
        {"milliseconds within WAITED's second", "1940", 1940},
        {"the whole second", "1000", 1000},
        {"another second than WAITED's", "2000", 1000},
        {"a sign", "+1940", 1000},
        {"a blank", "1940 ", 1000},
        {"not digits", "1.94e3", 1000},
        {"empty", "", 1000},
        {"more than 18 digits", "0000000000000001940", 1000},
    };
    for (const row& r : rows) {
        const fleet::inbound_message m = ban_message(server_s * ns, server_s - 1, 1, r.header);
        std::string why;
        const auto b = fleet::read_ban_payload(m.payload, m.waited_ms, why);
        ASSERT_TRUE(b) << r.what << ": " << why;
        EXPECT_EQ(b->waited, 1) << r.what;
        EXPECT_EQ(b->waited_ms, r.waited_ms) << r.what;
        EXPECT_EQ(fleet::made_on_server_ns(fleet::decoded(m)), server_s * ns - r.waited_ms * ms)
            << r.what;
    }
    // The payload alone, as an agent of the previous version reads it.
    std::string why;
    const auto old =
        fleet::parse_payload(ban_message(server_s * ns, server_s - 1, 1, "1940").payload, why);
    ASSERT_TRUE(old) << why;
    EXPECT_EQ(old->waited, 1);
}

// A lift at .90 of the server's second, and a ban of its origin made 60 ms
// after it, published at 3.02: its WAITED of 2 and its header's 2060 ms put
// its start after the lift. An origin of the previous version counted its
// WAITED of 3 from its start's second, and put it 0.88 s before.
TEST(WaitedMs, ABanMadeAfterALiftIsNotCoveredByIt)
{
    testsupport::TempDir dir;
    const fleet::config cfg = config_in(dir);
    fleet::lift_book lifts(cfg);
    ASSERT_TRUE(lifts.add({"web-2", "192.0.2.9", server_s * ns + 900 * ms, ""}));
    const std::int64_t stored_ns = (server_s + 3) * ns + 20 * ms;
    struct row {
        const char* what;
        std::int64_t waited;
        std::optional<std::string> header;
        verdict_kind kind;
    };
    for (const row& r : {row{"this version's", 2, "2060", verdict_kind::apply},
                         row{"the previous version's", 3, std::nullopt, verdict_kind::lifted}}) {
        const fleet::inbound_message m = ban_message(stored_ns, server_s, r.waited, r.header);
        fleet::judge_context c;
        c.host = "web-1";
        c.length_s = 600;
        c.received_ns = stored_ns;
        c.lifts = &lifts;
        const fleet::verdict v = fleet::judge(fleet::decoded(m), c);
        EXPECT_EQ(v.kind, r.kind) << r.what << ": " << v.why;
        EXPECT_EQ(v.began_ns, stored_ns - (r.header ? 2060 * ms : r.waited * ns)) << r.what;
    }
}

// A local lift made before the clock was known: on file with its moment and
// no time, covering nothing and waited for, until the clock places it; its
// publication's time then replaces that, and it goes from the file in time.
TEST(Unplaced, ALiftCoversNothingUntilItIsPlaced)
{
    testsupport::TempDir dir;
    const fleet::config cfg = config_in(dir);
    const std::int64_t made = server_s * ns + 300 * ns;  // this host's clock, 300 s ahead
    {
        fleet::lift_book lifts(cfg);
        ASSERT_TRUE(lifts.add({"*", "192.0.2.9", fleet::lift_book::unplaced, "00ff", made}));
        // Never a no-op, though a lift of the address is on file.
        ASSERT_TRUE(lifts.add({"*", "192.0.2.9", fleet::lift_book::unplaced, "01ff", made + ms}));
        EXPECT_FALSE(lifts.covers("web-2", "192.0.2.9", server_s * ns - 60 * ns));
        EXPECT_TRUE(lifts.has_unplaced("192.0.2.9"));
        EXPECT_FALSE(lifts.has_unplaced("192.0.2.10"));
    }
    EXPECT_EQ(testsupport::read_file(dir.path() / "bans.db.lifts"),
              "* 192.0.2.9 0 00ff " + std::to_string(made) + "\n* 192.0.2.9 0 01ff " +
                  std::to_string(made + ms) + "\n");
    fleet::lift_book lifts(cfg);
    ASSERT_EQ(lifts.unsent().size(), 2U);
    EXPECT_EQ(lifts.unsent()[0].made_ns, made);
    // Sent with no time known, it keeps its moment ("-" for its token), and
    // stays on file.
    lifts.sent(lifts.unsent()[0], fleet::lift_book::unplaced);
    EXPECT_EQ(testsupport::lines_of(testsupport::read_file(dir.path() / "bans.db.lifts"))[0],
              "* 192.0.2.9 0 - " + std::to_string(made));
    lifts.prune(server_s * ns + 3600 * ns);
    EXPECT_EQ(lifts.all().size(), 2U);
    // The clock is known, 300 s behind this host's: both are placed, the
    // unsent one keeping its moment and token for its publication.
    lifts.place(-300 * ns);
    EXPECT_FALSE(lifts.has_unplaced("192.0.2.9"));
    EXPECT_TRUE(lifts.covers("web-2", "192.0.2.9", server_s * ns));
    EXPECT_FALSE(lifts.covers("web-2", "192.0.2.9", server_s * ns + 2 * ms));
    EXPECT_EQ(testsupport::read_file(dir.path() / "bans.db.lifts"),
              "* 192.0.2.9 " + std::to_string(server_s * ns) + "\n* 192.0.2.9 " +
                  std::to_string(server_s * ns + ms) + " 01ff " + std::to_string(made + ms) + "\n");
    // Its publication's time replaces the placing.
    lifts.sent(lifts.unsent()[0], server_s * ns + 5 * ms);
    EXPECT_TRUE(lifts.covers("web-2", "192.0.2.9", server_s * ns + 5 * ms));
    EXPECT_TRUE(lifts.unsent().empty());

    for (const char* bad : {"* 192.0.2.9 0", "* 192.0.2.9 0 00ff", "* 192.0.2.9 1 00ff 0",
                            "* 192.0.2.9 1 xyz 5", "* 192.0.2.9 1 - 5 6"}) {
        testsupport::write_file(dir.path() / "bans.db.lifts", std::string(bad) + "\n");
        EXPECT_THROW(fleet::lift_book::read(cfg), std::runtime_error) << bad;
    }
}

// A ban of this host's own made before the clock was known: covered by a
// lift done here now, by no lift of a given time, and placed by its
// publication's time (its own start's, or an unplaced one's within the
// slack, which stands for it).
TEST(Unplaced, ABanIsCoveredOnlyByALiftDoneNowUntilItIsPlaced)
{
    testsupport::TempDir dir;
    const fleet::config cfg = config_in(dir);
    // The ledger forgets what has ended on this host's clock: a start of now.
    const auto start = static_cast<std::int64_t>(std::time(nullptr));
    fleet::ledger origins(cfg, {{"192.0.2.9", start}});
    ASSERT_TRUE(origins.note("192.0.2.9", "web-1", start, fleet::ledger::unplaced));
    std::vector<fleet::ledger::entry> left;
    EXPECT_TRUE(origins.covered("192.0.2.9", "*", start * ns + 3600 * ns, left).empty());
    EXPECT_EQ(origins.covered("192.0.2.9", "*", fleet::ledger::now_held, left).size(), 1U);
    EXPECT_TRUE(origins.has_unplaced("192.0.2.9", "web-1"));
    EXPECT_TRUE(origins.has_unplaced("192.0.2.9", "*"));
    EXPECT_FALSE(origins.has_unplaced("192.0.2.9", "web-2"));
    EXPECT_FALSE(origins.place("192.0.2.9", "web-2", start, start * ns));
    EXPECT_TRUE(origins.place("192.0.2.9", "web-1", start + 1, start * ns + 7));
    EXPECT_FALSE(origins.has_unplaced("192.0.2.9", "*"));
    EXPECT_EQ(origins.covered("192.0.2.9", "web-1", start * ns + 7, left).size(), 1U);
    EXPECT_TRUE(origins.covered("192.0.2.9", "web-1", start * ns + 6, left).empty());
    EXPECT_EQ(testsupport::read_file(dir.path() / "bans.db.origins"),
              "web-1 192.0.2.9 " + std::to_string(start) + " " + std::to_string(start * ns + 7) +
                  "\n");
}

// The outbox keeps each ban's moment; a line of the previous version is read
// with the start of its second, and a bad line names its line.
TEST(Outbox, KeepsEachBansMoment)
{
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "bans.db.outbox").string();
    ASSERT_TRUE(fleet::outbox::write(path, {{{"192.0.2.9", server_s}, server_s * ns + 60 * ms},
                                            {{"2001:db8::9", server_s + 1}, server_s * ns + ns}}));
    EXPECT_EQ(testsupport::read_file(path),
              "192.0.2.9-1800000000 1800000000060000000\n2001:db8::9-1800000001 "
              "1800000001000000000\n");
    testsupport::write_file(path, testsupport::read_file(path) + "192.0.2.10-1800000002\n");
    const std::vector<fleet::outbox::waiting> back = fleet::outbox::read(path);
    ASSERT_EQ(back.size(), 3U);
    EXPECT_EQ(back[0].ban.ip, "192.0.2.9");
    EXPECT_EQ(back[0].made_ns, server_s * ns + 60 * ms);
    EXPECT_EQ(back[2].ban.start, server_s + 2);
    EXPECT_EQ(back[2].made_ns, (server_s + 2) * ns);
    for (const char* bad : {"192.0.2.9-1800000000 ", "192.0.2.9-1800000000 x", "192.0.2.9 1-2"}) {
        testsupport::write_file(path, "192.0.2.9-1800000000\n" + std::string(bad) + "\n");
        try {
            fleet::outbox::read(path);
            ADD_FAILURE() << bad;
        } catch (const fleet::config_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + ":2: ", 0), 0U) << e.what();
        }
    }
}

}  // namespace
