// The verbs of the local socket, and the socket served with them.
#include "commands.h"

#include "socket.h"

namespace quorvel::fleet {

std::string command_handler::answer(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "ban" || verb == "lift") {
        const reply r = verb == "ban" ? ban(argument) : lift(argument);
        return (r.done ? "ok " : "failed ") + r.text;
    }
    // No address holds a blank or is a verb: any other line is the address
    // of a ban, as the first clients sent it.
    return ban(line).text;
}

command_handler::reply command_handler::ban(const std::string& address)
{
    const agent::result r = agent_.ban(address);
    return {r == agent::result::banned, agent::answer(r, address)};
}

command_handler::reply command_handler::lift(const std::string& address)
{
    const agent::lift_report r = agent_.lift(address);
    const bool done =
        r.result == agent::lift_result::lifted || r.result == agent::lift_result::not_held;
    return {done, agent::answer(r, address)};
}

void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop)
{
    command_handler handler(a);
    serve_lines(cfg.socket, [&](const std::string& line) { return handler.answer(line); }, stop);
}

}  // namespace quorvel::fleet
