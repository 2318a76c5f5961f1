// The scale benchmark's own clients of the engine.
#include "fleet_scale_engine.h"

#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace fleetbench {

namespace fleet = quorvel::fleet;

// Opens the benchmark's direct connections to the engine and measures through them. An admin
// queues bans without waiting for each one and later reads back the server's timestamps, while a
// watcher times arrivals against those timestamps. Both hold an engine_link, which connects first
// and then derives the JetStream context from that connection. After the last publish_async(),
// complete() has to run before timestamps() can be expected to show every ban. The watcher's
// callback runs on a client library thread, so a mutex guards the samples it shares with ms().
engine_link::engine_link(const testsupport::engine& e, int max_pending_msgs,
                         std::int64_t max_pending_publishes)
{
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    // Owned before anything below can throw, so a failed connect still frees the options.
    opts.reset(o);
    const std::string url = e.url(0);
    natsOptions_SetURL(o, url.c_str());
    if (max_pending_msgs != 0)
        natsOptions_SetMaxPendingMsgs(o, max_pending_msgs);
    natsConnection* nc = nullptr;
    if (natsConnection_Connect(&nc, o) != NATS_OK)
        throw std::runtime_error("cannot connect to " + url);
    conn.reset(nc);
    jsOptions jo;
    jsOptions_Init(&jo);
    if (max_pending_publishes != 0)
        jo.PublishAsync.MaxPending = max_pending_publishes;
    jsCtx* raw = nullptr;
    natsConnection_JetStream(&raw, nc, &jo);
    js.reset(raw);
}

void admin::publish_async(const std::string& origin, const std::string& addr, std::int64_t start)
{
    const std::string payload = fleet::payload_of(fleet::ban_message{addr, start, 0});
    // A repeat with the same origin, address and start carries the same id, which JetStream drops
    // within its duplicate window.
    const std::string id = fleet::message_id(origin, addr, start);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    js_PublishAsync(link_.js.get(), fleet::subject_of(origin).c_str(), payload.data(),
                    static_cast<int>(payload.size()), &po);
}

void admin::complete()
{
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    js_PublishAsyncComplete(link_.js.get(), &po);
}

std::map<std::string, long long> admin::timestamps(const std::string& stream, bool lifts)
{
    std::map<std::string, long long> out;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Config.AckPolicy = js_AckNone;
    so.Config.DeliverPolicy = js_DeliverAll;
    natsSubscription* raw = nullptr;
    if (js_PullSubscribe(&raw, link_.js.get(), "tavro.bans.>", nullptr, nullptr, &so, nullptr) !=
        NATS_OK)
        return out;
    const fleet::subscription_ptr sub(raw);
    for (;;) {
        fleet::message_list list;
        // Up to 1024 messages per fetch, waiting at most 2000 ms. Running out of messages ends in
        // a timeout, which is the normal way out of the loop.
        if (natsSubscription_Fetch(list.get(), sub.get(), 1024, 2000, nullptr) != NATS_OK)
            break;
        for (int i = 0; i < list.size(); ++i) {
            const fleet::message_ptr m = list.take(i);
            jsMsgMetaData* raw_meta = nullptr;
            if (natsMsg_GetMetaData(&raw_meta, m.get()) != NATS_OK)
                continue;
            const fleet::metadata_ptr meta(raw_meta);
            const std::string data(natsMsg_GetData(m.get()),
                                   static_cast<std::size_t>(natsMsg_GetDataLength(m.get())));
            // "ADDRESS START WAITED" or "lift ADDRESS WAITED".
            const std::size_t blank = data.find(' ');
            const bool lift = data.compare(0, blank, "lift") == 0;
            if (lift != lifts)
                continue;
            const std::size_t from = lift ? blank + 1 : 0;
            out[data.substr(from, data.find(' ', from) - from)] = meta->Timestamp;
        }
    }
    return out;
}

watcher::watcher(const testsupport::engine& e) : link_(e, 0, 0)
{
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "TAVRO_BANS";
    so.Ordered = true;
    // Earlier messages are not delivered, so the watcher must exist before the bans it should time
    // are published.
    so.Config.DeliverPolicy = js_DeliverNew;
    natsSubscription* raw = nullptr;
    if (js_Subscribe(&raw, link_.js.get(), "tavro.bans.>", &watcher::arrived, this, nullptr, &so,
                     nullptr) != NATS_OK)
        throw std::runtime_error("cannot watch the stream");
    sub_.reset(raw);
}

watcher::~watcher()
{
    natsSubscription_Unsubscribe(sub_.get());
    // Unsubscribing does not wait for a callback already running; the pause gives it time to
    // finish with mutex_ and ms_ before they are destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<double> watcher::ms()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return ms_;
}

void watcher::arrived(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    timespec now{};
    // Read before the metadata and the lock, so neither adds to the delay. It must be the wall
    // clock, because the server's timestamp counts from the Unix epoch.
    clock_gettime(CLOCK_REALTIME, &now);
    const fleet::message_ptr m(msg);
    jsMsgMetaData* raw_meta = nullptr;
    if (natsMsg_GetMetaData(&raw_meta, m.get()) != NATS_OK)
        return;
    const fleet::metadata_ptr meta(raw_meta);
    const long long at = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    auto* self = static_cast<watcher*>(closure);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    self->ms_.push_back(static_cast<double>(at - meta->Timestamp) / 1e6);
}

}  // namespace fleetbench
