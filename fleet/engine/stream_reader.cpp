// The stream read afresh by sequence.
#include "engine/stream_reader.h"

#include <algorithm>

namespace quorvel::fleet {

namespace {

std::string failure(const std::string& step, natsStatus s, jsErrCode code)
{
    return step + ": " + status_text(s, code);
}

}  // namespace

bool read_ack_floor(jsCtx* js, const config& cfg, std::uint64_t& floor, std::string& error)
{
    jsConsumerInfo* raw_ci = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&raw_ci, js, cfg.stream.c_str(), cfg.host.c_str(),
                                            nullptr, &code);
    const consumer_info_ptr durable(raw_ci);
    if (s != NATS_OK) {
        error = failure("consumer " + cfg.host + " info", s, code);
        return false;
    }
    floor = durable->AckFloor.Stream;
    return true;
}

bool read_by_sequence(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                      const std::function<void(const inbound_message&)>& each,
                      std::uint64_t& read, std::string& error, const std::string& subjects)
{
    sequence_cursor cursor;
    const bool ok = read_slice(
        js, cfg, upto, seen,
        [&](const inbound_message& m) {
            each(m);
            return true;
        },
        std::chrono::steady_clock::time_point::max(), cursor, error, subjects);
    read = cursor.read;
    return ok;
}

bool read_slice(jsCtx* js, const config& cfg, std::uint64_t upto, sequence_set& seen,
                const std::function<bool(const inbound_message&)>& each,
                std::chrono::steady_clock::time_point until, sequence_cursor& cursor,
                std::string& error, const std::string& subjects)
{
    // One get at a time, each the next message at or after `at`: the server
    // skips what is gone and keeps nothing for the pass.
    jsDirectGetMsgOptions next;
    jsDirectGetMsgOptions_Init(&next);
    next.NextBySubject = subjects.c_str();
    // What the durable consumer delivered since the last slice is not got
    // either; the first get, though, finds where the stream begins.
    if (!cursor.first)
        cursor.at = seen.first_missing_from(cursor.at);
    while (!cursor.done) {
        if (cursor.at > upto) {
            cursor.done = true;
            break;
        }
        const std::uint64_t at = cursor.at;
        next.Sequence = at;
        natsMsg* raw = nullptr;
        const natsStatus g = js_DirectGetMsg(&raw, js, cfg.stream.c_str(), nullptr, &next);
        const message_ptr msg(raw);
        if (g == NATS_NOT_FOUND) {
            cursor.done = true;  // the stream holds nothing from `at` on
            break;
        }
        if (g != NATS_OK) {
            error = failure("direct get from stream " + cfg.stream + " at sequence " +
                                std::to_string(at),
                            g, static_cast<jsErrCode>(0)) +
                    (g == NATS_TIMEOUT ? " (a stream that setup has not updated allows none)" : "");
            return false;
        }
        const inbound_message m = stored(msg.get());
        if (m.stream_seq < at) {
            error = "direct get from stream " + cfg.stream + " at sequence " + std::to_string(at) +
                    " gave sequence " + std::to_string(m.stream_seq);
            return false;
        }
        if (m.stream_seq > upto) {
            cursor.done = true;
            break;
        }
        if (cursor.first) {
            // The stream's first message: what lies below it is gone.
            seen.erase_below(m.stream_seq);
            cursor.first = false;
        }
        ++cursor.read;
        // What the durable consumer delivered in this run is not got again.
        cursor.at = seen.first_missing_from(m.stream_seq + 1);
        const bool go_on = seen.contains(m.stream_seq) || each(m);
        if (!go_on || std::chrono::steady_clock::now() >= until)
            break;
    }
    return true;
}

bool read_lifts(jsCtx* js, const config& cfg, const sequence_set& seen,
                const std::function<void(const inbound_message&)>& each, std::uint64_t& read,
                std::string& error)
{
    // A copy: the first lift is not the stream's first message, and what
    // lies below it is not gone.
    sequence_set skipped = seen;
    return read_by_sequence(js, cfg, UINT64_MAX, skipped, each, read, error, lift_subjects());
}

}  // namespace quorvel::fleet
