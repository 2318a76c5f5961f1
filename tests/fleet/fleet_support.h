// Fleet test support: a real nats-server of the test's own with the fleet's
// users (engine_support.h), fleet members run as tavro-fleet processes, each
// with a fake sudo of its own, and an admin client in the test's process for
// what a hostile host would publish.
#pragma once

#include "../support.h"
#include "engine_support.h"
#include "engine/nats_handles.h"
#include "tavro_fleet.h"
#include "unique_fd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <map>
#include <memory>
#include <mutex>

namespace fleettest {

using namespace testsupport;
namespace fleet = quorvel::fleet;

#define REQUIRE_NATS_SERVER()                                                             \
    do {                                                                                  \
        if (!fleettest::have_nats_server())                                               \
            SKIP_OR_FAIL_IN_CI("nats-server is not installed (scripts/packages-fleet)"); \
    } while (0)

// A connection to the socket at `path`, or none.
inline quorvel::unique_fd connect_to(const std::string& path)
{
    quorvel::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return quorvel::unique_fd();
    return fd;
}

// The next answer line on `fd` (without its newline), or what came before
// the peer closed or `seconds` passed. Reads a byte at a time, so that the
// next line stays for the next call.
inline std::string read_line(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    return line;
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
    // The agent's lines, without the time that each starts with.
    std::string output() const { return without_times(read_file(dir / "agent.out")); }
    std::vector<std::string> commands() const { return lines_of(read_file(bin() / "log")); }
    // The spool's directory, and what its requests hold, one line each.
    fs::path spool_dir() const { return dir / "bans.db.spool.d"; }
    std::string spooled() const
    {
        std::string text;
        if (fs::is_directory(spool_dir()))
            for (const std::string& name : names_in(spool_dir()))
                if (name.find(".tmp.") == std::string::npos)
                    text += read_file(spool_dir() / name);
        return text;
    }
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
        : fleet_net(hosts, minutes, extra, 1)
    {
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
    fleet_net(const fleet_net&) = delete;
    fleet_net& operator=(const fleet_net&) = delete;

    // Starts the engine's servers that are down.
    void start_server() { engine_.start_all(); }
    void stop_server() { engine_.stop_all(); }
    int port() const { return engine_.port(); }
    // The servers themselves: their pids, a stop or start of one.
    engine& servers() { return engine_; }
    const engine& servers() const { return engine_; }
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
    // Agents started from now on have only their calendar clock faked: their
    // steady clock, which times the fetches that sample the server's clock,
    // runs at the real rate, so that the margins of those samples are not
    // cut sixty-fold on an accelerated clock.
    void keep_steady_clock_real() { real_steady_clock_ = true; }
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
            if (real_steady_clock_)
                env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        }
        // The socket listens once its line is out: the file exists a moment
        // before, between its bind and its listen. The output file keeps
        // the lines of earlier runs.
        const std::string ready = "socket: " + (m.dir / "agent.sock").string() + " ready";
        const auto readies = [&] {
            std::size_t n = 0;
            for (const std::string& line : lines_of(m.output()))
                n += line == ready ? 1U : 0U;
            return n;
        };
        const std::size_t before = readies();
        m.agent = std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "run", "--config", m.conf.string()}, env,
            m.dir / "agent.out");
        if (wait && !eventually([&] { return readies() > before; }, 10))
            throw std::runtime_error("agent " + h + " did not start: " + m.output());
    }
    void start_all(const std::string& faketime = "")
    {
        for (auto& [h, m] : members_)
            start(h, faketime);
    }
    // `tavro-fleet ARGS --config` the member's file.
    run_result command(const std::string& h, const std::vector<std::string>& args)
    {
        member& m = *members_.at(h);
        std::vector<std::string> argv = {TAVRO_FLEET_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--config", m.conf.string()});
        return run(argv, m.env(), m.dir);
    }
    run_result ban(const std::string& h, const std::string& address)
    {
        member& m = *members_.at(h);
        return run({TAVRO_FLEET_BIN, "ban", address, "--config", m.conf.string()}, m.env(), m.dir);
    }
    // A lift on the member; with `everywhere`, the operator's lift of every
    // host's bans too.
    run_result lift(const std::string& h, const std::string& address, bool everywhere = false)
    {
        member& m = *members_.at(h);
        std::vector<std::string> args{TAVRO_FLEET_BIN, "lift", address, "--config", m.conf.string()};
        if (everywhere) {
            const fs::path password = m.dir / "operator-password";
            write_file(password, engine_users{}.operator_password + "\n");
            fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
            const fs::path conf = m.dir / "operator.conf";
            write_file(conf, "servers = " + engine_.urls() + "\nuser = operator\npassword_file = " +
                                 password.string() + "\n");
            args.insert(args.end(), {"--operator", conf.string()});
        }
        return run(args, m.env(), m.dir);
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

protected:
    // The same on `servers` servers: 1, or a cluster of three
    // (cluster_support.h), whose every URL the members' configurations list.
    fleet_net(const std::vector<std::string>& hosts, unsigned minutes, const std::string& extra,
              std::size_t servers)
        : admin_password_("admin-secret-" + token()),
          engine_(dir_.path(), servers, users(hosts, admin_password_))
    {
        for (const std::string& h : hosts) {
            auto m = std::make_unique<member>();
            m->host = h;
            m->dir = dir_.path() / h;
            m->password = password_of(h);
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
            members_[h] = std::move(m);
        }
    }
private:
    // What sets this net's passwords apart from another's: its directory's
    // unique name.
    std::string token() const { return dir_.path().filename().string(); }
    std::string password_of(const std::string& h) const { return "host-secret-" + h + "-" + token(); }
    engine_users users(const std::vector<std::string>& hosts, const std::string& admin) const
    {
        engine_users u{admin, {}};
        for (const std::string& h : hosts)
            u.hosts.emplace_back(h, password_of(h));
        return u;
    }
    void write_config(const member& m, const std::string& user, const fs::path& password,
                      unsigned minutes, const std::string& extra, const fs::path& out)
    {
        write_file(out, "# fleet member " + m.host + "\n"
                        "host = " + m.host + "\n"
                        "servers = " + engine_.urls() + "\n"
                        "user = " + user + "\n"
                        "password_file = " + password.string() + "\n"
                        "minutes = " + std::to_string(minutes) + "\n"
                        "database = " + (m.dir / "bans.db").string() + "\n"
                        "socket = " + (m.dir / "agent.sock").string() + "\n" + extra);
    }

    TempDir dir_;
    std::string admin_password_;
    engine engine_;
    std::map<std::string, std::unique_ptr<member>> members_;
    bool real_steady_clock_ = false;
};

}  // namespace fleettest
