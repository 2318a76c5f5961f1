// The outbox file.
#include "books/outbox.h"

#include "books/spool.h"
#include "common/time_units.h"

#include <algorithm>

namespace quorvel::fleet::outbox {

std::vector<waiting> read(const std::string& path)
{
    std::vector<std::int64_t> made;
    const std::vector<_ban> records = read_records(path, &made);
    std::vector<waiting> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        out.push_back({records[i], made[i] != 0 ? made[i] : records[i].start * ns_per_s});
    return out;
}

bool write(const std::string& path, const std::vector<waiting>& publications)
{
    std::vector<std::string> lines(publications.size());
    std::transform(publications.begin(), publications.end(), lines.begin(), [](const waiting& w) {
        return w.ban.ip + "-" + std::to_string(w.ban.start) + " " + std::to_string(w.made_ns);
    });
    return ban_file::write_lines(path, lines);
}

}  // namespace quorvel::fleet::outbox
