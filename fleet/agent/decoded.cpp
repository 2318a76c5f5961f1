// A received message, read once.
#include "agent/decoded.h"

#include <utility>

namespace quorvel::fleet {

decoded::decoded(inbound_message raw) : raw_(std::move(raw)), subject_(read_subject(raw_.subject))
{
}

const payload_read& decoded::payload() const
{
    if (payload_)
        return *payload_;
    payload_read& p = payload_.emplace();
    if (subject_ && subject_->kind == message_kind::ban)
        p.ban = read_ban_payload(raw_.payload, raw_.waited_ms, p.why);
    else if (subject_)
        p.lift = read_lift_payload(raw_.payload, p.why);
    return p;
}

std::optional<std::int64_t> made_on_server_ns(const decoded& d)
{
    const payload_read& p = d.payload();
    if (p.ban)
        return made_on_server_ns(d.raw().server_ns, p.ban->waited_ms);
    if (p.lift)
        return made_on_server_ns(d.raw().server_ns, p.lift->waited_ms);
    return std::nullopt;
}

bool live_sample(const decoded& d, bool batch_live, const std::string& host)
{
    const inbound_message& m = d.raw();
    if (!batch_live || !m.has_metadata || m.num_pending != 0 || m.num_delivered != 1)
        return false;
    return d.subject() && d.subject()->kind == message_kind::ban && d.subject()->host != host;
}

}  // namespace quorvel::fleet
