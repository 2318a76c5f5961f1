// The verbs of the local socket, and the socket served with them.
#include "local/commands.h"

#include "address.h"
#include "books/lift_book.h"
#include "local/socket.h"
#include "local/views.h"

#include <ctime>
#include <utility>

namespace quorvel::fleet {

namespace {

// A request's verb and its argument: the text after the first blank.
std::pair<std::string, std::string> split(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    return {line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)};
}

}  // namespace

std::string command_handler::answer(const std::string& line)
{
    const auto [verb, argument] = split(line);
    if (verb == "ban" || verb == "lift") {
        const reply r = verb == "ban" ? ban(argument) : lift(argument);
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

answer_job command_handler::take(const std::string& line)
{
    const auto [verb, argument] = split(line);
    if (verb == "lift") {
        const std::string key = canonical_address(argument);
        ++lifts_waiting_[key];
        return [this, line, key] {
            std::string a = answer(line);
            if (--lifts_waiting_[key] == 0)
                lifts_waiting_.erase(key);
            return a;
        };
    }
    const bool verb_ban = verb == "ban";
    // A ban, with the verb or as a bare address, is published now; any other
    // line, a ban that is refused, or one behind a lift of its address waits
    // for its turn whole.
    const std::string address = verb_ban ? argument : line;
    if ((!verb_ban && !is_address(line)) ||
        lifts_waiting_.count(canonical_address(address)) != 0 ||
        !agent_.announce(address, static_cast<std::int64_t>(std::time(nullptr))))
        return [this, line] { return answer(line); };
    return [this, verb_ban, address] {
        const reply r = ban(address, true);
        return verb_ban ? (r.done ? "ok " : "failed ") + r.text : r.text;
    };
}

command_handler::reply command_handler::ban(const std::string& address, bool announced)
{
    const agent::result r = announced ? agent_.ban_announced(address) : agent_.ban(address);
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
    command_handler handler(cfg, a);
    serve_lines(
        cfg.socket, [&](const std::string& line) { return handler.take(line); }, stop);
}

}  // namespace quorvel::fleet
