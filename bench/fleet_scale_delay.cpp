// The delay benchmark: N agents under a steady load of bans through their
// sockets, each ban's delay from its publication to the deny on every other
// host, beside a bare subscriber's and the origin's call; the CPU of the
// agents, their firewall commands and the servers; with `lifts`, then each
// ban lifted on its origin at the same rate, each lift's delay from its
// publication to the delete on every other host; then the passes that read
// every ban and lift made, which must bring no lifted ban back.
#include "cpu_readings.h"
#include "fleet_bench.h"
#include "fleet_scale.h"
#include "fleet_scale_engine.h"
#include "fleet_scale_figures.h"
#include "fleet_scale_members.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace fleetbench {

using steady = std::chrono::steady_clock;

int delay(int n, double seconds, int rate, bool cluster, bool lifts)
{
    TempDir dir;
    const bench_engine e(dir.path(), cluster);
    // Passes run as in use: a few seconds after the start (over an empty
    // stream), then every `reconcile` minutes, the first of which falls after
    // the load, when the bench waits for it.
    const auto reconcile = static_cast<unsigned>(seconds * (lifts ? 2 : 1) / 60) + 1;
    members m(e, n, cluster, reconcile, "rate = 1000000\n");
    std::this_thread::sleep_for(std::chrono::seconds(cluster ? 3 : 1));
    if (!m.setup())
        return 1;
    const auto started = steady::now();
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        m.start(i);
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        if (!m.fetching(i)) {
            std::printf("agent %s did not start: %s\n", m.hosts[i].c_str(),
                        read_file(m.out(i)).c_str());
            return 1;
        }
    watcher w(e);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const double agents_cpu0 = m.cpu();
    const double commands_cpu0 = m.cpu(true);
    const double server_cpu0 = e.cpu();
    std::vector<made_ban> bans;
    std::vector<double> call_ms;
    const auto t0 = steady::now();
    const int total = static_cast<int>(seconds * rate);
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / rate));
        const std::size_t origin = static_cast<std::size_t>(i) % m.hosts.size();
        const std::string addr = address_of(40, i);
        const auto c0 = steady::now();
        const std::string answer = ask(m.cfgs[origin].socket, addr);
        call_ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - c0).count());
        if (answer.rfind("banned ", 0) == 0)
            bans.push_back({addr, origin});
    }
    const double load_s = std::chrono::duration<double>(steady::now() - t0).count();
    // Until every host has every ban, or 300 s: a machine too small for the
    // fleet it runs falls behind during the load and catches up after it.
    const std::size_t expected = bans.size() * (m.hosts.size() - 1);
    eventually([&] {
        std::size_t got = 0;
        for (std::size_t h = 0; h < m.hosts.size(); ++h)
            got += read_denies(m.log(h)).count;
        return got >= expected + bans.size();
    }, 300, std::chrono::milliseconds(100));
    const double wall_s = std::chrono::duration<double>(steady::now() - t0).count();
    const double agents_cpu = m.cpu() - agents_cpu0;
    const double commands_cpu = m.cpu(true) - commands_cpu0;
    const double server_cpu = e.cpu() - server_cpu0;
    const std::vector<double> engine_ms = w.ms();

    admin a(e);
    const auto published = a.timestamps("TAVRO_BANS");
    const delivery_figures f = deliveries(m, bans, published);
    const std::string label = std::to_string(n) + " agents, " + (cluster ? "cluster of three" : "one server") +
                              ", " + std::to_string(rate) + " bans/s for " +
                              std::to_string(static_cast<int>(seconds)) + " s";
    std::printf("figures: %s: %zu bans made in %.1f s, %zu deliveries expected, %zu delivered, "
                "%zu lost, %zu doubled\n",
                label.c_str(), bans.size(), load_s, f.expected, f.delivered,
                f.expected - f.delivered, f.doubled);
    print_delays(label + ", publication to deny on another host", f.ms);
    print_delays(label + ", publication to a bare subscriber in the bench (the engine's part)",
                 engine_ms);
    print_delays(label + ", the origin's ban call (socket round trip)", call_ms);
    const double origin_cpu_ms = 1e3 * agents_cpu / static_cast<double>(f.delivered + bans.size());
    std::printf("figures: %s: agents' own CPU %.3f ms per delivery or ban (%.2f cores in all), "
                "their firewall commands' (shell and fake sudo) %.2f cores; servers' CPU %.1f%% "
                "of one core (%.1f µs per delivery); over %.1f s, on %u cores\n",
                label.c_str(), origin_cpu_ms, agents_cpu / wall_s, commands_cpu / wall_s,
                100.0 * server_cpu / wall_s,
                1e6 * server_cpu / static_cast<double>(std::max<std::size_t>(f.delivered, 1)), wall_s,
                cores());
    std::fflush(stdout);

    std::vector<made_ban> lifted;
    std::map<std::string, long long> lift_published;
    if (lifts) {
        std::vector<double> lift_call_ms;
        const auto l0 = steady::now();
        for (std::size_t i = 0; i < bans.size(); ++i) {
            std::this_thread::sleep_until(
                l0 + std::chrono::microseconds(1000000LL * static_cast<long long>(i) / rate));
            const auto c0 = steady::now();
            const std::string answer =
                ask(m.cfgs[bans[i].origin].socket, "lift " + bans[i].address);
            lift_call_ms.push_back(
                std::chrono::duration<double, std::milli>(steady::now() - c0).count());
            if (answer.rfind("ok lifted ", 0) == 0)
                lifted.push_back(bans[i]);
        }
        const double lift_load_s = std::chrono::duration<double>(steady::now() - l0).count();
        // Every host deletes each: the origin at its lift, the others when
        // the lift reaches them.
        eventually([&] {
            std::size_t got = 0;
            for (std::size_t h = 0; h < m.hosts.size(); ++h)
                got += read_denies(m.log(h), "delete").count;
            return got >= lifted.size() * m.hosts.size();
        }, 300, std::chrono::milliseconds(100));
        lift_published = a.timestamps("TAVRO_BANS", true);
        const delivery_figures lf = deliveries(m, lifted, lift_published, "delete");
        std::printf("figures: %s: %zu lifts made in %.1f s, %zu deliveries expected, %zu delivered, "
                    "%zu lost, %zu doubled\n",
                    label.c_str(), lifted.size(), lift_load_s, lf.expected, lf.delivered,
                    lf.expected - lf.delivered, lf.doubled);
        print_delays(label + ", a lift's publication to the delete on another host", lf.ms);
        print_delays(label + ", the origin's lift call (socket round trip)", lift_call_ms);
        std::fflush(stdout);
    }

    // The passes that read every ban and lift made, due `reconcile` minutes
    // after the start, given another minute.
    const auto floor = static_cast<unsigned long long>(published.size() + lift_published.size());
    eventually([&] {
        for (std::size_t i = 0; i < m.hosts.size(); ++i) {
            const auto p = m.passes(i);
            if (std::none_of(p.begin(), p.end(), [&](const members::pass& x) { return x.floor >= floor; }))
                return false;
        }
        return true;
    }, std::chrono::duration<double>(started + std::chrono::minutes(reconcile + 1) - steady::now()).count(),
       std::chrono::milliseconds(500));
    const delivery_figures after = deliveries(m, bans, published);
    std::string lifts_after;
    if (lifts) {
        const delivery_figures la = deliveries(m, lifted, lift_published, "delete");
        lifts_after = "; lifts " + std::to_string(la.expected - la.delivered) + " lost, " +
                      std::to_string(la.doubled) + " doubled (a lifted ban denied again counts " +
                      "as a doubled ban)";
    }
    std::printf("figures: %s: reconciliation: %s; after the passes %zu lost, %zu doubled%s\n",
                label.c_str(), passes_line(m, floor).c_str(), after.expected - after.delivered,
                after.doubled, lifts_after.c_str());
    std::printf("tsv:\t%s\t%d\t%.3f\t%.3f\t%.3f\t%zu\t%zu\t%.1f\t%.3f\t%.3f\t%.3f\n",
                cluster ? "cluster" : "one", n, percentile(f.ms, 50), percentile(f.ms, 99),
                percentile(f.ms, 100), f.expected - f.delivered, f.doubled,
                100.0 * server_cpu / wall_s, percentile(call_ms, 50), percentile(engine_ms, 50),
                percentile(engine_ms, 99));
    std::fflush(stdout);
    return f.expected == f.delivered && after.doubled == 0 ? 0 : 1;
}

}  // namespace fleetbench
