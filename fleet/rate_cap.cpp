// The cap's counts per origin, and its report lines.
#include "rate_cap.h"

#include "output.h"

namespace quorvel::fleet {

bool rate_cap::new_window(const origin_count& c, steady::time_point now)
{
    return c.applied == 0 || now - c.window >= std::chrono::minutes(1);
}

bool rate_cap::has_room(const std::string& origin, steady::time_point now) const
{
    const scoped_lock lock(mutex_);
    const auto it = origins_.find(origin);
    if (it == origins_.end() || new_window(it->second, now))
        return per_minute_ > 0;
    return it->second.applied < per_minute_;
}

void rate_cap::took(const std::string& origin, steady::time_point now)
{
    const scoped_lock lock(mutex_);
    origin_count& c = origins_[origin];
    if (new_window(c, now)) {
        c.window = now;
        c.applied = 0;
    }
    ++c.applied;
}

void rate_cap::refused(const std::string& origin)
{
    const scoped_lock lock(mutex_);
    origin_count& c = origins_[origin];
    ++c.unreported;
    ++c.dropped;
    if (!c.ever_reported)
        report_locked(false);
}

void rate_cap::report(bool all)
{
    const scoped_lock lock(mutex_);
    report_locked(all);
}

void rate_cap::report_locked(bool all)
{
    const auto now = steady::now();
    for (auto& [origin, c] : origins_) {
        if (c.unreported == 0)
            continue;
        if (!all && c.ever_reported && now - c.reported < std::chrono::minutes(1))
            continue;
        say_error("cap: dropped " + std::to_string(c.unreported) + " bans from " + origin +
                  " over its rate of " + std::to_string(per_minute_) + " a minute (" +
                  std::to_string(c.dropped) + " in all)");
        c.unreported = 0;
        c.reported = now;
        c.ever_reported = true;
    }
}

std::map<std::string, std::uint64_t> rate_cap::dropped() const
{
    const scoped_lock lock(mutex_);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [origin, c] : origins_)
        if (c.dropped != 0)
            out[origin] = c.dropped;
    return out;
}

}  // namespace quorvel::fleet
