// Reconciliation: the pass that reads the stream afresh to find bans that
// the durable consumer missed, and when it is due.
#pragma once

#include "engine/engine.h"
#include "engine/stream_reader.h"
#include "agent/inbound.h"
#include "engine/nats_handles.h"
#include "engine/sequence_set.h"
#include "tavro_fleet.h"

#include <chrono>
#include <cstddef>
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

// A pass under way: every lift of the stream first, then the bans up to the
// durable consumer's ack floor. The reconciler's own.
struct reconcile_pass {
    engine::session_ptr on;  // held for the pass, so that its handles outlive it
    bool lifts_read = false;
    // The lifts' read steps over the sequences seen at the pass's start and
    // delivered since. A copy: the first lift is not the stream's first
    // message, and what lies below it in the reconciler's set is not gone.
    sequence_set lifts_seen;
    std::optional<std::uint64_t> floor;
    sequence_cursor cursor;
    pass_figures f;
    std::uint64_t missed = 0;
    std::uint64_t reapplied = 0;
};

// The passes of one agent, on the consumer thread: the stream sequences the
// durable consumer handed over (kept only when passes run, and trimmed by
// them), the clock of the passes, the pass under way, and what they found.
//
// A pass runs in slices between the consumer's fetches, so that it holds no
// fresh ban up for longer than a slice: one ends after a get that ends past
// `slice`, or after each message that the pass acted on (a ban applied, a
// lift), each at most a firewall command or two.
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
    // What each found message became, as `each` says of a batch of them:
    // the message, its stream sequence, and whether its address was lifted
    // by the last stop. A pass hands its bans over in batches of up to
    // pass_batch, or of the path's batch_limit when that is less (one ban on
    // the ufw path), its lifts one at a time.
    using found_handler =
        std::function<std::vector<inbound::found_as>(const std::vector<inbound::found_message>&)>;
    static constexpr std::size_t pass_batch = 64;
    // The longest run of gets in a slice.
    static constexpr std::chrono::milliseconds slice{50};
    // Runs the next slice of the pass under way, or the first of one that is
    // due; whether a slice ran. Prints one line for a pass, and one for a
    // failed pass whose error differs from the last one's.
    bool run_slice(const engine& link, const found_handler& each);
    // Whether a pass is under way: the consumer fetches what is there
    // without waiting for more, and comes back for the next slice.
    [[nodiscard]] bool under_way() const { return pass_.has_value(); }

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
    using pass = reconcile_pass;
    // One slice of the pass under way; false, with `error` set, when a step
    // failed.
    bool slice_of(pass& p, const found_handler& each, std::string& error);
    // The pass has ended, read whole (`ok`) or cut short by `error`.
    void ended(const engine& link, bool ok, const std::string& error) TAVRO_EXCLUDES(mutex_);

    const config& cfg_;
    const std::size_t batch_size_;  // the bans handed over at a time
    const std::string lifted_path_;
    std::set<std::string> lifted_;  // the last stop's addresses, as address_text gives them
    sequence_set seen_;
    reconcile_clock clock_;
    std::optional<pass> pass_;

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
