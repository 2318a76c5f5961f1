// Fleet test support: a real nats-server of the test's own (JetStream, on
// 127.0.0.1 at a free port, a temporary store, the configuration generated
// from fleet/nats-server*.conf.example with bcrypt hashes), fleet members
// run as tavro-fleet processes, each with a fake sudo of its own, and an
// admin client in the test's process for what a hostile host would publish.
#pragma once

#include "../support.h"
#include "process_support.h"
#include "nats_handles.h"
#include "tavro_fleet.h"

#include <crypt.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>

namespace fleettest {

using namespace testsupport;
namespace fleet = quorvel::fleet;

inline bool have_nats_server()
{
    return std::system("command -v nats-server >/dev/null 2>&1") == 0;
}

#define REQUIRE_NATS_SERVER()                                                             \
    do {                                                                                  \
        if (!fleettest::have_nats_server())                                               \
            SKIP_OR_FAIL_IN_CI("nats-server is not installed (scripts/packages-fleet)"); \
    } while (0)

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

// A connection of the test's own, with an error handler that keeps what the
// server said.
class client {
public:
    client(int port, const std::string& user, const std::string& password,
           const std::string& inbox_prefix = "")
    {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        opts_.reset(o);
        const std::string url = "nats://127.0.0.1:" + std::to_string(port);
        natsOptions_SetURL(o, url.c_str());
        natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
        if (!inbox_prefix.empty())
            natsOptions_SetCustomInboxPrefix(o, inbox_prefix.c_str());
        natsOptions_SetErrorHandler(o, on_error, this);
        natsConnection* nc = nullptr;
        if (natsConnection_Connect(&nc, o) != NATS_OK)
            throw std::runtime_error("cannot connect as " + user);
        conn_.reset(nc);
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, nc, nullptr);
        js_.reset(js);
    }
    jsCtx* js() { return js_.get(); }
    natsStatus publish(const std::string& subject, const std::string& payload,
                       const std::string& id = "")
    {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 2000;
        if (!id.empty())
            po.MsgId = id.c_str();
        jsPubAck* ack = nullptr;
        const natsStatus s = js_Publish(&ack, js_.get(), subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()), &po, nullptr);
        jsPubAck_Destroy(ack);
        return s;
    }
    std::uint64_t messages(const std::string& stream)
    {
        jsStreamInfo* si = nullptr;
        if (js_GetStreamInfo(&si, js_.get(), stream.c_str(), nullptr, nullptr) != NATS_OK)
            return 0;
        const std::uint64_t n = si->State.Msgs;
        jsStreamInfo_Destroy(si);
        return n;
    }
    std::string errors()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    static void on_error(natsConnection* nc, natsSubscription*, natsStatus, void* self)
    {
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        auto* c = static_cast<client*>(self);
        const std::lock_guard<std::mutex> lock(c->mutex_);
        c->errors_ += std::string(text != nullptr ? text : "?") + "\n";
    }
    fleet::options_ptr opts_;
    fleet::connection_ptr conn_;
    fleet::jetstream_ptr js_;
    std::mutex mutex_;
    std::string errors_;
};

// One fleet member: its directory with the fake sudo, its configuration
// files, and its agent process when one runs.
struct member {
    std::string host;
    fs::path dir;
    fs::path conf;        // the host's own credentials
    fs::path admin_conf;  // the same with the admin's, for setup
    std::string password;
    std::unique_ptr<process> agent;

    fs::path bin() const { return dir / "bin"; }
    std::string output() const { return read_file(dir / "agent.out"); }
    std::vector<std::string> commands() const { return lines_of(read_file(bin() / "log")); }
    std::size_t count(const std::string& command) const
    {
        const auto c = commands();
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), command));
    }
    std::map<std::string, std::string> env() const
    {
        const char* path = std::getenv("PATH");
        return {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }
};

