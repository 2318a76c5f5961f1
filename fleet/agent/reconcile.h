// Reconciliation: the pass that reads the stream afresh to find bans that
// the durable consumer missed, and when it is due.
#pragma once

#include "engine/engine.h"
#include "agent/inbound.h"
#include "engine/nats_handles.h"
#include "agent/sequence_set.h"
#include "tavro_fleet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::fleet {

// When the next pass is due: a start pass a couple of seconds after the
// start, which puts back the bans that this host's last stop lifted; then
// `reconcile` minutes after a pass that ran, a few seconds after one that
// failed or after the connection came back, and never again when
// `reconcile` is 0. The consumer thread's own.
class reconcile_clock {
public:
    explicit reconcile_clock(unsigned int minutes);
    [[nodiscard]] bool due() const;
    // Whether a pass has run since the start.
    [[nodiscard]] bool started() const { return started_; }
    void ran();
    void failed();
    // The connection was made again: a pass soon, since the engine may have
    // lost or skipped something meanwhile.
    void reconnected(std::uint64_t reconnects);

private:
    using steady = std::chrono::steady_clock;
    const unsigned int minutes_;
    steady::time_point next_;
    std::uint64_t reconnects_ = 0;
    bool started_ = false;
};

// One pass: reads the durable consumer's ack floor, then the stream's
// messages up to it by sequence, with the stream's direct get (no consumer,
// nothing kept on the server). One get is in flight at a time, and each
// returns one message, the next one at or after the sequence asked for.
// Each message whose stream sequence is not in `seen` goes to `each`, and a
// run of sequences in `seen` is stepped over without a get. So a pass costs
// one get per message up to the floor that the durable consumer did not
// deliver in this run, plus the first. Seen sequences below the stream's
// first message are forgotten. False, with `error` set, when a step failed;
// `each` may have had some messages by then.
struct pass_figures {
    std::uint64_t floor = 0;  // the durable consumer's ack floor
    std::uint64_t read = 0;   // messages got afresh
    std::uint64_t missed = 0; // bans the durable consumer missed, applied
    std::int64_t at = 0;      // when the pass ended, seconds since the epoch
};
bool read_afresh(jsCtx* js, const config& cfg, sequence_set& seen,
                 const std::function<void(const inbound_message&)>& each,
                 pass_figures& figures, std::string& error);
// The second step of a pass alone: the stream's messages on `subjects` up
// to sequence `upto`, by direct get, stepping over `seen`; `read` counts
// those got.
// Needs only the host's rights, and keeps nothing on the server, so that any
// client of a host may read the stream without disturbing its agent.
bool read_by_sequence(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                      const std::function<void(const inbound_message&)>& each,
                      std::uint64_t& read, std::string& error,
                      const std::string& subjects = stream_subjects());

// Every lift that the stream holds but those in `seen`, in stream order, by
// read_by_sequence: one get a lift, plus the last. False, with `error` set,
// when a get failed. `seen` is not changed.
bool read_lifts(jsCtx* js, const config& cfg, const sequence_set& seen,
                const std::function<void(const inbound_message&)>& each, std::uint64_t& read,
                std::string& error);

// The passes of one agent, on the consumer thread: the stream sequences the
// durable consumer handed over (kept only when passes run, and trimmed by
// them), the clock of the passes, and what they found.
//
// A stop lifts every ban, so the agent writes the addresses it lifts to
// DATABASE.lifted (in the ban file's form, by the core's crash-safe writer)
// just before; the start pass re-applies what is still in force, and its
// lines tell those from bans that the durable consumer missed. The file goes
// once a pass has run.
class reconciler {
public:
    explicit reconciler(const config& cfg);

    // The durable consumer handed over the message at `seq`, and it is done
    // with it (a ban dropped by the cap is not: a later pass may apply it).
    void delivered(std::uint64_t seq);
    // The connection, as the client library has made it `reconnects` times:
    // a new one makes a pass due soon.
    void link_seen(std::uint64_t reconnects) { clock_.reconnected(reconnects); }
    // What each found message became, as `each` says: the message, its
    // stream sequence, and whether its address was lifted by the last stop.
    using found_handler =
        std::function<inbound::found_as(const inbound_message&, std::uint64_t, bool)>;
    // Runs a pass when one is due. Prints one line for a pass, and one for a
    // failed pass whose error differs from the last one's.
    void run_if_due(const engine& link, const found_handler& each);

    // Writes the addresses of `records`, which the stop is about to lift, to
    // the file of the next start pass. Prints a line when it cannot.
    static void note_lifted(const config& cfg, const std::vector<_ban>& records);

    struct figures {
        std::uint64_t passes = 0;
        std::uint64_t found = 0;      // missed bans that passes applied
        std::uint64_t reapplied = 0;  // bans that the last stop lifted, put back
        std::optional<pass_figures> last;
        std::string last_error;   // of the last pass, when it failed
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);

private:
    const config& cfg_;
    const std::string lifted_path_;
    std::set<std::string> lifted_;  // the last stop's addresses, as address_text gives them
    sequence_set seen_;
    reconcile_clock clock_;

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
