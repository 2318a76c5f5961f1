// tavro-fleet run: this host's member, its ban manager, the agent, the
// spool's applier and the local socket, until SIGTERM or SIGINT.
#include "cli/cli.h"

#include "agent/start_checks.h"
#include "books/spool.h"
#include "common/output.h"
#include "local/verbs.h"
#include "metrics/metrics.h"
#include "tavro.h"
#include "tavro_fleet.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// The version the build gives (fleet/CMakeLists.txt), for the metrics; an
// analyser that compiles the file alone sees this stand-in.
#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace quorvel::fleet::cli {

namespace {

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

int run(const config& cfg, const std::string& password)
{
    // The journal stamps each line itself; any other log needs the time.
    stamp_lines(!output_is_journal());
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        // The metrics' port before the manager: one taken fails the start
        // before any rule is touched.
        std::optional<metrics> measured;
        std::unique_ptr<metrics::serving> exporter;
        if (!cfg.metrics.empty()) {
            exporter = measured.emplace(TAVRO_VERSION, name_of(cfg.firewall)).serve(cfg.metrics);
            say("metrics: http://" + cfg.metrics + "/metrics ready");
        }
        // The path of the configuration, or the start fails: the nftables
        // path never falls back to ufw.
        quorvel::tavro manager(cfg.minutes, cfg.database, cfg.firewall);
        agent member(cfg, password, manager, measured ? &*measured : nullptr);
        const auto shown = exporter ? exporter->show(member) : nullptr;
        say("tavro-fleet: " + cfg.host + " running, bans of " + std::to_string(cfg.minutes) +
            " min in " + cfg.database + ", firewall: " + name_of(manager.firewall()));
        // The spool before the socket, and then every second: a ban kept by
        // a caller that found no socket while the agent started is applied
        // within a second of its keeping.
        spool_applier spool(cfg, member);
        spool.apply(stop_requested);
        std::atomic<bool> served{false};
        const spool_thread applying(served, [&] {
            while (!served.load() && !stop_requested.load()) {
                for (int i = 0; i < 5 && !served.load() && !stop_requested.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                spool.apply(stop_requested);
            }
        });
        serve_socket(cfg, member, stop_requested);
        say("tavro-fleet: " + cfg.host + " stopping");
    } catch (const std::exception& e) {
        say_error(std::string("tavro-fleet: ") + e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int run_member(const invocation& call)
{
    // What `run` needs before its manager, as `check` tries it.
    const config cfg = read_config(call.config);
    const std::string password = read_password(cfg);
    check_start(cfg);
    return run(cfg, password);
}

}  // namespace quorvel::fleet::cli
