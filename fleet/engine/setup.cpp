// tavro-fleet setup: the stream and a host's durable consumer, made or
// updated with an admin's credentials. Each is read first and compared with
// what setup makes: it is created when missing, left alone when it matches,
// and updated otherwise. A stream that keeps bans for another time (MaxAge)
// is refused unless asked for: one host's file would change every host's.
#include "engine/setup.h"

#include "engine/engine.h"
#include "common/output.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <vector>

namespace quorvel::fleet {

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::int64_t ns_per_min = 60 * ns_per_s;
// The consumer's ack wait: a message delivered to an agent that died before
// acking it goes to the next fetch after this.
constexpr std::int64_t ack_wait_s = 10;

// "10 min", "90 s", "1500 ms" or "no limit" (0) for a JetStream duration.
std::string duration_text(std::int64_t ns)
{
    if (ns == 0)
        return "no limit";
    if (ns % ns_per_min == 0)
        return std::to_string(ns / ns_per_min) + " min";
    if (ns % ns_per_s == 0)
        return std::to_string(ns / ns_per_s) + " s";
    return std::to_string(ns / 1000000) + " ms";
}

// A limit of the stream: the server gives -1 for none, where the client's
// defaults may hold 0.
std::string limit_text(std::int64_t limit)
{
    return limit > 0 ? std::to_string(limit) : "no limit";
}

std::string subjects_text(const char* const* subjects, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i == 0 ? "" : " ") + std::string(subjects[i] != nullptr ? subjects[i] : "");
    return text;
}

