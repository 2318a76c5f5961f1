// Lifting: a record's lift by the sweep and the destructor (unban), and
// `lift` and `lift_started_after` for all the matching records at once.
#include "tavro.h"

#include "address.h"
#include "tavro_internal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

using detail::record_key;

// The firewall lock is held from the decision whether this is the last
// record of the address until the delete has answered, so that no ban of the
// address can add a record or skip its deny in between. A delete that ufw did
// not settle may have left the rule in force, so its record stays listed,
// for the next lift to try again.
tavro::lift_result tavro::unban(std::size_t index)
{
    std::string ip;
    {
        const scoped_lock lock(list_mutex);
        ip = banned[index].ip;
        if (another_record_of(index)) {
            drop_record(index);
            return update_db() ? lift_result::lifted : lift_result::failed;
        }
    }
    const firewall_answer answer = ufw_unban(ip);
    if (answer == firewall_answer::unsettled)
        return lift_result::kept;

    // A rule that was gone already leaves the file alone: it lists the
    // record until the next rewrite, which does no harm.
    const scoped_lock lock(list_mutex);
    drop_record(index);
    if (answer == firewall_answer::no_rule)
        return lift_result::failed;
    return update_db() ? lift_result::lifted : lift_result::failed;
}

tavro::lift_outcome tavro::lift(const std::string& ip)
{
    return lift_matching(ip, std::nullopt);
}

tavro::lift_outcome tavro::lift_started_after(const std::string& ip, std::int64_t start)
{
    return lift_matching(ip, start);
}

std::vector<tavro::lift_outcome> tavro::lift(const std::vector<std::string>& ips)
{
    std::vector<lift_outcome> outcomes;
    outcomes.reserve(ips.size());
    for (const std::string& ip : ips)
        outcomes.push_back(lift(ip));
    return outcomes;
}

std::vector<tavro::lift_outcome> tavro::lift_started_after(const std::vector<_ban>& bounds)
{
    std::vector<lift_outcome> outcomes;
    outcomes.reserve(bounds.size());
    for (const _ban& b : bounds)
        outcomes.push_back(lift_started_after(b.ip, b.start));
    return outcomes;
}

// As `unban`, for all the matching records at once: the firewall lock is
// held from the count to the delete's answer, and a delete that ufw did not
// settle keeps every record listed, since the rule may be in force.
tavro::lift_outcome tavro::lift_matching(const std::string& ip, std::optional<std::int64_t> after)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return lift_outcome::not_held;
    const std::string address = detail::text_to_ban(ip, *parsed);
    const std::optional<address_key> key = record_key(address);
    if (!key)
        return lift_outcome::not_held;
    const scoped_lock one_at_a_time(firewall_mutex);
    std::string recorded;
    {
        const scoped_lock lock(list_mutex);
        std::uint32_t matched = 0;
        for (const _ban& record : banned) {
            if (matches(record, *key, after)) {
                ++matched;
                recorded = record.ip;
            }
        }
        if (matched == 0)
            return lift_outcome::not_held;
        if (process_records[*key] > matched) {
            drop_records(*key, after);
            return update_db() ? lift_outcome::lifted : lift_outcome::failed;
        }
    }
    const firewall_answer answer = ufw_unban(recorded);
    if (answer == firewall_answer::unsettled)
        return lift_outcome::kept;
    const scoped_lock lock(list_mutex);
    drop_records(*key, after);
    const bool written = update_db();
    return answer == firewall_answer::confirmed && written ? lift_outcome::lifted
                                                           : lift_outcome::failed;
}

bool tavro::matches(const _ban& record, const address_key& key,
                    std::optional<std::int64_t> after)
{
    return (!after || record.start > *after) && record_key(record.ip) == key;
}

void tavro::drop_records(const address_key& key, std::optional<std::int64_t> after)
{
    for (std::size_t index = banned.size(); index-- > 0;) {
        if (matches(banned[index], key, after))
            drop_record(index);
    }
}

bool tavro::another_record_of(std::size_t index) const
{
    const auto key = record_key(banned[index].ip);
    if (!key)
        return false;
    const auto counted = process_records.find(*key);
    return counted != process_records.end() && counted->second > 1;
}

void tavro::drop_record(std::size_t index)
{
    count_out(banned[index].ip);
    banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < sweep_next)
        --sweep_next;
}

}  // namespace quorvel
