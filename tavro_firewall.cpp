// The firewall commands, and the process-wide lock and record count that
// every manager of the process shares around them.
#include "tavro.h"

#include "address.h"
#include "exec.h"
#include "tavro_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

void tavro::count_in(const std::string& ip)
{
    if (const auto key = record_key(ip))
        ++process_records[*key];
}

void tavro::count_out(const std::string& ip)
{
    const auto key = record_key(ip);
    if (!key)
        return;
    const auto counted = process_records.find(*key);
    if (counted != process_records.end() && --counted->second == 0)
        process_records.erase(counted);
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

tavro::firewall_answer tavro::ufw_unban(const std::string& ip)
{
    return run_firewall_command("sudo ufw delete deny from ", ip, "Rule deleted",
                                "Could not delete non-existent rule");
}

}  // namespace quorvel
