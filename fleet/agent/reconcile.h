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
    // What each found message became, as `each` says of a batch of them:
    // the message, its stream sequence, and whether its address was lifted
    // by the last stop. A pass hands its bans over in batches of up to
    // pass_batch, its lifts one at a time.
    using found_handler =
        std::function<std::vector<inbound::found_as>(const std::vector<inbound::found_message>&)>;
    static constexpr std::size_t pass_batch = 64;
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
