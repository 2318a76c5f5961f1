// The bans in force across the fleet, as the stream holds them: what
// `tavro-fleet list --fleet` shows.
#pragma once

#include "tavro_fleet.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet {

struct fleet_bans {
    // One per address and origin: the origin's latest ban of the address.
    std::vector<agent::holding> in_force;
    std::int64_t at = 0;  // when they were in force, seconds since the epoch
};

// The stream's bans and lifts folded into rows as they are read, in any
// order: what it keeps grows with the addresses and origins, not with the
// messages. A lift covers the bans that began at or before its time,
// whichever is read first, so each row keeps the latest start of its
// origin's bans of its address and the latest of that origin's lifts of
// it, and each address the latest operator's lift of every host's bans.
// One thread.
class fleet_fold {
public:
    // A ban of `address` from `origin`, begun at `began_ns` on the server's
    // clock.
    void ban(const std::string& address, const std::string& origin, std::int64_t began_ns);
    // A lift of `address` at `at_ns` by `host`, or by an operator of every
    // host's bans when `host` is "".
    void lift(const std::string& address, const std::string& host, std::int64_t at_ns);
    // Each origin's latest ban of each address that no lift covers and that
    // ends after `at` (seconds since the epoch), `length_s` from its start;
    // by address, then origin. Leaves the fold empty, freeing it as it goes.
    std::vector<agent::holding> in_force(std::int64_t length_s, std::int64_t at);

private:
    struct row {
        std::uint32_t origin;  // in origins_
        std::optional<std::int64_t> latest_ban_ns, latest_lift_ns;
    };
    struct address_rows {
        std::optional<std::int64_t> operator_lift_ns;
        std::vector<row> rows;  // one per origin seen with the address
    };
    row& row_of(const std::string& address, const std::string& origin);
    // The start of the row's latest ban when it is in force at `at`.
    static std::optional<std::int64_t> start_in_force(const address_rows& a, const row& r,
                                                      std::int64_t length_s, std::int64_t at);

    std::map<std::string, address_rows> addresses_;
    // Each origin's name once: a row holds its index.
    std::vector<std::string> origins_;
    std::map<std::string, std::uint32_t> origin_index_;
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
