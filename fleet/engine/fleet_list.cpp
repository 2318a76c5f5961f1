// The fleet's bans in force, folded from every ban and lift the stream
// holds.
#include "engine/fleet_list.h"

#include "common/time_units.h"
#include "engine/engine.h"
#include "engine/nats_handles.h"
#include "engine/sequence_set.h"
#include "engine/stream_reader.h"
#include "wire/checked.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

namespace quorvel::fleet {

std::optional<fleet_bans> read_fleet_bans(const config& cfg, const std::string& password,
                                          std::string& error)
{
    engine::session on;
    natsConnection* nc = nullptr;
    const options_ptr opts = make_options(cfg, password, false);
    natsStatus s = natsConnection_Connect(&nc, opts.get());
    on.conn.reset(nc);
    jsCtx* js = nullptr;
    if (s == NATS_OK)
        s = natsConnection_JetStream(&js, on.conn.get(), nullptr);
    on.js.reset(js);
    if (s != NATS_OK) {
        error = "cannot connect: " + status_text(s);
        return std::nullopt;
    }
    // Each ban and each lift, with its start or its time on the server's
    // clock: its timestamp, less what it waited on its origin.
    struct stored_ban {
        std::string address, origin;
        std::int64_t began_ns;
    };
    struct stored_lift {
        std::string address, host;  // host "" for an operator's lift of every host's
        std::int64_t at_ns;
    };
    std::vector<stored_ban> bans;
    std::vector<stored_lift> lifts;
    sequence_set none;
    std::uint64_t read = 0;
    const bool ok = read_by_sequence(
        on.js.get(), cfg, UINT64_MAX, none,
        [&](const inbound_message& m) {
            const std::optional<subject_read> subject = read_subject(m.subject);
            if (!subject || !m.has_metadata)
                return;
            std::string why;
            if (subject->kind == message_kind::ban) {
                if (const std::optional<ban_read> b = read_ban_payload(m.payload, m.waited_ms, why))
                    bans.push_back({b->address.canonical, subject->host,
                                    made_on_server_ns(m.server_ns, b->waited_ms)});
            } else if (const std::optional<lift_read> l = read_lift_payload(m.payload, why)) {
                lifts.push_back({l->address.canonical,
                                 subject->kind == message_kind::lift_all ? "" : subject->host,
                                 made_on_server_ns(m.server_ns, l->waited_ms)});
            }
        },
        read, error);
    if (!ok)
        return std::nullopt;
    // The latest end of each origin's bans of each address that no lift
    // covers.
    fleet_bans out;
    out.at = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t length_s = static_cast<std::int64_t>(cfg.minutes) * 60;
    std::map<std::pair<std::string, std::string>, agent::holding> latest;
    for (const stored_ban& b : bans) {
        const bool lifted = std::any_of(lifts.begin(), lifts.end(), [&](const stored_lift& l) {
            return l.address == b.address && (l.host.empty() || l.host == b.origin) &&
                   b.began_ns <= l.at_ns;
        });
        const std::int64_t start = b.began_ns / ns_per_s;
        agent::holding& h = latest[{b.address, b.origin}];
        if (!lifted && start + length_s > h.end)
            h = {b.address, {b.origin}, start, start + length_s};
    }
    for (auto& [key, h] : latest)
        if (h.end > out.at)
            out.in_force.push_back(std::move(h));
    return out;
}

}  // namespace quorvel::fleet
