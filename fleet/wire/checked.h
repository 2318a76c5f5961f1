// The payloads as the agent reads them: parse_payload and parse_lift_payload
// with the address's parse kept, so that nothing after them parses it again.
// The library's own, beside the installed fleet_wire.h: it holds the core's
// parsed_address.
#pragma once

#include "address.h"
#include "wire/fleet_wire.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

// An address literal that passed is_address's check, once: its text as it
// came, its parse, and its canonical text (address_text of the parse), so
// that two spellings of one address compare equal.
struct checked_address {
    std::string text;
    parsed_address parsed;
    std::string canonical;
};
// `text` checked; nothing when it is no address literal.
std::optional<checked_address> check_address(const std::string& text);

// A ban's payload, "ADDRESS START WAITED", read as parse_payload reads it,
// with the milliseconds of its message's waited_ms_header when it has one
// (`waited_ms_text`) and they agree with WAITED.
struct ban_read {
    checked_address address;
    std::int64_t start = 0;
    std::int64_t waited = 0;     // seconds, the payload's
    std::int64_t waited_ms = 0;  // the header's when valid, else WAITED's
};
std::optional<ban_read> read_ban_payload(const std::string& payload,
                                         const std::optional<std::string>& waited_ms_text,
                                         std::string& why);

// A lift's payload, "lift ADDRESS WAITED", read as parse_lift_payload reads it.
struct lift_read {
    checked_address address;
    std::int64_t waited_ms = 0;
};
std::optional<lift_read> read_lift_payload(const std::string& payload, std::string& why);

// When a ban or a lift was made, on the server's clock: the server's time of
// its message less its WAITED. Every host reckons a message's time so, its
// origin included.
constexpr std::int64_t made_on_server_ns(std::int64_t server_ns, std::int64_t waited_ms)
{
    return server_ns - waited_ms * 1000000;
}

}  // namespace quorvel::fleet
