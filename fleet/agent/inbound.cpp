// A received message acted on: the manager's ban, a lift, the lines.
#include "agent/inbound.h"

#include "common/output.h"
#include "common/time_units.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::fleet {

inbound::inbound(const config& cfg, tavro& manager, coverage& applied, server_clock& clock,
                 rate_cap& cap, ledger& origins, lift_book& lifts, lifting& lifter,
                 timings* observe)
    : cfg_(cfg), manager_(manager), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      batch_limit_(batch_limit(manager.firewall())), applied_(applied), clock_(clock), cap_(cap), origins_(origins), lifts_(lifts),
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
    // One of ours, back: the best clock sample there is, since this host
    // knows when it sent it.
    if (v.origin == cfg_.host && d.payload().ban) {
        const ban_read& b = *d.payload().ban;
        clock_.own_back(message_id(cfg_.host, b.address.text, b.start), d.raw().server_ns);
    }
    // The cap counts every message of another host delivered for the first
    // time, whatever it holds, and a pass's only when it applies one.
    const bool peer = !v.origin.empty() && v.origin != cfg_.host;
    if (v.kind == verdict_kind::over_cap)
        cap_.refused(v.origin, pass);
    else if (peer && (v.kind == verdict_kind::apply || (!pass && d.raw().num_delivered == 1)))
        cap_.took(v.origin, d.raw().server_ns);
    return v;
}

void inbound::note_origin(const verdict& v)
{
    origins_.note(v.ban.address, v.origin, v.start, v.began_ns);
}

void inbound::take(std::vector<pending>& bans, std::size_t index, verdict v, std::int64_t now)
{
    // With a record of the address held here, ufw skips the rule that is in
    // force already, so the manager's false is what a second record gets.
    const bool beside = applied_.held(v.ban.address, now);
    applied_.note(v.ban.address, v.end);
    bans.push_back({index, std::move(v), now, beside});
}

std::vector<inbound::outcome> inbound::apply(const std::vector<pending>& bans)
{
    if (bans.empty())
        return {};
    // On file before the records, so that no record's origin is lost.
    std::vector<ledger::noted> notes;
    std::vector<_ban> records;
    for (const pending& p : bans) {
        notes.push_back({p.v.ban.address, p.v.origin, p.v.start, p.v.began_ns});
        records.push_back({p.v.ban.address, p.v.start});
    }
    origins_.note(notes);
    const std::int64_t asked_ns = now_ns();
    const std::vector<bool> ok = manager_.ban_since(records);
    if (observe_ != nullptr)
        observe_->firewall_command(static_cast<double>(now_ns() - asked_ns) / ns_per_s,
                                   records.size());
    std::vector<outcome> out;
    out.reserve(bans.size());
    for (std::size_t k = 0; k < bans.size(); ++k)
        out.push_back({ok[k] || bans[k].beside ? "" : " (the firewall or the file failed)",
                       !ok[k] && bans[k].beside ? ", beside a ban of it held here" : ""});
    return out;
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

void inbound::react(const decoded& d, const verdict& v)
{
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
    case verdict_kind::apply:
    case verdict_kind::lift:
    case verdict_kind::own:
    case verdict_kind::over_cap:
        break;
    }
}

std::vector<inbound::delivery> inbound::delivered(const std::vector<decoded>& batch,
                                                  bool batch_live,
                                                  const std::function<bool()>& stopping)
{
    std::vector<delivery> out;
    out.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size() && (out.empty() || !stopping());) {
        std::optional<verdict> lift_next;
        {
            // A ban judged is banned before any lift begins.
            const scoped_lock ordered(lifter_.order);
            std::vector<pending> bans;
            for (; i < batch.size() && !lift_next && bans.size() < batch_limit_; ++i) {
                const decoded& d = batch[i];
                const std::int64_t received_ns = now_ns();
                if (live_sample(d, batch_live, cfg_.host))
                    clock_.live(d.raw().server_ns, received_ns);
                verdict v = judged(d, received_ns, false);
                count(v, false);
                out.push_back({v.kind, true});
                if (v.kind == verdict_kind::lift)
                    lift_next = std::move(v);
                else if (v.kind == verdict_kind::apply)
                    take(bans, i, std::move(v), received_ns / ns_per_s);
                else
                    react(d, v);
            }
            const std::vector<outcome> done = apply(bans);
            for (std::size_t k = 0; k < bans.size(); ++k) {
                const pending& p = bans[k];
                // From the publication, as the server stamped it, on this clock.
                if (observe_ != nullptr)
                    observe_->ban_delay(static_cast<double>(now_ns() -
                                                            (batch[p.index].raw().server_ns -
                                                             clock_.offset_ns())) /
                                        ns_per_s);
                say("applied" + done[k].how + " " + p.v.ban.address + " from " + p.v.origin +
                    done[k].held_here + ", ends in " + std::to_string(p.v.end - p.now) + " s");
            }
        }
        // Not settled, it is not acked and comes again.
        if (lift_next)
            out.back().settled = lift(*lift_next, "");
    }
    return out;
}

inbound::found_as inbound::found(const decoded& d, std::uint64_t seq, bool lifted_at_stop)
{
    return found(std::vector<found_message>{{d, seq, lifted_at_stop}}).front();
}

std::vector<inbound::found_as> inbound::found(const std::vector<found_message>& batch)
{
    std::vector<found_as> out(batch.size(), found_as::nothing);
    for (std::size_t i = 0; i < batch.size();) {
        std::optional<verdict> lift_next;
        std::vector<pending> bans;
        std::vector<outcome> done;
        {
            const scoped_lock ordered(lifter_.order);
            for (; i < batch.size() && !lift_next && bans.size() < batch_limit_; ++i) {
                const std::int64_t received_ns = now_ns();
                verdict v = judged(batch[i].d, received_ns, true);
                count(v, true);
                if (v.kind == verdict_kind::held)
                    note_origin(v);
                if (v.kind == verdict_kind::lift)
                    lift_next = std::move(v);
                else if (v.kind == verdict_kind::apply)
                    take(bans, i, std::move(v), received_ns / ns_per_s);
            }
            done = apply(bans);
        }
        for (std::size_t k = 0; k < bans.size(); ++k) {
            const pending& p = bans[k];
            const found_message& m = batch[p.index];
            const outcome& o = done[k];
            const std::string tail = " (stream sequence " + std::to_string(m.seq) + "), ends in " +
                                     std::to_string(p.v.end - p.now) + " s";
            if (p.v.origin == cfg_.host) {
                say("reconcile: re-applied" + o.how + " " + p.v.ban.address + o.held_here +
                    ", a ban of this host that its last stop lifted" + tail);
                out[p.index] = found_as::reapplied;
            } else if (m.lifted_at_stop) {
                say("reconcile: re-applied" + o.how + " " + p.v.ban.address + " from " +
                    p.v.origin + o.held_here + ", which this host's last stop lifted" + tail);
                out[p.index] = found_as::reapplied;
            } else {
                say("reconcile: applied" + o.how + " " + p.v.ban.address + " from " + p.v.origin +
                    o.held_here + ", which consumer " + cfg_.host + " missed" + tail);
                out[p.index] = found_as::missed;
            }
        }
        if (lift_next)
            lift(*lift_next, "reconcile: ");
    }
    return out;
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
