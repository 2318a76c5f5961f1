// Reconciliation: the pass that reads the stream afresh to find bans that
// the durable consumer missed, and when it is due.
#pragma once

#include "engine.h"
#include "nats_handles.h"
#include "tavro_fleet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quorvel::fleet {

// The short-lived consumer of a host's passes: the host name and "~sweep",
// which no host name can be ("~" is not among its letters), so it never
// meets another host's durable consumer.
std::string sweep_consumer_of(const std::string& host);

// When the next pass is due: `reconcile` minutes after a pass that ran, a few
// seconds after one that failed or after the connection came back, and
// never when `reconcile` is 0. The consumer thread's own.
class reconcile_clock {
public:
    explicit reconcile_clock(unsigned int minutes);
    [[nodiscard]] bool due() const;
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
};

// One pass: reads the durable consumer's ack floor, then every message of
// the stream up to it through a new consumer of its own (deleted first, in
// case a pass of a killed agent left it; deleted after; gone by itself a
// while after its agent stops asking), and hands each message whose stream
// sequence is not in `seen` to `each`. Seen sequences below the stream's
// first message are forgotten. False, with `error` set, when a step failed;
// `each` may have had some messages by then.
struct pass_figures {
    std::uint64_t floor = 0;  // the durable consumer's ack floor
    std::uint64_t read = 0;   // messages read afresh
};
bool read_afresh(jsCtx* js, const config& cfg, std::set<std::uint64_t>& seen,
                 const std::function<void(message_ptr, std::uint64_t)>& each,
                 pass_figures& figures, std::string& error);

// The passes of one agent, on the consumer thread: the stream sequences the
// durable consumer handed over (kept only when passes run, and trimmed by
// them), the clock of the passes, and what they found.
class reconciler {
public:
    explicit reconciler(const config& cfg);

    // The durable consumer handed over the message at `seq`.
    void delivered(std::uint64_t seq);
    // The connection, as the client library has made it `reconnects` times:
    // a new one makes a pass due soon.
    void link_seen(std::uint64_t reconnects) { clock_.reconnected(reconnects); }
    // Runs a pass when one is due; `each` gets every message it finds and
    // says whether it applied it. Prints one line for a pass, and one for a
    // failed pass whose error differs from the last one's.
    void run_if_due(const engine& link,
                    const std::function<bool(message_ptr, std::uint64_t)>& each);

    struct figures {
        std::uint64_t passes = 0;
        std::uint64_t found = 0;  // missed bans that passes applied
        std::optional<pass_figures> last;
        std::string last_error;   // of the last pass, when it failed
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);

private:
    const config& cfg_;
    std::set<std::uint64_t> seen_;
    reconcile_clock clock_;

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
