// The local socket's verbs: one request a line, a verb and its operand, and
// one answer line each. The verbs are one table (verbs.cpp).
//
//   ban ADDRESS    "ok banned ADDRESS", or "failed " and why not
//   lift ADDRESS   "ok lifted ADDRESS here; ...", or "failed " and why not
//   list           "ok " and the bans in force here, as JSON (answers.h)
//   status         "ok " and the agent's health, as JSON (answers.h)
//   ADDRESS        any other line: a ban too, the form of the first clients,
//                  answered with the text alone, "banned ADDRESS" or why not
//
// The first field of a verb's answer says whether it was done; the text
// after it is for people. Requests are answered in turn, but a ban is
// published when its line is read, before it waits in line for the
// firewall behind the requests read before it; a ban read while a lift of
// its address waits is published at its turn, after the lift, so that the
// lift does not cover it. The bans published and not yet applied go to the
// firewall together, in the order they were read, at the first one's turn,
// up to agent::batch_limit: on the nftables path a burst down one
// connection is one batch of the manager's, each answer given at its turn.
#pragma once

#include "tavro_fleet.h"

#include <atomic>

namespace quorvel::fleet {

// Serves the local socket of `cfg` (mode 0660, local/socket.h) with the
// verbs above until `stop` is set. Throws std::runtime_error when the
// socket cannot be made.
void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop);

}  // namespace quorvel::fleet
