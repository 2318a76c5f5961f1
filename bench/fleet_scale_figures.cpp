// The scale benchmark's figures.
#include "fleet_scale_figures.h"

#include "fleet_bench.h"

#include <cstdio>

namespace fleetbench {

std::string address_of(int series, int i)
{
    return "10." + std::to_string(series) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 1);
}

delivery_figures deliveries(const members& m, const std::vector<made_ban>& bans,
                            const std::map<std::string, long long>& published,
                            const std::string& verb)
{
    delivery_figures f;
    for (std::size_t h = 0; h < m.hosts.size(); ++h) {
        const denies d = read_denies(m.log(h), verb);
        f.doubled += d.doubled;
        for (const made_ban& b : bans) {
            // The origin's own deny is no delivery: 3 bans over 10 hosts give 27 expected.
            if (b.origin == h)
                continue;
            ++f.expected;
            const auto at = d.first.find(b.address);
            const auto pub = published.find(b.address);
            // Still counted as expected, so expected minus delivered gives the losses.
            if (at == d.first.end() || pub == published.end())
                continue;
            ++f.delivered;
            f.ms.push_back(static_cast<double>(at->second - pub->second) / 1e6);
        }
    }
    return f;
}

void print_delays(const std::string& what, const std::vector<double>& ms)
{
    std::printf("figures: %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", what.c_str(),
                percentile(ms, 50), percentile(ms, 99), ms.empty() ? 0.0 : percentile(ms, 100),
                ms.size());
}

std::string passes_line(const members& m, unsigned long long floor)
{
    std::size_t covered = 0;
    std::size_t passes = 0;
    unsigned long long missed = 0;
    for (std::size_t i = 0; i < m.hosts.size(); ++i) {
        bool whole = false;
        for (const members::pass& p : m.passes(i)) {
            ++passes;
            missed += p.missed;
            // One pass reaching the floor is enough, and the host counts once: with floor 500,
            // passes up to 300 and 500 add one covered host but two passes.
            whole = whole || p.floor >= floor;
        }
        covered += whole ? 1 : 0;
    }
    return std::to_string(passes) + " passes on " + std::to_string(m.hosts.size()) +
           " hosts, " + std::to_string(covered) + " of them over all " + std::to_string(floor) +
           " messages; " + std::to_string(missed) + " missed bans found (" +
           std::to_string(m.applied_by_passes()) + " lines \"reconcile: applied\")";
}

}  // namespace fleetbench
