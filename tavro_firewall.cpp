// The firewall commands of the ufw path, and the process-wide lock and
// record count that every manager of the process shares around them.
#include "tavro.h"

#include "address.h"
#include "exec.h"
#include "tavro_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

namespace detail {

std::optional<std::array<unsigned char, 17>> record_key(const std::string& ip)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return std::nullopt;
    std::array<unsigned char, 17> key{};
    if (parsed->mapped) {
        key[0] = static_cast<unsigned char>(AF_INET6);
        key[11] = 0xff;
        key[12] = 0xff;
        std::copy(parsed->bytes.begin(), parsed->bytes.begin() + 4, key.begin() + 13);
    } else {
        key[0] = static_cast<unsigned char>(parsed->family);
        std::copy(parsed->bytes.begin(), parsed->bytes.end(), key.begin() + 1);
    }
    return key;
}

std::optional<std::array<unsigned char, 17>> element_key(const std::string& ip)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return std::nullopt;
    std::array<unsigned char, 17> key{};
    key[0] = static_cast<unsigned char>(parsed->family);
    std::copy(parsed->bytes.begin(), parsed->bytes.end(), key.begin() + 1);
    return key;
}

}  // namespace detail

using detail::record_key;

namespace {

// Whether `output` is ufw's answer `text`, whole, on one line. ufw adds
// " (v6)" for an IPv6 address; a mapped address written as such (a reloaded
// record) is an IPv6 one to it. The plain line is taken for either family.
bool ufw_says(const std::string& output, const std::string& text, bool ipv6)
{
    return output == text + "\n" || (ipv6 && output == text + " (v6)\n");
}

}  // namespace

annotated_mutex tavro::firewall_mutex;
std::map<tavro::address_key, std::uint32_t> tavro::process_records;
tavro::record_ends tavro::process_ends;

std::optional<tavro::address_key> tavro::key_of(const std::string& ip) const
{
    return firewall_ == firewall_path::ufw ? record_key(ip) : detail::element_key(ip);
}

std::int64_t tavro::end_of(std::int64_t start) const
{
    return start > INT64_MAX - unban_after ? INT64_MAX : start + unban_after;
}

void tavro::count_in(const _ban& record)
{
    const auto key = key_of(record.ip);
    if (!key)
        return;
    if (firewall_ == firewall_path::ufw)
        ++process_records[*key];
    else
        process_ends[*key].insert(end_of(record.start));
}

void tavro::count_out(const _ban& record)
{
    const auto key = key_of(record.ip);
    if (!key)
        return;
    if (firewall_ == firewall_path::ufw) {
        const auto counted = process_records.find(*key);
        if (counted != process_records.end() && --counted->second == 0)
            process_records.erase(counted);
        return;
    }
    const auto counted = process_ends.find(*key);
    if (counted == process_ends.end())
        return;
    const auto one = counted->second.find(end_of(record.start));
    if (one != counted->second.end())
        counted->second.erase(one);
    if (counted->second.empty())
        process_ends.erase(counted);
}

std::size_t tavro::count_of(const address_key& key) const
{
    if (firewall_ == firewall_path::ufw) {
        const auto counted = process_records.find(key);
        return counted == process_records.end() ? 0 : counted->second;
    }
    const auto counted = process_ends.find(key);
    return counted == process_ends.end() ? 0 : counted->second.size();
}

// The firewall step shared by ufw_ban and ufw_unban: check the address, run
// prefix + address + " to any", and compare the whole output with the
// confirmation and, for a delete, with ufw's answer that it holds no such
// rule. A text that is no address runs nothing: no rule was ever made for it.
tavro::firewall_answer tavro::run_firewall_command(const char* prefix, const std::string& ip,
                                                   const char* confirmation, const char* no_rule)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return firewall_answer::no_rule;
    const bool ipv6 = parsed->family == AF_INET6 || parsed->mapped;
    std::string output;
    try {
        output = exec(prefix + ip + " to any");
    } catch (const std::string& failure) {
        detail::print_line({failure});
        return firewall_answer::unsettled;
    }
    if (ufw_says(output, confirmation, ipv6))
        return firewall_answer::confirmed;
    if (no_rule != nullptr && ufw_says(output, no_rule, ipv6))
        return firewall_answer::no_rule;
    return firewall_answer::unsettled;
}

bool tavro::ufw_ban(const std::string& ip)
{
    return run_firewall_command("sudo ufw deny from ", ip, "Rule added", nullptr) ==
           firewall_answer::confirmed;
}

std::vector<bool> tavro::ufw_bans(const std::vector<std::string>& ips, bool written)
{
    std::vector<bool> results;
    results.reserve(ips.size());
    // A loop, not std::transform: the lock analysis does not see into a
    // lambda that runs while firewall_mutex is held.
    for (const std::string& ip : ips)
        results.push_back(ufw_ban(ip) && written);  // cppcheck-suppress useStlAlgorithm
    return results;
}

tavro::firewall_answer tavro::ufw_unban(const std::string& ip)
{
    return run_firewall_command("sudo ufw delete deny from ", ip, "Rule deleted",
                                "Could not delete non-existent rule");
}

}  // namespace quorvel
