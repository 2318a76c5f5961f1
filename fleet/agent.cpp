// The fleet agent: the connection to the engine, the publisher thread with
// its outbox, the consumer thread that applies the other hosts' bans, and
// the stream and consumer set-up.
#include "tavro_fleet.h"

#include "nats_handles.h"
#include "outbox.h"
#include "output.h"
#include "reconcile.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace quorvel::fleet {

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
// How far in the future a received start may lie, after the conversion to
// this host's clock, before it is refused: one-way delays and the
// whole-second rounding stay well below it.
constexpr std::int64_t future_tolerance_s = 30;
// A payload's START against the server's time of the message: the origin's
// clock may be off by this much (either way) before the field is refused.
constexpr std::int64_t start_plausible_s = 86400;
// How long a publication waits for the server's acknowledgement.
constexpr std::int64_t publish_wait_ms = 2000;
// The consumer's ack wait: a message delivered to an agent that died before
// acking it goes to the next fetch after this.
constexpr std::int64_t ack_wait_s = 10;

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

bool same_records(const std::vector<_ban>& a, const std::vector<_ban>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const _ban& x, const _ban& y) {
               return x.ip == y.ip && x.start == y.start;
           });
}

// Prints what the server said; the same line again only after a minute, since
// a refused fetch or publish repeats with every retry.
void on_error(natsConnection* nc, natsSubscription* /*sub*/, natsStatus err, void* /*closure*/)
{
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> printed;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    const std::string line =
        "engine: " + std::string(natsStatus_GetText(err)) +
        (text != nullptr && *text != '\0' ? std::string(": ") + text : std::string());
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = printed.find(line);
        if (it != printed.end() && now - it->second < std::chrono::minutes(1))
            return;
        printed[line] = now;
    }
    say_error(line);
}

// The connection's callbacks take no closure: the client library may call
// them on its own thread after the connection's owner is gone.
void on_disconnected(natsConnection* /*nc*/, void* /*closure*/)
{
    say("engine: disconnected");
}

void on_connected(natsConnection* nc, void* /*closure*/)
{
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    say("engine: connected to " + std::string(url));
}

// Options for a connection of `cfg` with `user` and `password`.
options_ptr make_options(const config& cfg, const std::string& password, bool retry_in_background)
{
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK)
        throw std::runtime_error("cannot create the engine client's options");
    options_ptr opts(raw);
    std::vector<const char*> urls(cfg.servers.size());
    std::transform(cfg.servers.begin(), cfg.servers.end(), urls.begin(),
                   [](const std::string& u) { return u.c_str(); });
    natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
        s = natsOptions_SetUserInfo(opts.get(), cfg.user.c_str(), password.c_str());
    if (s == NATS_OK && !cfg.ca.empty())
        s = natsOptions_LoadCATrustedCertificates(opts.get(), cfg.ca.c_str());
    if (s == NATS_OK && !cfg.ca.empty())
        s = natsOptions_SetSecure(opts.get(), true);
    // The host's user may subscribe to replies under its own prefix only.
    const std::string inbox = "_INBOX_" + cfg.user;
    if (s == NATS_OK)
        s = natsOptions_SetCustomInboxPrefix(opts.get(), inbox.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(opts.get(), on_error, nullptr);
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts.get(), 2000);
    if (s == NATS_OK && retry_in_background) {
        s = natsOptions_SetMaxReconnect(opts.get(), -1);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectWait(opts.get(), 500);
        // A link that drops packets gives no error: two pings unanswered,
        // 5 s apart, count as a lost server, so the agent goes to another.
        if (s == NATS_OK)
            s = natsOptions_SetPingInterval(opts.get(), 5000);
        if (s == NATS_OK)
            s = natsOptions_SetMaxPingsOut(opts.get(), 2);
        if (s == NATS_OK)
            s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, on_connected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(opts.get(), on_connected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, nullptr);
    }
    if (s != NATS_OK)
        throw std::runtime_error("engine client options: " + status_text(s));
    return opts;
}

}  // namespace

