// The cap: how many received bans of each origin are applied a minute. A
// host that floods the stream with bans costs the others no more than the
// cap's worth of firewall commands.
#pragma once

#include "tavro.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace quorvel::fleet {

// Any thread; the consumer thread is the one that counts.
class rate_cap {
public:
    using steady = std::chrono::steady_clock;

    explicit rate_cap(unsigned int per_minute) : per_minute_(per_minute) {}

    // Whether a ban from `origin` may be applied at `now`: fewer than the
    // rate applied since its minute began. Changes nothing.
    [[nodiscard]] bool has_room(const std::string& origin, steady::time_point now) const
        TAVRO_EXCLUDES(mutex_);
    // A ban from `origin` was applied at `now`.
    void took(const std::string& origin, steady::time_point now) TAVRO_EXCLUDES(mutex_);
    // A ban from `origin` was dropped over the cap; the origin's first drop
    // is reported at once.
    void refused(const std::string& origin) TAVRO_EXCLUDES(mutex_);
    // One line a minute per origin that went over its cap, with the count
    // since the last line; `all` prints what is left regardless of the minute.
    void report(bool all) TAVRO_EXCLUDES(mutex_);

    [[nodiscard]] unsigned int per_minute() const { return per_minute_; }
    // Bans dropped over the cap, by origin, since the start.
    [[nodiscard]] std::map<std::string, std::uint64_t> dropped() const TAVRO_EXCLUDES(mutex_);

private:
    struct origin_count {
        steady::time_point window{};
        unsigned int applied = 0;
        std::uint64_t unreported = 0;
        std::uint64_t dropped = 0;
        steady::time_point reported{};
        bool ever_reported = false;
    };
    // Whether `c`'s minute is over at `now` (or it has applied nothing yet).
    static bool new_window(const origin_count& c, steady::time_point now);
    void report_locked(bool all) TAVRO_REQUIRES(mutex_);

    const unsigned int per_minute_;
    mutable annotated_mutex mutex_;
    std::map<std::string, origin_count> origins_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
