// The agent's output: whole lines on standard output, one write and a flush
// each, so that lines of several threads never mix. No line shows a URL's
// user info.
#pragma once

#include <string>

namespace quorvel::fleet {

// Prints `line` with without_user_info applied, after the time when
// stamp_lines is on.
void say(const std::string& line);
// "[ERROR] LINE".
void say_error(const std::string& line);

// Whether each line starts with its time, "2027-01-04T02:40:13.123Z ": on
// for the agent's run, so that its log tells when each thing happened.
void stamp_lines(bool on);
// Whether standard output is the journal's stream (JOURNAL_STREAM names
// its device and inode), which stamps each line itself.
bool output_is_journal();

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
