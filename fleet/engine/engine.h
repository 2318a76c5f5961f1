// The connection to the engine: its options, its callbacks, the JetStream
// context, and the figures the client library keeps of it.
#pragma once

#include "engine/nats_handles.h"
#include "common/pacer.h"
#include "tavro_fleet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::fleet {

// How long a JetStream call waits for the server.
constexpr std::int64_t jetstream_wait_ms = 5000;
// The wait between two attempts to connect, in the client library's
// reconnections and in the agent's own.
constexpr int reconnect_wait_ms = 500;
// The longest wait after a server refused a connection (the login, the TLS
// handshake): the waits double from reconnect_wait_ms up to this. The
// server logs each refusal, and tells a client it refused nothing of a
// reload that may mend it.
constexpr int refused_wait_max_ms = 30000;

// Options for a connection of `cfg` with its user and `password`. With
// `retry_in_background`, a connection once made is made again for ever in
// the background, and says so in lines of its own. Throws
// std::runtime_error when the client refuses an option.
options_ptr make_options(const config& cfg, const std::string& password, bool retry_in_background);

// The agent's connection. The client library makes a lost connection again
// by itself, but gives one up for good when the server refuses the login or
// the TLS handshake fails, and makes none when the first attempt fails. The
// engine then makes a new one until one succeeds: every reconnect_wait_ms
// while no server answers, and after a refusal at waits that double from
// reconnect_wait_ms to refused_wait_max_ms.
class engine {
public:
    // One connection and its JetStream context, destroyed in the reverse
    // order. The handles are safe to share between threads. A caller holds
    // the session for the length of one call, or of a subscription made on
    // it, so that no handle is destroyed while in use.
    struct session {
        connection_ptr conn;
        jetstream_ptr js;
        [[nodiscard]] bool connected() const;
    };
    using session_ptr = std::shared_ptr<const session>;

    // Builds the connection's options; throws std::runtime_error when the
    // client refuses one.
    engine(const config& cfg, const std::string& password);
    // Stops `pace` (the engine is the agent's to the end) and waits for the
    // thread that makes new connections.
    ~engine();
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Tries once to connect and says whether it did; then starts the thread
    // that makes a new connection whenever there is none, paced by `pace`
    // until its stop. Once, before any other call. Throws std::runtime_error
    // when the thread cannot start.
    void connect(pacer& pace) TAVRO_EXCLUDES(mutex_);

    // The connection now; empty before the first one is made.
    [[nodiscard]] session_ptr current() const TAVRO_EXCLUDES(mutex_);
    [[nodiscard]] bool connected() const TAVRO_EXCLUDES(mutex_);
    // Closes the connection and makes no new one: every call on it that
    // waits for the server returns at once. For the stop; the sessions that
    // callers hold stay valid. Any thread.
    void close() TAVRO_EXCLUDES(mutex_);
    // Whether `close` was called: a call that failed then says nothing.
    [[nodiscard]] bool closed() const TAVRO_EXCLUDES(mutex_);
    // How many times the connection has been made again: by the client
    // library, and each new connection that replaced one given up.
    [[nodiscard]] std::uint64_t reconnects() const TAVRO_EXCLUDES(mutex_);

    struct figures {
        bool connected = false;
        std::string server;  // the URL connected to; empty when not connected
        // Why the last attempt to connect failed, word for word; empty once
        // one succeeded, and while connected.
        std::string last_error;
        std::uint64_t reconnects = 0;
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);

private:
    enum class outcome { connected, unreachable, refused };
    // One attempt to connect; on success the new connection is the current
    // one. Says why an attempt failed, at most once a minute for the same
    // words, unless no server answered at all.
    outcome attempt() TAVRO_EXCLUDES(mutex_);
    // Makes a new connection whenever there is none, after `first`.
    void run(pacer& pace, outcome first) TAVRO_EXCLUDES(mutex_);

    options_ptr opts_;
    pacer* pace_ = nullptr;
    std::thread renewing_;

    mutable annotated_mutex mutex_;
    session_ptr session_ TAVRO_GUARDED_BY(mutex_);
    bool closed_ TAVRO_GUARDED_BY(mutex_) = false;
    // The reconnections of the connections replaced, and one for each
    // replacement.
    std::uint64_t replaced_reconnects_ TAVRO_GUARDED_BY(mutex_) = 0;
    std::string last_error_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