// The settings that differ between what the engine has and what setup makes,
// as ", changed: NAME OLD to NEW, ..."; empty when none does.
class changes {
public:
    void compare(const char* name, const std::string& had, const std::string& makes)
    {
        if (had != makes)
            text_ += std::string(text_.empty() ? ", changed: " : ", ") + name + " " + had + " to " +
                     makes;
    }
    void compare(const char* name, std::int64_t had, std::int64_t makes)
    {
        compare(name, std::to_string(had), std::to_string(makes));
    }
    [[nodiscard]] bool none() const { return text_.empty(); }
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

changes stream_changes(const jsStreamConfig& had, const jsStreamConfig& makes)
{
    changes c;
    c.compare("subjects", subjects_text(had.Subjects, had.SubjectsLen),
              subjects_text(makes.Subjects, makes.SubjectsLen));
    c.compare("storage", had.Storage == js_FileStorage ? "file" : "memory",
              makes.Storage == js_FileStorage ? "file" : "memory");
    c.compare("MaxAge", duration_text(had.MaxAge), duration_text(makes.MaxAge));
    c.compare("duplicates window", duration_text(had.Duplicates), duration_text(makes.Duplicates));
    c.compare("direct get", had.AllowDirect ? "on" : "off", makes.AllowDirect ? "on" : "off");
    c.compare("MaxMsgSize", limit_text(had.MaxMsgSize), limit_text(makes.MaxMsgSize));
    // The other limits that would drop bans before their time.
    c.compare("MaxMsgs", limit_text(had.MaxMsgs), limit_text(makes.MaxMsgs));
    c.compare("MaxBytes", limit_text(had.MaxBytes), limit_text(makes.MaxBytes));
    c.compare("MaxMsgsPerSubject", limit_text(had.MaxMsgsPerSubject), limit_text(makes.MaxMsgsPerSubject));
    c.compare("replicas", had.Replicas, makes.Replicas);
    return c;
}

changes consumer_changes(const jsConsumerConfig& had, const jsConsumerConfig& makes)
{
    changes c;
    c.compare("filter", had.FilterSubject != nullptr ? had.FilterSubject : "",
              makes.FilterSubject != nullptr ? makes.FilterSubject : "");
    c.compare("ack policy", had.AckPolicy, makes.AckPolicy);
    c.compare("deliver policy", had.DeliverPolicy, makes.DeliverPolicy);
    c.compare("ack wait", duration_text(had.AckWait), duration_text(makes.AckWait));
    c.compare("MaxAckPending", had.MaxAckPending, makes.MaxAckPending);
    c.compare("replicas", had.Replicas, makes.Replicas);
    return c;
}

// The line of a call's failure; false.
bool failed(const std::string& what, natsStatus s, jsErrCode code)
{
    say_error("setup: " + what + ": " + status_text(s, code));
    return false;
}

// The line of a create or an update: what was done, or why it failed.
bool report(const std::string& what, natsStatus s, jsErrCode code, const std::string& done)
{
    if (s != NATS_OK)
        return failed(what, s, code);
    say("setup: " + what + done);
    return true;
}

// The stream as setup makes it: created, left alone or updated. A stream
// with another MaxAge is updated only with `resize`.
bool setup_stream(jsCtx* js, const config& cfg, bool resize)
{
    const std::int64_t max_age = static_cast<std::int64_t>(cfg.minutes) * ns_per_min;
    const char* subjects[] = {stream_subjects().c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg.stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.AllowDirect = true;  // the reads of reconciliation, by sequence
    sc.Storage = js_FileStorage;
    sc.MaxAge = max_age;
    sc.Duplicates = std::min<std::int64_t>(max_age, 120 * ns_per_s);
    // Room for a payload over the agents' own limit, which they refuse.
    sc.MaxMsgSize = 1024;
    // Each host publishes on a subject of its own: a host that floods pushes
    // out its own oldest messages, and the store stays within the hosts
    // times this times a message's size.
    sc.MaxMsgsPerSubject = cfg.keep_per_host;
    sc.Discard = js_DiscardOld;
    sc.Replicas = cfg.replicas;
    const std::string what = "stream " + cfg.stream;
    const std::string made = " (" + stream_subjects() + ", MaxAge " + duration_text(max_age) + ")";

    jsStreamInfo* si = nullptr;
    auto code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, cfg.stream.c_str(), nullptr, &code);
    const stream_info_ptr existing(si);
    changes c;
    if (s == NATS_OK) {
        const jsStreamConfig& had = *existing->Config;
        if (had.MaxAge != max_age && !resize) {
            say_error("setup: " + what + " keeps bans for " + duration_text(had.MaxAge) +
                      " (MaxAge), this file says minutes = " + std::to_string(cfg.minutes) +
                      "; run setup with --resize to change the fleet's ban length");
            return false;
        }
        c = stream_changes(had, sc);
        if (c.none()) {
            say("setup: " + what + " unchanged" + made);
            return true;
        }
    } else if (s != NATS_NOT_FOUND) {
        return failed(what, s, code);
    }
    si = nullptr;
    code = static_cast<jsErrCode>(0);
    s = existing ? js_UpdateStream(&si, js, &sc, nullptr, &code)
                 : js_AddStream(&si, js, &sc, nullptr, &code);
    const stream_info_ptr done(si);
    return report(what, s, code, existing ? " updated" + made + c.text() : " created" + made);
}

// The host's durable consumer: created, left alone or updated.
bool setup_consumer(jsCtx* js, const config& cfg)
{
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg.host.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    cc.FilterSubject = stream_subjects().c_str();
    cc.AckWait = ack_wait_s * ns_per_s;
    cc.MaxAckPending = 1024;
    cc.Replicas = cfg.replicas;
    const std::string what = "consumer " + cfg.host + " on " + cfg.stream;

    jsConsumerInfo* ci = nullptr;
    auto code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, js, cfg.stream.c_str(), cfg.host.c_str(), nullptr, &code);
    const consumer_info_ptr existing(ci);
    changes c;
    if (s == NATS_OK) {
        c = consumer_changes(*existing->Config, cc);
        if (c.none()) {
            say("setup: " + what + " unchanged");
            return true;
        }
    } else if (s != NATS_NOT_FOUND) {
        return failed(what, s, code);
    }
    ci = nullptr;
    code = static_cast<jsErrCode>(0);
    s = existing ? js_UpdateConsumer(&ci, js, cfg.stream.c_str(), &cc, nullptr, &code)
                 : js_AddConsumer(&ci, js, cfg.stream.c_str(), &cc, nullptr, &code);
    const consumer_info_ptr made(ci);
    return report(what, s, code, existing ? " updated" + c.text() : std::string(" created"));
}

}  // namespace

bool setup(const config& cfg, const std::string& password, bool resize)
{
    options_ptr opts = make_options(cfg, password, false);
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts.get());
    const connection_ptr conn(nc);
    if (s != NATS_OK) {
        say_error("setup: cannot connect: " + status_text(s));
        return false;
    }
    jsCtx* j = nullptr;
    s = natsConnection_JetStream(&j, conn.get(), nullptr);
    const jetstream_ptr js(j);
    if (s != NATS_OK) {
        say_error("setup: JetStream context: " + status_text(s));
        return false;
    }
    return setup_stream(js.get(), cfg, resize) && setup_consumer(js.get(), cfg);
}

}  // namespace quorvel::fleet
