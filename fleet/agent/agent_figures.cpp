// What the agent holds and what it has done, from each owner under its
// lock.
#include "agent/agent_impl.h"

namespace quorvel::fleet {

std::vector<agent::holding> agent::holdings() const
{
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<holding> out;
    for (const auto& [address, entries] : impl_->origins.in_force(now)) {
        holding h;
        h.address = address;
        h.start = entries.front().start;
        for (const ledger::entry& e : entries) {
            const std::string origin = e.origin.empty() ? "unknown" : e.origin;
            if (std::find(h.origins.begin(), h.origins.end(), origin) == h.origins.end())
                h.origins.push_back(origin);
            h.start = std::min(h.start, e.start);
            h.end = std::max(h.end, e.start + impl_->length_s);
        }
        out.push_back(std::move(h));
    }
    return out;
}

agent::figures agent::snapshot() const
{
    figures f;
    f.started = impl_->started;
    f.firewall = name_of(impl_->manager.firewall());
    f.local = impl_->local.load(std::memory_order_relaxed);
    f.local_failed = impl_->local_failed.load(std::memory_order_relaxed);
    f.lifts_local = impl_->lifts_local.load(std::memory_order_relaxed);
    const engine::figures e = impl_->link.snapshot();
    f.connected = e.connected;
    f.server = e.server;
    f.last_error = e.last_error;
    f.reconnects = e.reconnects;
    const publisher::figures p = impl_->out.snapshot();
    f.published = p.published;
    f.outbox = p.waiting;
    f.outbox_oldest_start = p.oldest_start;
    f.publish_error = p.last_error;
    f.lifts_unsent = impl_->lifts.unsent().size();
    const inbound::figures in = impl_->in.snapshot();
    f.applied = in.applied;
    f.found = in.found;
    f.lifts_received = in.lifted;
    for (std::size_t k = 0; k < verdict_kinds; ++k) {
        const auto kind = static_cast<verdict_kind>(k);
        if (is_drop(kind) && in.verdicts[k] != 0)
            f.not_applied[name_of(kind)] = in.verdicts[k];
    }
    f.capped = impl_->cap.dropped();
    f.origins = impl_->cap.origins();
    f.offset_ns = impl_->clock.snapshot().offset_ns;
    const consumer::figures c = impl_->fetcher.snapshot();
    f.pending = c.pending;
    f.ack_floor = c.ack_floor;
    f.consumer_error = c.error;
    const reconciler::figures r = impl_->passes.snapshot();
    f.passes = r.passes;
    if (r.last) {
        f.last_pass_floor = r.last->floor;
        f.last_pass_read = r.last->read;
        f.last_pass_missed = r.last->missed;
        f.last_pass_at = r.last->at;
    }
    f.last_pass_error = r.last_error;
    return f;
}


}  // namespace quorvel::fleet
