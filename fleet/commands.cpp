// The verbs of the local socket, and the socket served with them.
#include "commands.h"

#include "socket.h"
#include "views.h"

#include <ctime>

namespace quorvel::fleet {

std::string command_handler::answer(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "ban") {
        const reply r = ban(argument);
        return (r.done ? "ok " : "failed ") + r.text;
    }
    if (line == "list")
        return "ok " + list_answer(agent_.holdings(), static_cast<std::int64_t>(std::time(nullptr)));
    if (line == "status")
        return "ok " + status_answer(cfg_, agent_.snapshot(), agent_.holdings(),
                                     static_cast<std::int64_t>(std::time(nullptr)));
    // No address holds a blank or is a verb: any other line is the address
    // of a ban, as the first clients sent it.
    return ban(line).text;
}

command_handler::reply command_handler::ban(const std::string& address)
{
    const agent::result r = agent_.ban(address);
    return {r == agent::result::banned, agent::answer(r, address)};
}

void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop)
{
    command_handler handler(cfg, a);
    serve_lines(cfg.socket, [&](const std::string& line) { return handler.answer(line); }, stop);
}

}  // namespace quorvel::fleet
