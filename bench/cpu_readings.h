// CPU readings for the fleet's benchmarks: the CPU time a process has used,
// from /proc, and the cores this process may run on.
#pragma once

#include "scratch.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fleetbench {

// CPU seconds (user and system) that process `pid` has used so far; with
// `children`, those of its children that it has waited for instead (here the
// firewall commands: the shell and the fake sudo).
inline double cpu_seconds(pid_t pid, bool children = false)
{
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (const char c : stat.substr(close + 2) + " ") {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after ")";
    // cutime and cstime the next two.
    const std::size_t at = children ? 13 : 11;
    if (fields.size() < at + 2)
        return 0;
    return static_cast<double>(std::stoll(fields[at]) + std::stoll(fields[at + 1])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same summed over `pids`.
inline double cpu_seconds(const std::vector<pid_t>& pids, bool children = false)
{
    double s = 0;
    for (const pid_t pid : pids)
        s += cpu_seconds(pid, children);
    return s;
}

// The cores this process may run on (taskset's).
inline unsigned cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

}  // namespace fleetbench
