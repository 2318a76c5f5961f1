// This host's clock against the server's, and how a sample of it is taken.
//
// A received ban's START is on its origin's clock; the server stamps each
// message with its own time, and WAITED says how long the publication waited
// on the origin, so the ban's start on this host's clock is the server's
// time less the offset (server time minus local time) and less WAITED. The
// offset comes from the latest sample: one of this host's own publications,
// read back with the time the server stored it at (within half the round
// trip), or another host's ban seen live, fetched the moment the server
// stored it. Before the first sample the clock is not known: no ban or lift
// of this host's is then noted with a time on the server's clock
// (lift_book::unplaced, ledger::unplaced) until its publication gives it.
#pragma once

#include "common/time_units.h"
#include "tavro.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::fleet {

// The offset. Any thread.
class server_clock {
public:
    // The server's clock read `server_ns` when this host's read `local_ns`.
    void sample(std::int64_t server_ns, std::int64_t local_ns) TAVRO_EXCLUDES(mutex_);

    // Whether a sample has been taken.
    [[nodiscard]] bool known() const TAVRO_EXCLUDES(mutex_);
    // Server time minus local time, in nanoseconds; 0 before any sample.
    [[nodiscard]] std::int64_t offset_ns() const TAVRO_EXCLUDES(mutex_);

    struct figures {
        std::int64_t offset_ns = 0;
        std::uint64_t samples = 0;
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);

private:
    mutable annotated_mutex mutex_;
    std::int64_t offset_ns_ TAVRO_GUARDED_BY(mutex_) = 0;
    std::uint64_t samples_ TAVRO_GUARDED_BY(mutex_) = 0;
};

// Whether a fetched batch may hold a live sample: the consumer had nothing
// pending at a moment ("quiet"), and its thread has been fetching since, on
// the same connection. A message fetched within `listening` of that moment
// is live; one fetched later, or over a new connection, may have waited for
// a thread or a link that was not there (a pass, a stopped or starved
// process, a link that hung until the client gave it up) and says nothing of
// the clocks. The consumer thread's own.
class live_window {
public:
    using steady = std::chrono::steady_clock;
    static constexpr int fetch_wait_ms = 1000;
    static constexpr auto listening = std::chrono::milliseconds(fetch_wait_ms + 500);

    // Subscribed at `now`, over the connection made `link` times; `quiet`
    // when the consumer had nothing pending then.
    void subscribed(bool quiet, steady::time_point now, std::uint64_t link);
    // A fetch asked at `asked` came back empty at `back`: quiet, unless it
    // took well over its wait or a reconnection cut it.
    void nothing_came(steady::time_point asked, std::uint64_t link_asked, steady::time_point back,
                      std::uint64_t link_back);
    // A fetch failed: nothing is known until the next quiet moment.
    void failed() { quiet_ = false; }
    // A batch came back at `back`: whether its messages may be live. The
    // batch ends the quiet.
    bool batch_came(steady::time_point back, std::uint64_t link_back);

private:
    bool quiet_ = false;
    steady::time_point quiet_at_;
    std::uint64_t quiet_link_ = 0;
};

}  // namespace quorvel::fleet
