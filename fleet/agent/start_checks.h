// The checks of a start, before anything is touched.
#pragma once

#include "tavro_fleet.h"

namespace quorvel::fleet {

// What the start reads or makes besides the configuration, tried before the
// manager is constructed, so that a start that fails touches no rule: the
// outbox and the spool beside the ban file, read strictly; the lifts and
// the ledger; the CA file, loaded as the engine's client loads it; the
// socket's path, free or a socket, in a directory that exists. Throws
// config_error naming the file (and the line). Talks to no engine.
void check_start(const config& cfg);

}  // namespace quorvel::fleet