struct agent::impl {
    impl(const config& c, const std::string& password, tavro& m);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    void ticker_loop();
    void publisher_loop();
    void consumer_loop();
    // Publishes one ban; false when it has to wait in the outbox.
    bool publish(const _ban& b, bool quiet);
    // `sweep_seq`: the stream sequence of a message that a reconciliation
    // pass found, which is applied quietly when it passes, never acked.
    void handle(message_ptr msg, bool caught_up, std::uint64_t sweep_seq = 0);
    // A reconciliation pass, on the consumer thread, through read_afresh
    // (reconcile.h).
    void reconcile_pass();
    // Acks `msg`; prints a line when the ack fails (the message then comes again).
    static void ack(natsMsg* msg, const std::string& subject);
    // The cap: whether a ban from `origin` may be applied now.
    bool within_cap(const std::string& origin);
    void report_caps(bool all);

    const config cfg;
    tavro& manager;
    const std::int64_t length_s;
    const std::string outbox_path;

    // Destroyed in reverse order: the context, then the connection, then
    // the options.
    options_ptr opts;
    connection_ptr conn;
    jetstream_ptr js;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::vector<_ban> fresh;   // guarded by queue_mutex: local bans not yet taken up
    bool stopping = false;     // guarded by queue_mutex
    // Counted by the ticker thread every tick_ms, guarded by queue_mutex: the
    // other threads' timed waits count ticks. A relative sleep is immune to
    // steps of the wall clock, and an accelerated clock (libfaketime, in the
    // tests) speeds it up as it speeds up the manager's sweeper; a condition
    // variable's own timed wait has neither property on both clocks.
    static constexpr int tick_ms = 100;
    std::uint64_t ticks = 0;

    // The publisher thread's own: what waits to be sent, and what the file holds.
    std::vector<_ban> pending;
    std::vector<_ban> filed;
    // The random part of the message id of each ban not yet sent, by its
    // message_id.
    std::map<std::string, std::string> tokens;
    std::random_device random_source;

    // This host's clock against the server's: server time minus local time,
    // in nanoseconds, from the latest message seen live (0 before any).
    std::mutex clock_mutex;
    std::int64_t offset_ns = 0;                     // guarded by clock_mutex
    std::map<std::string, std::int64_t> sent_at;    // guarded by clock_mutex: own ids, local ns

    // The consumer thread's own: the cap's counts per origin.
    struct origin_count {
        std::chrono::steady_clock::time_point window{};
        unsigned int applied = 0;
        std::uint64_t unreported = 0;
        std::uint64_t dropped = 0;
        std::chrono::steady_clock::time_point reported{};
        bool ever_reported = false;
    };
    std::map<std::string, origin_count> caps;

    // What the manager holds (any thread), the stream sequences the durable
    // consumer handed over (kept only when passes run, and trimmed by them),
    // and the clock of the passes (consumer thread).
    coverage applied;
    std::set<std::uint64_t> seen;
    reconcile_clock passes;
    std::uint64_t found = 0;  // missed bans that passes applied
    std::string pass_error;   // the last failed pass's, printed once

    std::thread ticker;
    std::thread publisher;
    std::thread consumer;
};

agent::impl::impl(const config& c, const std::string& password, tavro& m)
    : cfg(c), manager(m), length_s(static_cast<std::int64_t>(c.minutes) * 60),
      outbox_path(c.database + ".outbox"), opts(make_options(c, password, true)),
      passes(c.reconcile)
{
    for (const _ban& b : ban_file::read(cfg.database))
        applied.note(b.ip, b.start + length_s);
    pending = outbox::read(outbox_path);
    filed = pending;
    // The manager removes its own file's; these are named after the outbox.
    outbox::remove_stale_temp_files(outbox_path);
    if (!pending.empty())
        say("outbox: " + std::to_string(pending.size()) + " publications from " + outbox_path);

    natsConnection* nc = nullptr;
    const natsStatus s = natsConnection_Connect(&nc, opts.get());
    conn.reset(nc);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)
        throw std::runtime_error("engine connection: " + status_text(s));
    if (s == NATS_NOT_YET_CONNECTED)
        say("engine: not reachable yet, retrying in the background");
    else
        on_connected(conn.get(), nullptr);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    jsCtx* j = nullptr;
    const natsStatus js_status = natsConnection_JetStream(&j, conn.get(), &jo);
    js.reset(j);
    if (js_status != NATS_OK)
        throw std::runtime_error("JetStream context: " + status_text(js_status));
    try {
        ticker = std::thread([this] { ticker_loop(); });
        publisher = std::thread([this] { publisher_loop(); });
        consumer = std::thread([this] { consumer_loop(); });
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(queue_mutex);
            stopping = true;
        }
        queue_cv.notify_all();
        for (std::thread* t : {&consumer, &publisher, &ticker})
            if (t->joinable())
                t->join();
        throw;
    }
}

