// The connection to the engine: its options, its callbacks, the JetStream
// context, and the figures the client library keeps of it.
#pragma once

#include "nats_handles.h"
#include "tavro_fleet.h"

#include <cstdint>
#include <string>

namespace quorvel::fleet {

// How long a JetStream call waits for the server.
constexpr std::int64_t jetstream_wait_ms = 5000;

// Options for a connection of `cfg` with its user and `password`. With
// `retry_in_background`, the connection is made and made again for ever
// in the background, and says so in lines of its own. Throws
// std::runtime_error when the client refuses an option.
options_ptr make_options(const config& cfg, const std::string& password, bool retry_in_background);

// The agent's connection, made once and kept for its life. Read-only once
// connected: any thread may use the handles, which the client library makes
// safe to share.
class engine {
public:
    // Builds the connection's options; throws std::runtime_error when the
    // client refuses one.
    engine(const config& cfg, const std::string& password);
    // Connects, or goes on trying in the background when no server answers
    // yet, and says which. Throws std::runtime_error for any other failure.
    // Once, before any other call.
    void connect();

    // Closes the connection: every call on it that waits for the server
    // returns at once. For the stop; the handles stay valid until the
    // engine goes. Any thread.
    void close();

    [[nodiscard]] natsConnection* connection() const { return conn_.get(); }
    [[nodiscard]] jsCtx* jetstream() const { return js_.get(); }
    [[nodiscard]] bool connected() const;
    // Whether `close` was called: a call that failed then says nothing.
    [[nodiscard]] bool closed() const;
    // How many times the client library has made the connection again.
    [[nodiscard]] std::uint64_t reconnects() const;

    struct figures {
        bool connected = false;
        std::string server;  // the URL connected to; empty when not connected
        std::uint64_t reconnects = 0;
    };
    [[nodiscard]] figures snapshot() const;

private:
    // Destroyed in reverse order: the context, then the connection, then
    // the options.
    options_ptr opts_;
    connection_ptr conn_;
    jetstream_ptr js_;
};

}  // namespace quorvel::fleet
