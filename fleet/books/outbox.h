// The outbox file: publications not yet made, one "ADDRESS-START" line each,
// kept in the ban database's format and replaced as crash-safely, by the
// core's ban-file reader and writer (ban_file.h): read gives the records (none
// for a missing file) and throws on a bad line; write replaces the file
// through a synced rename, false with the old file kept on failure;
// remove_stale_temp_files removes what rewrites of killed agents left.
//
// That crash-safe reader and writer, for the fleet's own files, are the one
// reason a fleet source includes the core's file header (here, and in
// reconcile.cpp for the addresses a stop lifted); what the manager holds,
// the agent learns from tavro::records(), never from the manager's file.
#pragma once

#include "ban_file.h"

namespace quorvel::fleet::outbox {

using ban_file::read;
using ban_file::remove_stale_temp_files;
using ban_file::write;

}  // namespace quorvel::fleet::outbox
