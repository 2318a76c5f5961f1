// The fleet's scale benchmarks, one file each (fleet_scale_delay.cpp,
// fleet_scale_catchup.cpp, fleet_scale_flood.cpp), run by
// tavro-fleet-scale-bench; each prints its figure lines and returns the
// program's exit status.
#pragma once

namespace fleetbench {

// `n` agents under `rate` bans a second for `seconds`, on one server or a
// cluster of three; with `lifts`, then each ban lifted at the same rate.
int delay(int n, double seconds, int rate, bool cluster, bool lifts);
// An agent that starts while `count` bans wait for it.
int catchup(int count);
// `count` bans from one origin in `seconds`, beside other origins' bans.
int flood(int count, double seconds);

}  // namespace fleetbench
