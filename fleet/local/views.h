// What an operator sees of an agent and of the fleet: the bans in force
// (`tavro-fleet list`), across the fleet (`list --fleet`), and the agent's
// health (`tavro-fleet status`).
//
// The agent answers the socket's `list` and `status` verbs with one line of
// JSON each, made here; the commands print that JSON with --json, or read it
// and print aligned columns for a person. Times are UTC in RFC 3339, spans
// whole seconds.
#pragma once

#include "tavro_fleet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::fleet {

// "2026-12-26T02:40:13Z" for seconds since the epoch.
std::string rfc3339(std::int64_t seconds);

// The socket's `list`: a JSON array, one object per holding, sorted by end:
// address, origins (an array), start, end, seconds_left.
std::string list_answer(std::vector<agent::holding> held, std::int64_t now);
// The socket's `status`: one JSON object of `f` and the holdings' count by
// origin, at `now`.
std::string status_answer(const config& cfg, const agent::figures& f,
                          const std::vector<agent::holding>& held, std::int64_t now);

// The commands. Each prints its view and gives the exit status.
// `list`: asks the agent; 0, 1 for an answer it cannot read, 3 when no agent
// answers.
int list_command(const config& cfg, bool as_json);
// `list --fleet`: reads the stream with the host's own credentials, by
// direct get as a reconciliation pass does, and keeps nothing on the
// server; 0, or 1 after an error line.
int fleet_list_command(const config& cfg, const std::string& password, bool as_json);
// `status`: asks the agent; 0 when it is connected and its outbox is empty,
// 1 when it is not (or its answer cannot be read), 3 when no agent answers.
int status_command(const config& cfg, bool as_json);

}  // namespace quorvel::fleet
