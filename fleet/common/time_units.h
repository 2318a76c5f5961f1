// The fleet's time units: nanoseconds since the epoch on this host's
// calendar clock, as the engine stamps its messages, and their factors.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel::fleet {

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::int64_t ns_per_ms = 1000000;

// This host's calendar clock, in nanoseconds since the epoch.
inline std::int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::fleet
