// Reconciliation: what the agent knows its manager holds, and the pass that
// reads the stream afresh to find bans that the durable consumer missed.
#pragma once

#include "nats_handles.h"
#include "tavro_fleet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quorvel::fleet {

// Per address, the latest end of a record that this host's manager holds:
// the ban file's records at the start, every local ban, every ban applied
// since. A ban whose end a record already reaches is not applied again, so a
// message delivered twice, or found again by a pass, adds no second record.
// Any thread.
class coverage {
public:
    // Two conversions of one message's start to this host's clock (a
    // delivery and its redelivery, or a pass) may round to whole seconds
    // apart: a record that ends within this of an end counts as reaching it.
    // No more: a record that ends earlier is lifted earlier, and the ban it
    // stood in for would be cut short.
    static constexpr std::int64_t slack_s = 2;

    void note(const std::string& address, std::int64_t end);
    [[nodiscard]] bool covers(const std::string& address, std::int64_t end) const;
    // Whether a record of `address` that has not ended by `now` is noted.
    [[nodiscard]] bool held(const std::string& address, std::int64_t now) const;

private:
    // The address's bytes as text (IPv4-mapped IPv6 as IPv4), so that two
    // spellings of one address are one entry.
    static std::string key_of(const std::string& address);

    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> ends_;  // guarded by mutex_
    std::size_t notes_ = 0;                     // guarded by mutex_
};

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

// How many times the client library has made `nc` again.
std::uint64_t reconnects_of(natsConnection* nc);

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

}  // namespace quorvel::fleet
