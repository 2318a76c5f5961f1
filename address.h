// Address literals: the one parser of the library and the fleet. Internal to
// the library, like exec.h.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quorvel {

// An address literal parsed: its family and bytes. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is taken as its IPv4 address, with `mapped` set.
struct parsed_address {
    int family = 0;                         // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
    bool mapped = false;                    // written as ::ffff:a.b.c.d
};

// The parsed form of `text` when it is an IPv4 or IPv6 address literal as
// inet_pton reads it, with nothing around it (no NUL, blanks, prefix length,
// scope); nothing otherwise. Any thread.
std::optional<parsed_address> parse_address(const std::string& text);

// The address's text: dotted IPv4 (also for a mapped one), or inet_ntop's
// IPv6 form.
std::string address_text(const parsed_address& a);

// The canonical text of an address literal (address_text of its parse), so
// that two spellings of one address compare equal; "" for a text that is no
// address.
std::string canonical_address(const std::string& text);

}  // namespace quorvel
