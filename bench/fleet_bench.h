// What the fleet's two benchmarks share beside the tests' processes and
// polling (tests/fleet/process_support.h): asking a member's socket through
// the fleet's client, and the percentiles of their figures.
#pragma once

#include "fleet/process_support.h"
#include "local_client.h"
#include "scratch.h"

#include <algorithm>
#include <string>
#include <vector>

namespace fleetbench {

namespace fs = std::filesystem;

// The agent's answer to `request` on its socket (local_client.h), or ""
// when none came.
inline std::string ask(const std::string& socket_path, const std::string& request)
{
    std::string error;
    return quorvel::fleet::ask_agent(socket_path, request, error).value_or("");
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
