// An operator's lift of every host's bans of an address.
#pragma once

#include "tavro_fleet.h"

#include <string>

namespace quorvel::fleet {

// Publishes an operator's lift of `address` with the credentials of `op`
// (read_operator_config): every host lifts every host's bans of it that
// began by the time the server stores it. Waits for the server's
// acknowledgement, a few seconds at most. False, with `error` set to one
// line, when it was not stored (the server refused the user, say).
bool publish_lift_all(const config& op, const std::string& password, const std::string& address,
                      std::string& error);

}  // namespace quorvel::fleet