void agent::impl::ticker_loop()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
        {
            const std::lock_guard<std::mutex> lock(queue_mutex);
            if (stopping)
                return;
            ++ticks;
        }
        queue_cv.notify_all();
    }
}

agent::impl::~impl()
{
    {
        const std::lock_guard<std::mutex> lock(queue_mutex);
        stopping = true;
    }
    queue_cv.notify_all();
    publisher.join();
    consumer.join();
    ticker.join();
    report_caps(true);
}

bool agent::impl::publish(const _ban& b, bool quiet)
{
    if (natsConnection_Status(conn.get()) != NATS_CONN_STATUS_CONNECTED)
        return false;
    const ban_message m{b.ip, b.start, std::max<std::int64_t>(0, now_s() - b.start)};
    const std::string payload = payload_of(m);
    const std::string ban_id = message_id(cfg.host, b.ip, b.start);
    // The server drops an id it has seen within its duplicate window on any
    // subject: a token of this ban's own, which no other host can know
    // before the message is stored, keeps another host from taking the id
    // first. A retry of the ban uses the same one.
    std::string& token = tokens[ban_id];
    if (token.empty()) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", random_source(), random_source());
        token = hex;
    }
    const std::string id = ban_id + "/" + token;
    const std::string subject = subject_of(cfg.host);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = publish_wait_ms;
    {
        const std::lock_guard<std::mutex> lock(clock_mutex);
        sent_at[ban_id] = now_ns();
    }
    jsPubAck* raw = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_Publish(&raw, js.get(), subject.c_str(), payload.data(),
                                    static_cast<int>(payload.size()), &po, &code);
    const pub_ack_ptr pub_ack(raw);
    if (s != NATS_OK) {
        if (!quiet)
            say_error("publish of " + b.ip + " on " + subject + " failed: " + status_text(s, code) +
                      "; it waits in the outbox");
        const std::lock_guard<std::mutex> lock(clock_mutex);
        sent_at.erase(ban_id);
        return false;
    }
    tokens.erase(ban_id);
    return true;
}

// Takes up new local bans, drops those that have ended, sends what it can
// in the order of the bans, and keeps the file equal to what is left. A
// publication is tried at once; the file is written only for what could not
// be sent, so a ban with the engine up costs no file write.
void agent::impl::publisher_loop()
{
    bool last_failed = false;
    for (;;) {
        std::size_t taken = 0;  // the fresh bans at the end of `pending`
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            const std::uint64_t until = ticks + 1000 / tick_ms;
            queue_cv.wait(lock, [&] { return stopping || !fresh.empty() || ticks >= until; });
            taken = fresh.size();
            pending.insert(pending.end(), fresh.begin(), fresh.end());
            fresh.clear();
            if (stopping) {
                // What was not sent stays on file for the next start.
                if (!same_records(pending, filed) && !outbox::write(outbox_path, pending))
                    say_error("outbox: cannot write " + outbox_path);
                break;
            }
        }
        const std::int64_t now = now_s();
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const _ban& b) {
                                         const bool ended = b.start + length_s <= now;
                                         if (ended)
                                             tokens.erase(message_id(cfg.host, b.ip, b.start));
                                         return ended;
                                     }),
                      pending.end());
        std::size_t sent = 0;
        while (sent < pending.size()) {
            const bool from_file =
                std::any_of(filed.begin(), filed.end(), [&](const _ban& f) {
                    return f.ip == pending[sent].ip && f.start == pending[sent].start;
                });
            if (!publish(pending[sent], last_failed && from_file)) {
                // The fresh bans among those left say that they wait.
                for (std::size_t i = std::max(sent, pending.size() - taken); i < pending.size(); ++i)
                    say("outbox: " + pending[i].ip + " waits for the engine");
                break;
            }
            if (from_file)
                say("outbox: sent " + pending[sent].ip);
            ++sent;
        }
        last_failed = sent < pending.size();
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
        if (!same_records(pending, filed)) {
            if (outbox::write(outbox_path, pending))
                filed = pending;
            else
                say_error("outbox: cannot write " + outbox_path);
        }
        {
            // Own ids whose message did not come back within the ban length.
            const std::lock_guard<std::mutex> lock(clock_mutex);
            const std::int64_t old = now_ns() - length_s * ns_per_s;
            for (auto it = sent_at.begin(); it != sent_at.end();)
                it = it->second < old ? sent_at.erase(it) : std::next(it);
        }
    }
}

