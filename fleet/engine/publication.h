// One publication of this host's to the stream, as the publisher makes them:
// its payload and its header under its message id, the server's
// acknowledgement, and the message as the stream stored it, read back by its
// sequence for the time the server gave it.
#pragma once

#include "engine/nats_handles.h"
#include "engine/stream_message.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

struct publication {
    std::string subject;
    std::string payload;
    std::string id;                        // its Nats-Msg-Id
    std::optional<std::string> waited_ms;  // a ban's waited_ms_header (fleet_wire.h)
};

struct published {
    natsStatus status = NATS_OK;  // of the publication: NATS_OK once the server has it
    jsErrCode code = static_cast<jsErrCode>(0);
    // The server had the id already: `stored` is the message it kept then.
    bool duplicate = false;
    // This host's clock as it left, and as its acknowledgement came.
    std::int64_t sent_ns = 0;
    std::int64_t acked_ns = 0;
    std::chrono::steady_clock::time_point acked;
    // As the stream keeps it, when the get by its sequence succeeded.
    std::optional<inbound_message> stored;
};

// Publishes `p` and waits up to `wait_ms` for the server's acknowledgement;
// once the server has it, and with `read_back`, gets it back from `stream`
// by the sequence the acknowledgement gives, with the stream's direct get
// (the host's rights allow it), waiting up to `read_back_wait_ms`. A get
// that fails leaves `stored` empty and the publication made (a stream that
// setup has not updated allows none). Blocks for at most two round trips.
constexpr std::int64_t read_back_wait_ms = 500;
published publish_read_back(jsCtx* js, const std::string& stream, const publication& p,
                            std::int64_t wait_ms, bool read_back);

}  // namespace quorvel::fleet
