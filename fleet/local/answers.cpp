// The agent's JSON answers to the socket's `list` and `status`.
#include "local/answers.h"

#include "common/json.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace quorvel::fleet {

namespace {

std::string counts(const std::map<std::string, std::uint64_t>& by)
{
    json::object o;
    for (const auto& [key, n] : by)
        o.count(key, n);
    return o.str();
}

}  // namespace

std::string rfc3339(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string list_answer(std::vector<agent::holding> held, std::int64_t now)
{
    std::stable_sort(held.begin(), held.end(),
                     [](const agent::holding& a, const agent::holding& b) { return a.end < b.end; });
    std::string out;
    for (const agent::holding& h : held) {
        std::string origins;
        for (const std::string& o : h.origins)
            origins += (origins.empty() ? "" : ",") + json::quoted(o);
        out += (out.empty() ? "" : ",") + json::object()
                                              .text("address", h.address)
                                              .member("origins", "[" + origins + "]")
                                              .text("start", rfc3339(h.start))
                                              .text("end", rfc3339(h.end))
                                              .number("seconds_left", std::max<std::int64_t>(0, h.end - now))
                                              .str();
    }
    return "[" + out + "]";
}

std::string status_answer(const config& cfg, const agent::figures& f,
                          const std::vector<agent::holding>& held, std::int64_t now)
{
    std::map<std::string, std::uint64_t> by_origin;
    for (const agent::holding& h : held)
        for (const std::string& o : h.origins)
            ++by_origin[o];
    char offset[32];
    std::snprintf(offset, sizeof offset, "%.3f", static_cast<double>(f.offset_ns) / 1e9);
    const auto time_or_null = [](std::int64_t t) {
        return t == 0 ? std::string("null") : json::quoted(rfc3339(t));
    };
    const std::string oldest =
        f.outbox_oldest_start ? std::to_string(now - *f.outbox_oldest_start) : "null";
    return json::object()
        .text("host", cfg.host)
        .text("firewall", f.firewall)
        .text("started", rfc3339(f.started))
        .number("running_seconds", now - f.started)
        .member("engine", json::object()
                              .flag("connected", f.connected)
                              .text("server", f.server)
                              .text("last_error", f.last_error)
                              .count("reconnects", f.reconnects)
                              .str())
        .member("outbox", json::object()
                              .count("entries", f.outbox)
                              .member("oldest_seconds", oldest)
                              .str())
        .member("consumer",
                json::object().count("pending", f.pending).count("ack_floor", f.ack_floor).str())
        .member("reconcile", json::object()
                                 .count("passes", f.passes)
                                 .member("last", time_or_null(f.last_pass_at))
                                 .count("read", f.last_pass_read)
                                 .count("floor", f.last_pass_floor)
                                 .count("missed", f.last_pass_missed)
                                 .count("found", f.found)
                                 .text("error", f.last_pass_error)
                                 .str())
        .member("offset_seconds", offset)
        .member("bans", json::object()
                            .count("local", f.local)
                            .count("published", f.published)
                            .count("applied", f.applied)
                            .str())
        .member("held", counts(by_origin))
        .member("dropped", counts(f.not_applied))
        .member("capped", counts(f.capped))
        .str();
}

}  // namespace quorvel::fleet
