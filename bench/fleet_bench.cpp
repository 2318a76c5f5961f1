// The fleet's costs, printed as figures: what the fleet adds to a local ban's
// call (a ban through an agent against a ban through a manager alone,
// interleaved call by call in one process), what the metrics add to it (two
// agents, one with metrics served and scraped, interleaved likewise), and
// the delay from a ban on one host to the start of its deny command on the
// two others (three tavro-fleet processes). It starts a nats-server of its
// own on 127.0.0.1 and uses the benchmarks' instant fake sudo, which logs
// when each call starts.
//
//   tavro-fleet-bench [CALLS] [DELIVERIES]     (default 400 and 200)
#include "fleet/engine_support.h"
#include "engine/setup.h"
#include "fleet_bench.h"
#include "metrics/metrics.h"
#include "scratch.h"
#include "tavro_fleet.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Calls `first` and `second` with the tail of an address `calls` times
// each, each going first every other call, lest the order count: the
// milliseconds of each call, and of second's less first's, pair by pair.
struct interleaved_figures {
    std::vector<double> first_ms, second_ms, added_ms;
};
interleaved_figures interleave(int calls, const std::function<void(const std::string&)>& first,
                               const std::function<void(const std::string&)>& second)
{
    interleaved_figures f;
    for (int i = 0; i < calls; ++i) {
        const std::string tail = std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        double first_call = 0;
        double second_call = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = steady::now();
            if ((turn + i) % 2 == 0) {
                first(tail);
                first_call = ms_between(t0, steady::now());
            } else {
                second(tail);
                second_call = ms_between(t0, steady::now());
            }
        }
        f.first_ms.push_back(first_call);
        f.second_ms.push_back(second_call);
        f.added_ms.push_back(second_call - first_call);
    }
    return f;
}

// The metrics' cost: two agents in this process, one with metrics served
// and scraped every 200 ms (Prometheus scrapes every 15 s by default), the
// other without, interleaved call by call. Each hears the other's bans, but
// its cap of one a minute drops them unread, so that neither pays for the
// other's calls. False when setup fails.
bool metrics_cost(const fs::path& dir, const engine& server, int calls)
{
    std::map<std::string, fleet::config> pair;
    for (const char* h : {"off", "on"}) {
        pair[h] = member_config(dir / h, h, server.url(), "rate = 1\n");
        if (!fleet::setup(pair[h], "unused"))
            return false;
    }
    const int port = free_port();
    quorvel::tavro manager_off(60, pair["off"].database);
    quorvel::tavro manager_on(60, pair["on"].database);
    fleet::metrics measured("bench", fleet::name_of(manager_on.firewall()));
    const std::unique_ptr<fleet::metrics::serving> served =
        measured.serve("127.0.0.1:" + std::to_string(port));
    interleaved_figures f;
    std::size_t scrapes = 0;
    {
        fleet::agent off(pair["off"], "unused", manager_off);
        fleet::agent on(pair["on"], "unused", manager_on, &measured);
        const auto shown = served->show(on);
        std::atomic<bool> done{false};
        std::thread scraper([&] {
            while (!done.load()) {
                if (!http_get(port, "/metrics").empty())
                    ++scrapes;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f = interleave(
            calls, [&](const std::string& tail) { off.ban("10.4." + tail); },
            [&](const std::string& tail) { on.ban("10.5." + tail); });
        done.store(true);
        scraper.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("Local ban with metrics off and on, %d calls of each, interleaved, "
                "%zu scrapes meanwhile:\n",
                calls, scrapes);
    print_figures("  agent::ban(), metrics off", f.first_ms);
    print_figures("  agent::ban(), metrics on", f.second_ms);
    print_figures("  added by the metrics (pairwise difference)", f.added_ms);
    std::fflush(stdout);
    return true;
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
        interleaved_figures f;
        {
            fleet::agent member(cfgs["a"], "unused", managed);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            f = interleave(
                calls, [&](const std::string& tail) { alone.ban("10.1." + tail); },
                [&](const std::string& tail) { member.ban("10.2." + tail); });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::printf("Local ban, %d calls of each, interleaved (instant fake sudo):\n", calls);
        print_figures("  manager alone: ban()", f.first_ms);
        print_figures("  through the agent: agent::ban()", f.second_ms);
        print_figures("  added by the fleet (pairwise difference)", f.added_ms);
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
    if (!metrics_cost(dir.path(), server, calls))
        return 1;
    return lost == 0 ? 0 : 1;
}
