// Fleet test support for a replicated engine: the cluster of three
// nats-server processes of engine_support.h, started by the test and ended
// by their pids; the members' configurations list all three servers and ask
// setup for three replicas.
#pragma once

#include "fleet_support.h"

namespace fleettest {

class cluster_net : public fleet_net {
public:
    static constexpr std::size_t size = 3;

    explicit cluster_net(const std::vector<std::string>& hosts, unsigned minutes = 10,
                         const std::string& extra = "")
        : fleet_net(hosts, minutes, "replicas = 3\n" + extra, size), hosts_(hosts)
    {
    }
    ~cluster_net()
    {
        for (const std::string& h : hosts_)
            (*this)[h].agent.reset();
        servers().stop_all();
    }
    cluster_net(const cluster_net&) = delete;
    cluster_net& operator=(const cluster_net&) = delete;

    static std::string name(std::size_t i) { return engine::name(i); }
    int port_of(std::size_t i) const { return servers().port(i); }
    bool running(std::size_t i) const { return servers().running(i); }

    void start(std::size_t i) { servers().start(i); }
    // SIGKILL for a crash, SIGTERM for a shutdown.
    void stop(std::size_t i, int sig = SIGTERM) { servers().stop(i, sig); }
    // Starts every server that is down and waits until the cluster answers
    // JetStream requests (its meta leader is elected), and, once it exists,
    // until the stream has a leader.
    void start_cluster(double seconds = 30)
    {
        servers().start_all();
        if (!eventually([&] { return jetstream_ready(); }, seconds))
            throw std::runtime_error("the cluster's JetStream did not come up: " + server_output(0));
    }
    void stop_cluster(int sig = SIGTERM) { servers().stop_all(sig); }
    std::string server_output(std::size_t i) const { return servers().output(i); }

    // The server that leads `stream`, or size when none does (or none answers).
    std::size_t stream_leader(const std::string& stream = "TAVRO_BANS")
    {
        return with_admin(size, [&](client& admin) {
            jsStreamInfo* si = nullptr;
            if (js_GetStreamInfo(&si, admin.js(), stream.c_str(), nullptr, nullptr) != NATS_OK)
                return size;
            std::size_t at = size;
            if (si->Cluster != nullptr && si->Cluster->Leader != nullptr)
                for (std::size_t i = 0; i < size; ++i)
                    if (name(i) == si->Cluster->Leader)
                        at = i;
            jsStreamInfo_Destroy(si);
            return at;
        });
    }
    // The replicas of the stream and of a host's consumer, as the cluster
    // reports their configuration.
    std::pair<std::int64_t, std::int64_t> replicas(const std::string& host,
                                                   const std::string& stream = "TAVRO_BANS")
    {
        return with_admin(std::pair<std::int64_t, std::int64_t>{0, 0}, [&](client& admin) {
            std::pair<std::int64_t, std::int64_t> r{0, 0};
            jsStreamInfo* si = nullptr;
            if (js_GetStreamInfo(&si, admin.js(), stream.c_str(), nullptr, nullptr) == NATS_OK)
                r.first = si->Config->Replicas;
            jsStreamInfo_Destroy(si);
            jsConsumerInfo* ci = nullptr;
            if (js_GetConsumerInfo(&ci, admin.js(), stream.c_str(), host.c_str(), nullptr,
                                   nullptr) == NATS_OK)
                r.second = ci->Config->Replicas;
            jsConsumerInfo_Destroy(ci);
            return r;
        });
    }

    // Runs `f` with an admin client of the first server that runs and
    // accepts the connection; `none` when no server does.
    template <typename T, typename F>
    T with_admin(T none, F f)
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (!running(i))
                continue;
            try {
                client admin(port_of(i), "admin", admin_password());
                return f(admin);
            } catch (const std::runtime_error&) {
            }
        }
        return none;
    }

    // Whether the group has a leader and each of its other replicas is
    // current; no cluster information (no stream yet) counts as current.
    bool group_current(const std::string& group, const jsClusterInfo* c)
    {
        if (c == nullptr)
            return true;
        if (c->Leader == nullptr) {
            not_current_ = group + " has no leader";
            lagging_.clear();
            return false;
        }
        for (int i = 0; i < c->ReplicasLen; ++i) {
            const jsPeerInfo* p = c->Replicas[i];
            if (p == nullptr || !p->Current || p->Offline) {
                lagging_ = p && p->Name ? p->Name : "";
                not_current_ = group + " replica " + (p ? p->Name : "?") + ": current " +
                               std::to_string(p && p->Current) + ", offline " +
                               std::to_string(p && p->Offline) + ", lag " +
                               std::to_string(p ? p->Lag : 0) + ", active " +
                               std::to_string(p ? p->Active : 0);
                return false;
            }
        }
        return true;
    }
    // Whether the stream and every host's consumer that exists have a leader
    // and are current on all their replicas; when not, not_current() says
    // which group and replica lags.
    bool replicas_current()
    {
        return with_admin(false, [&](client& admin) {
            jsOptions o;
            jsOptions_Init(&o);
            o.Wait = 1000;
            jsStreamInfo* si = nullptr;
            const natsStatus ss = js_GetStreamInfo(&si, admin.js(), "TAVRO_BANS", &o, nullptr);
            if (ss == NATS_NOT_FOUND)
                return true;
            const bool stream_ok = ss == NATS_OK && group_current("stream", si->Cluster);
            jsStreamInfo_Destroy(si);
            if (!stream_ok)
                return false;
            for (const std::string& h : hosts_) {
                jsConsumerInfo* ci = nullptr;
                const natsStatus cs =
                    js_GetConsumerInfo(&ci, admin.js(), "TAVRO_BANS", h.c_str(), &o, nullptr);
                const bool ok = cs == NATS_NOT_FOUND ||
                                (cs == NATS_OK && group_current("consumer " + h, ci->Cluster));
                jsConsumerInfo_Destroy(ci);
                if (!ok)
                    return false;
            }
            return true;
        });
    }

    const std::string& not_current() const { return not_current_; }
    // The server name of the replica that lags, when one does.
    const std::string& lagging() const { return lagging_; }
    // The server that holds `replica` (a server name), or size.
    std::size_t server_named(const std::string& replica) const
    {
        for (std::size_t i = 0; i < size; ++i)
            if (name(i) == replica)
                return i;
        return size;
    }

private:
    bool jetstream_ready()
    {
        return with_admin(false, [&](client& admin) {
            jsAccountInfo* ai = nullptr;
            jsOptions o;
            jsOptions_Init(&o);
            o.Wait = 1000;
            const natsStatus s = js_GetAccountInfo(&ai, admin.js(), &o, nullptr);
            jsAccountInfo_Destroy(ai);
            if (s != NATS_OK)
                return false;
            jsStreamInfo* si = nullptr;
            const natsStatus ss = js_GetStreamInfo(&si, admin.js(), "TAVRO_BANS", &o, nullptr);
            const bool led = ss == NATS_NOT_FOUND ||
                             (ss == NATS_OK && si->Cluster != nullptr &&
                              si->Cluster->Leader != nullptr);
            jsStreamInfo_Destroy(si);
            return led;
        });
    }

    std::string not_current_;  // why the last check found a group not current
    std::string lagging_;      // the lagging replica's server name, if any
    std::vector<std::string> hosts_;
};

}  // namespace fleettest
