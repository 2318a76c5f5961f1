// The local socket's requests: one line each, a verb and its argument, and
// one answer line each.
//
//   ban ADDRESS    "ok banned ADDRESS", or "failed " and why not
//   lift ADDRESS   "ok lifted ADDRESS here; ...", or "failed " and why not
//   ADDRESS        a ban too, the form of the first clients: answered with
//                  the text alone, "banned ADDRESS" or why not
//   list           "ok " and the bans in force here, as JSON (views.h)
//   status         "ok " and the agent's health, as JSON (views.h)
//
// The first field of a verb's answer says whether it was done; the text
// after it is for people. A ban is published when its line is read, before
// it waits in line for the firewall behind the requests read before it; a
// ban read while a lift of its address waits is published at its turn, after
// the lift, so that the lift does not cover it.
#pragma once

#include "local/socket.h"
#include "tavro_fleet.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

namespace quorvel::fleet {

class command_handler {
public:
    command_handler(const config& cfg, agent& a) : cfg_(cfg), agent_(a) {}

    // The answer line, without its newline, for the request `line` (without
    // its newline). Blocks for what the verb does: a ban, one firewall
    // command; a view, the owners' locks a moment each.
    std::string answer(const std::string& line);
    // The same in two steps, for the socket: what is done as soon as the
    // line is read (a ban's publication), and the job that gives the answer
    // at the request's turn.
    answer_job take(const std::string& line);

private:
    struct reply {
        bool done;
        std::string text;
    };
    reply ban(const std::string& address, bool announced = false);
    reply lift(const std::string& address);

    const config& cfg_;
    agent& agent_;
    // The lifts read and not yet done, by address (canonical_address);
    // the socket thread's.
    std::map<std::string, std::size_t> lifts_waiting_;
};

// Serves the local socket of `cfg` (mode 0660) until `stop` is set: one
// request a line, one answer line each; "ban ADDRESS", answered "ok TEXT" or
// "failed TEXT", or a bare address, a ban answered with TEXT alone. Throws
// std::runtime_error when the socket cannot be made.
void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop);

}  // namespace quorvel::fleet
