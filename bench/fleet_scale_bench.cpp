// The fleet at scale, printed as figures: the delay from a ban's publication
// (the server's timestamp of its message) to the start of its deny command
// on every other host, under a steady load, for N agents on one server or on
// a cluster of three, and with "lift" then each ban's lift, from the lift's
// publication to the start of its delete command on every other host; the
// catch-up of an agent that was down while many
// bans were made; and other origins' delay during a flood from one origin.
// Each agent is a tavro-fleet process with its own connection and the
// benchmarks' instant fake sudo, which logs when each call starts.
//
//   tavro-fleet-scale-bench delay AGENTS SECONDS RATE one|cluster [lift]
//   tavro-fleet-scale-bench catchup BANS
//   tavro-fleet-scale-bench flood BANS SECONDS
//
// The agents' directories are on tmpfs (/dev/shm): on one machine, a hundred
// hosts' fsyncs on one disk would measure the disk. The servers' stores are
// in $TMPDIR. Every figure line starts with "figures:"; a "tsv:" line gives
// the delay run's figures for scripts/fleet-bench.sh: engine, agents, p50,
// p99 and max to the deny, lost, doubled, servers' CPU in % of a core, the
// origin's call p50, and p50 and p99 to a bare subscriber.
//
// Beside the agents, the delay run's own bare JetStream subscriber gives the
// engine's part of the delay, and the agents' CPU is told apart from that of
// their firewall commands, so that a machine too small for the fleet it runs
// shows as such. The members run their reconciliation passes, and each
// benchmark says what the passes found.
//
// This file reads the command line; each benchmark has a file of its own
// (fleet_scale_delay.cpp, _catchup.cpp, _flood.cpp), over the engine and the
// bench's clients of it (fleet_scale_engine.h), the members
// (fleet_scale_members.h), the figures (fleet_scale_figures.h) and the CPU
// readings (cpu_readings.h).
#include "fleet_scale.h"

#include "engine/nats_handles.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string path = std::string(TAVRO_BENCH_FAKE_BIN) + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    using namespace fleetbench;
    int status = 2;
    try {
        if ((args.size() == 5 || (args.size() == 6 && args[5] == "lift")) && args[0] == "delay")
            status = delay(std::stoi(args[1]), std::stod(args[2]), std::stoi(args[3]),
                           args[4] == "cluster", args.size() == 6);
        else if (args.size() == 2 && args[0] == "catchup")
            status = catchup(std::stoi(args[1]));
        else if (args.size() == 3 && args[0] == "flood")
            status = flood(std::stoi(args[1]), std::stod(args[2]));
        else
            std::fprintf(stderr, "usage: tavro-fleet-scale-bench delay AGENTS SECONDS RATE "
                                 "one|cluster [lift] | catchup BANS | flood BANS SECONDS\n");
    } catch (const std::exception& e) {
        // An engine that did not start, or a connection the bench's own
        // clients could not make.
        std::fprintf(stderr, "tavro-fleet-scale-bench: %s\n", e.what());
        status = 1;
    }
    nats_Close();
    return status;
}
