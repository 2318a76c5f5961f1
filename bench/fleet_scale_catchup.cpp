// The catch-up benchmark: an agent that starts while many bans made by
// other origins wait for it, how fast it applies them and at what CPU cost
// beside a real ufw deny's, and what its first pass found.
#include "cpu_readings.h"
#include "fleet_bench.h"
#include "fleet_scale.h"
#include "fleet_scale_engine.h"
#include "fleet_scale_figures.h"
#include "fleet_scale_members.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

namespace fleetbench {

using steady = std::chrono::steady_clock;

// A real ufw deny's time, from docs/benchmarks.md ("The real ufw with N
// rules in force"): the bare `sudo ufw deny` with no rules and with 10,000.
constexpr double ufw_deny_ms_none = 201;
constexpr double ufw_deny_ms_10000 = 1087;

int catchup(int count)
{
    TempDir dir;
    const bench_engine e(dir.path(), false);
    // Passes as by default, every 5 minutes: the first a few seconds after
    // the start, amid the catch-up.
    members m(e, 1, false, 5, "rate = 1000000\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!m.setup())
        return 1;
    // The fleet's bans, made while the member is down: ten other origins.
    admin a(e);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < count; ++i)
        a.publish_async("o" + std::to_string(i % 10), address_of(50, i), now);
    a.complete();
    const auto t0 = steady::now();
    m.start(0);
    const bool done = eventually([&] { return read_denies(m.log(0)).count >= static_cast<std::size_t>(count); },
                               600, std::chrono::milliseconds(200));
    const double took = std::chrono::duration<double>(steady::now() - t0).count();
    const double own = m.cpu();
    const double commands = m.cpu(true);
    const denies d = read_denies(m.log(0));
    const double own_ms = 1e3 * own / count;
    std::printf("figures: catch-up of %d bans made while the member was down: %s in %.1f s "
                "(%.0f bans/s, %.2f ms a ban); %zu applied, %zu doubled\n",
                count, done ? "current" : "NOT current", took, count / took, 1e3 * took / count,
                d.count, d.doubled);
    std::printf("figures: catch-up: the agent's own CPU %.3f ms per ban (its fake firewall "
                "commands' %.3f ms more), %.2f%% of a real ufw deny with no rules in force "
                "(%.0f ms) and %.3f%% of one with 10,000 (%.0f ms)\n",
                own_ms, 1e3 * commands / count, 100.0 * own_ms / ufw_deny_ms_none, ufw_deny_ms_none,
                100.0 * own_ms / ufw_deny_ms_10000, ufw_deny_ms_10000);
    // The first pass, a few seconds after the start.
    eventually([&] { return !m.passes(0).empty(); }, 60, std::chrono::milliseconds(200));
    std::printf("figures: catch-up: reconciliation: %s\n",
                passes_line(m, static_cast<unsigned long long>(count)).c_str());
    std::fflush(stdout);
    return done ? 0 : 1;
}

}  // namespace fleetbench
