// A message of the stream as the engine hands it over: a delivery of the
// durable consumer, or a get by sequence. Nothing in it is checked yet: the
// agent reads it once (agent/decoded.h) and judges what it read.
#pragma once

#include "engine/nats_handles.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

// What the checks read of a fetched message.
struct inbound_message {
    bool has_metadata = false;  // JetStream's: the fields below it are set
    std::string subject;
    std::string shown;          // the subject, printable and at most 128 bytes, for lines
    std::string payload;
    std::optional<std::string> waited_ms;  // its waited_ms_header (fleet_wire.h), as it came
    std::uint64_t stream_seq = 0;
    std::int64_t server_ns = 0;  // when the server stored it
    std::uint64_t num_pending = 0;
    std::uint64_t num_delivered = 0;
};
// A delivery: its subject, payload and JetStream metadata.
inbound_message decode(natsMsg* msg);
// A message got by its sequence: the subject and the payload as a
// delivery's, and in place of a delivery's metadata the sequence and the
// server's time that the get gives. A get without them is malformed.
inbound_message stored(natsMsg* msg);

}  // namespace quorvel::fleet
