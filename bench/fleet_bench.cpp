// The fleet's costs, printed as figures: what the fleet adds to a local ban's
// call (a ban through an agent against a ban through a manager alone,
// interleaved call by call in one process), and the delay from a ban on one
// host to the start of its deny command on the two others (three tavro-fleet
// processes). It starts a nats-server of its own on 127.0.0.1 and uses the
// benchmarks' instant fake sudo, which logs when each call starts.
//
//   tavro-fleet-bench [CALLS] [DELIVERIES]     (default 400 and 200)
#include "fleet/engine_support.h"
#include "fleet_bench.h"
#include "scratch.h"
#include "tavro_fleet.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace testsupport;
using namespace fleetbench;
namespace fleet = quorvel::fleet;
using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print_figures(const std::string& what, const std::vector<double>& ms)
{
    std::printf("%-44s median %7.3f ms, p10 %7.3f, p90 %7.3f, p99 %7.3f, n=%zu\n", what.c_str(),
                percentile(ms, 50), percentile(ms, 10), percentile(ms, 90), percentile(ms, 99),
                ms.size());
}

// The realtime nanoseconds at which `log` shows the deny of `address`, or 0.
long long deny_time(const fs::path& log, const std::string& address)
{
    const denies d = read_denies(log);
    const auto at = d.first.find(address);
    return at == d.first.end() ? 0 : at->second;
}

long long realtime_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::stoi(argv[1]) : 400;
    const int deliveries = argc > 2 ? std::stoi(argv[2]) : 200;
    const std::string path = std::string(TAVRO_BENCH_FAKE_BIN) + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    TempDir dir;
    // No authorization: the figures are the agent's and the engine's, and a
    // permission check is a lookup in the server.
    engine server(dir.path(), 1, std::nullopt);
    server.start_all();
    std::map<std::string, fleet::config> cfgs;
    for (const char* h : {"a", "b", "c"})
        // A rate above the bench's pace: the cap is not measured here.
        cfgs[h] = member_config(dir.path() / h, h, server.url(), "rate = 1000000\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& [h, cfg] : cfgs)
        if (!fleet::setup(cfg, "unused"))
            return 1;

    {
        // One agent over its manager beside a manager alone, in this process.
        quorvel::tavro alone(60, (dir.path() / "alone.db").string());
        quorvel::tavro managed(60, cfgs["a"].database);
        std::vector<double> alone_ms;
        std::vector<double> fleet_ms;
        std::vector<double> added_ms;
        {
            fleet::agent member(cfgs["a"], "unused", managed);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int i = 0; i < calls; ++i) {
                const std::string tail = std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                // Each goes first every other call, lest the order count.
                double alone_call = 0;
                double fleet_call = 0;
                for (int turn = 0; turn < 2; ++turn) {
                    const auto t0 = steady::now();
                    if ((turn + i) % 2 == 0) {
                        alone.ban("10.1." + tail);
                        alone_call = ms_between(t0, steady::now());
                    } else {
                        member.ban("10.2." + tail);
                        fleet_call = ms_between(t0, steady::now());
                    }
                }
                alone_ms.push_back(alone_call);
                fleet_ms.push_back(fleet_call);
                added_ms.push_back(fleet_call - alone_call);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::printf("Local ban, %d calls of each, interleaved (instant fake sudo):\n", calls);
        print_figures("  manager alone: ban()", alone_ms);
        print_figures("  through the agent: agent::ban()", fleet_ms);
        print_figures("  added by the fleet (pairwise difference)", added_ms);
        std::fflush(stdout);
    }

    // Three agents as processes; one ban at a time on a, timed from the
    // moment the bench writes it to a's socket to the start of the deny
    // command on b and on c.
    std::map<std::string, std::unique_ptr<process>> agents;
    for (const auto& [h, cfg] : cfgs) {
        fs::remove(cfg.database);
        fs::remove(cfg.socket);
        agents[h] = std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "run", "--config", cfg.file},
            std::map<std::string, std::string>{
                {"TAVRO_BENCH_SUDO_LOG", (dir.path() / (h + ".sudo")).string()}},
            dir.path() / (h + ".out"));
    }
    for (const auto& [h, cfg] : cfgs)
        eventually([&] { return read_file(dir.path() / (h + ".out")).find(": fetching") !=
                              std::string::npos; }, 10, std::chrono::microseconds(200));
    std::vector<double> delay_ms;
    int lost = 0;
    for (int i = 0; i < deliveries; ++i) {
        const std::string addr = "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const long long t0 = realtime_ns();
        const std::string answer = ask(cfgs["a"].socket, addr);
        for (const char* h : {"b", "c"}) {
            const fs::path log = dir.path() / (std::string(h) + ".sudo");
            if (eventually([&] { return deny_time(log, addr) != 0; }, 5, std::chrono::microseconds(200))) {
                delay_ms.push_back(static_cast<double>(deny_time(log, addr) - t0) / 1e6);
            } else {
                ++lost;
                std::printf("  %s did not reach %s within 5 s (a answered \"%s\")\n", addr.c_str(),
                            h, answer.c_str());
            }
        }
    }
    std::printf("Delivery, %d bans on a, each to b and c (three tavro-fleet processes):\n",
                deliveries);
    if (!delay_ms.empty())
        print_figures("  ban on a to the deny on b or c", delay_ms);
    std::printf("  not delivered within 5 s: %d\n", lost);
    for (const auto& [h, agent] : agents)
        agent->end(SIGTERM);
    return lost == 0 ? 0 : 1;
}
