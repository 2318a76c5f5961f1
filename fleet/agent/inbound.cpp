// A received message acted on: the manager's ban, a lift, the lines.
#include "agent/inbound.h"

#include "common/output.h"
#include "common/time_units.h"
#include "wire/fleet_wire.h"

#include <algorithm>

namespace quorvel::fleet {

inbound::inbound(const config& cfg, tavro& manager, coverage& applied, server_clock& clock,
                 rate_cap& cap, ledger& origins, lift_book& lifts, lifting& lifter,
                 timings* observe)
    : cfg_(cfg), manager_(manager), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      applied_(applied), clock_(clock), cap_(cap), origins_(origins), lifts_(lifts),
      lifter_(lifter), observe_(observe)
{
}

verdict inbound::judged(const decoded& d, std::int64_t received_ns, bool pass)
{
    judge_context c;
    c.host = cfg_.host;
    c.length_s = length_s_;
    c.offset_ns = clock_.offset_ns();
    c.received_ns = received_ns;
    c.pass = pass;
    c.allow = &cfg_.allow;
    c.applied = &applied_;
    c.cap = &cap_;
    c.lifts = &lifts_;
    verdict v = judge(d, c);
    // The cap counts every message on another host's ban subject delivered
    // for the first time, whatever it holds, and a pass's only when it
    // applies one; lifts are not its.
    const bool peer = !v.origin.empty() && v.origin != cfg_.host &&
                      d.subject()->kind == message_kind::ban;
    if (peer && v.kind != verdict_kind::over_cap &&
        (v.kind == verdict_kind::apply || (!pass && d.raw().num_delivered == 1)))
        cap_.took(v.origin, d.raw().server_ns);
    return v;
}

bool inbound::waits_for_own_time(const verdict& v)
{
    if (clock_.known())
        lifts_.place(clock_.offset_ns());
    switch (v.kind) {
    case verdict_kind::apply:
    case verdict_kind::held:
        return lifts_.has_unplaced(v.ban.address);
    case verdict_kind::lift:
        return origins_.has_unplaced(v.lift.address, v.lift.scope);
    default:
        return false;
    }
}

void inbound::note_origin(const verdict& v)
{
    origins_.note(v.ban.address, v.origin, v.start, v.began_ns);
}

inbound::outcome inbound::apply(const verdict& v, std::int64_t now)
{
    // With a record of the address whose rule is in force, ufw skips the
    // rule, so the manager's false is what a second record gets.
    const bool beside = applied_.in_force(v.ban.address, now);
    // On file before the record, so that no record's origin is lost.
    note_origin(v);
    const std::int64_t asked_ns = now_ns();
    const bool ok = manager_.ban_since(v.ban.address, v.start);
    if (observe_ != nullptr)
        observe_->firewall_command(static_cast<double>(now_ns() - asked_ns) / ns_per_s);
    applied_.note(v.ban.address, v.end);
    if (ok || beside)
        applied_.confirm(v.ban.address, v.end);
    return {ok || beside ? "" : " (the firewall or the file failed)",
            !ok && beside ? ", beside a ban of it held here" : ""};
}

inbound::lift_done inbound::lift(const verdict& v, const char* prefix)
{
    const lifting::done d = lifter_.apply(v.lift);
    const std::string who = v.origin.empty() ? "every host (an operator's lift)" : v.origin;
    if (!d.recorded || d.outcome == tavro::lift_outcome::kept) {
        say_error(std::string(prefix) + "lift of " + v.ban.address + " from " + who +
                  " not done here: " +
                  (d.recorded ? "the firewall refused the delete or gave no answer"
                              : "its record cannot be written") +
                  "; it comes again");
        return {false, true};
    }
    if (d.outcome == tavro::lift_outcome::not_held)
        return {true, false};
    {
        const scoped_lock lock(mutex_);
        ++figures_.lifted;
    }
    say(std::string(prefix) + "lifted" +
        (d.outcome == tavro::lift_outcome::failed ? " (the firewall or the file failed)" : "") +
        " " + v.ban.address + " from " + who);
    return {true, true};
}

inbound::delivery inbound::delivered(const decoded& d, bool batch_live)
{
    const std::int64_t received_ns = now_ns();
    if (live_sample(d, batch_live, cfg_.host))
        clock_.sample(d.raw().server_ns, received_ns);
    verdict v;
    {
        // A ban judged is banned before any lift begins.
        const scoped_lock ordered(lifter_.order);
        v = judged(d, received_ns, false);
        if (waits_for_own_time(v)) {
            say("not yet applied: " + v.ban.address + " from " +
                (v.origin.empty() ? "an operator" : v.origin) +
                " comes again once this host's own ban or lift of it has its time");
            return {v.kind, false, false};
        }
        count(v, d.raw(), false);
        const std::int64_t now = received_ns / ns_per_s;
        switch (v.kind) {
        case verdict_kind::malformed:
        case verdict_kind::implausible_start:
        case verdict_kind::in_future:
        case verdict_kind::ended:
            drops_.dropped(d.raw().shown, v.why);
            break;
        case verdict_kind::allowed:
            say("not applied: " + v.ban.address + " from " + v.origin + " is on the allow list");
            break;
        case verdict_kind::lifted:
            say("not applied: " + v.ban.address + " from " + v.origin + " was lifted");
            break;
        case verdict_kind::held:
            note_origin(v);
            say("already banned here: " + v.ban.address + " from " + v.origin);
            break;
        case verdict_kind::apply: {
            const outcome o = apply(v, now);
            // From the publication, as the server stamped it, on this clock.
            if (observe_ != nullptr)
                observe_->ban_delay(
                    static_cast<double>(now_ns() - (d.raw().server_ns - clock_.offset_ns())) /
                    ns_per_s);
            say("applied" + o.how + " " + v.ban.address + " from " + v.origin + o.held_here +
                ", ends in " + std::to_string(v.end - now) + " s");
            break;
        }
        case verdict_kind::lift:
        case verdict_kind::own:
        case verdict_kind::over_cap:
            break;
        }
    }
    if (v.kind == verdict_kind::lift) {
        const lift_done l = lift(v, "");
        return {v.kind, l.settled, l.changed};
    }
    return {v.kind, true, v.kind == verdict_kind::apply};
}

inbound::found_as inbound::found(const decoded& d, std::uint64_t seq, bool lifted_at_stop)
{
    const std::int64_t received_ns = now_ns();
    verdict v;
    outcome o;
    {
        const scoped_lock ordered(lifter_.order);
        v = judged(d, received_ns, true);
        // A later pass, or the delivery, takes it.
        if (waits_for_own_time(v))
            return found_as::nothing;
        count(v, d.raw(), true);
        if (v.kind == verdict_kind::held)
            note_origin(v);
        if (v.kind == verdict_kind::apply)
            o = apply(v, received_ns / ns_per_s);
    }
    if (v.kind == verdict_kind::lift)
        lift(v, "reconcile: ");
    if (v.kind != verdict_kind::apply)
        return found_as::nothing;
    const std::int64_t now = received_ns / ns_per_s;
    const std::string tail = " (stream sequence " + std::to_string(seq) + "), ends in " +
                             std::to_string(v.end - now) + " s";
    if (v.origin == cfg_.host) {
        say("reconcile: re-applied" + o.how + " " + v.ban.address + o.held_here +
            ", a ban of this host that its last stop lifted" + tail);
        return found_as::reapplied;
    }
    if (lifted_at_stop) {
        say("reconcile: re-applied" + o.how + " " + v.ban.address + " from " + v.origin +
            o.held_here + ", which this host's last stop lifted" + tail);
        return found_as::reapplied;
    }
    say("reconcile: applied" + o.how + " " + v.ban.address + " from " + v.origin + o.held_here +
        ", which consumer " + cfg_.host + " missed" + tail);
    return found_as::missed;
}

void inbound::count(const verdict& v, const inbound_message& m, bool found)
{
    bool first = true;
    {
        const scoped_lock lock(mutex_);
        // A message judged again (a pass after the cap's drop, a delivery
        // after the lifts read ahead, a delivery that comes again) keeps the
        // verdict it was counted with.
        first = !m.has_metadata || !judged_.contains(m.stream_seq);
        if (first)
            ++figures_.verdicts[static_cast<std::size_t>(v.kind)];
        if (m.has_metadata)
            judged_.insert(m.stream_seq);
        if (v.kind == verdict_kind::apply) {
            ++figures_.applied;
            if (found)
                ++figures_.found;
        }
    }
    // The cap's drops by origin are the same drops, a pass's without a line.
    if (first && v.kind == verdict_kind::over_cap)
        cap_.refused(v.origin, found);
}

inbound::figures inbound::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
