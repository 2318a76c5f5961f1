// A received message read once: its subject's kind and host, and its payload
// by that kind's form when it is first needed, with the address checked and
// its canonical text. The clock's samples, the judge, the actor and the
// passes take this, and none of them reads the subject, the payload or the
// address again.
#pragma once

#include "engine/stream_message.h"
#include "wire/checked.h"
#include "wire/fleet_wire.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

// A payload as its subject's kind reads it.
struct payload_read {
    std::optional<ban_read> ban;    // a ban subject's payload, when it is a ban's
    std::optional<lift_read> lift;  // a lift subject's payload, when it is a lift's
    std::string why;                // why it is neither, under a subject of the fleet's
};

// One thread's, as the message it holds.
class decoded {
public:
    // Reads the subject of `raw`, and checks nothing else (the metadata, the
    // times, the host's own): that is the judge's.
    explicit decoded(inbound_message raw);

    // As the engine handed it over.
    [[nodiscard]] const inbound_message& raw() const { return raw_; }
    // The subject, or nothing when it is none of the fleet's.
    [[nodiscard]] const std::optional<subject_read>& subject() const { return subject_; }
    // The payload, read at the first call and kept: a message that the judge
    // drops on its subject or its origin's cap is read no further than its
    // subject. Nothing is read of it under no subject of the fleet's.
    [[nodiscard]] const payload_read& payload() const;

private:
    inbound_message raw_;
    std::optional<subject_read> subject_;
    mutable std::optional<payload_read> payload_;
};

// When the ban or the lift that `d` carries was made, on the server's clock
// (made_on_server_ns of checked.h); nothing when it carries neither.
std::optional<std::int64_t> made_on_server_ns(const decoded& d);

// Whether `d` is another host's ban and may be a live sample of the clock,
// in a batch that `live_window` found live: the last of it, delivered the
// first time.
bool live_sample(const decoded& d, bool batch_live, const std::string& host);

}  // namespace quorvel::fleet
