// The fetch loop of the host's durable consumer.
#include "agent/consumer.h"

#include "common/output.h"
#include "wire/fleet_wire.h"

#include <vector>

namespace quorvel::fleet {

namespace {

// How long an ack waits for the server's answer.
constexpr int ack_wait_ms = 500;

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
    // A message that changed nothing here is acked without waiting for the
    // server, so that a flood costs no round trip a message (the batch's
    // acks are flushed together); if the ack is lost, the message comes
    // again and is dropped again.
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

bool consumer::look(const engine::session& on)
{
    looked_ = live_window::steady::now();
    jsConsumerInfo* raw_info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&raw_info, on.js.get(), cfg_.stream.c_str(),
                                            cfg_.host.c_str(), nullptr, &code);
    const consumer_info_ptr info(raw_info);
    if (s != NATS_OK)
        return false;
    const scoped_lock lock(mutex_);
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
        report("consumer " + cfg_.host + " on stream " + cfg_.stream + ": " +
               status_text(s, code) + " (was tavro-fleet setup run?)");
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
    while (!pace_.stopping()) {
        cap_.report(false);
        in_.report_drops(false);
        passes_.link_seen(link.reconnects());
        // A new connection in place of one given up: subscribe on it.
        if (sub && link.current() != on)
            sub.reset();
        if (sub)
            passes_.run_if_due(link, found);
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
        const natsStatus s = natsSubscription_Fetch(list.get(), sub.get(), 64,
                                                    live_window::fetch_wait_ms, &code);
        const steady::time_point back = steady::now();
        const std::uint64_t link_back = link.reconnects();
        if (s == NATS_TIMEOUT) {
            window_.nothing_came(asked, link_asked, back, link_back);
            if (back - looked_ >= std::chrono::seconds(5))
                look(*on);
            continue;
        }
        if (s != NATS_OK && link.closed())
            break;
        if (s != NATS_OK) {
            report("fetch from consumer " + cfg_.host + ": " + status_text(s, code));
            if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED)
                sub.reset();
            window_.failed();
            pace_.wait(200);
            continue;
        }
        last_error_.clear();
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
            const bool confirmed = kind == verdict_kind::apply || kind == verdict_kind::lift;
            ack(link, messages[i].get(), m.raw().shown, confirmed);
            unconfirmed = unconfirmed || !confirmed;
        }
        // One round trip for the batch's unconfirmed acks, so that the ack
        // floor, which a reconciliation pass reads, is past them.
        if (unconfirmed && !link.closed())
            natsConnection_FlushTimeout(on->conn.get(), ack_wait_ms);
    }
}

}  // namespace quorvel::fleet