void agent::impl::consumer_loop()
{
    subscription_ptr sub;
    std::string last_error;
    // Caught up: the consumer had nothing pending when `quiet_at` (steady
    // clock) was read, and this thread has been fetching since, on the same
    // connection. A message fetched within `listening` of that moment is
    // live; one fetched later, or over a new connection, may have waited for
    // a thread or a link that was not there (a pass, a stopped or starved
    // process, a link that hung until the client gave it up) and says
    // nothing of the clocks.
    using steady = std::chrono::steady_clock;
    constexpr int fetch_wait_ms = 1000;
    constexpr auto listening = std::chrono::milliseconds(fetch_wait_ms + 500);
    bool caught_up = false;
    steady::time_point quiet_at;
    std::uint64_t quiet_link = 0;  // reconnects_of at quiet_at
    const auto stop_requested = [this] {
        const std::lock_guard<std::mutex> lock(queue_mutex);
        return stopping;
    };
    const auto pause = [this](int ms) {
        std::unique_lock<std::mutex> lock(queue_mutex);
        const std::uint64_t until = ticks + static_cast<std::uint64_t>(ms / tick_ms);
        queue_cv.wait(lock, [&] { return stopping || ticks >= until; });
    };
    const auto report = [&last_error](const std::string& what) {
        if (what != last_error)
            say_error(what);
        last_error = what;
    };
    while (!stop_requested()) {
        report_caps(false);
        passes.reconnected(reconnects_of(conn.get()));
        if (sub && passes.due())
            reconcile_pass();
        if (!sub) {
            if (natsConnection_Status(conn.get()) != NATS_CONN_STATUS_CONNECTED) {
                pause(200);
                continue;
            }
            jsSubOptions so;
            jsSubOptions_Init(&so);
            so.Stream = cfg.stream.c_str();
            so.Consumer = cfg.host.c_str();
            so.ManualAck = true;
            natsSubscription* raw = nullptr;
            auto code = static_cast<jsErrCode>(0);
            const natsStatus s = js_PullSubscribe(&raw, js.get(), "tavro.bans.>",
                                                  cfg.host.c_str(), nullptr, &so, &code);
            sub.reset(raw);
            if (s != NATS_OK) {
                sub.reset();
                report("consumer " + cfg.host + " on stream " + cfg.stream +
                       ": " + status_text(s, code) + " (was tavro-fleet setup run?)");
                pause(1000);
                continue;
            }
            // A consumer with nothing pending is caught up from the start:
            // the first ban it gets is live, and sets the clock's offset.
            jsConsumerInfo* raw_info = nullptr;
            code = static_cast<jsErrCode>(0);
            const natsStatus is = js_GetConsumerInfo(&raw_info, js.get(), cfg.stream.c_str(),
                                                     cfg.host.c_str(), nullptr, &code);
            const consumer_info_ptr info(raw_info);
            caught_up = is == NATS_OK && info->NumPending == 0 && info->NumAckPending == 0;
            quiet_at = steady::now();
            quiet_link = reconnects_of(conn.get());
            say("consumer " + cfg.host + " on stream " + cfg.stream + ": fetching");
            last_error.clear();
        }
        message_list list;
        auto code = static_cast<jsErrCode>(0);
        const steady::time_point asked = steady::now();
        const std::uint64_t link = reconnects_of(conn.get());
        const natsStatus s =
            natsSubscription_Fetch(list.get(), sub.get(), 64, fetch_wait_ms, &code);
        const steady::time_point back = steady::now();
        const std::uint64_t link_back = reconnects_of(conn.get());
        if (s == NATS_TIMEOUT) {
            // Nothing came; but a fetch that took well over its wait, or
            // that a reconnection cut, was not listening all along.
            caught_up = back - asked < listening && link_back == link;
            quiet_at = back;
            quiet_link = link_back;
            continue;
        }
        if (s != NATS_OK) {
            report("fetch from consumer " + cfg.host + ": " + status_text(s, code));
            if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED)
                sub.reset();
            caught_up = false;
            pause(200);
            continue;
        }
        last_error.clear();
        const bool live = caught_up && back - quiet_at < listening && link_back == quiet_link;
        for (int i = 0; i < list.size(); ++i)
            handle(list.take(i), live);
        caught_up = false;
    }
}

