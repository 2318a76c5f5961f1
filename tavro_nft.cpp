// The nftables path of the manager: bans, lifts, the sweep and the reload,
// each a batch in one transaction of the library's table (nft_set.h).
//
// Every element's timeout is the longest time left among the process's
// records of its address, so that the kernel ends the ban on time with no
// manager running, and never before the sweep would: a record's start is a
// whole second, taken in the second of the call, so the time left runs to
// one second past the record's end (end_of), from now.
#include "tavro.h"

#include "address.h"
#include "nft_set.h"
#include "tavro_internal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

using detail::print_line;

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

// How long from now an element must last for a ban that the sweep lifts at
// `end` (seconds since the epoch): to one second past it, at most
// nft_text::max_timeout; nothing once that has passed.
std::optional<std::chrono::milliseconds> time_left(std::int64_t end)
{
    using std::chrono::milliseconds;
    const std::int64_t now = std::chrono::duration_cast<milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t longest = nft_text::max_timeout.count() / 1000;
    if (end >= now / 1000 + longest)
        return nft_text::max_timeout;
    if (end < now / 1000 - 1)
        return std::nullopt;
    const std::int64_t left = (end + 1) * 1000 - now;
    if (left <= 0)
        return std::nullopt;
    return milliseconds{left};
}

// What a lift leaves of an address: the ends of its other records, its
// text, and the place of its change in the transaction.
struct address_left {
    std::multiset<std::int64_t> ends;
    std::string text;
    std::size_t change = none;
};

void print_refusal(const nft_outcome& outcome)
{
    print_line({"[ERROR] nftables: ", outcome.message, " "});
}

}  // namespace

// One element per address of the batch, with the longest time left among
// the process's records of it, which now include the batch's own.
std::vector<bool> tavro::nft_bans(const std::vector<std::string>& ips, bool written)
{
    std::vector<bool> results(ips.size(), written);
    std::vector<nft_ban> adds;
    std::vector<std::size_t> add_of(ips.size(), none);
    std::map<address_key, std::size_t> seen;  // key -> index in adds, or none
    const record_ends& ends = process_ends;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        const std::optional<address_key> key = key_of(ips[i]);
        const auto counted = key ? ends.find(*key) : ends.end();
        if (counted == ends.end() || counted->second.empty())
            continue;
        const auto [at, fresh] = seen.try_emplace(*key, none);
        if (fresh) {
            // A ban that began long ago may have run out already: nothing to
            // put in force, and the next sweep lifts its record.
            if (const auto left = time_left(*counted->second.rbegin())) {
                at->second = adds.size();
                adds.push_back({ips[i], *left});
            }
        }
        add_of[i] = at->second;
    }
    if (adds.empty())
        return results;
    const std::vector<nft_outcome> outcomes = nft_->add(adds);
    for (const nft_outcome& outcome : outcomes) {
        if (outcome.result != nft_result::done)
            print_refusal(outcome);
    }
    for (std::size_t i = 0; i < ips.size(); ++i) {
        if (add_of[i] != none && outcomes[add_of[i]].result != nft_result::done)
            results[i] = false;
    }
    return results;
}

// The records' ends leave a copy of the process's count, so that what is
// left of each address is known before the transaction; the records leave
// the list once the kernel has taken it.
std::vector<tavro::lift_result> tavro::nft_unban(const std::vector<std::size_t>& indices)
{
    std::vector<lift_result> results(indices.size(), lift_result::kept);
    std::vector<nft_change> changes;
    std::vector<std::size_t> change_of(indices.size(), none);
    {
        const scoped_lock lock(list_mutex);
        std::map<address_key, address_left> left;
        const record_ends& counted = process_ends;
        std::vector<const address_key*> key_at(indices.size(), nullptr);
        for (std::size_t k = 0; k < indices.size(); ++k) {
            const _ban& record = banned[indices[k]];
            const std::optional<address_key> key = key_of(record.ip);
            if (!key) {
                // No element was ever made for a text that is no address.
                results[k] = lift_result::failed;
                continue;
            }
            auto at = left.find(*key);
            if (at == left.end()) {
                const auto held = counted.find(*key);
                at = left.emplace(*key, address_left{held != counted.end()
                                                         ? held->second
                                                         : std::multiset<std::int64_t>{},
                                                     record.ip, none})
                         .first;
            }
            const auto one = at->second.ends.find(end_of(record.start));
            if (one != at->second.ends.end())
                at->second.ends.erase(one);
            key_at[k] = &at->first;
        }
        for (auto& entry : left) {
            address_left& what = entry.second;
            what.change = changes.size();
            std::optional<std::chrono::milliseconds> timeout;
            if (!what.ends.empty())
                timeout = time_left(*what.ends.rbegin());
            changes.push_back({what.text, timeout});
        }
        for (std::size_t k = 0; k < indices.size(); ++k) {
            if (key_at[k] != nullptr)
                change_of[k] = left.find(*key_at[k])->second.change;
        }
    }
    const std::vector<nft_outcome> outcomes =
        changes.empty() ? std::vector<nft_outcome>{} : nft_->change(changes);
    for (const nft_outcome& outcome : outcomes) {
        if (outcome.result != nft_result::done)
            print_refusal(outcome);
    }
    const scoped_lock lock(list_mutex);
    for (std::size_t k = indices.size(); k-- > 0;) {
        if (change_of[k] != none && outcomes[change_of[k]].result == nft_result::done)
            results[k] = lift_result::lifted;
        if (results[k] != lift_result::kept)
            drop_record(indices[k]);
    }
    return results;
}

