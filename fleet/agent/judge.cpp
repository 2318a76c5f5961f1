// The checks on a received message.
#include "agent/judge.h"

#include "common/time_units.h"

#include <algorithm>

namespace quorvel::fleet {

namespace {

// How far in the future a received start may lie, after the conversion to
// this host's clock, before it is refused: one-way delays and the
// whole-second rounding stay well below it.
constexpr std::int64_t future_tolerance_s = 30;
// A payload's START against the server's time of the message: the origin's
// clock may be off by this much (either way) before the field is refused.
constexpr std::int64_t start_plausible_s = 86400;

verdict drop(verdict v, verdict_kind kind, std::string why)
{
    v.kind = kind;
    v.why = std::move(why);
    return v;
}

}  // namespace

const char* name_of(verdict_kind kind)
{
    switch (kind) {
    case verdict_kind::own:
        return "own";
    case verdict_kind::malformed:
        return "malformed";
    case verdict_kind::implausible_start:
        return "implausible_start";
    case verdict_kind::in_future:
        return "in_future";
    case verdict_kind::ended:
        return "ended";
    case verdict_kind::allowed:
        return "allowed";
    case verdict_kind::held:
        return "held";
    case verdict_kind::over_cap:
        return "over_cap";
    case verdict_kind::apply:
        return "apply";
    case verdict_kind::lifted:
        return "lifted";
    case verdict_kind::lift:
        return "lift";
    }
    return "?";
}

namespace {

// judge's checks of a lift, once its subject is read.
verdict judge_lift(const decoded& d, const judge_context& c, verdict v)
{
    // Not capped: a host's lifts end only its own bans, which the cap has
    // bounded already, and a lift dropped here would leave them in force.
    const bool own = !v.origin.empty() && v.origin == c.host;
    const payload_read& p = d.payload();
    if (!p.lift)
        return drop(v, verdict_kind::malformed, p.why);
    const lift_read& l = *p.lift;
    v.ban.address = l.address.text;
    // A pass takes this host's own lifts too: the bans it puts back are
    // this host's as well.
    if (own && !c.pass) {
        v.kind = verdict_kind::own;
        return v;
    }
    if (l.waited_ms > start_plausible_s * 1000)
        return drop(v, verdict_kind::implausible_start,
                    "WAITED " + std::to_string(l.waited_ms) + " ms is more than a day");
    v.lift = {v.origin.empty() ? "*" : v.origin, l.address.canonical,
              *made_on_server_ns(d), ""};
    if ((v.lift.at_ns - c.offset_ns) / ns_per_s + c.length_s <= c.received_ns / ns_per_s)
        return drop(v, verdict_kind::ended,
                    "the lift of " + l.address.text + " covers only bans that have ended");
    v.kind = verdict_kind::lift;
    return v;
}

}  // namespace

verdict judge(const decoded& d, const judge_context& c)
{
    const inbound_message& m = d.raw();
    verdict v;
    if (!m.has_metadata)
        return drop(v, verdict_kind::malformed, "no JetStream metadata");
    if (!d.subject())
        return drop(v, verdict_kind::malformed,
                    "not a ban subject " + ban_subject_form());
    v.origin = d.subject()->host;
    if (d.subject()->kind != message_kind::ban)
        return judge_lift(d, c, v);
    const bool own = v.origin == c.host;
    // Over its cap, a message of another host is dropped unread: a flood
    // costs no more than a look at its subject.
    if (!own && c.cap != nullptr && !c.cap->has_room(v.origin, m.server_ns)) {
        v.kind = verdict_kind::over_cap;
        return v;
    }
    const payload_read& p = d.payload();
    if (p.ban)
        v.ban = {p.ban->address.text, p.ban->start, p.ban->waited};
    if (own && !c.pass) {
        v.kind = verdict_kind::own;
        return v;
    }
    if (!p.ban)
        return drop(v, verdict_kind::malformed, p.why);
    const ban_read& b = *p.ban;
    const std::string& address = b.address.text;
    const std::int64_t server_s = m.server_ns / ns_per_s;
    if (b.start > server_s + start_plausible_s ||
        b.start + b.waited + start_plausible_s < server_s)
        return drop(v, verdict_kind::implausible_start,
                    "START " + std::to_string(b.start) +
                        " is more than a day from the server's time " + std::to_string(server_s));
    v.began_ns = *made_on_server_ns(d);
    const std::int64_t start = (v.began_ns - c.offset_ns) / ns_per_s;
    const std::int64_t now = c.received_ns / ns_per_s;
    if (start > now + future_tolerance_s)
        return drop(v, verdict_kind::in_future,
                    "the ban starts " + std::to_string(start - now) +
                        " s in the future on this clock");
    if (start + c.length_s <= now)
        return drop(v, verdict_kind::ended,
                    "the ban of " + address + " ended " +
                        std::to_string(now - start - c.length_s) + " s ago on this clock");
    if (c.lifts != nullptr && c.lifts->covers(v.origin, address, v.began_ns)) {
        v.kind = verdict_kind::lifted;
        return v;
    }
    if (c.allow != nullptr && c.allow->contains(address)) {
        v.kind = verdict_kind::allowed;
        return v;
    }
    v.start = std::min(start, now);
    v.end = v.start + c.length_s;
    if (c.applied != nullptr && c.applied->covers(address, v.end)) {
        // Delivered again (an ack lost to a failover), or banned here already
        // for as long: a second record would add nothing.
        v.kind = verdict_kind::held;
        return v;
    }
    v.kind = verdict_kind::apply;
    return v;
}

}  // namespace quorvel::fleet
