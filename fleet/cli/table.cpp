// The views' columns and words.
#include "cli/table.h"

#include <algorithm>
#include <cstddef>

namespace quorvel::fleet::cli {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string columns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            width.resize(std::max(width.size(), row.size()));
            width[i] = std::max(width[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i] + std::string(width[i] - row[i].size() + 2, ' ')
                                       : row[i];
        out += line + "\n";
    }
    return out;
}

std::string span(std::int64_t s)
{
    if (s < 60)
        return number(s) + " s";
    if (s < 3600)
        return number(s / 60) + " min " + number(s % 60) + " s";
    if (s < 86400)
        return number(s / 3600) + " h " + number(s % 3600 / 60) + " min";
    return number(s / 86400) + " d " + number(s % 86400 / 3600) + " h";
}

std::string count_of(std::int64_t n, const char* one, const char* many)
{
    return number(n) + " " + (n == 1 ? one : many);
}

}  // namespace quorvel::fleet::cli
