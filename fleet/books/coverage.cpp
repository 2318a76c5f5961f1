// The coverage of the manager's records, per address.
#include "books/coverage.h"

#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

namespace quorvel::fleet {

std::string coverage::key_of(const std::string& address)
{
    const std::optional<parsed_address> a = parse_address(address);
    if (!a)
        return address;
    return {reinterpret_cast<const char*>(a->bytes.data()), a->family == AF_INET ? 4U : 16U};
}

void coverage::note(const std::string& address, std::int64_t end)
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    std::int64_t& e = ends_[key];
    e = std::max(e, end);
    // Now and then, forget what has ended: the maps stay the size of the
    // bans in force.
    if (++notes_ % 4096 == 0) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (auto* ends : {&ends_, &in_force_})
            for (auto it = ends->begin(); it != ends->end();)
                it = it->second + slack_s < now ? ends->erase(it) : std::next(it);
    }
}

void coverage::confirm(const std::string& address, std::int64_t end)
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    std::int64_t& e = in_force_[key];
    e = std::max(e, end);
}

void coverage::forget(const std::string& address)
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    ends_.erase(key);
    in_force_.erase(key);
}

bool coverage::covers(const std::string& address, std::int64_t end) const
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    const auto it = ends_.find(key);
    return it != ends_.end() && it->second + slack_s >= end;
}

bool coverage::held(const std::string& address, std::int64_t now) const
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    const auto it = ends_.find(key);
    return it != ends_.end() && it->second > now;
}

bool coverage::in_force(const std::string& address, std::int64_t now) const
{
    const std::string key = key_of(address);
    const scoped_lock lock(mutex_);
    const auto it = in_force_.find(key);
    return it != in_force_.end() && it->second > now;
}

}  // namespace quorvel::fleet
