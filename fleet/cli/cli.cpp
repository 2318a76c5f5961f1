// tavro-fleet's command table, and the command line read against it.
#include "cli/cli.h"

#include "common/output.h"
#include "tavro_fleet.h"

#include <nats/nats.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

// The project's version, which the build gives (fleet/CMakeLists.txt); an
// analyser that compiles the file alone sees this stand-in.
#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace quorvel::fleet::cli {

namespace {

// --wait's value: whole seconds from 1 to 3600.
bool is_wait(const std::string& text)
{
    unsigned int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v >= 1 && v <= 3600;
}

int help(const invocation& call);

const option config_option{"--config", "FILE", "the configuration file", nullptr};

}  // namespace

const std::vector<command>& commands()
{
    static const std::vector<command> table = {
        {"run", "", 0, 0, true, true, {},
         "Runs this host's member: its ban manager, the agent and the local socket, until "
         "SIGTERM or SIGINT, which lift the host's bans.",
         run_member},
        {"ban", "ADDRESS...|-", 1, static_cast<std::size_t>(-1), true, false,
         {{"--wait", "SECONDS", "how long to wait for each answer (1 to 3600, default 10)",
           is_wait}},
         "Asks the running member to ban each ADDRESS (or each line of standard input, for -) "
         "over one connection, and prints one answer line each; with no agent, keeps them in "
         "the spool.",
         ban_addresses},
        {"lift", "ADDRESS", 1, 1, true, true,
         {{"--operator", "FILE",
           "also lift every host's bans of it, with the operator's credentials in FILE", nullptr},
          {"--wait", "SECONDS", "how long to wait for the answer (1 to 3600, default 10)",
           is_wait}},
         "Asks the running member to lift ADDRESS here now, whatever its origin; the other "
         "hosts lift this host's bans of it that began by now.",
         lift_address},
        {"setup", "", 0, 0, true, true,
         {{"--resize", nullptr, "change the fleet's ban length to this file's minutes", nullptr}},
         "Makes or updates the stream and this host's durable consumer, with the admin's user.",
         setup_stream},
        {"check", "", 0, 0, true, true, {},
         "Reads the file and what the start reads, without the engine.", check_file},
        {"list", "", 0, 0, true, true,
         {{"--fleet", nullptr, "the bans in force across the fleet, as the stream holds them",
           nullptr},
          {"--json", nullptr, "print one line of JSON", nullptr}},
         "Prints the bans in force here, one row per address, sorted by end.", list_bans},
        {"status", "", 0, 0, true, false, {{"--json", nullptr, "print one line of JSON", nullptr}},
         "Prints how the running member stands; exits 0 when it is connected and its outbox is "
         "empty, 1 when not.",
         show_status},
        {"help", "[COMMAND]", 0, 1, false, false, {}, "Prints this help, or one command's.",
         help},
    };
    return table;
}

const std::vector<key>& keys()
{
    static const std::vector<key> table = {
        {"host", "this host's name in the fleet"},
        {"servers", "the servers' nats:// or tls:// URLs"},
        {"user", "the server user"},
        {"password_file", "the file whose first line is the password"},
        {"ca", "the CA certificates of tls:// servers"},
        {"stream", "the stream's name (TAVRO_BANS)"},
        {"minutes", "the fleet's ban length"},
        {"database", "the ban file"},
        {"socket", "the local socket's path"},
        {"allow", "addresses and prefixes never banned"},
        {"rate", "received bans applied per origin per minute (60)"},
        {"replicas", "for setup: the stream's and consumer's replicas (1)"},
        {"keep_per_host", "for setup: the messages kept of each host (100000)"},
        {"reconcile", "minutes between reconciliation passes (5)"},
        {"metrics", "ADDRESS:PORT of the Prometheus metrics (none)"},
        {"firewall", "the firewall path: ufw or nftables (ufw)"},
    };
    return table;
}

namespace {

const command* find_command(const std::string& name)
{
    const auto& table = commands();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const command& c) { return name == c.name; });
    return it == table.end() ? nullptr : &*it;
}

std::string synopsis(const command& c)
{
    std::string s = std::string("tavro-fleet ") + c.name;
    if (*c.operands != '\0')
        s += std::string(" ") + c.operands;
    if (c.config)
        s += " --config FILE";
    for (const option& o : c.options)
        s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    return s;
}

void print(const std::string& text) { std::cout << text << std::flush; }

std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

std::string command_help(const command& c)
{
    std::string out = "usage: " + synopsis(c) + "\n" + c.help + "\n";
    std::vector<option> options = c.options;
    if (c.config)
        options.insert(options.begin(), config_option);
    options.push_back({"--help", nullptr, "print this help", nullptr});
    out += "Options:\n";
    for (const option& o : options)
        out += "  " + padded(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), 18) +
               o.help + "\n";
    return out;
}

