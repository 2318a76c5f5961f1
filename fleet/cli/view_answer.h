// The agent's answer to a view's verb on the local socket (`list`,
// `status`), read as JSON, for tavro-fleet's list and status.
#pragma once

#include "common/json.h"
#include "tavro_fleet.h"

#include <optional>
#include <string>

namespace quorvel::fleet::cli {

struct view_answer {
    std::string text;  // the JSON text, after "ok "
    json::value value;  // what it holds
};

// Asks the agent of `cfg` for `verb`, within 10 s. Nothing after an error
// line, with `status` set to the command's exit status: no_agent when no
// agent answers, not_done for an answer it cannot read.
std::optional<view_answer> ask_view(const config& cfg, const std::string& verb, int& status);

}  // namespace quorvel::fleet::cli
