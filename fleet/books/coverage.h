// What the agent knows its manager holds.
#pragma once

#include "tavro.h"

#include <cstdint>
#include <map>
#include <string>

namespace quorvel::fleet {

// Per address, the latest end of a record that this host's manager holds:
// the ban file's records at the start, every local ban, every ban applied
// since. A ban whose end a record already reaches is not applied again, so a
// message delivered twice, or found again by a pass, adds no second record.
// Apart, the latest end of a record whose rule is in force: a ban that the
// firewall confirmed, one made while such a record was held (the manager's
// count keeps the rule until the last record goes), and the ban file's
// records at the start, which the manager takes to be in force. A ban of an
// address in force is a success whatever the firewall says of it ("Skipping
// adding existing rule"). Any thread.
class coverage {
public:
    // Two conversions of one message's start to this host's clock (a
    // delivery and its redelivery, or a pass) may round to whole seconds
    // apart: a record that ends within this of an end counts as reaching it.
    // No more: a record that ends earlier is lifted earlier, and the ban it
    // stood in for would be cut short.
    static constexpr std::int64_t slack_s = 2;

    void note(const std::string& address, std::int64_t end) TAVRO_EXCLUDES(mutex_);
    // A record of `address` that ends at `end` keeps its rule in force.
    void confirm(const std::string& address, std::int64_t end) TAVRO_EXCLUDES(mutex_);
    // A lift ended records of `address`: what is noted of it goes, for the
    // caller to note the records that stay.
    void forget(const std::string& address) TAVRO_EXCLUDES(mutex_);
    [[nodiscard]] bool covers(const std::string& address, std::int64_t end) const
        TAVRO_EXCLUDES(mutex_);
    // Whether a record of `address` that has not ended by `now` is noted.
    [[nodiscard]] bool held(const std::string& address, std::int64_t now) const
        TAVRO_EXCLUDES(mutex_);
    // Whether a record of `address` that keeps its rule in force has not
    // ended by `now`. No sweep has lifted it then: a sweep lifts a record
    // only once it has ended.
    [[nodiscard]] bool in_force(const std::string& address, std::int64_t now) const
        TAVRO_EXCLUDES(mutex_);

private:
    // The address's bytes as text (IPv4-mapped IPv6 as IPv4), so that two
    // spellings of one address are one entry.
    static std::string key_of(const std::string& address);

    mutable annotated_mutex mutex_;
    std::map<std::string, std::int64_t> ends_ TAVRO_GUARDED_BY(mutex_);
    std::map<std::string, std::int64_t> in_force_ TAVRO_GUARDED_BY(mutex_);  // by key_of
    std::size_t notes_ TAVRO_GUARDED_BY(mutex_) = 0;
};

}  // namespace quorvel::fleet
