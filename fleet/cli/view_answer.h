// The agent's answer to a view's verb on the local socket (`list`,
// `status`), read as JSON with nlohmann/json, for tavro-fleet's list and
// status.
#pragma once

#include "tavro_fleet.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet::cli {

struct view_answer {
    std::string text;      // the JSON text, after "ok "
    nlohmann::json value;  // what it holds
};

// Asks the agent of `cfg` for `verb`, within 10 s. Nothing after an error
// line, with `status` set to the command's exit status: no_agent when no
// agent answers, not_done for an answer it cannot read.
std::optional<view_answer> ask_view(const config& cfg, const std::string& verb, int& status);

// What a view reads of an answer, whatever it holds: the member `key` of an
// object (null when `v` is no object or has none), a string's text ("" for
// any other value), a number, or its whole part (0 for any other value),
// true (false for any other value).
const nlohmann::json& member(const nlohmann::json& v, const char* key);
std::string text_of(const nlohmann::json& v);
double number_of(const nlohmann::json& v);
std::int64_t integer_of(const nlohmann::json& v);
bool flag_of(const nlohmann::json& v);

}  // namespace quorvel::fleet::cli
