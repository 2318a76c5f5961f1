// The bans in force across the fleet, as the stream holds them: what
// `tavro-fleet list --fleet` shows.
#pragma once

#include "tavro_fleet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet {

struct fleet_bans {
    // One per address and origin: the origin's latest ban of the address.
    std::vector<agent::holding> in_force;
    std::int64_t at = 0;  // when they were in force, seconds since the epoch
};

// Reads the stream with the host's own credentials (`cfg`, `password`), on
// a connection of its own without the agent's retries, by direct get as a
// reconciliation pass does, and keeps nothing on the server: the agent and
// its passes are not disturbed. Gives each origin's latest ban of each
// address that no lift covers (a lift of the origin's, or an operator's, at
// or after the ban's start) and that has not ended. Nothing, with `error`
// set to one line, when it cannot connect or a read failed.
std::optional<fleet_bans> read_fleet_bans(const config& cfg, const std::string& password,
                                          std::string& error);

}  // namespace quorvel::fleet
