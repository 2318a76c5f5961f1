// Reconciliation: the pass clock, and the pass that reads the stream afresh
// by sequence, a slice at a time.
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
    : cfg_(cfg), batch_size_(std::min(pass_batch, batch_limit(cfg.firewall))),
      lifted_path_(cfg.database + ".lifted"), clock_(cfg.reconcile)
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
    if (pass_ && !pass_->lifts_read)
        pass_->lifts_seen.insert(seq);
}

void reconciler::note_lifted(const config& cfg, const std::vector<_ban>& records)
{
    const std::string path = cfg.database + ".lifted";
    if (!ban_file::write(path, records))
        say_error("reconcile: cannot write " + path +
                  "; the next start puts these bans back as missed ones");
}

bool reconciler::run_slice(const engine& link, const found_handler& each)
{
    if (!pass_) {
        if (!clock_.due())
            return false;
        engine::session_ptr on = link.current();
        if (!on)
            return false;
        pass_.emplace();
        pass_->on = std::move(on);
        pass_->lifts_seen = seen_;
    }
    // A pass over a connection that was given up goes no further: another
    // comes soon over the new one.
    if (link.current() != pass_->on) {
        pass_.reset();
        clock_.failed();
        return false;
    }
    std::string error;
    const bool ok = slice_of(*pass_, each, error);
    if (!ok || (pass_->lifts_read && pass_->cursor.done))
        ended(link, ok, error);
    return true;
}

bool reconciler::slice_of(pass& p, const found_handler& each, std::string& error)
{
    jsCtx* js = p.on->js.get();
    const auto until = std::chrono::steady_clock::now() + slice;
    // Every lift in the stream first, those beyond the ack floor included,
    // so that no ban is put back that a lift on its way here covers. A lift
    // judged once is on file: a later pass of this run reads it no more, so
    // that a flood of them costs one get each, not one a pass. Each ends its
    // slice: it may have run a delete.
    if (!p.lifts_read) {
        const bool read = read_slice(
            js, cfg_, UINT64_MAX, p.lifts_seen,
            [&](const inbound_message& m) {
                each({{decoded(m), m.stream_seq, false}});
                seen_.insert(m.stream_seq);
                return false;
            },
            until, p.cursor, error, lift_subjects());
        if (!read || !p.cursor.done)
            return read;
        p.lifts_read = true;
        p.cursor = {};
        return true;
    }
    // Only what the durable consumer has passed: what lies beyond its ack
    // floor is on its way to it, not missed.
    if (!p.floor) {
        std::uint64_t floor = 0;
        if (!read_ack_floor(js, cfg_, floor, error))
            return false;
        p.floor = floor;
        p.f.floor = floor;
    }
    // The bans read, judged a batch at a time; whether a batch applied one.
    std::vector<inbound::found_message> batch;
    const auto apply_batch = [&] {
        bool acted = false;
        if (batch.empty())
            return acted;
        for (const inbound::found_as as : each(batch)) {
            switch (as) {
            case inbound::found_as::missed:
                ++p.missed;
                acted = true;
                break;
            case inbound::found_as::reapplied:
                ++p.reapplied;
                acted = true;
                break;
            case inbound::found_as::nothing:
                break;
            }
        }
        batch.clear();
        return acted;
    };
    const bool read = read_slice(
        js, cfg_, *p.floor, seen_,
        [&](const inbound_message& m) {
            decoded d(m);
            // Judged once: a later pass of this run reads it no more, so a
            // flood that the cap dropped costs one get a message, not one a
            // pass. (A new run judges it again, its cap counts afresh.)
            seen_.insert(m.stream_seq);
            if (d.subject() && d.subject()->kind != message_kind::ban)
                return true;  // read above
            const std::optional<ban_read>& b = d.payload().ban;
            const bool lifted = b && lifted_.count(b->address.canonical) != 0;
            batch.push_back({std::move(d), m.stream_seq, lifted});
            // A batch that applied a ban ends the slice: it ran a firewall
            // call.
            return batch.size() < batch_size_ || !apply_batch();
        },
        until, p.cursor, error);
    // What was read before the slice ended, or a step failed, is judged all
    // the same.
    apply_batch();
    p.f.read = p.cursor.read;
    return read;
}

void reconciler::ended(const engine& link, bool ok, const std::string& error)
{
    pass p = std::move(*pass_);
    pass_.reset();
    const scoped_lock lock(mutex_);
    figures_.found += p.missed;
    figures_.reapplied += p.reapplied;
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
    p.f.missed = p.missed;
    p.f.at = static_cast<std::int64_t>(std::time(nullptr));
    figures_.last = p.f;
    ++figures_.passes;
    clock_.ran();
    say("reconcile: read " + std::to_string(p.f.read) + " messages up to stream sequence " +
        std::to_string(p.f.floor) + ", " + std::to_string(p.missed) + " missed (" +
        std::to_string(figures_.found) + " in all)" +
        (p.reapplied != 0
             ? ", " + std::to_string(p.reapplied) + " lifted by the last stop put back"
             : ""));
}

reconciler::figures reconciler::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
