// tavro-fleet: runs one fleet member on a host, asks the running member for a
// ban, sets up the stream and a host's consumer, or checks a configuration.
//
//   tavro-fleet run --config FILE
//   tavro-fleet ban ADDRESS --config FILE
//   tavro-fleet setup --config FILE [--resize]
//   tavro-fleet check --config FILE
//
// Exit status: 0 done (for ban: the address was banned), 1 failed, 2 a bad
// command line or configuration.
#include "tavro_fleet.h"

#include "local_client.h"
#include "output.h"

#include <nats/nats.h>


#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fleet = quorvel::fleet;

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int /*signal*/) { stop_requested.store(true); }

int usage()
{
    fleet::say_error(
        "usage: tavro-fleet run|check --config FILE, tavro-fleet setup --config FILE [--resize], "
        "or tavro-fleet ban ADDRESS --config FILE");
    return 2;
}

int run(const fleet::config& cfg, const std::string& password)
{
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        quorvel::tavro manager(cfg.minutes, cfg.database);
        fleet::agent member(cfg, password, manager);
        fleet::say("tavro-fleet: " + cfg.host + " running, bans of " +
                   std::to_string(cfg.minutes) + " min in " + cfg.database);
        fleet::serve_socket(cfg, member, stop_requested);
        fleet::say("tavro-fleet: " + cfg.host + " stopping");
    } catch (const std::exception& e) {
        fleet::say_error(std::string("tavro-fleet: ") + e.what());
        return 1;
    }
    return 0;
}

// Asks the running agent; prints its answer.
int ask(const fleet::config& cfg, const std::string& address)
{
    if (address.find_first_of("\r\n") != std::string::npos) {
        fleet::say(fleet::agent::answer(fleet::agent::result::no_address, address));
        return 1;
    }
    std::string error;
    const std::optional<std::string> answer = fleet::ask_agent(cfg.socket, "ban " + address, error);
    if (!answer) {
        fleet::say_error("tavro-fleet: " + error);
        return 1;
    }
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

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    std::optional<std::string> file;
    std::vector<std::string> operands;
    // setup's --resize: change the fleet's ban length on purpose.
    bool resize = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size() && !file)
            file = args[++i];
        else if (args[i] == "--resize" && command == "setup" && !resize)
            resize = true;
        else
            operands.push_back(args[i]);
    }
    const bool takes_address = command == "ban";
    if (!file || operands.size() != (takes_address ? 1U : 0U))
        return usage();
    if (command != "run" && command != "ban" && command != "setup" && command != "check")
        return usage();

    fleet::config cfg;
    std::string password;
    try {
        cfg = command == "setup" ? fleet::read_setup_config(*file) : fleet::read_config(*file);
        // `ban` only talks to the local socket and needs no password.
        if (!takes_address)
            password = fleet::read_password(cfg);
    } catch (const fleet::config_error& e) {
        fleet::say_error(e.what());
        return 2;
    }
    if (command == "check") {
        fleet::say(*file + ": fine");
        return 0;
    }
    if (command == "ban")
        return ask(cfg, operands[0]);
    int status = 1;
    if (command == "setup") {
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
