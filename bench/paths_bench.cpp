// The manager on each firewall path, side by side in one run inside the
// firewall sandbox (registered with the real firewall cases):
//   real/paths/N/K    N rules in force on each path (ufw's deny rules, and
//                     the library's elements put in force by a manager's
//                     reload), then, interleaved:
//                     - one ban on each path, and on the ufw path its
//                       command through exec, rotated round by round;
//                     - a batch of 1,000 bans and the stop that lifts them
//                       on the nftables path (three times), and a batch of K
//                       and its stop on the ufw path (once), each in a host
//                       of its own beside the N in force.
// Times are the hosts' own, on the monotonic clock, around each call.
#include "bench.h"

#include "exec.h"
#include "nft_set.h"

#include <string>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t single_rounds = 36;
constexpr std::size_t nft_batch = 1000;
constexpr std::size_t nft_repeats = 3;

// Puts `count` elements in force on the nftables path: a manager over a ban
// file of `count` records reloads them (one transaction) and leaves without
// lifting them.
void preload_elements(const fs::path& db, std::size_t count)
{
    write_db(db, count, now_seconds());
    host loader(db, long_ban, false, true);
    loader.call("rewrites");
}

void paths_case(benchmark::State& state)
{
    const auto rules = static_cast<std::size_t>(state.range(0));
    const auto ufw_batch = static_cast<std::size_t>(state.range(1));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    for (auto _ : state) {
        (void)exec("nft delete table inet tavro 2>/dev/null; true");
        preload_rules(rules);
        preload_elements(dir.path() / "elements.db", rules);
        bool ok = true;

        // One ban on each path, and the ufw path's command through exec.
        std::vector<double> ufw_ban, ufw_exec, nft_ban;
        {
            host ufw(dir.path() / "ufw.db", long_ban);
            host nft(dir.path() / "nft.db", long_ban, false, true);
            for (std::size_t i = 0; i < single_rounds && ok; ++i)
                rotated(i, {[&] { record(ufw, "ban " + command_address(6, i), ufw_ban, ok); },
                            [&] {
                                record(ufw, "command deny " + command_address(7, i), ufw_exec,
                                       ok);
                            },
                            [&] { record(nft, "ban " + command_address(8, i), nft_ban, ok); }});
        }

        // Batches and stops, each in a host of its own, interleaved: the
        // nftables path, the ufw path, then the nftables path twice more.
        // Addresses after the N preloaded ones.
        std::vector<double> nft_batch_s, nft_stop_s;
        double ufw_batch_s = 0, ufw_stop_s = 0;
        const auto nft_round = [&](std::size_t r) {
            host h(dir.path() / ("nft-batch" + std::to_string(r) + ".db"), long_ban, false, true);
            std::size_t done = 0;
            nft_batch_s.push_back(
                h.batch("many " + std::to_string(nft_batch) + " " +
                            std::to_string(rules + r * nft_batch),
                        done));
            ok &= done == nft_batch;
            nft_stop_s.push_back(h.call("destroy").seconds);
        };
        nft_round(0);
        {
            host h(dir.path() / "ufw-batch.db", long_ban);
            std::size_t done = 0;
            ufw_batch_s = h.batch("many " + std::to_string(ufw_batch) + " " +
                                      std::to_string(rules + nft_repeats * nft_batch),
                                  done);
            ok &= done == ufw_batch;
            ufw_stop_s = h.call("destroy").seconds;
        }
        for (std::size_t r = 1; r < nft_repeats; ++r)
            nft_round(r);

        // Left in force on the ufw path: the preloaded rules, the bans and
        // the commands through exec of the single rounds.
        if (!ok || rules_in_force() != rules + 2 * single_rounds) {
            state.SkipWithError("a call was not confirmed, or rules were lost or left");
            return;
        }
        state.SetIterationTime(median(nft_batch_s));
        state.counters["rules"] = static_cast<double>(rules);
        state.counters["ufw_ban_ms"] = 1e3 * median(ufw_ban);
        state.counters["ufw_exec_ms"] = 1e3 * median(ufw_exec);
        state.counters["ufw_ban_exec"] = median(paired{ufw_ban, ufw_exec}.ratios());
        state.counters["nft_ban_ms"] = 1e3 * median(nft_ban);
        state.counters["nft_batch_ms"] = 1e3 * median(nft_batch_s);
        state.counters["nft_stop_ms"] = 1e3 * median(nft_stop_s);
        state.counters["ufw_batch_size"] = static_cast<double>(ufw_batch);
        state.counters["ufw_batch_s"] = ufw_batch_s;
        state.counters["ufw_stop_s"] = ufw_stop_s;
    }
    (void)exec("nft delete table inet tavro 2>/dev/null; true");
}

}  // namespace

void register_path_cases()
{
    if (!quorvel::nft_available())
        return;
    benchmark::RegisterBenchmark("real/paths", paths_case)
        ->Args({0, 1000})
        ->Args({1000, 100})
        ->Args({10000, 100})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
