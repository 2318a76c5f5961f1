// What the ban manager's sources share: the key of an address in the
// process-wide record count, the text that a ban records, and the writer of
// output lines. Internal to the library, like exec.h.
#pragma once

#include "address.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::detail {

// The key of tavro::process_records for `ip`, nothing for a text that is no
// address. ufw keeps one rule per address, and "2001:db8::1" and
// "2001:DB8:0::1" are one address, so records of one address are found by
// their bytes, not by their text. A mapped address (a record of a hand-edited
// file, say) keys as the IPv6 rule it names, apart from its IPv4 address: ufw
// keeps those as two rules. Any thread.
std::optional<std::array<unsigned char, 17>> record_key(const std::string& ip);

// The key of an element of the nftables path for `ip`: its family and bytes,
// a mapped address as its IPv4 one, since the sets hold it so. Any thread.
std::optional<std::array<unsigned char, 17>> element_key(const std::string& ip);

// The text that `ban` records and puts on its command lines: the dotted IPv4
// address for an IPv4-mapped one, which an IPv6 rule would not block; any
// other address literal as given.
std::string text_to_ban(const std::string& ip, const parsed_address& parsed);

// Writes the pieces and a newline to standard output in one write, then
// flushes, so that the lines of several threads never run into each other.
// A line of usual length is put together on the stack: the sweeper reports
// a failed allocation with it. Any thread.
void print_line(std::initializer_list<std::string_view> pieces);

}  // namespace quorvel::detail
