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
    nlohmann::json v = nlohmann::json::value_t::discarded;
    if (answer->rfind("ok ", 0) == 0)
        v = nlohmann::json::parse(answer->substr(3), nullptr, false);
    if (v.is_discarded()) {
        say_error("tavro-fleet " + verb + ": the agent's answer is not understood: " +
                  answer->substr(0, 200));
        status = not_done;
        return std::nullopt;
    }
    return view_answer{answer->substr(3), std::move(v)};
}

const nlohmann::json& member(const nlohmann::json& v, const char* key)
{
    static const nlohmann::json none;
    if (!v.is_object())
        return none;
    const auto it = v.find(key);
    return it == v.end() ? none : *it;
}

std::string text_of(const nlohmann::json& v)
{
    return v.is_string() ? v.get<std::string>() : std::string();
}

double number_of(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0; }

std::int64_t integer_of(const nlohmann::json& v)
{
    if (v.is_number_unsigned())
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.is_number() ? v.get<std::int64_t>() : 0;
}

bool flag_of(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace quorvel::fleet::cli
