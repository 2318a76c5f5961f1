// The scale benchmark's members.
#include "fleet_scale_members.h"

#include "cpu_readings.h"
#include "engine/setup.h"
#include "fleet_bench.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace fleetbench {

namespace fleet = quorvel::fleet;

// Runs the benchmark's agents as child processes and follows them through the files they write.
// Construction only prepares names and configurations; setup() comes next, then start() for each
// member, and fetching() tells when one is ready. The lists hosts, cfgs and agents share one
// index. Progress is not cached: fetching(), passes() and applied_by_passes() read the agents'
// output files again on each call.
members::members(const engine& e, int n, bool cluster, unsigned reconcile,
                 const std::string& extra)
    : dir_("/dev/shm", "tavro-bench")
{
    for (int i = 0; i < n; ++i) {
        const std::string h = "h" + std::to_string(i + 1);
        hosts.push_back(h);
        cfgs.push_back(member_config(dir_.path() / h, h, e.urls(),
                                     "replicas = " + std::string(cluster ? "3" : "1") +
                                         "\nreconcile = " + std::to_string(reconcile) + "\n" +
                                         extra));
    }
}

members::~members()
{
    // Every agent is signalled before any is waited for, so they die in parallel. Null entries are
    // members that were never started.
    for (const auto& agent : agents)
        if (agent)
            agent->signal(SIGKILL);
    // The processes must be gone before the body ends, because dir_ is declared last and so is
    // destroyed before agents.
    for (const auto& agent : agents)
        if (agent)
            agent->wait();
}

bool members::setup()
{
    // Stops at the first failure, leaving the members after it without setup.
    return std::all_of(cfgs.begin(), cfgs.end(),
                       [](const fleet::config& c) { return fleet::setup(c, "unused"); });
}

void members::start(std::size_t i)
{
    // Makes room for all members at once, so they can be started in any order.
    if (agents.size() < cfgs.size())
        agents.resize(cfgs.size());
    agents[i] = std::make_unique<process>(
        std::vector<std::string>{TAVRO_FLEET_BIN, "run", "--config", cfgs[i].file},
        std::map<std::string, std::string>{{"TAVRO_BENCH_SUDO_LOG", log(i).string()}}, out(i));
}

bool members::fetching(std::size_t i, double seconds)
{
    return eventually([&] { return read_file(out(i)).find(": fetching") != std::string::npos; },
                      seconds, std::chrono::milliseconds(50));
}

fs::path members::out(std::size_t i) const { return dir_.path() / hosts[i] / "agent.out"; }
fs::path members::log(std::size_t i) const { return dir_.path() / hosts[i] / "sudo.log"; }

double members::cpu(bool children) const
{
    double s = 0;
    for (const auto& agent : agents)
        if (agent)
            s += cpu_seconds(agent->pid(), children);
    return s;
}

std::vector<members::pass> members::passes(std::size_t i) const
{
    std::vector<pass> list;
    for (const std::string& line : lines_of(without_times(read_file(out(i))))) {
        pass p;
        if (std::sscanf(line.c_str(),
                        "reconcile: read %*u messages up to stream sequence %llu, %llu missed",
                        &p.floor, &p.missed) == 2)
            list.push_back(p);
    }
    return list;
}

std::size_t members::applied_by_passes() const
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        for (const std::string& line : lines_of(without_times(read_file(out(i)))))
            n += line.rfind("reconcile: applied", 0) == 0 ? 1U : 0U;
    return n;
}

}  // namespace fleetbench