void agent::impl::ack(natsMsg* msg, const std::string& subject)
{
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = natsMsg_AckSync(msg, nullptr, &code);
    if (s != NATS_OK)
        say_error("ack of a message on " + subject + " failed: " + status_text(s, code) +
                  "; it will come again");
}

// Every check before the manager sees anything: the subject names the origin,
// the payload is exactly "ADDRESS START WAITED", the start converted to this
// host's clock is neither in the future nor over, the address is not on the
// allow list, the origin is within its cap. A message that fails is acked
// and dropped with one line naming its subject.
void agent::impl::handle(message_ptr msg, bool caught_up, std::uint64_t sweep_seq)
{
    const bool sweeping = sweep_seq != 0;
    const std::int64_t received_ns = now_ns();
    const char* raw_subject = natsMsg_GetSubject(msg.get());
    const std::string subject = raw_subject != nullptr ? raw_subject : "";
    // The subject is printed; keep it to printable ASCII and a sane length.
    std::string shown = subject.substr(0, 128);
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    const auto done = [&] {
        if (!sweeping)
            ack(msg.get(), shown);
    };
    // A pass meets the messages the durable consumer dropped again: quietly.
    const auto drop = [&](const std::string& why) {
        if (!sweeping)
            say_error("dropped a message on " + shown + ": " + why);
        done();
    };
    jsMsgMetaData* raw_meta = nullptr;
    const natsStatus ms = natsMsg_GetMetaData(&raw_meta, msg.get());
    const metadata_ptr meta(raw_meta);
    if (ms != NATS_OK) {
        drop("no JetStream metadata");
        return;
    }
    if (!sweeping && cfg.reconcile != 0)
        seen.insert(meta->Sequence.Stream);
    const std::optional<std::string> origin = origin_of(subject);
    if (!origin) {
        drop("not a ban subject tavro.bans.HOST");
        return;
    }
    const std::int64_t server_ns = meta->Timestamp;
    // Seen live: the consumer had nothing left at the previous fetch, and
    // this is the last message of the batch, delivered for the first time.
    const bool live = caught_up && meta->NumPending == 0 && meta->NumDelivered == 1;
    const char* data = natsMsg_GetData(msg.get());
    const int size = natsMsg_GetDataLength(msg.get());
    const std::string payload(data != nullptr ? data : "",
                              data != nullptr ? static_cast<std::size_t>(std::max(size, 0)) : 0);

    if (*origin == cfg.host) {
        // One of ours, back: skipped, and the best clock sample there is,
        // since this host knows when it sent it.
        std::string why;
        const std::optional<ban_message> m = parse_payload(payload, why);
        if (m) {
            const std::lock_guard<std::mutex> lock(clock_mutex);
            const auto it = sent_at.find(message_id(cfg.host, m->address, m->start));
            if (it != sent_at.end()) {
                offset_ns = server_ns - it->second;
                sent_at.erase(it);
            }
        }
        done();
        return;
    }
    std::int64_t offset = 0;
    {
        const std::lock_guard<std::mutex> lock(clock_mutex);
        if (live && !sweeping)
            offset_ns = server_ns - received_ns;
        offset = offset_ns;
    }
    std::string why;
    const std::optional<ban_message> m = parse_payload(payload, why);
    if (!m) {
        drop(why);
        return;
    }
    const std::int64_t server_s = server_ns / ns_per_s;
    if (m->start > server_s + start_plausible_s ||
        m->start + m->waited + start_plausible_s < server_s) {
        drop("START " + std::to_string(m->start) + " is more than a day from the server's time " +
             std::to_string(server_s));
        return;
    }
    const std::int64_t start = (server_ns - offset) / ns_per_s - m->waited;
    const std::int64_t now = received_ns / ns_per_s;
    if (start > now + future_tolerance_s) {
        drop("the ban starts " + std::to_string(start - now) + " s in the future on this clock");
        return;
    }
    if (start + length_s <= now) {
        drop("the ban of " + m->address + " ended " + std::to_string(now - start - length_s) +
             " s ago on this clock");
        return;
    }
    if (cfg.allow.contains(m->address)) {
        if (!sweeping)
            say("not applied: " + m->address + " from " + *origin + " is on the allow list");
        done();
        return;
    }
    const std::int64_t end = std::min(start, now) + length_s;
    if (applied.covers(m->address, end)) {
        // Delivered again (an ack lost to a failover), or banned here already
        // for as long: a second record would add nothing.
        if (!sweeping)
            say("already banned here: " + m->address + " from " + *origin);
        done();
        return;
    }
    if (!within_cap(*origin)) {
        done();
        return;
    }
    // With a record of the address held here, ufw skips the rule that is in
    // force already, so the manager's false is what a second record gets.
    const bool beside = applied.held(m->address, now);
    const bool ok = manager.ban_since(m->address, std::min(start, now));
    applied.note(m->address, end);
    const std::string how = ok || beside ? "" : " (the firewall or the file failed)";
    const std::string held_here = !ok && beside ? ", beside a ban of it held here" : "";
    if (sweeping) {
        ++found;
        say("reconcile: applied" + how + " " + m->address + " from " + *origin + held_here +
            ", which consumer " + cfg.host + " missed (stream sequence " +
            std::to_string(sweep_seq) + "), ends in " + std::to_string(end - now) + " s");
    } else {
        say("applied" + how + " " + m->address + " from " + *origin + held_here + ", ends in " +
            std::to_string(end - now) + " s");
    }
    done();
}

