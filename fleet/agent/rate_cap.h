// The cap: how many received bans of each origin are applied a minute. A
// host that floods the stream with bans costs the others no more than the
// cap's worth of firewall commands.
//
// A ban counts against the minute in which its origin published it, by the
// server's timestamp, not the minute in which it is applied here: a host
// that catches up on bans made under the rate applies every one of them, and
// a catch-up or a pass never uses up the minute of the bans made now. Each
// origin's minutes are counted from the first of its bans that this process
// counted, so a burst falls in one minute, not two.
//
// Lifts are not capped, nor counted: a host's lifts end only its own bans,
// which the cap has bounded already, and a lift dropped would leave one of
// them in force.
#pragma once

#include "tavro.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel::fleet {

// Any thread; the consumer thread is the one that counts.
class rate_cap {
public:
    // `keep_minutes`: how long a minute's count is kept, at least the ban
    // length (an older ban has ended and is never applied).
    rate_cap(unsigned int per_minute, std::int64_t keep_minutes)
        : per_minute_(per_minute), keep_minutes_(keep_minutes + 1)
    {
    }

    // Whether a ban from `origin`, stored by the server at `server_ns`, may
    // be applied: fewer than the rate applied of that origin's minute.
    // Changes nothing.
    [[nodiscard]] bool has_room(const std::string& origin, std::int64_t server_ns) const
        TAVRO_EXCLUDES(mutex_);
    // A ban from `origin` stored at `server_ns` was applied.
    void took(const std::string& origin, std::int64_t server_ns) TAVRO_EXCLUDES(mutex_);
    // A ban from `origin` was dropped over the cap, once a message: the
    // origin's first drop is reported at once and the others by `report`. A
    // `quiet` drop (a pass's) is counted without a line.
    void refused(const std::string& origin, bool quiet) TAVRO_EXCLUDES(mutex_);
    // One line a minute per origin that went over its cap, with the count
    // since the last line; `all` prints what is left regardless of the minute.
    void report(bool all) TAVRO_EXCLUDES(mutex_);

    [[nodiscard]] unsigned int per_minute() const { return per_minute_; }
    // Bans dropped over the cap, by origin, since the start; only origins
    // with drops.
    [[nodiscard]] std::map<std::string, std::uint64_t> dropped() const TAVRO_EXCLUDES(mutex_);
    // Every origin counted since the start, capped or not, so that its count
    // of drops can be shown at 0 before the first.
    [[nodiscard]] std::vector<std::string> origins() const TAVRO_EXCLUDES(mutex_);

private:
    using steady = std::chrono::steady_clock;
    struct origin_count {
        std::int64_t first_ns = 0;                       // the first counted ban's
        std::map<std::int64_t, unsigned int> minutes;    // applied, by minute since first_ns
        std::uint64_t unreported = 0;
        std::uint64_t dropped = 0;
        steady::time_point reported{};
        bool ever_reported = false;
    };
    // The minute of `server_ns` among `c`'s, counted from its first ban.
    static std::int64_t minute_of(const origin_count& c, std::int64_t server_ns);
    void report_locked(bool all) TAVRO_REQUIRES(mutex_);

    const unsigned int per_minute_;
    const std::int64_t keep_minutes_;
    mutable annotated_mutex mutex_;
    std::map<std::string, origin_count> origins_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
