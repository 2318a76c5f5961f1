// The agent's JSON answers to the socket's `list` and `status`, written with
// nlohmann/json: members in the order they are set (ordered_json), counts
// as integers, one line. A text's byte that is not UTF-8 is written as
// U+FFFD, so that the line stays JSON; nothing the fleet holds has one.
#include "local/answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

namespace quorvel::fleet {

namespace {

using json = nlohmann::ordered_json;

std::string line(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json counts(const std::map<std::string, std::uint64_t>& by)
{
    json o = json::object();
    for (const auto& [key, n] : by)
        o[key] = n;
    return o;
}

// "1 ban waits", "2 bans wait".
std::string waiting(std::size_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? " waits" : "s wait");
}

}  // namespace

std::vector<std::string> problems_of(const config& cfg, const agent::figures& f, std::int64_t now)
{
    std::vector<std::string> out;
    if (!f.connected)
        out.push_back("not connected to the engine" +
                      (f.last_error.empty() ? "" : ": " + f.last_error));
    // Why the publications wait: the engine's words above when it is away;
    // else the last failure, which is the outbox's while it holds any (the
    // lifts go once it is empty).
    const std::string why = f.connected && !f.publish_error.empty() ? ": " + f.publish_error : "";
    if (f.outbox != 0)
        out.push_back(waiting(f.outbox, "ban") + " unsent in the outbox" +
                      (f.outbox_oldest_start
                           ? ", the oldest " + std::to_string(now - *f.outbox_oldest_start) +
                                 " s old"
                           : "") +
                      why);
    if (f.lifts_unsent != 0)
        out.push_back(waiting(f.lifts_unsent, "lift") + " unsent in " + cfg.database + ".lifts" +
                      (f.outbox != 0 ? ", behind the outbox" : why));
    if (!f.consumer_error.empty())
        out.push_back("consumer " + cfg.host + " on stream " + cfg.stream +
                      " cannot be read: " + f.consumer_error);
    return out;
}

std::string rfc3339(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void sort_by_end(std::vector<agent::holding>& held)
{
    std::stable_sort(held.begin(), held.end(),
                     [](const agent::holding& a, const agent::holding& b) { return a.end < b.end; });
}

void write_list_answer(std::vector<agent::holding> held, std::int64_t now, std::ostream& out)
{
    sort_by_end(held);
    // A row at a time: the whole array as one value would cost several
    // times the text.
    out << '[';
    bool first = true;
    for (const agent::holding& h : held) {
        out << (first ? "" : ",")
            << line({{"address", h.address},
                     {"origins", h.origins},
                     {"start", rfc3339(h.start)},
                     {"end", rfc3339(h.end)},
                     {"seconds_left", std::max<std::int64_t>(0, h.end - now)}});
        first = false;
    }
    out << ']';
}

std::string list_answer(std::vector<agent::holding> held, std::int64_t now)
{
    std::ostringstream out;
    write_list_answer(std::move(held), now, out);
    return out.str();
}

std::string status_answer(const config& cfg, const agent::figures& f,
                          const std::vector<agent::holding>& held, std::int64_t now)
{
    std::map<std::string, std::uint64_t> by_origin;
    for (const agent::holding& h : held)
        for (const std::string& o : h.origins)
            ++by_origin[o];
    const auto time_or_null = [](std::int64_t t) { return t == 0 ? json() : json(rfc3339(t)); };
    json j = {
        {"host", cfg.host},
        {"firewall", f.firewall},
        {"started", rfc3339(f.started)},
        {"running_seconds", now - f.started},
        {"engine",
         {{"connected", f.connected},
          {"server", f.server},
          {"last_error", f.last_error},
          {"reconnects", f.reconnects}}},
        {"outbox",
         {{"entries", f.outbox},
          {"oldest_seconds", f.outbox_oldest_start ? json(now - *f.outbox_oldest_start) : json()},
          {"lifts", f.lifts_unsent},
          {"last_error", f.publish_error}}},
        {"consumer",
         {{"pending", f.pending}, {"ack_floor", f.ack_floor}, {"error", f.consumer_error}}},
        {"reconcile",
         {{"passes", f.passes},
          {"last", time_or_null(f.last_pass_at)},
          {"read", f.last_pass_read},
          {"floor", f.last_pass_floor},
          {"missed", f.last_pass_missed},
          {"found", f.found},
          {"error", f.last_pass_error}}},
        // The offset's place: it is written below with three decimals.
        {"offset_seconds", nullptr},
        {"bans",
         {{"local", f.local},
          {"failed", f.local_failed},
          {"published", f.published},
          {"applied", f.applied}}},
        {"held", counts(by_origin)},
        {"dropped", counts(f.not_applied)},
        {"capped", counts(f.capped)},
        {"problems", problems_of(cfg, f, now)},
    };
    // The library writes a double in its shortest form ("0.0", "2.5");
    // the offset keeps its milliseconds, as "0.000" and "2.500". No text
    // holds the placeholder's member: a quote inside a text is escaped.
    char offset[32];
    std::snprintf(offset, sizeof offset, "%.3f", static_cast<double>(f.offset_ns) / 1e9);
    std::string text = line(j);
    const std::string placeholder = "\"offset_seconds\":null";
    text.replace(text.find(placeholder), placeholder.size(),
                 "\"offset_seconds\":" + std::string(offset));
    return text;
}

}  // namespace quorvel::fleet
