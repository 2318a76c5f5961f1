// A local lift: on file first, published while this host's delete runs.
#include "agent/agent_impl.h"
#include "common/random_hex.h"

namespace quorvel::fleet {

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
    l.made_ns = now_ns();
    l.at_ns = impl_->on_server(l.made_ns);
    // Here, every ban of the address held now came before the lift, whatever
    // the offset made of its start (a clock that steps, or runs fast), until
    // its publication's time replaces this.
    if (l.at_ns != lift_book::unplaced) {
        std::vector<ledger::entry> none;
        for (const ledger::entry& e : impl_->origins.covered(l.address, "*", ledger::now_held, none))
            l.at_ns = std::max(l.at_ns, e.began_ns);
        // And so did every ban of it published and not yet at its turn.
        const scoped_lock lock(impl_->announced_mutex);
        const auto range = impl_->announced.equal_range(l.address);
        for (auto it = range.first; it != range.second; ++it)
            l.at_ns = std::max(l.at_ns, it->second);
    }
    l.token = random_hex(16);
    // On file first, then published while this host's delete runs: the
    // other hosts need not wait for this host's firewall.
    if (!impl_->lifts.add(l)) {
        r.result = lift_result::not_recorded;
        return r;
    }
    impl_->out.lift_offered(l);
    const lifting::done d = impl_->lifter.apply(l, true);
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


}  // namespace quorvel::fleet
