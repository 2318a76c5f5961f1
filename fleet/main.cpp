// tavro-fleet: runs one fleet member on a host, asks the running member for a
// ban, sets up the stream and a host's consumer, or checks a configuration.
//
//   tavro-fleet run --config FILE
//   tavro-fleet ban ADDRESS --config FILE [--wait SECONDS]
//   tavro-fleet setup --config FILE [--resize]
//   tavro-fleet check --config FILE
//   tavro-fleet list --config FILE [--fleet] [--json]
//   tavro-fleet status --config FILE [--json]
//
// Exit status: 0 done (for ban: the address was banned), 1 failed, 2 a bad
// command line, configuration or file that the start reads, 3 (ban only)
// no agent answered within the wait (10 s unless --wait says), and the ban
// is kept in the spool for the agent (spool.h). `list` and `status`
// (views.h): 3 when no agent answers; status 1 when the agent is not
// connected or its outbox is not empty.
#include "tavro_fleet.h"

#include "local_client.h"
#include "metrics.h"
#include "output.h"
#include "spool.h"
#include "views.h"

#include <nats/nats.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The build defines the version (fleet/CMakeLists.txt); a bare compile, as
// the static analysis makes, has none.
#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace {

namespace fleet = quorvel::fleet;

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int /*signal*/) { stop_requested.store(true); }

int usage()
{
    fleet::say_error(
        "usage: tavro-fleet run|check --config FILE, tavro-fleet setup --config FILE [--resize], "
        "tavro-fleet ban ADDRESS --config FILE [--wait SECONDS], "
        "tavro-fleet list --config FILE [--fleet] [--json], or tavro-fleet status --config FILE [--json]");
    return 2;
}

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

// Keeps the ban in the spool when the agent did not answer (`why`).
int keep(const fleet::config& cfg, const std::string& address, std::int64_t asked,
         const std::string& why)
{
    // The agent's own refusals, as it would answer them.
    if (!quorvel::is_address(address)) {
        fleet::say(fleet::agent::answer(fleet::agent::result::no_address, address));
        return 1;
    }
    if (cfg.allow.contains(address)) {
        fleet::say(fleet::agent::answer(fleet::agent::result::allowed, address));
        return 1;
    }
    std::string error;
    if (!fleet::keep_in_spool(cfg, {address, asked}, error)) {
        fleet::say_error("tavro-fleet: " + why + "; the ban cannot be kept either: " + error);
        return 1;
    }
    fleet::say("waits for the agent: " + address + " kept in " + fleet::spool_path(cfg) + " (" +
               why + ")");
    return 3;
}

// Asks the running agent, within `wait`; prints its answer.
int ask(const fleet::config& cfg, const std::string& address, std::chrono::seconds wait)
{
    if (address.find_first_of("\r\n") != std::string::npos) {
        fleet::say(fleet::agent::answer(fleet::agent::result::no_address, address));
        return 1;
    }
    const auto asked = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    const std::optional<std::string> answer =
        fleet::ask_agent(cfg.socket, "ban " + address, error, wait);
    if (!answer)
        return keep(cfg, address, asked, error);
    // The first field says whether it was done; a line without one (the
    // socket's own refusal of a client) is not.
    for (const auto& [field, status] : {std::pair<const char*, int>{"ok ", 0}, {"failed ", 1}}) {
        if (answer->rfind(field, 0) == 0) {
            fleet::say(answer->substr(std::strlen(field)));
            return status;
        }
    }
    fleet::say(*answer);
    return 1;
}

// "--wait"'s value: whole seconds from 1 to 3600.
std::optional<std::chrono::seconds> parse_wait(const std::string& text)
{
    unsigned int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 3600)
        return std::nullopt;
    return std::chrono::seconds(v);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    std::optional<std::string> file;
    std::optional<std::string> wait_text;
    std::vector<std::string> operands;
    // setup's --resize: change the fleet's ban length on purpose.
    bool resize = false;
    // The views' options.
    const bool views = command == "list" || command == "status";
    bool as_json = false;
    bool fleet_wide = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size() && !file)
            file = args[++i];
        else if (args[i] == "--resize" && command == "setup" && !resize)
            resize = true;
        else if (args[i] == "--json" && views && !as_json)
            as_json = true;
        else if (args[i] == "--fleet" && command == "list" && !fleet_wide)
            fleet_wide = true;
        else if (args[i] == "--wait" && i + 1 < args.size() && !wait_text && command == "ban")
            wait_text = args[++i];
        else
            operands.push_back(args[i]);
    }
    const bool takes_address = command == "ban";
    if (!file || operands.size() != (takes_address ? 1U : 0U))
        return usage();
    const std::optional<std::chrono::seconds> wait =
        wait_text ? parse_wait(*wait_text) : std::chrono::seconds(10);
    if (!wait)
        return usage();
    if (command != "run" && command != "ban" && command != "setup" && command != "check" && !views)
        return usage();

    fleet::config cfg;
    std::string password;
    // What `run` needs before its manager, and all that `check` can try
    // without the engine.
    const bool starts = command == "run" || command == "check";
    try {
        cfg = command == "setup" ? fleet::read_setup_config(*file) : fleet::read_config(*file);
        // `ban` and the agent's views only talk to the local socket and need
        // no password.
        if (!takes_address && (!views || fleet_wide))
            password = fleet::read_password(cfg);
        if (starts)
            fleet::check_start(cfg);
    } catch (const fleet::config_error& e) {
        fleet::say_error(e.what());
        if (starts)
            nats_CloseAndWait(2000);
        return 2;
    }
    if (command == "ban")
        return ask(cfg, operands[0], *wait);
    if (views && !fleet_wide)
        return command == "list" ? fleet::list_command(cfg, as_json)
                                 : fleet::status_command(cfg, as_json);
    int status = 1;
    if (command == "check") {
        fleet::say(*file + ": fine (the engine was not asked)");
        status = 0;
    } else if (fleet_wide) {
        try {
            status = fleet::fleet_list_command(cfg, password, as_json);
        } catch (const std::exception& e) {
            fleet::say_error(std::string("list --fleet: ") + e.what());
        }
    } else if (command == "setup") {
        try {
            status = fleet::setup(cfg, password, resize) ? 0 : 1;
        } catch (const std::exception& e) {
            fleet::say_error(std::string("setup: ") + e.what());
        }
    } else {
        status = run(cfg, password);
    }
    // The client library's own threads and memory, once every handle is gone;
    // waits for its callback threads, which may still print a line.
    nats_CloseAndWait(2000);
    return status;
}
