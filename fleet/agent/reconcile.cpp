// Reconciliation: the pass clock, and the pass that reads the stream afresh
// by sequence.
#include "agent/reconcile.h"

#include "common/output.h"

// The file of the addresses a stop lifted is the fleet's own, in the ban
// file's form, through the core's crash-safe reader and writer.
#include "address.h"
#include "ban_file.h"
#include "wire/fleet_wire.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace quorvel::fleet {

namespace {



}  // namespace

reconcile_clock::reconcile_clock(unsigned int minutes)
    : minutes_(minutes), next_(steady::now() + std::chrono::seconds(2))
{
}

bool reconcile_clock::due() const
{
    return (minutes_ != 0 || !started_) && steady::now() >= next_;
}

void reconcile_clock::ran()
{
    started_ = true;
    next_ = steady::now() + std::chrono::minutes(minutes_);
}

void reconcile_clock::failed() { next_ = steady::now() + std::chrono::seconds(5); }

void reconcile_clock::reconnected(std::uint64_t reconnects)
{
    if (reconnects == reconnects_)
        return;
    reconnects_ = reconnects;
    next_ = std::min(next_, steady::now() + std::chrono::seconds(2));
}


reconciler::reconciler(const config& cfg)
    : cfg_(cfg), lifted_path_(cfg.database + ".lifted"), clock_(cfg.reconcile)
{
    // The file only words the lines: a broken one is set aside with a line.
    try {
        for (const _ban& b : ban_file::read(lifted_path_)) {
            const std::optional<parsed_address> a = parse_address(b.ip);
            if (a)
                lifted_.insert(address_text(*a));
        }
    } catch (const std::exception& e) {
        say_error("reconcile: " + lifted_path_ + " is not read: " + e.what());
    }
    ban_file::remove_stale_temp_files(lifted_path_);
}

void reconciler::delivered(std::uint64_t seq)
{
    if (cfg_.reconcile != 0 || !clock_.started())
        seen_.insert(seq);
}

void reconciler::note_lifted(const config& cfg, const std::vector<_ban>& records)
{
    const std::string path = cfg.database + ".lifted";
    if (!ban_file::write(path, records))
        say_error("reconcile: cannot write " + path +
                  "; the next start puts these bans back as missed ones");
}

void reconciler::run_if_due(const engine& link, const found_handler& each)
{
    if (!clock_.due())
        return;
    // Held for the pass, so that its handles outlive it.
    const engine::session_ptr on = link.current();
    if (!on)
        return;
    pass_figures f;
    std::string error;
    std::uint64_t missed = 0;
    std::uint64_t reapplied = 0;
    // Every lift in the stream first, those beyond the ack floor included,
    // so that no ban is put back that a lift on its way here covers.
    std::uint64_t lifts = 0;
    // A lift judged once is on file: a later pass of this run reads it no
    // more, so that a flood of them costs one get each, not one a pass.
    const bool lifts_read = read_lifts(
        on->js.get(), cfg_, seen_,
        [&](const inbound_message& m) {
            each({{decoded(m), m.stream_seq, false}});
            seen_.insert(m.stream_seq);
        },
        lifts, error);
    // The bans found, applied a batch at a time.
    std::vector<inbound::found_message> batch;
    const auto apply_batch = [&] {
        if (batch.empty())
            return;
        for (const inbound::found_as as : each(batch)) {
            switch (as) {
            case inbound::found_as::missed:
                ++missed;
                break;
            case inbound::found_as::reapplied:
                ++reapplied;
                break;
            case inbound::found_as::nothing:
                break;
            }
        }
        batch.clear();
    };
    const bool ok = lifts_read && read_afresh(
        on->js.get(), cfg_, seen_,
        [&](const inbound_message& m) {
            decoded d(m);
            if (d.subject() && d.subject()->kind != message_kind::ban)
                return;  // read above
            const std::optional<ban_read>& b = d.payload().ban;
            const bool lifted = b && lifted_.count(b->address.canonical) != 0;
            batch.push_back({std::move(d), m.stream_seq, lifted});
            // Judged once: a later pass of this run reads it no more, so a
            // flood that the cap dropped costs one get a message, not one a
            // pass. (A new run judges it again, its cap counts afresh.)
            seen_.insert(m.stream_seq);
            if (batch.size() >= pass_batch)
                apply_batch();
        },
        f, error);
    // What was read before a step failed is judged all the same.
    apply_batch();
    const scoped_lock lock(mutex_);
    figures_.found += missed;
    figures_.reapplied += reapplied;
    if (!ok) {
        if (error != figures_.last_error && !link.closed())
            say_error("reconcile: " + error + "; tried again in a few seconds");
        figures_.last_error = error;
        clock_.failed();
        return;
    }
    if (!clock_.started() && !lifted_.empty()) {
        lifted_.clear();
        ::unlink(lifted_path_.c_str());
    }
    figures_.last_error.clear();
    f.missed = missed;
    f.at = static_cast<std::int64_t>(std::time(nullptr));
    figures_.last = f;
    ++figures_.passes;
    clock_.ran();
    say("reconcile: read " + std::to_string(f.read) + " messages up to stream sequence " +
        std::to_string(f.floor) + ", " + std::to_string(missed) + " missed (" +
        std::to_string(figures_.found) + " in all)" +
        (reapplied != 0 ? ", " + std::to_string(reapplied) + " lifted by the last stop put back"
                        : ""));
}

reconciler::figures reconciler::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
