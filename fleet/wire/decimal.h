// Plain decimal numbers in texts from outside: the fields of a payload, the
// bits of a prefix.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace quorvel::fleet {

// Plain decimal digits, at most 18 of them (so the value fits with room to
// add to it) unless `max_digits` says more (19 for nanoseconds since the
// epoch); no sign, no blank.
inline bool parse_count(const std::string& text, std::int64_t& out, std::size_t max_digits = 18)
{
    if (text.empty() || text.size() > max_digits)
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace quorvel::fleet
