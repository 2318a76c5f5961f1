// tavro-fleet's command line: a table of its commands, each with its
// operands and options, read in any order; the help, the usage and the
// version are drawn from it. A command is one entry of the table (cli.cpp)
// and one function, which reads its configuration file and returns its exit
// status.
//
//   tavro-fleet COMMAND [OPERANDS] --config FILE [OPTIONS]
//   tavro-fleet COMMAND --help, tavro-fleet --help (or -h, or help)
//   tavro-fleet --version
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quorvel::fleet::cli {

// The exit statuses, the same for every command that asks the agent.
enum status : int {
    done = 0,
    not_done = 1,   // refused, or it failed
    bad_usage = 2,  // a bad command line, configuration, or file that the start reads
    no_agent = 3,   // no agent answered; a ban then waits in the spool
};

// A command line read against its command's entry.
struct invocation {
    std::string config;                          // the FILE of --config
    std::map<std::string, std::string> options;  // those given; a flag's value is ""
    std::vector<std::string> operands;

    [[nodiscard]] bool has(const std::string& option) const { return options.count(option) != 0; }
};

struct option {
    const char* name;   // "--wait"
    const char* value;  // its value's name, "SECONDS"; nullptr for a flag
    const char* help;
    bool (*valid)(const std::string& value);  // nullptr: any value
};

struct command {
    const char* name;
    const char* operands;  // for the synopsis; "" for none
    std::size_t min_operands;
    std::size_t max_operands;
    bool config;               // takes --config FILE, which it requires
    bool engine;               // uses the engine's client library, closed after it
    std::vector<option> options;  // besides --config and --help
    const char* help;             // one sentence
    int (*run)(const invocation& call);
};

// The commands, in the order the help gives them.
const std::vector<command>& commands();

// The keys of the configuration file, with a few words each, as the help
// names them (tavro-fleet.conf(5) says the rest).
struct key {
    const char* name;
    const char* help;
};
const std::vector<key>& keys();

// Prints why the command line of `name` (nullptr: none known) is bad and its
// usage, as an error line; returns bad_usage.
int usage_error(const std::string& why, const char* name);

// Reads `args` (argv without the program's name), runs the command and
// returns the exit status. A configuration error gives its line and
// bad_usage.
int main(const std::vector<std::string>& args);

// The commands' functions.
int run_member(const invocation& call);
int ban_addresses(const invocation& call);
int lift_address(const invocation& call);
int setup_stream(const invocation& call);
int check_file(const invocation& call);
int list_bans(const invocation& call);
int show_status(const invocation& call);

}  // namespace quorvel::fleet::cli
