// What tavro-fleet's views print for a person: aligned columns, spans of
// time, counted nouns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::fleet::cli {

// Aligned columns, two blanks apart, a line each row; the last column is
// not padded.
std::string columns(const std::vector<std::vector<std::string>>& rows);

// A span of seconds as a person reads it: "59 s", "4 min 10 s", "3 h 2 min",
// "2 d 5 h".
std::string span(std::int64_t s);

// "1 entry", "2 entries".
std::string count_of(std::int64_t n, const char* one, const char* many);

}  // namespace quorvel::fleet::cli
