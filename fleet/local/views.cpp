// The views of `list`, `list --fleet` and `status`: the agent's JSON
// answers, and the commands that print them.
#include "local/views.h"

#include "engine/fleet_list.h"
#include "common/json.h"
#include "local/local_client.h"
#include "common/output.h"

#include "address.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace quorvel::fleet {

namespace {

// How long a command waits for the agent's answer.
constexpr std::chrono::seconds answer_wait(10);
// The largest answer a command reads: a list of some hundred thousand bans.
constexpr std::size_t max_view_answer = 64U << 20U;

std::string number(std::int64_t n) { return std::to_string(n); }

std::string counts(const std::map<std::string, std::uint64_t>& by)
{
    json::object o;
    for (const auto& [key, n] : by)
        o.count(key, n);
    return o.str();
}

// The agent's answer to `verb`: its JSON text, after "ok ", with what it
// holds in `value`. Nothing after an error line; `status` is then the
// command's exit status.
std::optional<std::string> ask(const config& cfg, const std::string& verb, json::value& value,
                               int& status)
{
    std::string error;
    const std::optional<std::string> answer =
        ask_agent(cfg.socket, verb, error, answer_wait, max_view_answer);
    if (!answer) {
        say_error("tavro-fleet " + verb + ": " + error);
        status = 3;
        return std::nullopt;
    }
    std::optional<json::value> v;
    if (answer->rfind("ok ", 0) == 0)
        v = json::parse(answer->substr(3));
    if (!v) {
        say_error("tavro-fleet " + verb + ": the agent's answer is not understood: " +
                  answer->substr(0, 200));
        status = 1;
        return std::nullopt;
    }
    value = std::move(*v);
    return answer->substr(3);
}

// "1 entry", "2 entries".
std::string count_of(std::int64_t n, const char* one, const char* many)
{
    return number(n) + " " + (n == 1 ? one : many);
}

// A span of seconds as a person reads it: "59 s", "4 min 10 s", "3 h 2 min", "2 d 5 h".
std::string span(std::int64_t s)
{
    if (s < 60)
        return number(s) + " s";
    if (s < 3600)
        return number(s / 60) + " min " + number(s % 60) + " s";
    if (s < 86400)
        return number(s / 3600) + " h " + number(s % 3600 / 60) + " min";
    return number(s / 86400) + " d " + number(s % 86400 / 3600) + " h";
}

// The server's clock less this host's, in seconds with milliseconds.
std::string offset_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.3f s", seconds);
    return text;
}

// Aligned columns, two blanks apart; the last column is not padded.
std::string columns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            width.resize(std::max(width.size(), row.size()));
            width[i] = std::max(width[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i] + std::string(width[i] - row[i].size() + 2, ' ')
                                       : row[i];
        out += line + "\n";
    }
    return out;
}

// The table of a list answer.
void print_bans(const json::value& bans)
{
    std::vector<std::vector<std::string>> rows = {{"ADDRESS", "ORIGINS", "START", "END", "LEFT"}};
    for (const json::value& b : bans.items) {
        std::string origins;
        for (const json::value& o : b["origins"].items)
            origins += (origins.empty() ? "" : ",") + o.text;
        rows.push_back({b["address"].text, origins, b["start"].text, b["end"].text,
                        span(b["seconds_left"].integer())});
    }
    const std::size_t n = bans.items.size();
    std::cout << columns(rows) << count_of(static_cast<std::int64_t>(n), "ban", "bans")
              << " in force\n"
              << std::flush;
}

// A list: its JSON text as it is, or the table of what it holds.
void show_bans(const std::string& text, const json::value& bans, bool as_json)
{
    if (as_json)
        std::cout << text << "\n" << std::flush;
    else
        print_bans(bans);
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

int list_command(const config& cfg, bool as_json)
{
    int status = 0;
    json::value bans;
    const std::optional<std::string> text = ask(cfg, "list", bans, status);
    if (!text)
        return status;
    show_bans(*text, bans, as_json);
    return 0;
}

int fleet_list_command(const config& cfg, const std::string& password, bool as_json)
{
    std::string error;
    std::optional<fleet_bans> bans = read_fleet_bans(cfg, password, error);
    if (!bans) {
        say_error("tavro-fleet list --fleet: " + error);
        return 1;
    }
    const std::string text = list_answer(std::move(bans->in_force), bans->at);
    show_bans(text, json::parse(text).value_or(json::value{}), as_json);
    return 0;
}

int status_command(const config& cfg, bool as_json)
{
    int status = 0;
    json::value v;
    const std::optional<std::string> text = ask(cfg, "status", v, status);
    if (!text)
        return status;
    const bool current = v["engine"]["connected"].flag && v["outbox"]["entries"].integer() == 0;
    if (as_json) {
        std::cout << *text << "\n" << std::flush;
        return current ? 0 : 1;
    }
    const auto listed = [](const json::value& by) {
        std::string out;
        for (const auto& [key, n] : by.members)
            out += (out.empty() ? "" : ", ") + key + " " + number(n.integer());
        return out.empty() ? std::string("none") : out;
    };
    const json::value& e = v["engine"];
    const json::value& o = v["outbox"];
    const json::value& r = v["reconcile"];
    std::string engine_line =
        e["connected"].flag ? "connected to " + e["server"].text : "not connected";
    if (!e["connected"].flag && !e["last_error"].text.empty())
        engine_line += ": " + e["last_error"].text;
    engine_line += " (" + count_of(e["reconnects"].integer(), "reconnection", "reconnections") + ")";
    std::string outbox_line = count_of(o["entries"].integer(), "entry", "entries");
    if (o["oldest_seconds"].type == json::value::kind::number)
        outbox_line += ", the oldest " + span(o["oldest_seconds"].integer()) + " old";
    std::string pass_line = count_of(r["passes"].integer(), "pass", "passes");
    if (r["last"].type == json::value::kind::string)
        pass_line += "; the last at " + r["last"].text + " read " + number(r["read"].integer()) +
                     " messages up to stream sequence " + number(r["floor"].integer()) + ", " +
                     number(r["missed"].integer()) + " missed";
    if (!r["error"].text.empty())
        pass_line += "; the last failed: " + r["error"].text;
    const json::value& b = v["bans"];
    std::cout << columns({
                     {"host", v["host"].text},
                     {"running", span(v["running_seconds"].integer()) + " (since " +
                                     v["started"].text + ")"},
                     {"engine", engine_line},
                     {"outbox", outbox_line},
                     {"consumer", number(v["consumer"]["pending"].integer()) +
                                      " pending, ack floor " +
                                      number(v["consumer"]["ack_floor"].integer())},
                     {"reconcile", pass_line},
                     {"clock offset", offset_text(v["offset_seconds"].number)},
                     {"bans", number(b["local"].integer()) + " local, " +
                                  number(b["published"].integer()) + " published, " +
                                  number(b["applied"].integer()) + " applied from others"},
                     {"held", listed(v["held"])},
                     {"dropped", listed(v["dropped"])},
                     {"capped", listed(v["capped"])},
                 })
              << std::flush;
    return current ? 0 : 1;
}

}  // namespace quorvel::fleet
