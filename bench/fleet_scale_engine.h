// The scale benchmark's engine and its own clients of it: the admin, which
// publishes bans as any origin would and reads the stream's server
// timestamps, and a bare subscriber, which gives the engine's part of a
// delivery's delay.
#pragma once

#include "cpu_readings.h"
#include "fleet/engine_support.h"
#include "engine/nats_handles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fleetbench {

// The engine of engine_support.h, started: one server or three in a
// cluster, without authorization (the figures are the agents' and the
// engine's; a permission check is a lookup in the server).
class bench_engine : public testsupport::engine {
public:
    bench_engine(const std::filesystem::path& dir, bool cluster)
        : engine(dir, cluster ? 3 : 1, std::nullopt, "max_payload: 1MB\n")
    {
        start_all();
    }
    // The servers' CPU seconds so far.
    double cpu() const { return cpu_seconds(pids()); }
};

// A connection of the bench's own to the engine's first server, and its
// JetStream context; 0 leaves the client's default.
struct engine_link {
    engine_link(const testsupport::engine& e, int max_pending_msgs,
                std::int64_t max_pending_publishes);

    // Declared in the order of creation, destroyed in the reverse.
    quorvel::fleet::options_ptr opts;
    quorvel::fleet::connection_ptr conn;
    quorvel::fleet::jetstream_ptr js;
};

// An admin connection of the bench's own: publishes as any origin would,
// and reads the stream's messages with their server timestamps.
class admin {
public:
    explicit admin(const testsupport::engine& e) : link_(e, 1000000, 4096) {}
    // A ban of `addr` that started at `start`, as `origin` publishes it.
    void publish_async(const std::string& origin, const std::string& addr, std::int64_t start);
    // Waits for every publication's acknowledgement.
    void complete();
    // Address -> the server's timestamp (ns) of its ban's message, or with
    // `lifts` of its lift's.
    std::map<std::string, long long> timestamps(const std::string& stream, bool lifts = false);

private:
    engine_link link_;
};

// A bare JetStream subscriber in the bench's own process (an ordered push
// consumer from the next message on): the delay from each message's
// publication to its arrival there, the engine's part of a delivery, without
// an agent's checks, file rewrite and firewall command.
class watcher {
public:
    explicit watcher(const testsupport::engine& e);
    ~watcher();
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;
    std::vector<double> ms();

private:
    static void arrived(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

    std::mutex mutex_;
    std::vector<double> ms_;  // guarded by mutex_
    engine_link link_;
    quorvel::fleet::subscription_ptr sub_;
};

}  // namespace fleetbench
