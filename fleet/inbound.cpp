// A received message: decoded, judged, and acted on.
#include "inbound.h"

#include "output.h"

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

inbound_message decode(natsMsg* msg)
{
    inbound_message m;
    const char* subject = natsMsg_GetSubject(msg);
    m.subject = subject != nullptr ? subject : "";
    // The subject is printed; keep it to printable ASCII and a sane length.
    m.shown = m.subject.substr(0, 128);
    std::replace_if(
        m.shown.begin(), m.shown.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    const char* data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    if (data != nullptr)
        m.payload.assign(data, static_cast<std::size_t>(std::max(size, 0)));
    jsMsgMetaData* raw_meta = nullptr;
    if (natsMsg_GetMetaData(&raw_meta, msg) != NATS_OK)
        return m;
    const metadata_ptr meta(raw_meta);
    m.has_metadata = true;
    m.stream_seq = meta->Sequence.Stream;
    m.server_ns = meta->Timestamp;
    m.num_pending = meta->NumPending;
    m.num_delivered = meta->NumDelivered;
    return m;
}

bool live_sample(const inbound_message& m, bool batch_live, const std::string& host)
{
    if (!batch_live || !m.has_metadata || m.num_pending != 0 || m.num_delivered != 1)
        return false;
    const std::optional<std::string> origin = origin_of(m.subject);
    return origin && *origin != host;
}

namespace {

// judge's checks of a lift, once its subject is read.
verdict judge_lift(const inbound_message& m, const judge_context& c, verdict v)
{
    const bool own = !v.origin.empty() && v.origin == c.host;
    if (!own && !v.origin.empty() && c.cap != nullptr && !c.cap->has_room(v.origin, m.server_ns)) {
        v.kind = verdict_kind::over_cap;
        return v;
    }
    std::string why;
    const std::optional<lift_message> l = parse_lift_payload(m.payload, why);
    if (!l)
        return drop(v, verdict_kind::malformed, why);
    v.parsed = true;
    v.ban.address = l->address;
    // A pass takes this host's own lifts too: the bans it puts back are
    // this host's as well.
    if (own && !c.pass) {
        v.kind = verdict_kind::own;
        return v;
    }
    if (l->waited_ms > start_plausible_s * 1000)
        return drop(v, verdict_kind::implausible_start,
                    "WAITED " + std::to_string(l->waited_ms) + " ms is more than a day");
    v.lift = {v.origin.empty() ? "*" : v.origin, lift_book::canonical(l->address),
              m.server_ns - l->waited_ms * ns_per_ms, ""};
    if ((v.lift.at_ns - c.offset_ns) / ns_per_s + c.length_s <= c.received_ns / ns_per_s)
        return drop(v, verdict_kind::ended,
                    "the lift of " + l->address + " covers only bans that have ended");
    v.kind = verdict_kind::lift;
    return v;
}

}  // namespace

verdict judge(const inbound_message& m, const judge_context& c)
{
    verdict v;
    if (!m.has_metadata)
        return drop(v, verdict_kind::malformed, "no JetStream metadata");
    const std::optional<subject_read> subject = read_subject(m.subject);
    if (!subject)
        return drop(v, verdict_kind::malformed,
                    "not a ban subject " + ban_subject_form());
    v.origin = subject->host;
    if (subject->kind != message_kind::ban)
        return judge_lift(m, c, v);
    const bool own = v.origin == c.host;
    // Over its cap, a message of another host is dropped unread: a flood
    // costs no more than a look at its subject.
    if (!own && c.cap != nullptr && !c.cap->has_room(v.origin, m.server_ns)) {
        v.kind = verdict_kind::over_cap;
        return v;
    }
    std::string why;
    const std::optional<ban_message> b = parse_payload(m.payload, why);
    v.parsed = b.has_value();
    if (b)
        v.ban = *b;
    if (own && !c.pass) {
        v.kind = verdict_kind::own;
        return v;
    }
    if (!b)
        return drop(v, verdict_kind::malformed, why);
    const std::int64_t server_s = m.server_ns / ns_per_s;
    if (b->start > server_s + start_plausible_s ||
        b->start + b->waited + start_plausible_s < server_s)
        return drop(v, verdict_kind::implausible_start,
                    "START " + std::to_string(b->start) +
                        " is more than a day from the server's time " + std::to_string(server_s));
    const std::int64_t start = (m.server_ns - c.offset_ns) / ns_per_s - b->waited;
    const std::int64_t now = c.received_ns / ns_per_s;
    if (start > now + future_tolerance_s)
        return drop(v, verdict_kind::in_future,
                    "the ban starts " + std::to_string(start - now) +
                        " s in the future on this clock");
    if (start + c.length_s <= now)
        return drop(v, verdict_kind::ended,
                    "the ban of " + b->address + " ended " +
                        std::to_string(now - start - c.length_s) + " s ago on this clock");
    v.began_ns = m.server_ns - b->waited * ns_per_s;
    if (c.lifts != nullptr && c.lifts->covers(v.origin, b->address, v.began_ns)) {
        v.kind = verdict_kind::lifted;
        return v;
    }
    if (c.allow != nullptr && c.allow->contains(b->address)) {
        v.kind = verdict_kind::allowed;
        return v;
    }
    v.start = std::min(start, now);
    v.end = v.start + c.length_s;
    if (c.applied != nullptr && c.applied->covers(b->address, v.end)) {
        // Delivered again (an ack lost to a failover), or banned here already
        // for as long: a second record would add nothing.
        v.kind = verdict_kind::held;
        return v;
    }
    v.kind = verdict_kind::apply;
    return v;
}

void drop_lines::dropped(const std::string& subject, const std::string& why)
{
    const std::string& key =
        subjects_.size() < max_subjects || subjects_.count(subject) != 0 ? subject
                                                                          : "other subjects";
    subject_drops& d = subjects_[key];
    ++d.total;
    if (d.total == 1) {
        say_error("dropped a message on " + key + ": " + why);
        d.told = steady::now();
        return;
    }
    ++d.untold;
    d.last_why = why;
}

void drop_lines::report(bool all)
{
    const auto now = steady::now();
    for (auto& [subject, d] : subjects_) {
        if (d.untold == 0 || (!all && now - d.told < std::chrono::minutes(1)))
            continue;
        say_error("dropped " + std::to_string(d.untold) + " more messages on " + subject + " (" +
                  std::to_string(d.total) + " in all), the last: " + d.last_why);
        d.untold = 0;
        d.told = now;
    }
}

inbound::inbound(const config& cfg, tavro& manager, coverage& applied, server_clock& clock,
                 rate_cap& cap, ledger& origins, lift_book& lifts, lifting& lifter,
                 timings* observe)
    : cfg_(cfg), manager_(manager), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      applied_(applied), clock_(clock), cap_(cap), origins_(origins), lifts_(lifts),
      lifter_(lifter), observe_(observe)
{
}

verdict inbound::judged(const inbound_message& m, std::int64_t received_ns, bool pass)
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
    verdict v = judge(m, c);
    // One of ours, back: the best clock sample there is, since this host
    // knows when it sent it.
    if (v.origin == cfg_.host && v.parsed)
        clock_.own_back(message_id(cfg_.host, v.ban.address, v.ban.start), m.server_ns);
    // The cap counts every message of another host delivered for the first
    // time, whatever it holds, and a pass's only when it applies one.
    const bool peer = !v.origin.empty() && v.origin != cfg_.host;
    if (v.kind == verdict_kind::over_cap)
        cap_.refused(v.origin, pass);
    else if (peer && (v.kind == verdict_kind::apply || (!pass && m.num_delivered == 1)))
        cap_.took(v.origin, m.server_ns);
    return v;
}

