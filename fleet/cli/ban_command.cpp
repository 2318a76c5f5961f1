// tavro-fleet ban: asks the running agent for bans, over one connection,
// and keeps in the spool those that no agent answered.
#include "cli/cli.h"

#include "local/local_client.h"
#include "local/socket.h"
#include "local/verbs.h"
#include "common/output.h"
#include "books/spool.h"
#include "tavro_fleet.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::fleet::cli {

namespace {

// A request of the command: its address, and its id, which its line
// carries unless the agent is of the previous version, and which names its
// file in the spool.
struct request {
    std::string address;
    std::string id;
};

// Keeps the ban in the spool when the agent did not answer (`why`).
int keep(const config& cfg, const request& r, std::int64_t asked, const std::string& why)
{
    // The agent's own refusals, as it would answer them.
    if (!is_address(r.address)) {
        say(agent::answer(agent::result::no_address, r.address));
        return not_done;
    }
    if (cfg.allow.contains(r.address)) {
        say(agent::answer(agent::result::allowed, r.address));
        return not_done;
    }
    std::string error;
    if (!keep_in_spool(cfg, {r.address, asked}, r.id, error)) {
        say_error("tavro-fleet: " + why + "; the ban cannot be kept either: " + error);
        return not_done;
    }
    say("waits for the agent: " + r.address + " kept in " + spool_path(cfg) + " (" + why + ")");
    return no_agent;
}

// Prints the text of the agent's answer; its status. The first field says
// whether it was done; a line without one (a refusal of the socket's own)
// is not.
int told(const std::string& answer)
{
    for (const auto& [field, result] :
         {std::pair<const char*, int>{"ok ", done}, {"failed ", not_done}}) {
        if (answer.rfind(field, 0) == 0) {
            say(answer.substr(std::strlen(field)));
            return result;
        }
    }
    say(answer);
    return not_done;
}

// The status of a burst from one more address's: any not done makes it
// not done; else any that waits makes it wait.
int worse(int so_far, int one)
{
    if (so_far == not_done || one == not_done)
        return not_done;
    return so_far == no_agent || one == no_agent ? no_agent : done;
}

// The lines of standard input, without their "\r\n" or "\n"; empty ones
// skipped.
std::vector<std::string> standard_input_lines()
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

int ban_addresses(const invocation& call)
{
    if (call.operands.size() > 1 &&
        std::find(call.operands.begin(), call.operands.end(), "-") != call.operands.end())
        return usage_error("- stands alone, for the addresses of standard input", "ban");
    // Only talks to the local socket, and needs no password.
    const config cfg = read_config(call.config);
    const std::chrono::seconds wait(call.has("--wait") ? std::stoi(call.options.at("--wait")) : 10);
    const std::vector<std::string> addresses =
        call.operands == std::vector<std::string>{"-"} ? standard_input_lines() : call.operands;
    int status = done;
    // A text with a line break would be read as two requests: refused here.
    std::vector<request> sent;
    for (const std::string& a : addresses) {
        if (a.find_first_of("\r\n") != std::string::npos) {
            say(agent::answer(agent::result::no_address, a));
            status = not_done;
        } else {
            sent.push_back({a, new_request_id()});
        }
    }
    const auto asked = static_cast<std::int64_t>(std::time(nullptr));
    // A socket that serves its number of clients took nothing of the
    // connection: tried again, within the wait, then spooled.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t answered = 0;
    bool with_ids = true;
    std::string error;
    std::string refused;  // the socket's words when it was busy
    for (bool again = true; again;) {
        again = false;
        bool busy = false;
        std::vector<std::string> lines;
        for (std::size_t i = answered; i < sent.size(); ++i)
            lines.push_back(with_ids ? ban_request(sent[i].address, sent[i].id)
                                     : "ban " + sent[i].address);
        const bool ids_sent = with_ids;
        ask_agent_all(
            cfg.socket, lines,
            [&](const std::string& answer) {
                if (again)
                    return;
                const request& r = sent[answered];
                if (is_busy_refusal(answer)) {
                    busy = again = true;
                    refused = answer.substr(std::strlen("not banned: "));
                    return;
                }
                // An agent of the previous version refuses the id: the lines
                // go again without it.
                if (ids_sent && answer == "failed " + agent::answer(agent::result::no_address,
                                                                    r.address + " id=" + r.id)) {
                    with_ids = false;
                    again = true;
                    return;
                }
                ++answered;
                status = worse(status, told(answer));
            },
            error, wait);
        if (busy && std::chrono::steady_clock::now() >= deadline) {
            error = refused;
            break;
        }
        if (busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t i = answered; i < sent.size(); ++i)
        status = worse(status, keep(cfg, sent[i], asked, error));
    return status;
}

}  // namespace quorvel::fleet::cli
