// A lift done on this host.
#include "agent/lifting.h"

#include "address.h"
#include "common/time_units.h"
#include "tavro_fleet.h"

#include <algorithm>

namespace quorvel::fleet {

lifting::lifting(const config& cfg, tavro& manager, coverage& applied, ledger& origins,
                 lift_book& book)
    : cfg_(cfg), manager_(manager), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      applied_(applied), origins_(origins), book_(book)
{
}

// The order keeps every step safe to cut short: the lift on file first, so
// that a kill at any later moment is followed by the lift again (a delivery
// that comes again, or redo_on_start); the ledger last, so that until the
// manager is done its entries still say whose the records are.
lifting::done lifting::apply(const lift_book::lift& l, bool local)
{
    done d;
    const scoped_lock one_at_a_time(order);
    std::vector<ledger::entry> left;
    const std::int64_t reach = local ? ledger::now_held : l.at_ns;
    const std::vector<ledger::entry> covered = origins_.covered(l.address, l.scope, reach, left);
    // Nothing here that it ends: no ban of its scope, and no record of the
    // address but those of other origins' bans. Noted, not filed, so that a
    // host's flood of lifts costs the others no file write a lift.
    if (!local && covered.empty() &&
        (!left.empty() || !applied_.held(l.address, now_ns() / ns_per_s))) {
        book_.note(l);
        d.recorded = true;
        return d;
    }
    if (!local && !book_.add(l))
        return d;
    d.recorded = true;
    for (const ledger::entry& e : covered) {
        const std::string origin = e.origin.empty() ? "unknown" : e.origin;
        d.own = d.own || origin == cfg_.host;
        if (origin != cfg_.host && std::find(d.others.begin(), d.others.end(), origin) == d.others.end())
            d.others.push_back(origin);
    }
    if (left.empty()) {
        d.outcome = manager_.lift(l.address);
    } else {
        // Every ban lasts the ban length, so the latest start of those that
        // stay is the end the address keeps.
        std::int64_t latest = left.front().start;
        for (const ledger::entry& e : left)
            latest = std::max(latest, e.start);
        bool reached = false;
        for (const _ban& r : manager_.records())
            if (canonical_address(r.ip) == l.address && r.start + coverage::slack_s >= latest)
                reached = true;
        // A ban that was held by a record this lift ends gets its own first,
        // so that the rule stays in force throughout.
        if (!reached)
            manager_.ban_since(l.address, latest);
        d.outcome = manager_.lift_started_after(l.address, latest + coverage::slack_s);
    }
    applied_.forget(l.address);
    // Nothing held and nothing left: no record to note, and no copy of them
    // for a lift of an address this host never had.
    const bool any = d.outcome != tavro::lift_outcome::not_held || !left.empty();
    for (const _ban& r : any ? manager_.records() : std::vector<_ban>())
        if (canonical_address(r.ip) == l.address)
            applied_.note(l.address, r.start + length_s_);
    if (d.outcome != tavro::lift_outcome::kept) {
        std::vector<ledger::entry> ignored;
        origins_.remove_covered(l.address, l.scope, reach, ignored);
    }
    return d;
}

void lifting::redo_on_start(std::int64_t offset_ns)
{
    const std::vector<_ban> records = manager_.records();
    for (const lift_book::lift& l : book_.all()) {
        if (l.scope != "*" || l.at_ns == lift_book::unplaced)
            continue;
        const bool before = std::any_of(records.begin(), records.end(), [&](const _ban& r) {
            return canonical_address(r.ip) == l.address &&
                   r.start * ns_per_s + offset_ns <= l.at_ns;
        });
        if (before)
            apply(l);
    }
}

}  // namespace quorvel::fleet