void agent::impl::reconcile_pass()
{
    pass_figures f;
    std::string error;
    const std::uint64_t before = found;
    const bool ok = read_afresh(
        js.get(), cfg, seen,
        [this](message_ptr m, std::uint64_t seq) { handle(std::move(m), false, seq); }, f, error);
    if (!ok) {
        if (error != pass_error)
            say_error("reconcile: " + error + "; tried again in a few seconds");
        pass_error = error;
        passes.failed();
        return;
    }
    pass_error.clear();
    passes.ran();
    say("reconcile: read " + std::to_string(f.read) + " messages up to stream sequence " +
        std::to_string(f.floor) + ", " + std::to_string(found - before) + " missed (" +
        std::to_string(found) + " in all)");
}

bool agent::impl::within_cap(const std::string& origin)
{
    const auto now = std::chrono::steady_clock::now();
    origin_count& c = caps[origin];
    if (c.applied == 0 || now - c.window >= std::chrono::minutes(1)) {
        c.window = now;
        c.applied = 0;
    }
    if (c.applied < cfg.rate) {
        ++c.applied;
        return true;
    }
    ++c.unreported;
    ++c.dropped;
    if (!c.ever_reported) {
        report_caps(false);
    }
    return false;
}

// One line a minute per origin that went over its cap, with the count since
// the last line; `all` prints what is left regardless of the minute.
void agent::impl::report_caps(bool all)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& [origin, c] : caps) {
        if (c.unreported == 0)
            continue;
        if (!all && c.ever_reported && now - c.reported < std::chrono::minutes(1))
            continue;
        say_error("cap: dropped " + std::to_string(c.unreported) + " bans from " + origin +
                  " over its rate of " + std::to_string(cfg.rate) + " a minute (" +
                  std::to_string(c.dropped) + " in all)");
        c.unreported = 0;
        c.reported = now;
        c.ever_reported = true;
    }
}

