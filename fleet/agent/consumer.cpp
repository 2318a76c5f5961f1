// The fetch loop of the host's durable consumer.
#include "agent/consumer.h"

#include "common/output.h"
#include "wire/fleet_wire.h"

#include <vector>

namespace quorvel::fleet {

namespace {

// How long an ack waits for the server's answer.
constexpr int ack_wait_ms = 500;

// The most messages a fetch takes. On the nftables path a fetched batch is
// one transaction and one rewrite, so a burst of thousands is applied in few
// of them (half the consumer's 1024 unacked at most). On the ufw path each
// ban is a command of a fifth of a second or more, and a batch's acks go out
// after its last ban: the server sends again what is not acked within its
// ack wait (10 s), found held here then.
int fetch_size(firewall_path path)
{
    return path == firewall_path::nftables ? 512 : 64;
}

// The messages up to `batch`: those that come within the fetch's wait, or,
// when it does not wait, those the server has now.
natsStatus fetch(message_list& list, natsSubscription* sub, int batch, bool waits,
                 jsErrCode& code)
{
    if (waits)
        return natsSubscription_Fetch(list.get(), sub, batch, live_window::fetch_wait_ms, &code);
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = batch;
    request.NoWait = true;
    // The server answers at once with what it holds, and holds an empty
    // answer for 5 ms: a pass pays that once a slice of 50 ms. An answer
    // that comes later, over a slow link, waits in the subscription for the
    // next fetch.
    request.Expires = 5000000;
    return natsSubscription_FetchRequest(list.get(), sub, &request);
}

}  // namespace

consumer::consumer(const config& cfg, inbound& in, rate_cap& cap, reconciler& passes,
                   pacer& pace)
    : cfg_(cfg), in_(in), cap_(cap), passes_(passes), pace_(pace)
{
}

void consumer::report(const std::string& what)
{
    if (what != last_error_)
        say_error(what);
    last_error_ = what;
}

void consumer::ack(const engine& link, natsMsg* msg, const std::string& subject, bool confirmed)
{
    // An ack that is not confirmed goes out without waiting for the server,
    // so that a flood or a batch costs no round trip a message; if it is
    // lost, the message comes again and is dropped again, or found held.
    if (!confirmed) {
        natsMsg_Ack(msg, nullptr);
        return;
    }
    // A server that does not answer holds the thread no longer than this:
    // the message then comes again.
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = ack_wait_ms;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = natsMsg_AckSync(msg, &jo, &code);
    if (s != NATS_OK && !link.closed())
        say_error("ack of a message on " + subject + " failed: " + status_text(s, code) +
                  "; it will come again");
}

void consumer::read_lifts_ahead(const engine& link, const engine::session& on)
{
    lifts_read_at_ = link.reconnects();
    std::uint64_t read = 0;
    std::string error;
    const bool ok = read_lifts(
        on.js.get(), cfg_, sequence_set{},
        [this](const inbound_message& m) { in_.found(decoded(m), m.stream_seq, false); }, read,
        error);
    if (!ok && !link.closed())
        report("consumer " + cfg_.host + ": the lifts were not read before the bans: " + error);
}

void consumer::cannot_read(const std::string& why)
{
    const scoped_lock lock(mutex_);
    figures_.error = why;
}

bool consumer::look(const engine::session& on)
{
    looked_ = live_window::steady::now();
    jsConsumerInfo* raw_info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&raw_info, on.js.get(), cfg_.stream.c_str(),
                                            cfg_.host.c_str(), nullptr, &code);
    const consumer_info_ptr info(raw_info);
    if (s != NATS_OK) {
        cannot_read("its info: " + status_text(s, code));
        return false;
    }
    const scoped_lock lock(mutex_);
    figures_.error.clear();
    figures_.pending = info->NumPending;
    figures_.ack_floor = info->AckFloor.Stream;
    return info->NumPending == 0 && info->NumAckPending == 0;
}

consumer::figures consumer::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

bool consumer::subscribe(const engine& link, const engine::session& on, subscription_ptr& sub)
{
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = cfg_.stream.c_str();
    so.Consumer = cfg_.host.c_str();
    so.ManualAck = true;
    natsSubscription* raw = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_PullSubscribe(&raw, on.js.get(), stream_subjects().c_str(),
                                          cfg_.host.c_str(), nullptr, &so, &code);
    sub.reset(raw);
    if (s != NATS_OK) {
        sub.reset();
        if (link.closed())
            return false;
        const std::string why = status_text(s, code) + " (was tavro-fleet setup run?)";
        cannot_read(why);
        report("consumer " + cfg_.host + " on stream " + cfg_.stream + ": " + why);
        return false;
    }
    // A consumer with nothing pending is caught up from the start: the first
    // ban it gets is live, and sets the clock's offset.
    window_.subscribed(look(on), live_window::steady::now(), link.reconnects());
    say("consumer " + cfg_.host + " on stream " + cfg_.stream + ": fetching");
    last_error_.clear();
    lifts_read_at_.reset();
    return true;
}

