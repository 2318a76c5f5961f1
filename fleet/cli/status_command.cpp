// tavro-fleet status: how the running agent stands, as it answers the
// socket's `status`; one line of JSON with --json, or a table.
#include "cli/cli.h"

#include "cli/table.h"
#include "cli/view_answer.h"
#include "tavro_fleet.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace quorvel::fleet::cli {

namespace {

// The server's clock less this host's, in seconds with milliseconds.
std::string offset_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.3f s", seconds);
    return text;
}

}  // namespace

int show_status(const invocation& call)
{
    const bool as_json = call.has("--json");
    int status = done;
    const std::optional<view_answer> answer = ask_view(read_config(call.config), "status", status);
    if (!answer)
        return status;
    const nlohmann::json& v = answer->value;
    const nlohmann::json& e = member(v, "engine");
    const nlohmann::json& o = member(v, "outbox");
    const nlohmann::json& r = member(v, "reconcile");
    const nlohmann::json& b = member(v, "bans");
    const auto integer = [](const nlohmann::json& of, const char* key) {
        return integer_of(member(of, key));
    };
    const auto text = [](const nlohmann::json& of, const char* key) {
        return text_of(member(of, key));
    };
    const bool connected = flag_of(member(e, "connected"));
    // The agent says what keeps it from its job.
    std::vector<std::string> problems;
    const nlohmann::json& listed_problems = member(v, "problems");
    if (listed_problems.is_array())
        std::transform(listed_problems.begin(), listed_problems.end(),
                       std::back_inserter(problems),
                       [](const nlohmann::json& p) { return text_of(p); });
    const bool current = problems.empty();
    if (as_json) {
        std::cout << answer->text << "\n" << std::flush;
        return current ? done : not_done;
    }
    // By key, as the answer's objects are read.
    const auto listed = [](const nlohmann::json& by) {
        std::string out;
        if (by.is_object())
            for (const auto& [key, n] : by.items())
                out += (out.empty() ? "" : ", ") + key + " " + std::to_string(integer_of(n));
        return out.empty() ? std::string("none") : out;
    };
    std::string engine_line = connected ? "connected to " + text(e, "server") : "not connected";
    if (!connected && !text(e, "last_error").empty())
        engine_line += ": " + text(e, "last_error");
    engine_line += " (" + count_of(integer(e, "reconnects"), "reconnection", "reconnections") + ")";
    std::string outbox_line = count_of(integer(o, "entries"), "entry", "entries");
    if (member(o, "oldest_seconds").is_number())
        outbox_line += ", the oldest " + span(integer(o, "oldest_seconds")) + " old";
    if (integer(o, "lifts") != 0)
        outbox_line += "; " + count_of(integer(o, "lifts"), "lift", "lifts") + " unsent";
    std::string pass_line = count_of(integer(r, "passes"), "pass", "passes");
    if (member(r, "last").is_string())
        pass_line += "; the last at " + text(r, "last") + " read " +
                     std::to_string(integer(r, "read")) + " messages up to stream sequence " +
                     std::to_string(integer(r, "floor")) + ", " +
                     std::to_string(integer(r, "missed")) + " missed";
    if (!text(r, "error").empty())
        pass_line += "; the last failed: " + text(r, "error");
    const nlohmann::json& c = member(v, "consumer");
    std::string bans_line = std::to_string(integer(b, "local")) + " local, ";
    if (integer(b, "failed") != 0)
        bans_line += std::to_string(integer(b, "failed")) + " failed here, ";
    bans_line += std::to_string(integer(b, "published")) + " published, " +
                 std::to_string(integer(b, "applied")) + " applied from others";
    std::vector<std::vector<std::string>> rows = {
        {"host", text(v, "host")},
        {"firewall", text(v, "firewall")},
        {"running", span(integer(v, "running_seconds")) + " (since " + text(v, "started") + ")"},
        {"engine", engine_line},
        {"outbox", outbox_line},
        {"consumer", std::to_string(integer(c, "pending")) + " pending, ack floor " +
                         std::to_string(integer(c, "ack_floor"))},
        {"reconcile", pass_line},
        {"clock offset", offset_text(number_of(member(v, "offset_seconds")))},
        {"bans", bans_line},
        {"held", listed(member(v, "held"))},
        {"dropped", listed(member(v, "dropped"))},
        {"capped", listed(member(v, "capped"))},
    };
    std::transform(problems.begin(), problems.end(), std::back_inserter(rows),
                   [](const std::string& p) { return std::vector<std::string>{"problem", p}; });
    std::cout << columns(rows) << std::flush;
    return current ? done : not_done;
}

}  // namespace quorvel::fleet::cli
