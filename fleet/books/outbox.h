// The outbox file: publications not yet made, one "ADDRESS-START MADE" line
// each, MADE the moment of the ban on this host's clock in nanoseconds since
// the epoch, so that the order of a host's bans and lifts outlives a
// restart. The core's reader of the ban database reads it too (it ignores
// what follows START), and a line of the previous version, "ADDRESS-START",
// is read with MADE the start of its second. It is replaced as crash-safely
// as the ban database, by the core's writer of lines (ban_file.h): write
// replaces the file through a synced rename, false with the old file kept on
// failure; remove_stale_temp_files removes what rewrites of killed agents
// left.
//
// That crash-safe reader and writer, for the fleet's own files, are the one
// reason a fleet source includes the core's file header (here, and in
// reconcile.cpp for the addresses a stop lifted); what the manager holds,
// the agent learns from tavro::records(), never from the manager's file.
#pragma once

#include "ban_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::fleet::outbox {

struct waiting {
    _ban ban;
    std::int64_t made_ns = 0;
};

// The file's publications in file order (none for a missing file), read
// strictly (read_records of spool.h): throws config_error, "PATH:LINE: WHAT"
// for a bad line.
std::vector<waiting> read(const std::string& path);
bool write(const std::string& path, const std::vector<waiting>& publications);
using ban_file::remove_stale_temp_files;

}  // namespace quorvel::fleet::outbox
