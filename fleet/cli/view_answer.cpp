// A view's request to the agent, and its answer read.
#include "cli/view_answer.h"

#include "cli/cli.h"
#include "common/output.h"
#include "local/local_client.h"

#include <chrono>
#include <cstddef>
#include <utility>

namespace quorvel::fleet::cli {

namespace {

// How long a command waits for the agent's answer.
constexpr std::chrono::seconds answer_wait(10);
// The largest answer a command reads: a list of some hundred thousand bans.
constexpr std::size_t max_view_answer = 64U << 20U;

}  // namespace

std::optional<view_answer> ask_view(const config& cfg, const std::string& verb, int& status)
{
    std::string error;
    const std::optional<std::string> answer =
        ask_agent(cfg.socket, verb, error, answer_wait, max_view_answer);
    if (!answer) {
        say_error("tavro-fleet " + verb + ": " + error);
        status = no_agent;
        return std::nullopt;
    }
    std::optional<json::value> v;
    if (answer->rfind("ok ", 0) == 0)
        v = json::parse(answer->substr(3));
    if (!v) {
        say_error("tavro-fleet " + verb + ": the agent's answer is not understood: " +
                  answer->substr(0, 200));
        status = not_done;
        return std::nullopt;
    }
    return view_answer{answer->substr(3), std::move(*v)};
}

}  // namespace quorvel::fleet::cli
