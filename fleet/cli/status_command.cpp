// tavro-fleet status: how the running agent stands, as it answers the
// socket's `status`; one line of JSON with --json, or a table.
#include "cli/cli.h"

#include "cli/table.h"
#include "cli/view_answer.h"
#include "common/json.h"
#include "tavro_fleet.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace quorvel::fleet::cli {

namespace {

// The server's clock less this host's, in seconds with milliseconds.
std::string offset_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.3f s", seconds);
    return text;
}

}  // namespace

int show_status(const invocation& call)
{
    const bool as_json = call.has("--json");
    int status = done;
    const std::optional<view_answer> answer = ask_view(read_config(call.config), "status", status);
    if (!answer)
        return status;
    const json::value& v = answer->value;
    const bool current = v["engine"]["connected"].flag && v["outbox"]["entries"].integer() == 0;
    if (as_json) {
        std::cout << answer->text << "\n" << std::flush;
        return current ? done : not_done;
    }
    const auto listed = [](const json::value& by) {
        std::string out;
        for (const auto& [key, n] : by.members)
            out += (out.empty() ? "" : ", ") + key + " " + std::to_string(n.integer());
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
        pass_line += "; the last at " + r["last"].text + " read " +
                     std::to_string(r["read"].integer()) + " messages up to stream sequence " +
                     std::to_string(r["floor"].integer()) + ", " +
                     std::to_string(r["missed"].integer()) + " missed";
    if (!r["error"].text.empty())
        pass_line += "; the last failed: " + r["error"].text;
    const json::value& b = v["bans"];
    std::cout << columns({
                     {"host", v["host"].text},
                     {"firewall", v["firewall"].text},
                     {"running", span(v["running_seconds"].integer()) + " (since " +
                                     v["started"].text + ")"},
                     {"engine", engine_line},
                     {"outbox", outbox_line},
                     {"consumer", std::to_string(v["consumer"]["pending"].integer()) +
                                      " pending, ack floor " +
                                      std::to_string(v["consumer"]["ack_floor"].integer())},
                     {"reconcile", pass_line},
                     {"clock offset", offset_text(v["offset_seconds"].number)},
                     {"bans", std::to_string(b["local"].integer()) + " local, " +
                                  std::to_string(b["published"].integer()) + " published, " +
                                  std::to_string(b["applied"].integer()) +
                                  " applied from others"},
                     {"held", listed(v["held"])},
                     {"dropped", listed(v["dropped"])},
                     {"capped", listed(v["capped"])},
                 })
              << std::flush;
    return current ? done : not_done;
}

}  // namespace quorvel::fleet::cli
