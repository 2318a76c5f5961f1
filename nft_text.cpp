// The command texts of the nftables path and the reading of nft's listings:
// built only from checked addresses and numbers, with no library call, so
// that the build without libnftables has them too and they test alone.
#include "nft_set.h"

#include "address.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace quorvel::nft_text {

namespace {

// "VERB element inet tavro SET { a timeout T, b timeout T }": the elements
// `texts` of one set, each with the timeout `fixed` when that is given, else
// with its own of `timeouts` when those are given, else with none.
std::string element_command(const char* verb, const char* set,
                            const std::vector<const std::string*>& texts,
                            const std::vector<const std::string*>& timeouts,
                            const char* fixed = nullptr)
{
    std::string out = verb;
    out += " element ";
    out += table;
    out += ' ';
    out += set;
    out += " { ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += *texts[i];
        if (fixed != nullptr) {
            out += " timeout ";
            out += fixed;
        } else if (!timeouts.empty()) {
            out += " timeout ";
            out += *timeouts[i];
        }
    }
    out += " }\n";
    return out;
}

}  // namespace

std::string setup()
{
    const std::string t = table;
    return "add table " + t + "\n" +
           "add set " + t + " " + set4 + " { type ipv4_addr; flags timeout; }\n" +
           "add set " + t + " " + set6 + " { type ipv6_addr; flags timeout; }\n" +
           // After conntrack, before the filter chains at 0 (iptables-nft's,
           // ufw's): see nft_set.h.
           "add chain " + t + " " + chain +
           " { type filter hook input priority -10; policy accept; }\n" +
           "flush chain " + t + " " + chain + "\n" +
           "add rule " + t + " " + chain + " ip saddr @" + set4 + " counter drop\n" +
           "add rule " + t + " " + chain + " ip6 saddr @" + set6 + " counter drop\n";
}

std::optional<std::string> duration(std::chrono::milliseconds timeout)
{
    if (timeout < std::chrono::milliseconds{1} || timeout > max_timeout)
        return std::nullopt;
    std::int64_t left = timeout.count();
    static constexpr std::pair<std::int64_t, const char*> units[] = {
        {86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}, {1, "ms"}};
    std::string out;
    for (const auto& [size, name] : units) {
        if (left >= size) {
            out += std::to_string(left / size);
            out += name;
            left %= size;
        }
    }
    return out;
}

std::optional<std::chrono::milliseconds> parse_duration(const std::string& text)
{
    static constexpr std::int64_t limit = INT64_MAX / 86'400'000;
    std::int64_t total = 0;
    std::size_t i = 0;
    if (text.empty())
        return std::nullopt;
    while (i < text.size()) {
        std::int64_t n = 0;
        const std::size_t digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            if (n > limit)
                return std::nullopt;
            n = n * 10 + (text[i] - '0');
            ++i;
        }
        if (i == digits || i == text.size() || n > limit)
            return std::nullopt;
        std::int64_t unit = 0;
        if (text.compare(i, 2, "ms") == 0) {
            unit = 1;
            i += 2;
        } else {
            switch (text[i]) {
            case 'd': unit = 86'400'000; break;
            case 'h': unit = 3'600'000; break;
            case 'm': unit = 60'000; break;
            case 's': unit = 1'000; break;
            default: return std::nullopt;
            }
            ++i;
        }
        if (n * unit > INT64_MAX - total)
            return std::nullopt;
        total += n * unit;
    }
    return std::chrono::milliseconds{total};
}

bool batch::add(const std::string& address, std::chrono::milliseconds timeout)
{
    const auto parsed = parse_address(address);
    auto written = duration(timeout);
    if (!parsed || !written)
        return false;
    put({parsed->family == AF_INET6, address_text(*parsed), std::move(*written)});
    return true;
}

bool batch::remove(const std::string& address)
{
    const auto parsed = parse_address(address);
    if (!parsed)
        return false;
    put({parsed->family == AF_INET6, address_text(*parsed), {}});
    return true;
}

void batch::put(element e)
{
    // IPv4 and IPv6 texts never look alike, so the text alone is the key.
    const auto [at, fresh] = index_.try_emplace(e.text, elements_.size());
    if (fresh)
        elements_.push_back(std::move(e));
    else
        elements_[at->second] = std::move(e);
}

std::string batch::text() const
{
    std::string out;
    for (const bool ipv6 : {false, true}) {
        const char* set = ipv6 ? set6 : set4;
        // Every element of the set; those to be in force, with their timeouts.
        std::vector<const std::string*> all;
        std::vector<const std::string*> kept;
        std::vector<const std::string*> kept_timeouts;
        for (const element& e : elements_) {
            if (e.ipv6 != ipv6)
                continue;
            all.push_back(&e.text);
            if (!e.timeout.empty()) {
                kept.push_back(&e.text);
                kept_timeouts.push_back(&e.timeout);
            }
        }
        if (all.empty())
            continue;
        // Each element is there (an existing one as it was, or for one
        // second), then none is, then those to be in force are, each with
        // its own timeout: all in the one transaction, which the kernel
        // applies whole or not at all.
        out += element_command("add", set, all, {}, "1s");
        out += element_command("delete", set, all, {});
        if (!kept.empty())
            out += element_command("add", set, kept, kept_timeouts);
    }
    return out;
}

std::optional<std::vector<nft_element>> parse_listing(const std::string& text)
{
    std::vector<nft_element> out;
    static const std::string opening = "elements = {";
    std::size_t at = 0;
    while ((at = text.find(opening, at)) != std::string::npos) {
        at += opening.size();
        const std::size_t closing = text.find('}', at);
        if (closing == std::string::npos)
            return std::nullopt;
        std::istringstream elements(text.substr(at, closing - at));
        at = closing + 1;
        std::string item;
        while (std::getline(elements, item, ',')) {
            std::istringstream words(item);
            std::string address;
            if (!(words >> address) || !parse_address(address))
                return std::nullopt;
            nft_element e{address, {}, {}};
            std::string word;
            std::string value;
            while (words >> word) {
                if (!(words >> value))
                    return std::nullopt;
                const auto length = parse_duration(value);
                if (!length)
                    return std::nullopt;
                if (word == "timeout")
                    e.timeout = *length;
                else if (word == "expires")
                    e.expires = *length;
                else
                    return std::nullopt;
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace quorvel::nft_text
