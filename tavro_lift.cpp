// Lifting: a record's lift by the sweep and the destructor on the ufw path
// (unban), and `lift` and `lift_started_after`, single and batched, for all
// the matching records at once.
#include "tavro.h"

#include "address.h"
#include "tavro_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The firewall lock is held from the decision whether this is the last
// record of the address until the delete has answered, so that no ban of the
// address can add a record or skip its deny in between. A delete that ufw did
// not settle may have left the rule in force, so its record stays listed,
// for the next lift to try again. A record whose rule was gone already
// (failed) stays at `index` for the caller to drop. The caller rewrites the
// file.
tavro::lift_result tavro::unban(std::size_t index)
{
    std::string ip;
    {
        const scoped_lock lock(list_mutex);
        ip = banned[index].ip;
        if (another_record_of(index)) {
            drop_record(index);
            return lift_result::lifted;
        }
    }
    const firewall_answer answer = ufw_unban(ip);
    if (answer == firewall_answer::unsettled)
        return lift_result::kept;
    if (answer == firewall_answer::no_rule)
        return lift_result::failed;
    const scoped_lock lock(list_mutex);
    drop_record(index);
    return lift_result::lifted;
}

tavro::lift_outcome tavro::lift(const std::string& ip)
{
    return lift_all({{ip, std::nullopt}}).front();
}

tavro::lift_outcome tavro::lift_started_after(const std::string& ip, std::int64_t start)
{
    return lift_all({{ip, start}}).front();
}

std::vector<tavro::lift_outcome> tavro::lift(const std::vector<std::string>& ips)
{
    std::vector<lift_request> requests(ips.size());
    std::transform(ips.begin(), ips.end(), requests.begin(),
                   [](const std::string& ip) { return lift_request{ip, std::nullopt}; });
    return lift_all(requests);
}

std::vector<tavro::lift_outcome> tavro::lift_started_after(const std::vector<_ban>& bounds)
{
    std::vector<lift_request> requests(bounds.size());
    std::transform(bounds.begin(), bounds.end(), requests.begin(),
                   [](const _ban& bound) { return lift_request{bound.ip, bound.start}; });
    return lift_all(requests);
}

// The records leave the list as the firewall answers, and the file, which
// lists them until then, is rewritten once after the last answer: a lifted
// outcome whose rewrite failed is failed.
std::vector<tavro::lift_outcome> tavro::lift_all(const std::vector<lift_request>& requests)
{
    std::vector<lift_outcome> outcomes;
    bool changed = false;
    if (nft_) {
        const scoped_lock one_at_a_time(firewall_mutex);
        outcomes = nft_lift(requests, changed);
    } else {
        outcomes.resize(requests.size());
        std::transform(requests.begin(), requests.end(), outcomes.begin(),
                       [&](const lift_request& request) { return ufw_lift(request, changed); });
    }
    if (!changed)
        return outcomes;
    bool written = false;
    {
        const scoped_lock lock(list_mutex);
        written = update_db();
    }
    if (!written)
        std::replace(outcomes.begin(), outcomes.end(), lift_outcome::lifted, lift_outcome::failed);
    return outcomes;
}

// As `unban`, for all the matching records at once: the firewall lock is
// held from the count to the delete's answer, and a delete that ufw did not
// settle keeps every record listed, since the rule may be in force.
tavro::lift_outcome tavro::ufw_lift(const lift_request& request, bool& changed)
{
    const std::optional<parsed_address> parsed = parse_address(request.ip);
    if (!parsed)
        return lift_outcome::not_held;
    const std::string address = detail::text_to_ban(request.ip, *parsed);
    const std::optional<address_key> key = key_of(address);
    if (!key)
        return lift_outcome::not_held;
    const scoped_lock one_at_a_time(firewall_mutex);
    std::string recorded;
    {
        const scoped_lock lock(list_mutex);
        std::size_t matched = 0;
        for (const _ban& record : banned) {
            if (matches(record, *key, request.after)) {
                ++matched;
                recorded = record.ip;
            }
        }
        if (matched == 0)
            return lift_outcome::not_held;
        if (count_of(*key) > matched) {
            drop_records(*key, request.after);
            changed = true;
            return lift_outcome::lifted;
        }
    }
    const firewall_answer answer = ufw_unban(recorded);
    if (answer == firewall_answer::unsettled)
        return lift_outcome::kept;
    const scoped_lock lock(list_mutex);
    drop_records(*key, request.after);
    changed = true;
    return answer == firewall_answer::confirmed ? lift_outcome::lifted : lift_outcome::failed;
}

bool tavro::matches(const _ban& record, const address_key& key,
                    std::optional<std::int64_t> after) const
{
    return (!after || record.start > *after) && key_of(record.ip) == key;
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
    const auto key = key_of(banned[index].ip);
    return key && count_of(*key) > 1;
}

void tavro::drop_record(std::size_t index)
{
    count_out(banned[index]);
    banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < sweep_next)
        --sweep_next;
}

}  // namespace quorvel
