// The fleet agent: the owners of its threads' state, put together. The
// publisher sends this host's bans, the consumer applies the others' through
// the inbound path and runs the reconciliation passes, and the pacer paces
// and stops them both. Its bans are here; its lifts in agent_lift.cpp, its
// answer lines in agent_answers.cpp, its figures in agent_figures.cpp.
#include "agent/agent_impl.h"

namespace quorvel::fleet {

agent::impl::impl(const config& c, const std::string& password, tavro& m, timings* heard)
    : cfg(c), manager(m), length_s(static_cast<std::int64_t>(c.minutes) * 60),
      started(static_cast<std::int64_t>(std::time(nullptr))), observe(heard),
      cap(cfg.rate, static_cast<std::int64_t>(cfg.minutes)),
      link(cfg, password), lifts(cfg), origins(cfg, manager.records()),
      lifter(cfg, manager, applied, origins, lifts), out(cfg, clock, pace, lifts, origins),
      in(cfg, manager, applied, clock, cap, origins, lifts, lifter, heard), passes(cfg),
      fetcher(cfg, in, cap, passes, pace)
{
    // The manager takes the records it reloaded to be in force.
    for (const _ban& b : manager.records()) {
        applied.note(b.ip, b.start + length_s);
        applied.confirm(b.ip, b.start + length_s);
    }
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
    // fleet hears the same. A ban of another second than this one (of the
    // spool) was made at its start, as the manager's record has it.
    const std::int64_t now = now_ns();
    const std::int64_t made = now / ns_per_s == start ? now : start * ns_per_s;
    out.offer({a.parsed.mapped ? a.canonical : a.text, start}, made);
}

std::int64_t agent::impl::on_server(std::int64_t local_ns) const
{
    return clock.known() ? local_ns + clock.offset_ns() : ledger::unplaced;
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

bool agent::impl::offer(const std::string& address, std::int64_t start)
{
    result refused{};
    const std::optional<checked_address> a = admit(address, refused);
    if (a)
        announce(*a, start);
    return a.has_value();
}

std::optional<std::int64_t> agent::announce(const std::string& address, std::int64_t start)
{
    // Taken before the publication goes, so that the server's time of it
    // is later.
    const std::int64_t at_ns = now_ns() + impl_->clock.offset_ns();
    if (!impl_->offer(address, start))
        return std::nullopt;
    const scoped_lock lock(impl_->announced_mutex);
    impl_->announced.emplace(canonical_address(address), at_ns);
    return at_ns;
}

agent::result agent::ban_announced(const std::string& address, std::int64_t announced_ns)
{
    return local_ban(address, std::nullopt, announced_ns);
}

agent::result agent::local_ban(const std::string& address, std::optional<std::int64_t> since,
                               std::optional<std::int64_t> announced_ns)
{
    return local_bans({{address, since.value_or(0)}}, since.has_value(), {announced_ns}).front();
}

std::vector<agent::result> agent::ban_announced(const std::vector<announced_ban>& bans)
{
    std::vector<_ban> asked(bans.size());
    std::transform(bans.begin(), bans.end(), asked.begin(),
                   [](const announced_ban& b) { return _ban{b.address, 0}; });
    std::vector<std::optional<std::int64_t>> announced(bans.size());
    std::transform(bans.begin(), bans.end(), announced.begin(),
                   [](const announced_ban& b) { return b.announced_ns; });
    return local_bans(asked, false, announced);
}

std::vector<agent::result> agent::ban_since(const std::vector<_ban>& bans)
{
    return local_bans(bans, true, {});
}

std::size_t agent::batch_limit() const
{
    return fleet::batch_limit(impl_->manager.firewall());
}

std::vector<agent::result> agent::local_bans(const std::vector<_ban>& asked, bool since,
                                             const std::vector<std::optional<std::int64_t>>& announced)
{
    std::vector<result> results(asked.size(), result::no_address);
    // Those that pass, as the manager takes them, their places in `asked`
    // and their addresses' canonical texts.
    std::vector<_ban> passed;
    std::vector<std::size_t> passed_place;
    std::vector<std::string> passed_key;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto announced_at = [&](std::size_t i) {
        return i < announced.size() ? announced[i] : std::nullopt;
    };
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
        if (!announced_at(i))
            impl_->announce(*a, start);
        passed.push_back({address, start});
        passed_place.push_back(i);
        passed_key.push_back(a->canonical);
    }
    if (passed.empty())
        return results;
    const scoped_lock ordered(impl_->lifter.order);
    // The bans that go to the manager, and their places in `asked`.
    std::vector<_ban> bans;
    std::vector<std::size_t> place;
    std::vector<std::size_t> passed_index;  // and in `passed`
    for (std::size_t k = 0; k < passed.size(); ++k) {
        const std::optional<std::int64_t> announced_ns = announced_at(passed_place[k]);
        if (announced_ns) {
            const std::string& key = passed_key[k];
            {
                const scoped_lock lock(impl_->announced_mutex);
                const auto range = impl_->announced.equal_range(key);
                const auto it = std::find_if(range.first, range.second, [&](const auto& entry) {
                    return entry.second == *announced_ns;
                });
                if (it != range.second)
                    impl_->announced.erase(it);
            }
            // A lift made since its publication covers it on the other
            // hosts, which may have applied it before the lift: here too.
            if (impl_->lifts.covers(impl_->cfg.host, key, *announced_ns)) {
                say(answer(result::lifted_since, passed[k].ip));
                results[passed_place[k]] = result::lifted_since;
                continue;
            }
        }
        bans.push_back(passed[k]);
        place.push_back(passed_place[k]);
        passed_index.push_back(k);
    }
    if (bans.empty())
        return results;
    // Each ban's own moment, not its start's whole second: a lift made
    // earlier in that second does not cover it.
    std::vector<ledger::noted> notes;
    notes.reserve(bans.size());
    for (const _ban& b : bans) {
        const std::int64_t began_ns = since ? b.start * ns_per_s : now_ns();
        notes.push_back({b.ip, impl_->cfg.host, b.start, impl_->on_server(began_ns)});
    }
    impl_->origins.note(notes);
    // A record whose rule is in force, held from before: ufw skips the rule
    // it has already, and the manager's false is what a second record gets.
    // No sweep lifts that record before the new one is added (it has not
    // ended), and no lift runs meanwhile (the order is held), so the rule
    // stays for the new record's length. Within the batch, an earlier ban of
    // the same address that the firewall confirms holds the rule as well.
    std::vector<bool> held_before(bans.size());
    {
        const auto at = static_cast<std::int64_t>(std::time(nullptr));
        std::transform(bans.begin(), bans.end(), held_before.begin(),
                       [&](const _ban& b) { return impl_->applied.in_force(b.ip, at); });
    }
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
    // The canonical texts of the addresses whose rules the batch confirmed.
    std::set<std::string> confirmed;
    for (std::size_t k = 0; k < bans.size(); ++k) {
        const std::string& address = bans[k].ip;
        const std::string& key = passed_key[passed_index[k]];
        const std::int64_t end = bans[k].start + impl_->length_s;
        const bool beside = held_before[k] || confirmed.count(key) != 0;
        const result r =
            ok[k] ? result::banned : beside ? result::already_banned : result::not_banned;
        (r == result::not_banned ? impl_->local_failed : impl_->local)
            .fetch_add(1, std::memory_order_relaxed);
        impl_->applied.note(address, end);
        if (r != result::not_banned) {
            impl_->applied.confirm(address, end);
            confirmed.insert(key);
        }
        // The spool says its own line for a ban with a start.
        if (r == result::already_banned && !since)
            say(answer(r, address, impl_->length_s));
        else if (!since)
            say(std::string(ok[k] ? "banned " : "banned (the firewall or the file failed) ") +
                address + ", ends in " + std::to_string(impl_->length_s) + " s");
        results[place[k]] = r;
    }
    return results;
}


}  // namespace quorvel::fleet