void consumer::run(const engine& link)
{
    using steady = live_window::steady;
    // The connection that the subscription was made on, held as long as it.
    engine::session_ptr on;
    subscription_ptr sub;
    const auto found = [this](const std::vector<inbound::found_message>& batch) {
        return in_.found(batch);
    };
    // Whether the last fetch came back full, and until when fetches go on
    // before the next slice of a pass.
    bool behind = false;
    steady::time_point fetching_until{};
    while (!pace_.stopping()) {
        cap_.report(false);
        in_.report_drops(false);
        passes_.link_seen(link.reconnects());
        // A new connection in place of one given up: subscribe on it.
        if (sub && link.current() != on)
            sub.reset();
        // While a pass is under way the thread takes turns: a slice, then
        // fetches for as long, or until the server holds nothing more, so
        // that neither the pass nor a backlog of deliveries waits for the
        // other's end. A message fetched after a slice may have waited for
        // it: no live sample of the clocks.
        if (sub && (!behind || steady::now() >= fetching_until) &&
            passes_.run_slice(link, found)) {
            window_.failed();
            fetching_until = steady::now() + reconciler::slice;
        }
        if (!sub) {
            on = link.current();
            if (!on || !on->connected()) {
                pace_.wait(200);
                continue;
            }
            if (!subscribe(link, *on, sub)) {
                pace_.wait(1000);
                continue;
            }
        }
        if (lifts_read_at_ != link.reconnects())
            read_lifts_ahead(link, *on);
        message_list list;
        auto code = static_cast<jsErrCode>(0);
        const steady::time_point asked = steady::now();
        const std::uint64_t link_asked = link.reconnects();
        // While a pass is under way, what is there now, and back to the pass.
        const bool waits = !passes_.under_way();
        const natsStatus s = fetch(list, sub.get(), fetch_size(cfg_.firewall), waits, code);
        const steady::time_point back = steady::now();
        const std::uint64_t link_back = link.reconnects();
        behind = s == NATS_OK && list.size() == fetch_size(cfg_.firewall);
        if (s == NATS_TIMEOUT || (!waits && s == NATS_NOT_FOUND)) {
            window_.nothing_came(asked, link_asked, back, link_back);
            if (back - looked_ >= std::chrono::seconds(5))
                look(*on);
            continue;
        }
        if (s != NATS_OK && link.closed())
            break;
        if (s != NATS_OK) {
            cannot_read("fetch: " + status_text(s, code));
            report("fetch from consumer " + cfg_.host + ": " + status_text(s, code));
            if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED)
                sub.reset();
            window_.failed();
            pace_.wait(200);
            continue;
        }
        last_error_.clear();
        cannot_read("");
        const bool live = window_.batch_came(back, link_back);
        std::vector<message_ptr> messages;
        std::vector<decoded> batch;
        for (int i = 0; i < list.size(); ++i) {
            messages.push_back(list.take(i));
            batch.emplace_back(decode(messages.back().get()));
        }
        // The batch's bans in one call of the manager's on the nftables
        // path, and each message acked once its call has returned. At the
        // stop the rest of the batch is left unacked: the server delivers it
        // again after its ack wait.
        const std::vector<inbound::delivery> deliveries =
            pace_.stopping() ? std::vector<inbound::delivery>{}
                             : in_.delivered(batch, live, [this] { return pace_.stopping(); });
        // One ack of the batch waits for the server's answer: that of its
        // last message that changed something here. The acks before it went
        // out ahead of it on the same connection, so its answer stands for
        // theirs, and a batch costs one round trip, not one a ban.
        std::optional<std::size_t> last_changed;
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            if (deliveries[i].settled && deliveries[i].changed)
                last_changed = i;
        }
        bool unconfirmed = false;
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            const decoded& m = batch[i];
            const inbound::delivery d = deliveries[i];
            // Not acked, it comes again after the ack wait.
            if (!d.settled)
                continue;
            const verdict_kind kind = d.kind;
            if (m.raw().has_metadata && kind != verdict_kind::over_cap)
                passes_.delivered(m.raw().stream_seq);
            const bool confirmed = i == last_changed;
            ack(link, messages[i].get(), m.raw().shown, confirmed);
            unconfirmed = !confirmed;
        }
        // One round trip for the acks after the last confirmed one, so that
        // the ack floor, which a reconciliation pass reads, is past them.
        if (unconfirmed && !link.closed())
            natsConnection_FlushTimeout(on->conn.get(), ack_wait_ms);
    }
}

}  // namespace quorvel::fleet