agent::agent(const config& cfg, const std::string& password, tavro& manager)
    : impl_(std::make_unique<impl>(cfg, password, manager))
{
}

agent::~agent() = default;

agent::result agent::ban(const std::string& address)
{
    if (!is_address(address))
        return result::no_address;
    if (impl_->cfg.allow.contains(address)) {
        say("refused: " + address + " is on the allow list");
        return result::allowed;
    }
    const std::int64_t start = now_s();
    const bool ok = impl_->manager.ban(address);
    impl_->applied.note(address, start + impl_->length_s);
    // The manager records ::ffff:a.b.c.d as a.b.c.d; the fleet hears the same.
    std::string recorded = address;
    if (recorded.rfind("::ffff:", 0) == 0 && recorded.find('.') != std::string::npos &&
        is_address(recorded.substr(7)))
        recorded = recorded.substr(7);
    {
        const std::lock_guard<std::mutex> lock(impl_->queue_mutex);
        impl_->fresh.push_back({recorded, start});
    }
    impl_->queue_cv.notify_all();
    return ok ? result::banned : result::not_banned;
}

std::string agent::answer(result r, const std::string& address)
{
    switch (r) {
    case result::banned:
        return "banned " + address;
    case result::not_banned:
        return "not banned: the firewall or the ban file failed for " + address +
               " (it stays recorded and is lifted on time)";
    case result::no_address:
        return "not banned: not an IPv4 or IPv6 address literal";
    case result::allowed:
        return "not banned: " + address + " is on the allow list";
    }
    return "not banned";
}

bool setup(const config& cfg, const std::string& password)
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

    const std::int64_t max_age = static_cast<std::int64_t>(cfg.minutes) * 60 * ns_per_s;
    const char* subjects[] = {"tavro.bans.>"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg.stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.MaxAge = max_age;
    sc.Duplicates = std::min<std::int64_t>(max_age, 120 * ns_per_s);
    // Room for a payload over the agents' own limit, which they refuse.
    sc.MaxMsgSize = 1024;
    sc.Replicas = cfg.replicas;
    jsStreamInfo* si = nullptr;
    auto code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js.get(), &sc, nullptr, &code);
    stream_info_ptr added(si);
    const char* done = "created";
    if (s != NATS_OK && code == JSStreamNameExistErr) {
        si = nullptr;
        s = js_UpdateStream(&si, js.get(), &sc, nullptr, &code);
        added.reset(si);
        done = "updated";
    }
    if (s != NATS_OK) {
        say_error("setup: stream " + cfg.stream + ": " + status_text(s, code));
        return false;
    }
    say("setup: stream " + cfg.stream + " " + done + " (tavro.bans.>, MaxAge " +
        std::to_string(cfg.minutes) + " min)");

    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg.host.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    cc.FilterSubject = "tavro.bans.>";
    cc.AckWait = ack_wait_s * ns_per_s;
    cc.MaxAckPending = 1024;
    cc.Replicas = cfg.replicas;
    jsConsumerInfo* ci = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js.get(), cfg.stream.c_str(), &cc, nullptr, &code);
    consumer_info_ptr consumer(ci);
    done = "created";
    if (s != NATS_OK) {
        ci = nullptr;
        code = static_cast<jsErrCode>(0);
        s = js_UpdateConsumer(&ci, js.get(), cfg.stream.c_str(), &cc, nullptr, &code);
        consumer.reset(ci);
        done = "updated";
    }
    if (s != NATS_OK) {
        say_error("setup: consumer " + cfg.host + ": " + status_text(s, code));
        return false;
    }
    say("setup: consumer " + cfg.host + " on " + cfg.stream + " " + done);
    return true;
}

}  // namespace quorvel::fleet
