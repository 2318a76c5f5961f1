// tavro-fleet list: the bans in force here, as the agent answers the
// socket's `list`, or with --fleet across the fleet, as the stream holds
// them; one line of JSON with --json, or a table.
#include "cli/cli.h"

#include "cli/table.h"
#include "cli/view_answer.h"
#include "common/json.h"
#include "common/output.h"
#include "engine/fleet_list.h"
#include "local/answers.h"
#include "tavro_fleet.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fleet::cli {

namespace {

// The table of a list answer; `where`, after the count, says whose.
void print_bans(const json::value& bans, const std::string& where)
{
    std::vector<std::vector<std::string>> rows = {{"ADDRESS", "ORIGINS", "START", "END", "LEFT"}};
    for (const json::value& b : bans.items) {
        std::string origins;
        for (const json::value& o : b["origins"].items)
            origins += (origins.empty() ? "" : ",") + o.text;
        rows.push_back({b["address"].text, origins, b["start"].text, b["end"].text,
                        span(b["seconds_left"].integer())});
    }
    const std::size_t n = bans.items.size();
    std::cout << columns(rows) << count_of(static_cast<std::int64_t>(n), "ban", "bans")
              << " in force" << where << "\n"
              << std::flush;
}

// A list: its JSON text as it is, or the table of what it holds.
void show_bans(const std::string& text, const json::value& bans, bool as_json,
               const std::string& where)
{
    if (as_json)
        std::cout << text << "\n" << std::flush;
    else
        print_bans(bans, where);
}

// list --fleet: 0, or 1 after an error line.
int show_fleet_bans(const config& cfg, const std::string& password, bool as_json)
{
    std::string error;
    std::optional<fleet_bans> bans = read_fleet_bans(cfg, password, error);
    if (!bans) {
        say_error("tavro-fleet list --fleet: " + error);
        return not_done;
    }
    const std::string text = list_answer(std::move(bans->in_force), bans->at);
    show_bans(text, json::parse(text).value_or(json::value{}), as_json, "");
    return done;
}

}  // namespace

int list_bans(const invocation& call)
{
    const config cfg = read_config(call.config);
    const bool as_json = call.has("--json");
    // The agent's own list needs no password; the stream's does.
    if (call.has("--fleet"))
        return show_fleet_bans(cfg, read_password(cfg), as_json);
    int status = done;
    const std::optional<view_answer> answer = ask_view(cfg, "list", status);
    if (!answer)
        return status;
    // The agent's path is the one its file names.
    show_bans(answer->text, answer->value, as_json,
              std::string(" here, firewall: ") + name_of(cfg.firewall));
    return done;
}

}  // namespace quorvel::fleet::cli
