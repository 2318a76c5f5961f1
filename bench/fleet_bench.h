// What the fleet's two benchmarks share beside the tests' processes and
// polling (tests/fleet/process_support.h): a member's configuration for an
// engine without authorization, asking a member's socket through the
// fleet's client, the deny starts the fake sudo logged, and the percentiles
// of their figures.
#pragma once

#include "fleet/process_support.h"
#include "local/local_client.h"
#include "scratch.h"
#include "tavro_fleet.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace fleetbench {

namespace fs = std::filesystem;
using namespace testsupport;

// A member `host` in `dir` of an engine without authorization at `urls`,
// with bans of 60 minutes and `extra` lines at the end of its configuration.
inline quorvel::fleet::config member_config(const fs::path& dir, const std::string& host,
                                            const std::string& urls, const std::string& extra)
{
    fs::create_directories(dir);
    write_file(dir / "pw", "unused\n");
    fs::permissions(dir / "pw", fs::perms::owner_read | fs::perms::owner_write);
    write_file(dir / "fleet.conf", "host = " + host + "\nservers = " + urls + "\nuser = " + host +
                                       "\npassword_file = " + (dir / "pw").string() +
                                       "\nminutes = 60\ndatabase = " + (dir / "bans.db").string() +
                                       "\nsocket = " + (dir / "agent.sock").string() + "\n" +
                                       extra);
    return quorvel::fleet::read_config((dir / "fleet.conf").string());
}

// The agent's answer to `request` on its socket (local_client.h), or ""
// when none came.
inline std::string ask(const std::string& socket_path, const std::string& request)
{
    std::string error;
    return quorvel::fleet::ask_agent(socket_path, request, error).value_or("");
}

// The deny starts that a fake sudo log shows, or with `verb` "delete" the
// delete starts: address -> realtime ns (the first, and how many).
struct denies {
    std::map<std::string, long long> first;
    std::size_t count = 0;
    std::size_t doubled = 0;
};
inline denies read_denies(const fs::path& log, const std::string& verb = "deny")
{
    denies d;
    const std::string word = verb + " ";
    for (const std::string& line : lines_of(read_file(log))) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos || line.compare(blank + 1, word.size(), word) != 0)
            continue;
        ++d.count;
        const std::string addr = line.substr(blank + 1 + word.size());
        if (!d.first.emplace(addr, std::stoll(line.substr(0, blank))).second)
            ++d.doubled;
    }
    return d;
}

// The `p`th percentile (0 to 100, nearest rank) of `v`; 0 when it is empty.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

}  // namespace fleetbench