// Each request claims the matching records that no earlier one of the batch
// has claimed; the whole batch is one nft_unban.
std::vector<tavro::lift_outcome> tavro::nft_lift(const std::vector<lift_request>& requests,
                                                 bool& changed)
{
    std::vector<lift_outcome> outcomes(requests.size(), lift_outcome::not_held);
    std::map<std::size_t, std::size_t> owner;  // index in banned -> request
    {
        const scoped_lock lock(list_mutex);
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const std::optional<parsed_address> parsed = parse_address(requests[r].ip);
            if (!parsed)
                continue;
            const std::optional<address_key> key =
                key_of(detail::text_to_ban(requests[r].ip, *parsed));
            if (!key)
                continue;
            for (std::size_t index = 0; index < banned.size(); ++index) {
                if (owner.count(index) == 0 && matches(banned[index], *key, requests[r].after)) {
                    owner.emplace(index, r);
                    outcomes[r] = lift_outcome::lifted;
                }
            }
        }
    }
    if (owner.empty())
        return outcomes;
    std::vector<std::size_t> indices(owner.size());
    std::transform(owner.begin(), owner.end(), indices.begin(),
                   [](const auto& claimed) { return claimed.first; });
    const std::vector<lift_result> results = nft_unban(indices);
    std::size_t k = 0;
    for (const auto& [index, r] : owner) {
        (void)index;
        const lift_result result = results[k++];
        if (result == lift_result::kept)
            outcomes[r] = lift_outcome::kept;
        else
            changed = true;
    }
    return outcomes;
}

void tavro::nft_sweep()
{
    const scoped_lock one_at_a_time(firewall_mutex);
    std::vector<std::size_t> expired;
    {
        const scoped_lock lock(list_mutex);
        const std::time_t now = std::time(nullptr);
        for (std::size_t index = 0; index < banned.size(); ++index) {
            const double age =
                std::difftime(now, static_cast<std::time_t>(banned[index].start));
            if (age >= static_cast<double>(unban_after))
                expired.push_back(index);
        }
    }
    if (expired.empty())
        return;
    bool changed = false;
    std::size_t pending = 0;
    for (const lift_result result : nft_unban(expired)) {
        changed = changed || result != lift_result::kept;
        if (result == lift_result::lifted)
            ++pending;
        else
            print_line({"[ERROR] Unban is not done properly! "});
    }
    finish_lifts(changed, pending);
}

// The records whose ban length has not run out; the expired ones are left
// to the first sweep, whose removal of an element not in force is done.
void tavro::nft_reload()
{
    const scoped_lock one_at_a_time(firewall_mutex);
    std::vector<std::string> texts;
    {
        const scoped_lock lock(list_mutex);
        const std::time_t now = std::time(nullptr);
        for (const _ban& record : banned) {
            if (std::difftime(now, static_cast<std::time_t>(record.start)) <
                static_cast<double>(unban_after))
                texts.push_back(record.ip);
        }
    }
    const std::vector<bool> done = nft_bans(texts, true);
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (!done[i])
            throw std::runtime_error("nftables: the reloaded ban of " + texts[i] +
                                     " cannot be put in force");
    }
}

}  // namespace quorvel
