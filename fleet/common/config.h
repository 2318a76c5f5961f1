// The configuration files of the program's other commands, beside the
// agent's own (read_config, tavro_fleet.h).
#pragma once

#include "tavro_fleet.h"

#include <string>

namespace quorvel::fleet {

// The same for `tavro-fleet setup`, which requires only the keys it uses:
// host, servers, user, password_file and minutes (ca with a tls:// server).
// The agent's other keys are read and checked all the same, so that a
// host's own file serves.
config read_setup_config(const std::string& path);

// The same for an operator's file (`tavro-fleet lift --operator FILE`):
// servers, user and password_file are required (ca with a tls:// server),
// and stream is read; the other keys are checked if given.
config read_operator_config(const std::string& path);

}  // namespace quorvel::fleet
