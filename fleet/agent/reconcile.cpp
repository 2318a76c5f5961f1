// Reconciliation: the pass clock, and the pass that reads the stream afresh
// by sequence.
#include "agent/reconcile.h"

#include "common/output.h"

// The file of the addresses a stop lifted is the fleet's own, in the ban
// file's form, through the core's crash-safe reader and writer.
#include "address.h"
#include "ban_file.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace quorvel::fleet {

namespace {

std::string failure(const std::string& step, natsStatus s, jsErrCode code)
{
    return step + ": " + status_text(s, code);
}

// What the checks read of a message got by its sequence: the subject and
// the payload as a delivery's, and in place of a delivery's metadata the
// sequence and the server's time that the get gives. A get without them is
// malformed.
inbound_message stored(natsMsg* msg)
{
    inbound_message m = decode(msg);
    m.stream_seq = natsMsg_GetSequence(msg);
    m.server_ns = natsMsg_GetTime(msg);
    m.has_metadata = m.stream_seq != 0 && m.server_ns != 0;
    return m;
}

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

bool read_afresh(jsCtx* js, const config& cfg, sequence_set& seen,
                 const std::function<void(const inbound_message&)>& each,
                 pass_figures& figures, std::string& error)
{
    figures = {};
    // Only what the durable consumer has passed: what lies beyond its ack
    // floor is on its way to it, not missed.
    jsConsumerInfo* raw_ci = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&raw_ci, js, cfg.stream.c_str(), cfg.host.c_str(),
                                            nullptr, &code);
    const consumer_info_ptr durable(raw_ci);
    if (s != NATS_OK) {
        error = failure("consumer " + cfg.host + " info", s, code);
        return false;
    }
    figures.floor = durable->AckFloor.Stream;
    return read_by_sequence(js, cfg, figures.floor, seen, each, figures.read, error);
}

bool read_by_sequence(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                      const std::function<void(const inbound_message&)>& each,
                      std::uint64_t& read, std::string& error, const std::string& subjects)
{
    read = 0;
    // One get at a time, each the next message at or after `at`: the server
    // skips what is gone and keeps nothing for the pass.
    jsDirectGetMsgOptions next;
    jsDirectGetMsgOptions_Init(&next);
    next.NextBySubject = subjects.c_str();
    bool first = true;
    for (std::uint64_t at = 1; at <= upto;) {
        next.Sequence = at;
        natsMsg* raw = nullptr;
        const natsStatus g = js_DirectGetMsg(&raw, js, cfg.stream.c_str(), nullptr, &next);
        const message_ptr msg(raw);
        if (g == NATS_NOT_FOUND)
            break;  // the stream holds nothing from `at` on
        if (g != NATS_OK) {
            error = failure("direct get from stream " + cfg.stream + " at sequence " +
                                std::to_string(at),
                            g, static_cast<jsErrCode>(0)) +
                    (g == NATS_TIMEOUT ? " (a stream that setup has not updated allows none)" : "");
            return false;
        }
        const inbound_message m = stored(msg.get());
        if (m.stream_seq < at) {
            error = "direct get from stream " + cfg.stream + " at sequence " + std::to_string(at) +
                    " gave sequence " + std::to_string(m.stream_seq);
            return false;
        }
        if (m.stream_seq > upto)
            break;
        if (first) {
            // The stream's first message: what lies below it is gone.
            seen.erase_below(m.stream_seq);
            first = false;
        }
        ++read;
        if (!seen.contains(m.stream_seq))
            each(m);
        // What the durable consumer delivered in this run is not got again.
        at = seen.first_missing_from(m.stream_seq + 1);
    }
    return true;
}

bool read_lifts(jsCtx* js, const config& cfg, const sequence_set& seen,
                const std::function<void(const inbound_message&)>& each, std::uint64_t& read,
                std::string& error)
{
    // A copy: the first lift is not the stream's first message, and what
    // lies below it is not gone.
    sequence_set skipped = seen;
    return read_by_sequence(js, cfg, UINT64_MAX, skipped, each, read, error, lift_subjects());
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
            each(m, m.stream_seq, false);
            seen_.insert(m.stream_seq);
        },
        lifts, error);
    const bool ok = lifts_read && read_afresh(
        on->js.get(), cfg_, seen_,
        [&](const inbound_message& m) {
            const std::optional<subject_read> subject = read_subject(m.subject);
            if (subject && subject->kind != message_kind::ban)
                return;  // read above
            bool lifted = false;
            std::string why;
            const std::optional<ban_message> b = parse_payload(m.payload, why);
            if (b) {
                const std::optional<parsed_address> a = parse_address(b->address);
                lifted = a && lifted_.count(address_text(*a)) != 0;
            }
            switch (each(m, m.stream_seq, lifted)) {
            case inbound::found_as::missed:
                ++missed;
                break;
            case inbound::found_as::reapplied:
                ++reapplied;
                break;
            case inbound::found_as::nothing:
                break;
            }
            // Judged once: a later pass of this run reads it no more, so a
            // flood that the cap dropped costs one get a message, not one a
            // pass. (A new run judges it again, its cap counts afresh.)
            seen_.insert(m.stream_seq);
        },
        f, error);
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
