// The engine for the fleet's tests and benchmarks, without GoogleTest: one
// nats-server, or three routed in a cluster, on 127.0.0.1 at free ports,
// each with a store of its own in the caller's directory, started and ended
// by their pids. The configuration is generated from
// fleet/conf/nats-server*.conf.example (TAVRO_FLEET_SOURCE): with users, the
// fleet's admin and one user per host with bcrypt hashes of their
// passwords; without, the same server with no authorization.
#pragma once

#include "process_support.h"

#include <crypt.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline bool have_nats_server()
{
    return std::system("command -v nats-server >/dev/null 2>&1") == 0;
}

inline std::string bcrypt(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    // Cost 4, the least: the tests check permissions, not the hash's strength.
    if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn failed");
    const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
    if (hash == nullptr || hash[0] == '*')
        throw std::runtime_error("crypt_rn failed");
    return hash;
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// The engine's users: the admin, who sets the fleet up, and each host with
// the permissions of nats-server-host.conf.example on `stream`.
struct engine_users {
    std::string admin_password;
    std::vector<std::pair<std::string, std::string>> hosts;  // name, password
    std::string stream = "TAVRO_BANS";
    std::string operator_password = "operator-secret";  // the operator's lifts
};

class engine {
public:
    // `servers` 1, or 3 for a cluster; `extra` goes at the end of every
    // server's configuration. Nothing starts yet.
    engine(const fs::path& dir, std::size_t servers, const std::optional<engine_users>& users,
           const std::string& extra = "")
        : dir_(dir), servers_(servers)
    {
        if (servers != 1 && servers != 3)
            throw std::invalid_argument("an engine is one server or a cluster of three");
        for (std::size_t i = 0; i < servers; ++i)
            ports_.push_back(free_port());
        const std::string base = base_config(users);
        std::string cluster_block;
        std::string route_lines;
        std::vector<int> routes;
        if (servers > 1) {
            cluster_block = source("nats-server-cluster.conf.example");
            for (std::size_t i = 0; i < servers; ++i) {
                routes.push_back(free_port());
                route_lines += "    nats-route://127.0.0.1:" + std::to_string(routes[i]) + "\n";
            }
        }
        for (std::size_t i = 0; i < servers; ++i) {
            std::string conf = base;
            replace_all(conf, "@PORT@", std::to_string(ports_[i]));
            replace_all(conf, "@STORE@", (dir_ / ("store" + suffix(i))).string());
            if (servers > 1) {
                std::string block = cluster_block;
                replace_all(block, "@NAME@", name(i));
                replace_all(block, "@CLUSTER_PORT@", std::to_string(routes[i]));
                replace_all(block, "@ROUTES@", route_lines);
                conf += "\n" + block;
            }
            write_file(conf_of(i), conf + extra);
        }
    }
    // SIGTERM, so that each server ends as it should.
    ~engine() { stop_all(); }
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // The name of server `i` in a cluster: n1, n2, n3.
    static std::string name(std::size_t i) { return "n" + std::to_string(i + 1); }
    std::size_t size() const { return servers_.size(); }
    int port(std::size_t i = 0) const { return ports_.at(i); }
    std::string url(std::size_t i = 0) const
    {
        return "nats://127.0.0.1:" + std::to_string(port(i));
    }
    // Every server's URL, joined by ", ", as a member's `servers` takes them.
    std::string urls() const
    {
        std::string u;
        for (std::size_t i = 0; i < size(); ++i)
            u += (i == 0 ? "" : ", ") + url(i);
        return u;
    }
    bool running(std::size_t i) const { return servers_.at(i) != nullptr; }
    // The pids of the servers that run.
    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> p;
        for (const auto& s : servers_)
            if (s)
                p.push_back(s->pid());
        return p;
    }
    std::string output(std::size_t i) const { return read_file(out_of(i)); }
    // Server `i`'s configuration, and the same rewritten as `conf`; a
    // server that runs reloads it (SIGHUP), and this waits until it says so.
    std::string config(std::size_t i = 0) const { return read_file(conf_of(i)); }
    void reload(const std::string& conf, std::size_t i = 0)
    {
        const auto reloads = [&] {
            const std::string out = output(i);
            std::size_t n = 0;
            for (std::size_t at = 0;
                 (at = out.find("Reloaded server configuration", at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        const std::size_t before = reloads();
        write_file(conf_of(i), conf);
        if (!servers_.at(i))
            return;
        servers_[i]->signal(SIGHUP);
        if (!eventually([&] { return reloads() > before; }, 10))
            throw std::runtime_error("nats-server did not reload: " + output(i));
    }

    // Starts server `i` on its store as it was left, and waits until it
    // accepts connections.
    void start(std::size_t i)
    {
        servers_.at(i) = std::make_unique<process>(
            std::vector<std::string>{"nats-server", "-c", conf_of(i).string()},
            std::map<std::string, std::string>{}, out_of(i));
        if (!eventually([&] { return port_open(ports_[i]); }, 10))
            throw std::runtime_error((size() > 1 ? name(i) : "nats-server") +
                                     " did not start: " + output(i));
    }
    // Starts every server that is down.
    void start_all()
    {
        for (std::size_t i = 0; i < size(); ++i)
            if (!running(i))
                start(i);
    }
    // SIGKILL for a crash, SIGTERM for a shutdown.
    void stop(std::size_t i, int sig = SIGTERM)
    {
        if (servers_.at(i))
            servers_[i]->end(sig);
        servers_[i].reset();
    }
    void stop_all(int sig = SIGTERM)
    {
        for (std::size_t i = 0; i < size(); ++i)
            stop(i, sig);
    }

private:
    static std::string source(const std::string& file)
    {
        const fs::path path = fs::path(TAVRO_FLEET_SOURCE) / "conf" / file;
        const std::string text = read_file(path);
        if (text.empty())
            throw std::runtime_error("cannot read " + path.string());
        return text;
    }
    // nats-server.conf.example with the users filled in, or without its
    // authorization block; @PORT@ and @STORE@ are left for each server.
    static std::string base_config(const std::optional<engine_users>& users)
    {
        std::string conf = source("nats-server.conf.example");
        if (!users) {
            const std::size_t at = conf.find("\nauthorization {");
            if (at == std::string::npos)
                throw std::runtime_error("nats-server.conf.example has no authorization block");
            return conf.substr(0, at + 1);
        }
        const std::string host_template = source("nats-server-host.conf.example");
        std::string host_blocks;
        for (const auto& [host, password] : users->hosts) {
            std::string block = host_template;
            replace_all(block, "@HOST@", host);
            replace_all(block, "@STREAM@", users->stream);
            replace_all(block, "@HOST_HASH@", bcrypt(password));
            host_blocks += block;
        }
        replace_all(conf, "@ADMIN_HASH@", bcrypt(users->admin_password));
        replace_all(conf, "@OPERATOR_HASH@", bcrypt(users->operator_password));
        replace_all(conf, "@HOSTS@", host_blocks);
        return conf;
    }
    // One server's files are nats-server.conf, .out and store; a cluster's,
    // nats-server-n1.conf and so on.
    std::string suffix(std::size_t i) const { return size() > 1 ? "-" + name(i) : ""; }
    fs::path conf_of(std::size_t i) const { return dir_ / ("nats-server" + suffix(i) + ".conf"); }
    fs::path out_of(std::size_t i) const { return dir_ / ("nats-server" + suffix(i) + ".out"); }

    fs::path dir_;
    std::vector<int> ports_;
    std::vector<std::unique_ptr<process>> servers_;
};

}  // namespace testsupport
