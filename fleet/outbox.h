// The outbox file: publications not yet made, one "ADDRESS-START" line each,
// the ban database's format. Kept behind these two calls so that the store
// can be the core's ban-file reader and writer.
#pragma once

#include "tavro.h"

#include <string>
#include <vector>

namespace quorvel::fleet::outbox {

// The records on file; none when the file is missing. Throws
// std::runtime_error for a line that is no record, or a file that cannot be
// read.
std::vector<_ban> read(const std::string& path);

// Replaces the file with `records` through a new file renamed over it, each
// step synced; false, the old file kept, when a step failed.
bool write(const std::string& path, const std::vector<_ban>& records);

}  // namespace quorvel::fleet::outbox