std::string whole_help()
{
    std::string out =
        "usage: tavro-fleet COMMAND [OPERANDS] --config FILE [OPTIONS]\n"
        "       tavro-fleet COMMAND --help\n"
        "       tavro-fleet --help | --version\n"
        "Shares this host's bans with a fleet of hosts, and applies theirs.\n"
        "Commands:\n";
    for (const command& c : commands())
        out += "  " + synopsis(c) + "\n      " + c.help + "\n";
    out += "Configuration keys (key = value lines of FILE; tavro-fleet.conf(5) says more):\n";
    for (const key& k : keys())
        out += "  " + padded(k.name, 15) + k.help + "\n";
    out += "Exit status: 0 done, 1 not done (refused or failed), 2 bad usage or configuration,\n"
           "3 no agent answers (a ban then waits in the spool).\n"
           "Manuals: man tavro-fleet, man tavro-fleet.conf.\n";
    return out;
}

int help(const invocation& call)
{
    if (call.operands.empty()) {
        print(whole_help());
        return done;
    }
    const command* c = find_command(call.operands[0]);
    if (!c)
        return usage_error("unknown command: " + quoted(call.operands[0]), nullptr);
    print(command_help(*c));
    return done;
}

// The options of any command, for telling an option's value from an operand
// before the command is known.
const option* find_option(const std::string& name)
{
    if (name == config_option.name)
        return &config_option;
    for (const command& c : commands()) {
        const auto it = std::find_if(c.options.begin(), c.options.end(),
                                     [&name](const option& o) { return name == o.name; });
        if (it != c.options.end())
            return &*it;
    }
    return nullptr;
}

bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

int usage_error(const std::string& why, const char* name)
{
    const command* c = name ? find_command(name) : nullptr;
    std::string usage;
    if (c) {
        usage = synopsis(*c);
    } else {
        for (const command& each : commands())
            usage += (usage.empty() ? "" : ", ") + synopsis(each);
    }
    say_error("tavro-fleet: " + why + "; usage: " + usage + " (tavro-fleet --help says more)");
    return bad_usage;
}

int main(const std::vector<std::string>& args)
{
    // The command is the first word that is neither an option nor an
    // option's value; options may come before it.
    const command* c = nullptr;
    bool asks_help = false;
    invocation call;
    std::optional<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            asks_help = true;
        } else if (arg == "--version") {
            print("tavro-fleet " TAVRO_VERSION "\n");
            return done;
        } else if (is_option(arg)) {
            // "--name=VALUE" as GNU programs take it, beside "--name VALUE".
            const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
            const std::string name = arg.substr(0, equals);
            const option* o = find_option(name);
            if (!o) {
                unknown = unknown.value_or("unknown option: " + quoted(name));
                continue;
            }
            if (call.options.count(name) != 0 || (o == &config_option && !call.config.empty())) {
                unknown = unknown.value_or(name + " is given twice");
                continue;
            }
            std::string value;
            if (equals != std::string::npos) {
                if (!o->value) {
                    unknown = unknown.value_or(name + " takes no value");
                    continue;
                }
                value = arg.substr(equals + 1);
            } else if (o->value) {
                if (i + 1 >= args.size()) {
                    unknown = unknown.value_or(name + " needs its " + o->value);
                    continue;
                }
                value = args[++i];
            }
            if (o == &config_option)
                call.config = value;
            else
                call.options[name] = value;
        } else if (!c && !asks_help && call.operands.empty() && find_command(arg)) {
            c = find_command(arg);
        } else if (!c && call.operands.empty()) {
            if (!asks_help)
                return usage_error("unknown command: " + quoted(arg), nullptr);
            call.operands.push_back(arg);
        } else {
            call.operands.push_back(arg);
        }
    }
    if (asks_help) {
        if (!c) {
            // "--help COMMAND" as "COMMAND --help".
            c = call.operands.empty() ? nullptr : find_command(call.operands[0]);
            print(c ? command_help(*c) : whole_help());
            return done;
        }
        print(command_help(*c));
        return done;
    }
    if (!c)
        return usage_error("no command", nullptr);
    if (unknown)
        return usage_error(*unknown, c->name);
    for (const auto& given : call.options) {
        const std::string& name = given.first;
        const std::string& value = given.second;
        const auto it = std::find_if(c->options.begin(), c->options.end(),
                                     [&name](const option& o) { return name == o.name; });
        if (it == c->options.end())
            return usage_error(std::string(c->name) + " takes no " + name, c->name);
        if (it->valid && !it->valid(value))
            return usage_error("bad " + name + " " + quoted(value), c->name);
    }
    if (c->config && call.config.empty())
        return usage_error(std::string(c->name) + " needs --config FILE", c->name);
    if (!c->config && !call.config.empty())
        return usage_error(std::string(c->name) + " takes no --config", c->name);
    if (call.operands.size() < c->min_operands || call.operands.size() > c->max_operands)
        return usage_error(std::string(c->name) + (*c->operands ? std::string(" takes ") + c->operands
                                                                : std::string(" takes no operand")),
                           c->name);
    int status = not_done;
    try {
        status = c->run(call);
    } catch (const config_error& e) {
        say_error(e.what());
        status = bad_usage;
    }
    // The client library's own threads and memory, once every handle is gone;
    // waits for its callback threads, which may still print a line.
    if (c->engine)
        nats_CloseAndWait(2000);
    return status;
}

}  // namespace quorvel::fleet::cli
