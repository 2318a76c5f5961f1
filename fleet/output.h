// The agent's output: whole lines on standard output, one write and a flush
// each, so that lines of several threads never mix.
#pragma once

#include <string>

namespace quorvel::fleet {

void say(const std::string& line);
// "[ERROR] LINE".
void say_error(const std::string& line);

}  // namespace quorvel::fleet
