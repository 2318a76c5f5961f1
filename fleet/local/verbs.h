// The local socket's verbs: one request a line, a verb and its operand, and
// one answer line each. The verbs are one table (verbs.cpp).
//
//   ban ADDRESS [id=ID]
//                  "ok banned ADDRESS", or "failed " and why not; ID is
//                  the request's own (books/request_ids.h): a request kept
//                  in the spool under it as well is done once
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
// lift does not cover it. A ban published at its reading and served after a
// lift of its address is covered by that lift here as on the other hosts:
// nothing is put in force, and it is answered as banned and lifted. The bans
// published and not yet applied go to the firewall together, in the order
// they were read, at the first one's turn, up to agent::batch_limit: on the
// nftables path a burst down one connection is one batch of the manager's,
// each answer given at its turn.
#pragma once

#include "books/request_ids.h"
#include "tavro_fleet.h"

#include <atomic>
#include <string>

namespace quorvel::fleet {

// Serves the local socket of `cfg` (mode 0660, local/socket.h) with the
// verbs above until `stop` is set; a ban with an id claims it in `ids`,
// which the spool's applier shares. Throws std::runtime_error when the
// socket cannot be made.
void serve_socket(const config& cfg, agent& a, request_ids& ids, const std::atomic<bool>& stop);

// The line of a ban of `address` with the request's id `id`. An agent of
// the previous version refuses it, answering exactly
// "failed " + agent::answer(agent::result::no_address, address + " id=" + id).
std::string ban_request(const std::string& address, const std::string& id);

}  // namespace quorvel::fleet
