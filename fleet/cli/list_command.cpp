// tavro-fleet list: the bans in force here, as the agent answers the
// socket's `list`, or with --fleet across the fleet, as the stream holds
// them; one line of JSON with --json, or a table.
#include "cli/cli.h"

#include "cli/table.h"
#include "cli/view_answer.h"
#include "common/output.h"
#include "engine/fleet_list.h"
#include "local/answers.h"
#include "tavro_fleet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fleet::cli {

namespace {

using table_rows = std::vector<std::vector<std::string>>;

table_rows header() { return {{"ADDRESS", "ORIGINS", "START", "END", "LEFT"}}; }

std::string joined(const std::vector<std::string>& origins)
{
    std::string out;
    for (const std::string& o : origins)
        out += (out.empty() ? "" : ",") + o;
    return out;
}

// The table of a list and its count line; `where`, after the count, says
// whose.
void print_bans(const table_rows& rows, const std::string& where)
{
    std::cout << columns(rows) << count_of(static_cast<std::int64_t>(rows.size() - 1), "ban", "bans")
              << " in force" << where << "\n"
              << std::flush;
}

// The agent's list: its JSON text as it is, or the table of what it holds.
void show_agent_bans(const view_answer& answer, bool as_json, const std::string& where)
{
    if (as_json) {
        std::cout << answer.text << "\n" << std::flush;
        return;
    }
    table_rows rows = header();
    if (answer.value.is_array())
        for (const nlohmann::json& b : answer.value) {
            std::vector<std::string> origins;
            const nlohmann::json& listed = member(b, "origins");
            if (listed.is_array())
                std::transform(listed.begin(), listed.end(), std::back_inserter(origins), text_of);
            rows.push_back({text_of(member(b, "address")), joined(origins),
                            text_of(member(b, "start")), text_of(member(b, "end")),
                            span(integer_of(member(b, "seconds_left")))});
        }
    print_bans(rows, where);
}

// list --fleet: 0, or 1 after an error line. The same text and table as
// the agent's list, made from the holdings without reading JSON back.
int show_fleet_bans(const config& cfg, const std::string& password, bool as_json)
{
    std::string error;
    std::optional<fleet_bans> bans = read_fleet_bans(cfg, password, error);
    if (!bans) {
        say_error("tavro-fleet list --fleet: " + error);
        return not_done;
    }
    if (as_json) {
        write_list_answer(std::move(bans->in_force), bans->at, std::cout);
        std::cout << "\n" << std::flush;
        return done;
    }
    sort_by_end(bans->in_force);
    table_rows rows = header();
    rows.reserve(bans->in_force.size() + 1);
    for (agent::holding& h : bans->in_force) {
        rows.push_back({std::move(h.address), joined(h.origins), rfc3339(h.start), rfc3339(h.end),
                        span(std::max<std::int64_t>(0, h.end - bans->at))});
        h.origins = {};
    }
    bans->in_force = {};
    print_bans(rows, "");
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
    show_agent_bans(*answer, as_json, std::string(" here, firewall: ") + name_of(cfg.firewall));
    return done;
}

}  // namespace quorvel::fleet::cli
