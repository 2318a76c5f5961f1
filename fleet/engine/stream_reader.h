// The stream read afresh, by sequence, with the stream's direct get: no
// consumer is made and nothing is kept on the server, so that a pass, or any
// client of a host, reads it with the host's own rights.
#pragma once

#include "engine/nats_handles.h"
#include "engine/sequence_set.h"
#include "engine/stream_message.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::fleet {

// A pass: the durable consumer's ack floor (read_ack_floor), then the
// stream's messages up to it by sequence (read_slice), with the stream's
// direct get (no consumer, nothing kept on the server). One get is in flight
// at a time, and each returns one message, the next one at or after the
// sequence asked for. Each message whose stream sequence is not in `seen`
// goes to `each`, and a run of sequences in `seen` is stepped over without a
// get. So a pass costs one get per message up to the floor that the durable
// consumer did not deliver in this run, plus the first. Seen sequences below
// the stream's first message are forgotten.
struct pass_figures {
    std::uint64_t floor = 0;  // the durable consumer's ack floor
    std::uint64_t read = 0;   // messages got afresh
    std::uint64_t missed = 0; // bans the durable consumer missed, applied
    std::int64_t at = 0;      // when the pass ended, seconds since the epoch
};
// The durable consumer's ack floor. False, with `error` set, when the server
// did not tell it.
bool read_ack_floor(jsCtx* js, const config& cfg, std::uint64_t& floor, std::string& error);
// The stream's messages on `subjects` up to sequence `upto`, by direct get,
// stepping over `seen`, at once; `read` counts those got. False, with
// `error` set, when a get failed; `each` may have had some messages by then.
// Needs only the host's rights, and keeps nothing on the server, so that any
// client of a host may read the stream without disturbing its agent.
bool read_by_sequence(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                      const std::function<void(const inbound_message&)>& each,
                      std::uint64_t& read, std::string& error,
                      const std::string& subjects = stream_subjects());

// Where a read by sequence stands between two slices of it.
struct sequence_cursor {
    std::uint64_t at = 1;    // the sequence to ask for next
    std::uint64_t read = 0;  // messages got so far
    bool first = true;       // the stream's first message not yet got
    bool done = false;       // nothing is left up to the end asked for
};
// read_by_sequence in slices: goes on from `cursor`, and stops after the
// message that `each` answers false to, or after the first get that ends
// at or past `until`, to go on from there at the next call. False, with
// `error` set, when a get failed.
bool read_slice(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                const std::function<bool(const inbound_message&)>& each,
                std::chrono::steady_clock::time_point until, sequence_cursor& cursor,
                std::string& error, const std::string& subjects = stream_subjects());

// Every lift that the stream holds but those in `seen`, in stream order, by
// read_by_sequence: one get a lift, plus the last. False, with `error` set,
// when a get failed. `seen` is not changed.
bool read_lifts(jsCtx* js, const config& cfg, const sequence_set& seen,
                const std::function<void(const inbound_message&)>& each, std::uint64_t& read,
                std::string& error);

}  // namespace quorvel::fleet
