// The consumer: fetches the fleet's bans from the host's durable consumer,
// hands each to the inbound path and acks it, and runs the reconciliation
// passes between fetches.
#pragma once

#include "engine/engine.h"
#include "agent/inbound.h"
#include "common/pacer.h"
#include "agent/reconcile.h"
#include "tavro_fleet.h"

#include <cstdint>
#include <optional>

namespace quorvel::fleet {

class consumer {
public:
    consumer(const config& cfg, inbound& in, rate_cap& cap, reconciler& passes, pacer& pace);

    // The consumer thread's body, until the pacer stops.
    void run(const engine& link);

    // The durable consumer as the server last told it: at the subscription,
    // then at most every 5 s while no message comes.
    struct figures {
        std::uint64_t pending = 0;    // messages not yet delivered
        std::uint64_t ack_floor = 0;  // the stream sequence up to which all are acked
        // Why the durable consumer cannot be read: the last subscription,
        // fetch or look at it failed. Empty once one succeeds.
        std::string error;
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);

private:
    // Binds to the durable consumer; false, after a line, when it cannot.
    bool subscribe(const engine& link, const engine::session& on, subscription_ptr& sub);
    // Every lift in the stream, before the first fetch of a subscription
    // and after the connection was made again: a ban that came while this
    // host was away is then judged with the lifts made after it, and never
    // applied. Tried once each time; the passes read them too.
    void read_lifts_ahead(const engine& link, const engine::session& on);

    // Asks the server for the durable consumer's info, and keeps its
    // figures; whether it has nothing pending nor unacked.
    bool look(const engine::session& on);
    // Prints `what` unless it is the last line printed.
    void report(const std::string& what);
    // Keeps why the consumer cannot be read, for the figures; "" once it can.
    void cannot_read(const std::string& why) TAVRO_EXCLUDES(mutex_);
    // Acks `msg`; when `confirmed`, waits for the server's answer and prints
    // a line when the ack fails (the message, and those of its batch acked
    // before it, then come again).
    static void ack(const engine& link, natsMsg* msg, const std::string& subject, bool confirmed);

    const config& cfg_;
    inbound& in_;
    rate_cap& cap_;
    reconciler& passes_;
    pacer& pace_;

    // The consumer thread's own.
    std::string last_error_;
    live_window window_;
    // The link's reconnects when the lifts were last read ahead; none since
    // the last subscription.
    std::optional<std::uint64_t> lifts_read_at_;

    live_window::steady::time_point looked_{};

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
