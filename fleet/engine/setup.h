// The stream and the consumers on the server, as an admin makes them.
#pragma once

#include "tavro_fleet.h"

#include <string>

namespace quorvel::fleet {

// The stream and the host's durable consumer, as `tavro-fleet setup` makes
// them with an admin's credentials: creates each when it is missing, leaves
// it when it is as setup makes it, and updates it otherwise. A stream whose
// MaxAge is not cfg.minutes is refused unless `resize`: its ban length is
// the whole fleet's. Prints what it did ("created", "unchanged" or
// "updated"); false, after an error line, on failure.
bool setup(const config& cfg, const std::string& password, bool resize = false);

}  // namespace quorvel::fleet
