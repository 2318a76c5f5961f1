// The flood benchmark: one origin publishes many bans in a few seconds
// over ten agents held at the default cap, while other origins ban through
// their sockets; how many of the flood each host applied, and the other
// origins' delays without and during the flood.
#include "cpu_readings.h"
#include "fleet_bench.h"
#include "fleet_scale.h"
#include "fleet_scale_engine.h"
#include "fleet_scale_figures.h"
#include "fleet_scale_members.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

namespace fleetbench {

using steady = std::chrono::steady_clock;

int flood(int count, double seconds)
{
    TempDir dir;
    const bench_engine e(dir.path(), false);
    constexpr int n = 10;
    members m(e, n, false, 5);  // the default cap, 60 a minute per origin, and passes
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!m.setup())
        return 1;
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        m.start(i);
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        if (!m.fetching(i))
            return 1;
    admin a(e);
    // Other origins: 5 bans a second round-robin, first `seconds` without
    // the flood, then as long with it, side by side in one run.
    std::vector<made_ban> quiet;
    std::vector<made_ban> flooded;
    const auto other_bans = [&](std::vector<made_ban>& into, int from) {
        const auto t0 = steady::now();
        const int total = static_cast<int>(seconds * 5);
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200LL * i));
            const std::size_t origin = static_cast<std::size_t>(from + i) % m.hosts.size();
            const std::string addr = address_of(60, from + i);
            if (ask(m.cfgs[origin].socket, addr).rfind("banned ", 0) == 0)
                into.push_back({addr, origin});
        }
    };
    other_bans(quiet, 0);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::thread flooder([&] {
        const auto t0 = steady::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(
                t0 + std::chrono::microseconds(static_cast<long long>(seconds * 1e6) * i / count));
            a.publish_async("x", address_of(70, i), now);
        }
        a.complete();
    });
    other_bans(flooded, 10000);
    flooder.join();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto published = a.timestamps("TAVRO_BANS");
    const delivery_figures fq = deliveries(m, quiet, published);
    const delivery_figures ff = deliveries(m, flooded, published);
    std::size_t least = SIZE_MAX;
    std::size_t most = 0;
    for (std::size_t h = 0; h < m.hosts.size(); ++h) {
        std::size_t x = 0;
        for (const auto& [addr, t] : read_denies(m.log(h)).first)
            if (addr.rfind("10.70.", 0) == 0)
                ++x;
        least = std::min(least, x);
        most = std::max(most, x);
    }
    std::printf("figures: flood of %d bans from one origin in %.0f s over %d agents (cap 60 a "
                "minute): each host applied %zu to %zu of them\n",
                count, seconds, n, least, most);
    print_delays("other origins' bans without the flood", fq.ms);
    print_delays("other origins' bans during the flood", ff.ms);
    std::printf("figures: other origins: %zu and %zu deliveries expected, %zu lost\n", fq.expected,
                ff.expected, fq.expected - fq.delivered + ff.expected - ff.delivered);
    std::printf("figures: flood: reconciliation: %s\n",
                passes_line(m, static_cast<unsigned long long>(published.size())).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace fleetbench
