// The inbound path of a received message: decode it, judge it, act on the
// verdict. Every check comes before the manager sees anything, and the
// checks are one pure function, `judge`.
#pragma once

#include "books/coverage.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "agent/lifting.h"
#include "engine/stream_message.h"
#include "agent/rate_cap.h"
#include "agent/server_clock.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace quorvel::fleet {

// Whether `m` is another host's and may be a live sample of the clock, in a
// batch that `live_window` found live: the last of it, delivered the first
// time.
bool live_sample(const inbound_message& m, bool batch_live, const std::string& host);

enum class verdict_kind {
    own,                // one of this host's: skipped (a clock sample)
    malformed,          // no metadata, no subject of the fleet's, or a bad payload
    implausible_start,  // START more than a day from the server's time
    in_future,          // the ban starts in the future on this clock
    ended,              // the ban is over on this clock
    allowed,            // the address is on the allow list
    held,               // a record here reaches the ban's end already
    over_cap,           // the origin is over its rate
    apply,              // ban it here
    lifted,             // a lift here covers the ban
    lift,               // a lift: end here the bans that it covers
};
constexpr std::size_t verdict_kinds = 11;
// The kind's name in figures: "own", "malformed", "implausible_start", ...
const char* name_of(verdict_kind kind);
// Whether the kind drops a received message: neither this host's own nor
// one acted on (a ban applied, a lift done), for the figures of drops.
constexpr bool is_drop(verdict_kind kind)
{
    return kind != verdict_kind::own && kind != verdict_kind::apply && kind != verdict_kind::lift;
}

struct verdict {
    verdict_kind kind = verdict_kind::malformed;
    std::string why;          // for a drop: its reason, as the line says it
    std::string origin;       // from the subject, once it is known
    bool parsed = false;      // whether `ban` holds the payload
    ban_message ban;
    std::int64_t start = 0;   // apply: the record's start on this clock
    std::int64_t end = 0;     // apply, held: the ban's end on this clock
    std::int64_t began_ns = 0;  // a ban's start on the server's clock
    lift_book::lift lift;     // lift: what it covers
};

// What the checks know besides the message.
struct judge_context {
    std::string host;
    std::int64_t length_s = 0;
    std::int64_t offset_ns = 0;    // server_clock's
    std::int64_t received_ns = 0;  // this host's clock when the message came
    // A reconciliation pass: this host's own bans are judged as any other
    // host's (its last stop lifted them) and are not capped.
    bool pass = false;
    const allow_list* allow = nullptr;
    const coverage* applied = nullptr;
    const rate_cap* cap = nullptr;
    const lift_book* lifts = nullptr;
};

// The checks, in order: metadata, the subject names the origin, the origin
// is within its cap for the minute the server stored the message in (so a
// flood over it costs no more than this), the payload is exactly "ADDRESS
// START WAITED", START is within a day of the server's time, the start
// converted to this clock is neither in the future nor over, no lift here
// covers it, the address is not on the allow list, no record here reaches
// its end already. The first that fails gives the verdict. Outside a pass, a
// message of this host's own is `own` once its subject is read, and a pass
// does not cap this host's own. A lift goes through the same checks where
// they apply: the subject, the cap (a host's lifts, not the operator's), the
// payload "lift ADDRESS WAITED", WAITED within a day, and a lift whose bans
// have all ended is `ended`; this host's own lifts are `own` outside a pass.
// Changes nothing.
verdict judge(const inbound_message& m, const judge_context& c);

// The lines of dropped messages: the first of each subject at once, then a
// count, at most one line a minute for it, so that a flood of junk costs no
// line a message. The consumer thread's.
class drop_lines {
public:
    void dropped(const std::string& subject, const std::string& why);
    // One line for each subject with drops not yet told, when its minute is
    // over; `all`: now.
    void report(bool all);

private:
    using steady = std::chrono::steady_clock;
    struct subject_drops {
        std::uint64_t untold = 0;
        std::uint64_t total = 0;
        std::string last_why;
        steady::time_point told{};
    };
    // Subjects are outside input: past this many, the rest share one entry.
    static constexpr std::size_t max_subjects = 1024;
    std::map<std::string, subject_drops> subjects_;
};

// Acts on verdicts: the manager's ban, the coverage, the cap, the clock's
// own samples, and the lines. The consumer thread's.
class inbound {
public:
    // `observe`, when given, hears each ban's firewall command and each
    // delivered ban's delay.
    inbound(const config& cfg, tavro& manager, coverage& applied, server_clock& clock,
            rate_cap& cap, ledger& origins, lift_book& lifts, lifting& lifter,
            timings* observe = nullptr);

    // A message the durable consumer delivered, in a batch that may be live,
    // and whether it is settled: the caller acks it then, and leaves it to
    // come again when not (a lift not yet done here).
    struct delivery {
        verdict_kind kind;
        bool settled;
    };
    delivery delivered(const inbound_message& m, bool batch_live);

    // What a pass did with a message it found.
    enum class found_as {
        nothing,     // not applied: it failed a check, or is held here; or a lift
        missed,      // applied: the durable consumer of this run passed it over
        reapplied,   // applied: a ban that this host's last stop lifted
    };
    // A message that a reconciliation pass found at stream sequence `seq`,
    // which the durable consumer did not deliver in this run: drops are
    // quiet. `lifted_at_stop`: the address was among the records that this
    // host's last stop lifted. This host's own bans are re-applied.
    found_as found(const inbound_message& m, std::uint64_t seq, bool lifted_at_stop);

    struct figures {
        std::uint64_t applied = 0;  // by delivery or by a pass
        std::uint64_t found = 0;    // by a pass: missed, or lifted by the last stop
        std::uint64_t lifted = 0;   // other hosts' lifts that ended records here
        std::array<std::uint64_t, verdict_kinds> verdicts{};  // by kind
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);
    // The drop lines that wait for their minute; `all` at the stop.
    void report_drops(bool all) { drops_.report(all); }

private:
    // Judges `m` with what this host knows now, and takes the verdict's
    // toll: the cap's count, the clock's sample of an own ban back.
    verdict judged(const inbound_message& m, std::int64_t received_ns, bool pass);
    // Bans it with the manager; the line's words for how it went.
    struct outcome {
        std::string how;        // "" or " (the firewall or the file failed)"
        std::string held_here;  // "" or ", beside a ban of it held here"
    };
    outcome apply(const verdict& v, std::int64_t now) TAVRO_REQUIRES(lifter_.order);
    // Notes a ban that is held here, or is about to be, in the ledger.
    void note_origin(const verdict& v);
    // Does a lift here; false when it is not done and must come again.
    bool lift(const verdict& v, const char* prefix);
    void count(const verdict& v, bool found) TAVRO_EXCLUDES(mutex_);

    const config& cfg_;
    tavro& manager_;
    const std::int64_t length_s_;
    coverage& applied_;
    server_clock& clock_;
    rate_cap& cap_;
    ledger& origins_;
    lift_book& lifts_;
    lifting& lifter_;
    timings* const observe_;
    drop_lines drops_;

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
