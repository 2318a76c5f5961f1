// The cap's counts per origin and minute, and its report lines.
#include "agent/rate_cap.h"

#include "common/output.h"

#include <algorithm>

namespace quorvel::fleet {

namespace {

constexpr std::int64_t ns_per_minute = 60LL * 1000000000LL;

}  // namespace

std::int64_t rate_cap::minute_of(const origin_count& c, std::int64_t server_ns)
{
    const std::int64_t since = server_ns - c.first_ns;
    // Rounded down, also for a ban stored before the first one counted.
    return since >= 0 ? since / ns_per_minute : -((-since + ns_per_minute - 1) / ns_per_minute);
}

bool rate_cap::has_room(const std::string& origin, std::int64_t server_ns) const
{
    const scoped_lock lock(mutex_);
    const auto it = origins_.find(origin);
    if (it == origins_.end() || it->second.minutes.empty())
        return per_minute_ > 0;
    const auto minute = it->second.minutes.find(minute_of(it->second, server_ns));
    return minute == it->second.minutes.end() || minute->second < per_minute_;
}

void rate_cap::took(const std::string& origin, std::int64_t server_ns)
{
    const scoped_lock lock(mutex_);
    origin_count& c = origins_[origin];
    if (c.minutes.empty())
        c.first_ns = server_ns;
    const std::int64_t minute = minute_of(c, server_ns);
    ++c.minutes[minute];
    // The minutes of bans that have ended go: the map stays the size of the
    // ban length.
    const std::int64_t newest = c.minutes.rbegin()->first;
    c.minutes.erase(c.minutes.begin(), c.minutes.lower_bound(newest - keep_minutes_));
}

void rate_cap::refused(const std::string& origin, bool quiet)
{
    const scoped_lock lock(mutex_);
    origin_count& c = origins_[origin];
    ++c.dropped;
    if (quiet)
        return;
    ++c.unreported;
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

std::vector<std::string> rate_cap::origins() const
{
    const scoped_lock lock(mutex_);
    std::vector<std::string> out(origins_.size());
    std::transform(origins_.begin(), origins_.end(), out.begin(),
                   [](const auto& entry) { return entry.first; });
    return out;
}

}  // namespace quorvel::fleet