void inbound::note_origin(const verdict& v)
{
    origins_.note(v.ban.address, v.origin, v.start, v.began_ns);
}

inbound::outcome inbound::apply(const verdict& v, std::int64_t now)
{
    // With a record of the address held here, ufw skips the rule that is in
    // force already, so the manager's false is what a second record gets.
    const bool beside = applied_.held(v.ban.address, now);
    // On file before the record, so that no record's origin is lost.
    note_origin(v);
    const std::int64_t asked_ns = now_ns();
    const bool ok = manager_.ban_since(v.ban.address, v.start);
    if (observe_ != nullptr)
        observe_->firewall_command(static_cast<double>(now_ns() - asked_ns) / ns_per_s);
    applied_.note(v.ban.address, v.end);
    return {ok || beside ? "" : " (the firewall or the file failed)",
            !ok && beside ? ", beside a ban of it held here" : ""};
}

bool inbound::lift(const verdict& v, const char* prefix)
{
    const lifting::done d = lifter_.apply(v.lift);
    const std::string who = v.origin.empty() ? "every host (an operator's lift)" : v.origin;
    if (!d.recorded || d.outcome == tavro::lift_outcome::kept) {
        say_error(std::string(prefix) + "lift of " + v.ban.address + " from " + who +
                  " not done here: " +
                  (d.recorded ? "the firewall refused the delete or gave no answer"
                              : "its record cannot be written") +
                  "; it comes again");
        return false;
    }
    if (d.outcome == tavro::lift_outcome::not_held)
        return true;
    {
        const scoped_lock lock(mutex_);
        ++figures_.lifted;
    }
    say(std::string(prefix) + "lifted" +
        (d.outcome == tavro::lift_outcome::failed ? " (the firewall or the file failed)" : "") +
        " " + v.ban.address + " from " + who);
    return true;
}

inbound::delivery inbound::delivered(const inbound_message& m, bool batch_live)
{
    const std::int64_t received_ns = now_ns();
    if (live_sample(m, batch_live, cfg_.host))
        clock_.live(m.server_ns, received_ns);
    verdict v;
    {
        // A ban judged is banned before any lift begins.
        const scoped_lock ordered(lifter_.order);
        v = judged(m, received_ns, false);
        count(v, false);
        const std::int64_t now = received_ns / ns_per_s;
        switch (v.kind) {
        case verdict_kind::malformed:
        case verdict_kind::implausible_start:
        case verdict_kind::in_future:
        case verdict_kind::ended:
            drops_.dropped(m.shown, v.why);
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
                    static_cast<double>(now_ns() - (m.server_ns - clock_.offset_ns())) / ns_per_s);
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
    if (v.kind == verdict_kind::lift)
        return {v.kind, lift(v, "")};
    return {v.kind, true};
}

inbound::found_as inbound::found(const inbound_message& m, std::uint64_t seq,
                                 bool lifted_at_stop)
{
    const std::int64_t received_ns = now_ns();
    verdict v;
    outcome o;
    {
        const scoped_lock ordered(lifter_.order);
        v = judged(m, received_ns, true);
        count(v, true);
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

void inbound::count(const verdict& v, bool found)
{
    const scoped_lock lock(mutex_);
    ++figures_.verdicts[static_cast<std::size_t>(v.kind)];
    if (v.kind == verdict_kind::apply) {
        ++figures_.applied;
        if (found)
            ++figures_.found;
    }
}

inbound::figures inbound::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
