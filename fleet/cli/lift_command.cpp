// tavro-fleet lift: asks the running agent to lift an address here, which
// the other hosts then lift of this host's bans; with --operator, also
// publishes the operator's lift of every host's bans of it.
#include "cli/cli.h"

#include "common/config.h"
#include "engine/operator_lift.h"
#include "local/local_client.h"
#include "common/output.h"
#include "tavro_fleet.h"

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::fleet::cli {

int lift_address(const invocation& call)
{
    const config cfg = read_config(call.config);
    const std::string& address = call.operands[0];
    if (!is_address(address)) {
        say("not lifted: " + quoted(address) + " is not an IPv4 or IPv6 address literal");
        return not_done;
    }
    // The operator's credentials are read before anything is done.
    std::optional<config> op;
    std::string password;
    if (call.has("--operator")) {
        op = read_operator_config(call.options.at("--operator"));
        password = read_password(*op);
    }
    const std::chrono::seconds wait(call.has("--wait") ? std::stoi(call.options.at("--wait")) : 10);
    std::string error;
    const std::optional<std::string> answer = ask_agent(cfg.socket, "lift " + address, error, wait);
    int status = no_agent;
    if (!answer) {
        say_error("tavro-fleet: " + error + "; not lifted here");
    } else {
        std::string text = *answer;
        if (text.rfind("ok ", 0) == 0) {
            text.erase(0, 3);
            status = done;
        } else {
            if (text.rfind("failed ", 0) == 0)
                text.erase(0, 7);
            status = not_done;
        }
        // The operator's lift below ends the other hosts' bans as well.
        say(op ? agent::without_others(text) : text);
    }
    if (op) {
        if (!publish_lift_all(*op, password, address, error)) {
            say_error("tavro-fleet: the lift of every host's bans of " + address +
                      " is not published: " + error);
            return not_done;
        }
        say("published the lift of every host's bans of " + address + " as " + op->user);
    }
    return status;
}

}  // namespace quorvel::fleet::cli
