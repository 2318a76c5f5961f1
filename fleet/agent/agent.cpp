// The fleet agent: the owners of its threads' state, put together. The
// publisher sends this host's bans, the consumer applies the others' through
// the inbound path and runs the reconciliation passes, and the pacer paces
// and stops them both.
#include "tavro_fleet.h"

#include "agent/consumer.h"
#include "books/coverage.h"
#include "engine/engine.h"
#include "agent/inbound.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "agent/lifting.h"
#include "common/pacer.h"
#include "agent/publisher.h"
#include "agent/rate_cap.h"
#include "agent/reconcile.h"
#include "agent/server_clock.h"

#include "common/output.h"
#include "wire/checked.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <limits>
#include <optional>
#include <random>
#include <thread>

namespace quorvel::fleet {

struct agent::impl {
    impl(const config& c, const std::string& password, tavro& m, timings* heard);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // The agent's checks of a local ban, made once: the address checked, or
    // nothing with `refusal` set.
    std::optional<checked_address> admit(const std::string& address, result& refusal) const;
    // Hands the publication of a local ban that passed, from `start`, to the
    // publisher.
    void announce(const checked_address& a, std::int64_t start);

    const config cfg;
    tavro& manager;
    const std::int64_t length_s;
    const std::int64_t started;
    timings* const observe;
    std::atomic<std::uint64_t> local{0};        // local bans made
    std::atomic<std::uint64_t> lifts_local{0};  // local lifts that ended records here

