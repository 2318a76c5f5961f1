// The agent's answers to the socket's `list` and `status` verbs
// (local/verbs.h): one line of JSON each, which tavro-fleet's list and
// status print with --json, or read and print as columns for a person.
// Times are UTC in RFC 3339, spans whole seconds.
#pragma once

#include "tavro_fleet.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::fleet {

// "2026-12-26T02:40:13Z" for seconds since the epoch.
std::string rfc3339(std::int64_t seconds);

// Holdings in the list's order: by end, the earlier first, in their order
// among equal ends.
void sort_by_end(std::vector<agent::holding>& held);

// The socket's `list`: a JSON array, one object per holding, sorted by end:
// address, origins (an array), start, end, seconds_left.
std::string list_answer(std::vector<agent::holding> held, std::int64_t now);
// The same text written to `out` a holding at a time, for a list too long
// to hold twice.
void write_list_answer(std::vector<agent::holding> held, std::int64_t now, std::ostream& out);
// What keeps the agent of `cfg` from its job at `now`, by its figures, one
// sentence each: no connection, bans or lifts that wait unsent, a durable
// consumer that cannot be read. None while it does its job.
std::vector<std::string> problems_of(const config& cfg, const agent::figures& f, std::int64_t now);
// The socket's `status`: one JSON object of `f`, the holdings' count by
// origin and problems_of (an array), at `now`.
std::string status_answer(const config& cfg, const agent::figures& f,
                          const std::vector<agent::holding>& held, std::int64_t now);

}  // namespace quorvel::fleet
