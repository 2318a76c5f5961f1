// tavro-fleet: runs one fleet member on a host, asks the running member for
// bans, sets up the stream and a host's consumer, or checks a configuration.
// The command line and its table are cli.h's; here are the commands that
// run the member and talk to the engine.
//
//   tavro-fleet run --config FILE
//   tavro-fleet ban ADDRESS...|- --config FILE [--wait SECONDS]
//   tavro-fleet setup --config FILE [--resize]
//   tavro-fleet check --config FILE
//   tavro-fleet list --config FILE [--fleet] [--json]     (view_commands.cpp)
//   tavro-fleet status --config FILE [--json]
//
// Exit status (cli::status): 0 done (for ban: every address was banned), 1
// not done (refused or failed), 2 a bad command line, configuration or file
// that the start reads, 3 (ban) no agent answered within the wait (10 s
// unless --wait says), and the bans are kept in the spool for the agent
// (spool.h).
#include "tavro_fleet.h"

#include "agent/start_checks.h"
#include "cli/cli.h"
#include "common/config.h"
#include "engine/setup.h"
#include "local/commands.h"
#include "metrics/metrics.h"
#include "common/output.h"
#include "books/spool.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The version the build gives (fleet/CMakeLists.txt), for the metrics; an
// analyser that compiles the file alone sees this stand-in.
#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace {

namespace fleet = quorvel::fleet;
namespace cli = quorvel::fleet::cli;

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int /*signal*/) { stop_requested.store(true); }

// A thread that ends when it goes: sets `done`, then joins.
class spool_thread {
public:
    template <typename F>
    spool_thread(std::atomic<bool>& done, F body) : done_(done), thread_(std::move(body))
    {
    }
    ~spool_thread()
    {
        done_.store(true);
        thread_.join();
    }
    spool_thread(const spool_thread&) = delete;
    spool_thread& operator=(const spool_thread&) = delete;

private:
    std::atomic<bool>& done_;
    std::thread thread_;
};

int run(const fleet::config& cfg, const std::string& password)
{
    // The journal stamps each line itself; any other log needs the time.
    fleet::stamp_lines(!fleet::output_is_journal());
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        // The metrics' port before the manager: one taken fails the start
        // before any rule is touched.
        std::optional<fleet::metrics> measured;
        std::unique_ptr<fleet::metrics::serving> exporter;
        if (!cfg.metrics.empty()) {
            exporter = measured.emplace(TAVRO_VERSION).serve(cfg.metrics);
            fleet::say("metrics: http://" + cfg.metrics + "/metrics ready");
        }
        quorvel::tavro manager(cfg.minutes, cfg.database);
        fleet::agent member(cfg, password, manager, measured ? &*measured : nullptr);
        const auto shown = exporter ? exporter->show(member) : nullptr;
        fleet::say("tavro-fleet: " + cfg.host + " running, bans of " +
                   std::to_string(cfg.minutes) + " min in " + cfg.database);
        // The spool before the socket, and then every second: a ban kept by
        // a caller that found no socket while the agent started is applied
        // within a second of its keeping.
        fleet::spool_applier spool(cfg, member);
        spool.apply(stop_requested);
        std::atomic<bool> served{false};
        const spool_thread applying(served, [&] {
            while (!served.load() && !stop_requested.load()) {
                for (int i = 0; i < 5 && !served.load() && !stop_requested.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                spool.apply(stop_requested);
            }
        });
        fleet::serve_socket(cfg, member, stop_requested);
        fleet::say("tavro-fleet: " + cfg.host + " stopping");
    } catch (const std::exception& e) {
        fleet::say_error(std::string("tavro-fleet: ") + e.what());
        return 1;
    }
    return 0;
}

}  // namespace

namespace quorvel::fleet::cli {

int run_member(const invocation& call)
{
    // What `run` needs before its manager, as `check` tries it.
    const fleet::config cfg = fleet::read_config(call.config);
    const std::string password = fleet::read_password(cfg);
    fleet::check_start(cfg);
    return run(cfg, password);
}

int setup_stream(const invocation& call)
{
    const fleet::config cfg = fleet::read_setup_config(call.config);
    const std::string password = fleet::read_password(cfg);
    try {
        return fleet::setup(cfg, password, call.has("--resize")) ? done : not_done;
    } catch (const std::exception& e) {
        fleet::say_error(std::string("setup: ") + e.what());
        return not_done;
    }
}

int check_file(const invocation& call)
{
    // All that can be tried without the engine.
    const fleet::config cfg = fleet::read_config(call.config);
    fleet::read_password(cfg);
    fleet::check_start(cfg);
    fleet::say(call.config + ": fine (the engine was not asked)");
    return done;
}

}  // namespace quorvel::fleet::cli

int main(int argc, char* argv[])
{
    return cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