    pacer pace;
    coverage applied;
    server_clock clock;
    rate_cap cap;
    engine link;    // its options: a bad one fails the start before anything is read
    lift_book lifts;
    ledger origins;
    lifting lifter;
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
      link(cfg, password), lifts(cfg), origins(cfg, manager.records()),
      lifter(cfg, manager, applied, origins, lifts), out(cfg, clock, pace, lifts),
      in(cfg, manager, applied, clock, cap, origins, lifts, lifter, heard), passes(cfg),
      fetcher(cfg, in, cap, passes, pace)
{
    for (const _ban& b : manager.records())
        applied.note(b.ip, b.start + length_s);
    // A kill between a lift's record and its firewall command left records
    // that it covers.
    lifter.redo_on_start(clock.offset_ns());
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

std::optional<checked_address> agent::impl::admit(const std::string& address,
                                                 result& refusal) const
{
    std::optional<checked_address> a = check_address(address);
    if (!a) {
        refusal = result::no_address;
        return std::nullopt;
    }
    if (cfg.allow.contains(address)) {
        refusal = result::allowed;
        return std::nullopt;
    }
    return a;
}

void agent::impl::announce(const checked_address& a, std::int64_t start)
{
    // The manager records an IPv4-mapped address as its IPv4 address; the
    // fleet hears the same.
    out.offer({a.parsed.mapped ? a.canonical : a.text, start});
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

bool agent::announce(const std::string& address, std::int64_t start)
{
    result refused{};
    const std::optional<checked_address> a = impl_->admit(address, refused);
    if (a)
        impl_->announce(*a, start);
    return a.has_value();
}

agent::result agent::ban_announced(const std::string& address)
{
    return local_ban(address, std::nullopt, true);
}

agent::result agent::local_ban(const std::string& address, std::optional<std::int64_t> since,
                               bool announced)
{
    return local_bans({{address, since.value_or(0)}}, since.has_value(), announced).front();
}

std::vector<agent::result> agent::ban_announced(const std::vector<std::string>& addresses)
{
    std::vector<_ban> bans(addresses.size());
    std::transform(addresses.begin(), addresses.end(), bans.begin(),
                   [](const std::string& a) { return _ban{a, 0}; });
    return local_bans(bans, false, true);
}

std::vector<agent::result> agent::ban_since(const std::vector<_ban>& bans)
{
    return local_bans(bans, true, false);
}

std::size_t agent::batch_limit() const
{
    return fleet::batch_limit(impl_->manager.firewall());
}

std::vector<agent::result> agent::local_bans(const std::vector<_ban>& asked, bool since,
                                             bool announced)
{
    std::vector<result> results(asked.size(), result::no_address);
    // Those that pass, as the manager takes them, and their places in `asked`.
    std::vector<_ban> bans;
    std::vector<std::size_t> place;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::string& address = asked[i].ip;
        result refused{};
        const std::optional<checked_address> a = impl_->admit(address, refused);
        if (!a) {
            say(refused == result::allowed
                    ? "refused: " + address + " is on the allow list"
                    : "refused: " + quoted(address) + " is not an IPv4 or IPv6 address literal");
            results[i] = refused;
            continue;
        }
        const std::int64_t start = since ? asked[i].start : now;
        // Published before the firewall's batch, which may wait behind others.
        if (!announced)
            impl_->announce(*a, start);
        bans.push_back({address, start});
        place.push_back(i);
    }
    if (bans.empty())
        return results;
    const scoped_lock ordered(impl_->lifter.order);
    // Each ban's own moment, not its start's whole second: a lift made
    // earlier in that second does not cover it.
    std::vector<ledger::noted> notes;
    notes.reserve(bans.size());
    for (const _ban& b : bans) {
        const std::int64_t began_ns = since ? b.start * ns_per_s : now_ns();
        notes.push_back({b.ip, impl_->cfg.host, b.start, began_ns + impl_->clock.offset_ns()});
    }
    impl_->origins.note(notes);
    const std::int64_t asked_ns = now_ns();
    std::vector<bool> ok;
    if (since) {
        ok = impl_->manager.ban_since(bans);
    } else {
        std::vector<std::string> ips(bans.size());
        std::transform(bans.begin(), bans.end(), ips.begin(), [](const _ban& b) { return b.ip; });
        ok = impl_->manager.ban(ips);
    }
    if (impl_->observe != nullptr)
        impl_->observe->firewall_command(static_cast<double>(now_ns() - asked_ns) / ns_per_s,
                                         bans.size());
    impl_->local.fetch_add(bans.size(), std::memory_order_relaxed);
    for (std::size_t k = 0; k < bans.size(); ++k) {
        impl_->applied.note(bans[k].ip, bans[k].start + impl_->length_s);
        // The spool says its own line for a ban with a start.
        if (!since)
            say(std::string(ok[k] ? "banned " : "banned (the firewall or the file failed) ") +
                bans[k].ip + ", ends in " + std::to_string(impl_->length_s) + " s");
        results[place[k]] = ok[k] ? result::banned : result::not_banned;
    }
    return results;
}

agent::lift_report agent::lift(const std::string& address)
{
    lift_report r;
    const std::optional<checked_address> a = check_address(address);
    if (!a) {
        r.result = lift_result::no_address;
        return r;
    }
    lift_book::lift l;
    l.scope = "*";
    l.address = a->canonical;
    l.at_ns = now_ns() + impl_->clock.offset_ns();
    // Here, every ban of the address held now came before the lift, whatever
    // the offset made of its start (a clock that steps, or runs fast).
    std::vector<ledger::entry> none;
    for (const ledger::entry& e :
         impl_->origins.covered(l.address, "*", std::numeric_limits<std::int64_t>::max(), none))
        l.at_ns = std::max(l.at_ns, e.began_ns);
    {
        std::random_device random;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
        l.token = hex;
    }
    // On file first, then published while this host's delete runs: the
    // other hosts need not wait for this host's firewall.
    if (!impl_->lifts.add(l)) {
        r.result = lift_result::not_recorded;
        return r;
    }
    impl_->out.lift_offered(l.address);
    const lifting::done d = impl_->lifter.apply(l);
    r.others = d.others;
    r.own = d.own;
    switch (d.outcome) {
    case tavro::lift_outcome::lifted:
        r.result = lift_result::lifted;
        impl_->lifts_local.fetch_add(1, std::memory_order_relaxed);
        break;
    case tavro::lift_outcome::not_held:
        r.result = lift_result::not_held;
        break;
    case tavro::lift_outcome::failed:
    case tavro::lift_outcome::kept:
        r.result = lift_result::failed;
        break;
    }
    // One line, as a local ban gives.
    say(answer(r, address));
    return r;
}

namespace {
const std::string others_lead = "; the bans of it from ";
}  // namespace

std::string agent::answer(const lift_report& r, const std::string& address)
{
    std::string fleet = "; the other hosts lift this host's bans of it";
    // A log watcher knows nothing of a lift: it holds its ban until its
    // own unban (fail2ban's unban runs its action's, which lifts).
    if (r.own)
        fleet += "; a log watcher that banned it here bans it again only after its own unban "
                 "(fail2ban: fail2ban-client unban " +
                 address + ", which also lifts)";
    std::string others;
    if (!r.others.empty()) {
        for (const std::string& o : r.others)
            others += (others.empty() ? "" : ", ") + o;
        others = others_lead + others +
                 " stay in force on the other hosts: an operator lifts them everywhere with "
                 "tavro-fleet lift " +
                 address + " --operator FILE";
    }
    switch (r.result) {
    case lift_result::lifted:
        return "lifted " + address + " here" + fleet + others;
    case lift_result::not_held:
        return "not banned here: " + address + fleet;
    case lift_result::failed:
        return "lift of " + address +
               " failed here: the firewall or the ban file failed (the bans it could not end "
               "stay on file, and the lift is done again at the next start)" +
               fleet + others;
    case lift_result::not_recorded:
        return "not lifted: the lift of " + address + " cannot be written beside the ban file";
    case lift_result::no_address:
        return "not lifted: " + quoted(address) + " is not an IPv4 or IPv6 address literal";
    }
    return "not lifted";
}

std::string agent::without_others(const std::string& answer)
{
    return answer.substr(0, answer.find(others_lead));
}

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

std::string agent::answer(result r, const std::string& address)
{
    switch (r) {
    case result::banned:
        return "banned " + address;
    case result::not_banned:
        return "not banned: the firewall or the ban file failed for " + address +
               " (it stays recorded and is lifted on time)";
    case result::no_address:
        return "not banned: " + quoted(address) + " is not an IPv4 or IPv6 address literal";
    case result::allowed:
        return "not banned: " + address + " is on the allow list";
    }
    return "not banned";
}

}  // namespace quorvel::fleet
