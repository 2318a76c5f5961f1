// Address literals, read and written with inet_pton and inet_ntop.
#include "address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quorvel {

// A NUL would hide the rest of the text from inet_pton, so it fails. The
// mapped form is ::ffff:a.b.c.d in any spelling: its first 12 bytes are
// those of the prefix.
std::optional<parsed_address> parse_address(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    parsed_address parsed;
    if (inet_pton(AF_INET, text.c_str(), parsed.bytes.data()) == 1) {
        parsed.family = AF_INET;
        return parsed;
    }
    if (inet_pton(AF_INET6, text.c_str(), parsed.bytes.data()) != 1)
        return std::nullopt;
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), parsed.bytes.begin())) {
        const auto ipv4 = parsed.bytes.begin() + sizeof mapped_prefix;
        std::fill(std::copy(ipv4, parsed.bytes.end(), parsed.bytes.begin()), parsed.bytes.end(), 0);
        parsed.family = AF_INET;
        parsed.mapped = true;
    } else {
        parsed.family = AF_INET6;
    }
    return parsed;
}

std::string address_text(const parsed_address& a)
{
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(a.family, a.bytes.data(), text, sizeof text) == nullptr)
        return {};
    return text;
}

std::string canonical_address(const std::string& text)
{
    const std::optional<parsed_address> a = parse_address(text);
    return a ? address_text(*a) : std::string();
}

}  // namespace quorvel
