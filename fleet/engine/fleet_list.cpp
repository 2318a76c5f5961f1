// The fleet's bans in force, folded from every ban and lift the stream
// holds as they are read.
#include "engine/fleet_list.h"

#include "common/time_units.h"
#include "engine/engine.h"
#include "engine/nats_handles.h"
#include "engine/sequence_set.h"
#include "engine/stream_reader.h"
#include "wire/checked.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace quorvel::fleet {

fleet_fold::row& fleet_fold::row_of(const std::string& address, const std::string& origin)
{
    const auto named =
        origin_index_.try_emplace(origin, static_cast<std::uint32_t>(origins_.size()));
    if (named.second)
        origins_.push_back(origin);
    const std::uint32_t index = named.first->second;
    std::vector<row>& rows = addresses_[address].rows;
    const auto it =
        std::find_if(rows.begin(), rows.end(), [index](const row& r) { return r.origin == index; });
    return it != rows.end() ? *it : rows.emplace_back(row{index, {}, {}});
}

void fleet_fold::ban(const std::string& address, const std::string& origin, std::int64_t began_ns)
{
    row& r = row_of(address, origin);
    r.latest_ban_ns = std::max(r.latest_ban_ns.value_or(began_ns), began_ns);
}

void fleet_fold::lift(const std::string& address, const std::string& host, std::int64_t at_ns)
{
    std::optional<std::int64_t>& latest =
        host.empty() ? addresses_[address].operator_lift_ns : row_of(address, host).latest_lift_ns;
    latest = std::max(latest.value_or(at_ns), at_ns);
}

std::optional<std::int64_t> fleet_fold::start_in_force(const address_rows& a, const row& r,
                                                       std::int64_t length_s, std::int64_t at)
{
    // The latest ban of a row is in force when no lift came at or after
    // it: then it is the latest that no lift covers. When one did, every
    // earlier ban is covered too.
    if (!r.latest_ban_ns)
        return std::nullopt;
    const std::int64_t began = *r.latest_ban_ns;
    if ((r.latest_lift_ns && began <= *r.latest_lift_ns) ||
        (a.operator_lift_ns && began <= *a.operator_lift_ns))
        return std::nullopt;
    const std::int64_t start = began / ns_per_s;
    if (start + length_s <= at)
        return std::nullopt;
    return start;
}

std::vector<agent::holding> fleet_fold::in_force(std::int64_t length_s, std::int64_t at)
{
    // Counted first: a vector grown by doubling would hold up to twice as
    // much, and three times while it moves.
    std::size_t n = 0;
    for (const auto& entry : addresses_) {
        const address_rows& a = entry.second;
        n += static_cast<std::size_t>(std::count_if(a.rows.begin(), a.rows.end(), [&](const row& r) {
            return start_in_force(a, r, length_s, at).has_value();
        }));
    }
    std::vector<agent::holding> out;
    out.reserve(n);
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        auto node = addresses_.extract(it++);
        address_rows& a = node.mapped();
        std::sort(a.rows.begin(), a.rows.end(), [&](const row& x, const row& y) {
            return origins_[x.origin] < origins_[y.origin];
        });
        for (const row& r : a.rows)
            if (const std::optional<std::int64_t> start = start_in_force(a, r, length_s, at))
                out.push_back({node.key(), {origins_[r.origin]}, *start, *start + length_s});
    }
    origins_.clear();
    origin_index_.clear();
    return out;
}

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
    // Each ban with its start and each lift with its time, on the server's
    // clock: its timestamp, less what it waited on its origin.
    fleet_fold fold;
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
                    fold.ban(b->address.canonical, subject->host,
                             made_on_server_ns(m.server_ns, b->waited_ms));
            } else if (const std::optional<lift_read> l = read_lift_payload(m.payload, why)) {
                fold.lift(l->address.canonical,
                          subject->kind == message_kind::lift_all ? "" : subject->host,
                          made_on_server_ns(m.server_ns, l->waited_ms));
            }
        },
        read, error);
    if (!ok)
        return std::nullopt;
    fleet_bans out;
    out.at = static_cast<std::int64_t>(std::time(nullptr));
    out.in_force = fold.in_force(static_cast<std::int64_t>(cfg.minutes) * 60, out.at);
    return out;
}

}  // namespace quorvel::fleet