// A nats-server with the fleet's configuration for `hosts`, and their members.
class fleet_net {
public:
    explicit fleet_net(const std::vector<std::string>& hosts, unsigned minutes = 10,
                       const std::string& extra = "")
        : port_(free_port())
    {
        admin_password_ = "admin-secret-" + std::to_string(port_);
        std::string host_blocks;
        const std::string host_template =
            read_file(fs::path(TAVRO_FLEET_SOURCE) / "nats-server-host.conf.example");
        for (const std::string& h : hosts) {
            auto m = std::make_unique<member>();
            m->host = h;
            m->dir = dir_.path() / h;
            m->password = "host-secret-" + h + "-" + std::to_string(port_);
            fs::create_directories(m->bin());
            install_fake_sudo(m->bin());
            write_file(m->dir / "password", m->password + "\n");
            fs::permissions(m->dir / "password", fs::perms::owner_read | fs::perms::owner_write);
            write_file(m->dir / "admin-password", admin_password_ + "\n");
            fs::permissions(m->dir / "admin-password",
                            fs::perms::owner_read | fs::perms::owner_write);
            m->conf = m->dir / "fleet.conf";
            m->admin_conf = m->dir / "admin.conf";
            write_config(*m, h, m->dir / "password", minutes, extra, m->conf);
            write_config(*m, "admin", m->dir / "admin-password", minutes, extra, m->admin_conf);
            std::string block = host_template;
            replace_all(block, "@HOST@", h);
            replace_all(block, "@STREAM@", "TAVRO_BANS");
            replace_all(block, "@HOST_HASH@", bcrypt(m->password));
            host_blocks += block;
            members_[h] = std::move(m);
        }
        std::string conf = read_file(fs::path(TAVRO_FLEET_SOURCE) / "nats-server.conf.example");
        replace_all(conf, "@PORT@", std::to_string(port_));
        replace_all(conf, "@STORE@", (dir_.path() / "store").string());
        replace_all(conf, "@ADMIN_HASH@", bcrypt(admin_password_));
        replace_all(conf, "@HOSTS@", host_blocks);
        write_file(dir_.path() / "nats-server.conf", conf);
    }
    ~fleet_net()
    {
        // SIGTERM, so that each agent ends as it should: its sanitizer
        // reports, leaks included, are then written.
        for (auto& [h, m] : members_)
            if (m->agent)
                m->agent->end(SIGTERM);
        stop_server();
    }

    void start_server()
    {
        server_ = std::make_unique<process>(
            std::vector<std::string>{"nats-server", "-c",
                                     (dir_.path() / "nats-server.conf").string()},
            std::map<std::string, std::string>{}, dir_.path() / "nats-server.out");
        if (!eventually([&] { return port_open(port_); }, 10))
            throw std::runtime_error("nats-server did not start: " +
                                     read_file(dir_.path() / "nats-server.out"));
    }
    void stop_server()
    {
        if (server_)
            server_->end(SIGTERM);
        server_.reset();
    }
    int port() const { return port_; }
    const std::string& admin_password() const { return admin_password_; }
    member& operator[](const std::string& h) { return *members_.at(h); }
    const fs::path& dir() const { return dir_.path(); }

    run_result setup(const std::string& h)
    {
        member& m = *members_.at(h);
        return run({TAVRO_FLEET_BIN, "setup", "--config", m.admin_conf.string()}, m.env(), m.dir);
    }
    void setup_all()
    {
        for (auto& [h, m] : members_) {
            const run_result r = setup(h);
            if (r.status != 0)
                throw std::runtime_error("setup " + h + ": " + r.output);
        }
    }
    // Starts the member's agent, on the clock FAKETIME gives when not empty,
    // and waits for its socket.
    void start(const std::string& h, const std::string& faketime = "", bool wait = true)
    {
        member& m = *members_.at(h);
        std::map<std::string, std::string> env = m.env();
        // A killed agent leaves its socket file behind.
        fs::remove(m.dir / "agent.sock");
        if (!faketime.empty()) {
            env["LD_PRELOAD"] = libfaketime();
            env["FAKETIME"] = faketime;
            env["FAKETIME_DONT_RESET"] = "1";
        }
        m.agent = std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "run", "--config", m.conf.string()}, env,
            m.dir / "agent.out");
        if (wait && !eventually([&] { return fs::exists(m.dir / "agent.sock"); }, 10))
            throw std::runtime_error("agent " + h + " did not start: " + m.output());
    }
    void start_all(const std::string& faketime = "")
    {
        for (auto& [h, m] : members_)
            start(h, faketime);
    }
    run_result ban(const std::string& h, const std::string& address)
    {
        member& m = *members_.at(h);
        return run({TAVRO_FLEET_BIN, "ban", address, "--config", m.conf.string()}, m.env(), m.dir);
    }
    // Adds lines to the member's own configuration (not the admin's).
    void append_config(const std::string& h, const std::string& lines)
    {
        member& m = *members_.at(h);
        write_file(m.conf, read_file(m.conf) + lines);
    }
    // Waits until the member's consumer fetches.
    bool fetching(const std::string& h)
    {
        return eventually([&] {
            return (*this)[h].output().find("consumer " + h + " on stream") != std::string::npos &&
                   (*this)[h].output().find(": fetching") != std::string::npos;
        });
    }

private:
    void write_config(const member& m, const std::string& user, const fs::path& password,
                      unsigned minutes, const std::string& extra, const fs::path& out)
    {
        write_file(out, "# fleet member " + m.host + "\n"
                        "host = " + m.host + "\n"
                        "servers = nats://127.0.0.1:" + std::to_string(port_) + "\n"
                        "user = " + user + "\n"
                        "password_file = " + password.string() + "\n"
                        "minutes = " + std::to_string(minutes) + "\n"
                        "database = " + (m.dir / "bans.db").string() + "\n"
                        "socket = " + (m.dir / "agent.sock").string() + "\n" + extra);
    }

    TempDir dir_;
    int port_;
    std::string admin_password_;
    std::map<std::string, std::unique_ptr<member>> members_;
    std::unique_ptr<process> server_;
};

}  // namespace fleettest
