// The fleet agent: the owners of its threads' state, put together. The
// publisher sends this host's bans, the consumer applies the others' through
// the inbound path and runs the reconciliation passes, and the pacer paces
// and stops them both.
#include "tavro_fleet.h"

#include "consumer.h"
#include "coverage.h"
#include "engine.h"
#include "inbound.h"
#include "pacer.h"
#include "publisher.h"
#include "rate_cap.h"
#include "reconcile.h"
#include "server_clock.h"

#include "address.h"
#include "output.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

namespace quorvel::fleet {

struct agent::impl {
    impl(const config& c, const std::string& password, tavro& m, timings* heard);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    const config cfg;
    tavro& manager;
    const std::int64_t length_s;
    const std::int64_t started;
    timings* const observe;
    std::atomic<std::uint64_t> local{0};  // local bans made

    pacer pace;
    coverage applied;
    server_clock clock;
    rate_cap cap;
    engine link;    // its options: a bad one fails the start before anything is read
    publisher out;  // loads the outbox before the connection says a word
    inbound in;
    reconciler passes;
    consumer fetcher;

    std::thread ticker;
    std::thread publishing;
    std::thread consuming;
};

agent::impl::impl(const config& c, const std::string& password, tavro& m, timings* heard)
    : cfg(c), manager(m), length_s(static_cast<std::int64_t>(c.minutes) * 60),
      started(static_cast<std::int64_t>(std::time(nullptr))), observe(heard),
      cap(cfg.rate, static_cast<std::int64_t>(cfg.minutes)),
      link(cfg, password), out(cfg, clock, pace), in(cfg, manager, applied, clock, cap, heard),
      passes(cfg), fetcher(cfg, in, cap, passes, pace)
{
    for (const _ban& b : manager.records())
        applied.note(b.ip, b.start + length_s);
    link.connect(pace);
    try {
        ticker = std::thread([this] { pace.run(); });
        publishing = std::thread([this] { out.run(link); });
        consuming = std::thread([this] { fetcher.run(link); });
    } catch (...) {
        pace.stop();
        for (std::thread* t : {&consuming, &publishing, &ticker})
            if (t->joinable())
                t->join();
        throw;
    }
}

agent::impl::~impl()
{
    // The stop is not held up by the engine: a call that waits for a server
    // that does not answer returns at once, and what was not acked comes
    // again to the next start.
    pace.stop();
    link.close();
    publishing.join();
    consuming.join();
    ticker.join();
    cap.report(true);
    in.report_drops(true);
    // What the manager's destruction is about to lift, for the next start's
    // pass to put back.
    reconciler::note_lifted(cfg, manager.records());
}

agent::agent(const config& cfg, const std::string& password, tavro& manager, timings* observe)
    : impl_(std::make_unique<impl>(cfg, password, manager, observe))
{
}

agent::~agent() = default;

agent::result agent::ban(const std::string& address) { return local_ban(address, std::nullopt); }

agent::result agent::ban_since(const std::string& address, std::int64_t start)
{
    return local_ban(address, start);
}

agent::result agent::local_ban(const std::string& address, std::optional<std::int64_t> since)
{
    if (!is_address(address))
        return result::no_address;
    if (impl_->cfg.allow.contains(address)) {
        say("refused: " + address + " is on the allow list");
        return result::allowed;
    }
    const std::int64_t start = since ? *since : static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t asked_ns = now_ns();
    const bool ok = since ? impl_->manager.ban_since(address, start) : impl_->manager.ban(address);
    if (impl_->observe != nullptr)
        impl_->observe->firewall_command(static_cast<double>(now_ns() - asked_ns) / ns_per_s);
    impl_->local.fetch_add(1, std::memory_order_relaxed);
    impl_->applied.note(address, start + impl_->length_s);
    // The manager records an IPv4-mapped address as its IPv4 address; the
    // fleet hears the same.
    const std::optional<parsed_address> parsed = parse_address(address);
    impl_->out.offer({parsed && parsed->mapped ? address_text(*parsed) : address, start});
    return ok ? result::banned : result::not_banned;
}

agent::figures agent::snapshot() const
{
    figures f;
    f.started = impl_->started;
    f.local = impl_->local.load(std::memory_order_relaxed);
    const engine::figures e = impl_->link.snapshot();
    f.connected = e.connected;
    f.server = e.server;
    f.last_error = e.last_error;
    f.reconnects = e.reconnects;
    const publisher::figures p = impl_->out.snapshot();
    f.published = p.published;
    f.outbox = p.waiting;
    f.outbox_oldest_start = p.oldest_start;
    const inbound::figures in = impl_->in.snapshot();
    f.applied = in.applied;
    f.found = in.found;
    for (std::size_t k = 0; k < verdict_kinds; ++k) {
        const auto kind = static_cast<verdict_kind>(k);
        if (kind != verdict_kind::own && kind != verdict_kind::apply && in.verdicts[k] != 0)
            f.not_applied[name_of(kind)] = in.verdicts[k];
    }
    f.capped = impl_->cap.dropped();
    f.offset_ns = impl_->clock.snapshot().offset_ns;
    const consumer::figures c = impl_->fetcher.snapshot();
    f.pending = c.pending;
    f.ack_floor = c.ack_floor;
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

// For the integrator: a stand-in until the origin ledger, which knows each
// record's origins, takes its place. It groups the manager's records by
// address and cannot tell their origins.
std::vector<agent::holding> agent::holdings() const
{
    std::map<std::string, holding> by_address;
    for (const _ban& b : impl_->manager.records()) {
        const std::optional<parsed_address> a = parse_address(b.ip);
        const std::string key = a ? address_text(*a) : b.ip;
        const auto [it, fresh] = by_address.try_emplace(key);
        holding& h = it->second;
        if (fresh)
            h = {key, {"unknown"}, b.start, b.start + impl_->length_s};
        h.start = std::min(h.start, b.start);
        h.end = std::max(h.end, b.start + impl_->length_s);
    }
    std::vector<holding> held;
    held.reserve(by_address.size());
    for (auto& [address, h] : by_address)
        held.push_back(std::move(h));
    return held;
}

std::string agent::answer(result r, const std::string& address)
{
    switch (r) {
    case result::banned:
        return "banned " + address;
    case result::not_banned:
        return "not banned: the firewall or the ban file failed for " + address +
               " (it stays recorded and is lifted on time)";
    case result::no_address:
        return "not banned: not an IPv4 or IPv6 address literal";
    case result::allowed:
        return "not banned: " + address + " is on the allow list";
    }
    return "not banned";
}

}  // namespace quorvel::fleet
