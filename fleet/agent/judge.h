// The checks on a received message: one pure function, `judge`, which gives
// a verdict and acts on nothing. Every check comes before the manager sees
// anything.
#pragma once

#include "agent/decoded.h"
#include "agent/rate_cap.h"
#include "books/coverage.h"
#include "books/lift_book.h"
#include "tavro_fleet.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::fleet {

enum class verdict_kind {
    own,                // one of this host's: skipped (a clock sample)
    malformed,          // no metadata, no subject of the fleet's, or a bad payload
    implausible_start,  // START more than a day from the server's time
    in_future,          // the ban starts in the future on this clock
    ended,              // the ban is over on this clock
    allowed,            // the address is on the allow list
    held,               // a record here reaches the ban's end already
    over_cap,           // a ban over its origin's rate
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
    ban_message ban;          // once the payload is read: a ban's fields, or a lift's address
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
// flood over it costs no more than this: its payload is not read), the
// payload is exactly "ADDRESS START WAITED", START is within a day of the
// server's time, the start converted to this clock is neither in the future
// nor over, no lift here covers it, the address is not on the allow list, no
// record here reaches its end already. The first that fails gives the
// verdict. Outside a pass, a message of this host's own is `own` once its
// subject is read, and a pass does not cap this host's own. A lift goes
// through the same checks where they apply, the cap aside (a host's lifts
// end only its own bans, which the cap has bounded): the subject, the
// payload "lift ADDRESS WAITED", WAITED within a day, and a lift whose bans
// have all ended is `ended`; this host's own lifts are `own` outside a pass.
// Changes nothing but what `d` keeps of its payload once read.
verdict judge(const decoded& d, const judge_context& c);

}  // namespace quorvel::fleet
