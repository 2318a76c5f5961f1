// The local socket's requests: one line each, a verb and its argument, and
// one answer line each.
//
//   ban ADDRESS    "ok banned ADDRESS", or "failed " and why not
//   ADDRESS        a ban too, the form of the first clients: answered with
//                  the text alone, "banned ADDRESS" or why not
//   list           "ok " and the bans in force here, as JSON (views.h)
//   status         "ok " and the agent's health, as JSON (views.h)
//
// The first field of a verb's answer says whether it was done; the text
// after it is for people.
#pragma once

#include "tavro_fleet.h"

#include <string>

namespace quorvel::fleet {

class command_handler {
public:
    command_handler(const config& cfg, agent& a) : cfg_(cfg), agent_(a) {}

    // The answer line, without its newline, for the request `line` (without
    // its newline). Blocks for what the verb does: a ban, one firewall
    // command; a view, the owners' locks a moment each.
    std::string answer(const std::string& line);

private:
    struct reply {
        bool done;
        std::string text;
    };
    reply ban(const std::string& address);

    const config& cfg_;
    agent& agent_;
};

}  // namespace quorvel::fleet
