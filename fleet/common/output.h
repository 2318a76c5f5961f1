// The agent's output: whole lines on standard output, one write and a flush
// each, so that lines of several threads never mix. No line shows a URL's
// user info.
#pragma once

#include <string>

namespace quorvel::fleet {

// Prints `line` with without_user_info applied.
void say(const std::string& line);
// "[ERROR] LINE".
void say_error(const std::string& line);

// `text` with the user info of each URL in it replaced by "***":
// "nats://USER:PASS@HOST" and "nats://TOKEN@HOST" become "nats://***@HOST".
// The user info is all from "://" to the last '@' of the same word (a word
// ends at a blank or at the next "://"), so a password holding '/', '#' or
// '@' does not show either. A text without such a '@' comes back unchanged.
std::string without_user_info(const std::string& text);

// `text` for a line that names outside text: in double quotes, each byte
// that is not printable ASCII, and '"' and '\\', as \xHH, and at most the
// first 64 bytes shown, "..." after them. So a refused request shows in the
// log as it came, and no byte of it reaches the terminal raw.
std::string quoted(const std::string& text);

}  // namespace quorvel::fleet
