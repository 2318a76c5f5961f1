// Reconciliation: the coverage of the manager's records, the pass clock, and
// the pass that reads the stream afresh through a short-lived consumer.
#include "reconcile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace quorvel::fleet {

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
// A pass's consumer goes away this long after its agent stopped asking.
constexpr std::int64_t sweep_inactive_s = 30;
constexpr int sweep_batch = 256;
constexpr int sweep_fetch_ms = 2000;

std::string failure(const std::string& step, natsStatus s, jsErrCode code)
{
    return step + ": " + status_text(s, code);
}

}  // namespace

std::string coverage::key_of(const std::string& address)
{
    std::array<unsigned char, 16> b{};
    if (inet_pton(AF_INET, address.c_str(), b.data()) == 1)
        return {reinterpret_cast<const char*>(b.data()), 4};
    if (inet_pton(AF_INET6, address.c_str(), b.data()) != 1)
        return address;
    static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), b.begin()))
        return {reinterpret_cast<const char*>(b.data()) + 12, 4};
    return {reinterpret_cast<const char*>(b.data()), 16};
}

void coverage::note(const std::string& address, std::int64_t end)
{
    const std::string key = key_of(address);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t& e = ends_[key];
    e = std::max(e, end);
    // Now and then, forget what has ended: the map stays the size of the
    // bans in force.
    if (++notes_ % 4096 == 0) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (auto it = ends_.begin(); it != ends_.end();)
            it = it->second + slack_s < now ? ends_.erase(it) : std::next(it);
    }
}

bool coverage::covers(const std::string& address, std::int64_t end) const
{
    const std::string key = key_of(address);
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ends_.find(key);
    return it != ends_.end() && it->second + slack_s >= end;
}

bool coverage::held(const std::string& address, std::int64_t now) const
{
    const std::string key = key_of(address);
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ends_.find(key);
    return it != ends_.end() && it->second > now;
}

std::string sweep_consumer_of(const std::string& host) { return host + "~sweep"; }

reconcile_clock::reconcile_clock(unsigned int minutes)
    : minutes_(minutes), next_(steady::now() + std::chrono::seconds(2))
{
}

bool reconcile_clock::due() const { return minutes_ != 0 && steady::now() >= next_; }

void reconcile_clock::ran() { next_ = steady::now() + std::chrono::minutes(minutes_); }

void reconcile_clock::failed() { next_ = steady::now() + std::chrono::seconds(5); }

void reconcile_clock::reconnected(std::uint64_t reconnects)
{
    if (reconnects == reconnects_)
        return;
    reconnects_ = reconnects;
    next_ = std::min(next_, steady::now() + std::chrono::seconds(2));
}

std::uint64_t reconnects_of(natsConnection* nc)
{
    natsStatistics* stats = nullptr;
    if (natsStatistics_Create(&stats) != NATS_OK)
        return 0;
    std::uint64_t reconnects = 0;
    if (natsConnection_GetStats(nc, stats) == NATS_OK)
        natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
    natsStatistics_Destroy(stats);
    return reconnects;
}

bool read_afresh(jsCtx* js, const config& cfg, std::set<std::uint64_t>& seen,
                 const std::function<void(message_ptr, std::uint64_t)>& each,
                 pass_figures& figures, std::string& error)
{
    figures = {};
    // Only what the durable consumer has passed: what lies beyond its ack
    // floor is on its way to it, not missed.
    jsConsumerInfo* raw_ci = nullptr;
    auto code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&raw_ci, js, cfg.stream.c_str(), cfg.host.c_str(), nullptr,
                                      &code);
    const consumer_info_ptr durable(raw_ci);
    if (s != NATS_OK) {
        error = failure("consumer " + cfg.host + " info", s, code);
        return false;
    }
    figures.floor = durable->AckFloor.Stream;
    if (figures.floor == 0)
        return true;

    const std::string name = sweep_consumer_of(cfg.host);
    code = static_cast<jsErrCode>(0);
    s = js_DeleteConsumer(js, cfg.stream.c_str(), name.c_str(), nullptr, &code);
    if (s != NATS_OK && code != JSConsumerNotFoundErr) {
        error = failure("consumer " + name + " delete", s, code);
        return false;
    }
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Name = name.c_str();
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckPolicy = js_AckNone;
    cc.FilterSubject = "tavro.bans.>";
    cc.InactiveThreshold = sweep_inactive_s * ns_per_s;
    cc.Replicas = 1;
    cc.MemoryStorage = true;
    jsConsumerInfo* raw_new = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&raw_new, js, cfg.stream.c_str(), &cc, nullptr, &code);
    const consumer_info_ptr created(raw_new);
    if (s != NATS_OK) {
        error = failure("consumer " + name + " create", s, code);
        return false;
    }
    const auto remove = [&] {
        js_DeleteConsumer(js, cfg.stream.c_str(), name.c_str(), nullptr, nullptr);
    };

    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = cfg.stream.c_str();
    so.Consumer = name.c_str();
    so.Config.MemoryStorage = true;  // as made, or the binding refuses
    natsSubscription* raw_sub = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_PullSubscribe(&raw_sub, js, "tavro.bans.>", nullptr, nullptr, &so, &code);
    subscription_ptr sub(raw_sub);
    if (s != NATS_OK) {
        error = failure("consumer " + name + " subscribe", s, code);
        remove();
        return false;
    }
    bool ok = true;
    bool first = true;
    for (bool more = true; more;) {
        message_list list;
        code = static_cast<jsErrCode>(0);
        s = natsSubscription_Fetch(list.get(), sub.get(), sweep_batch, sweep_fetch_ms, &code);
        if (s == NATS_TIMEOUT)
            break;  // the stream holds nothing more up to the floor
        if (s != NATS_OK) {
            error = failure("fetch from consumer " + name, s, code);
            ok = false;
            break;
        }
        for (int i = 0; i < list.size(); ++i) {
            message_ptr msg = list.take(i);
            jsMsgMetaData* raw_meta = nullptr;
            if (natsMsg_GetMetaData(&raw_meta, msg.get()) != NATS_OK)
                continue;
            const metadata_ptr meta(raw_meta);
            const std::uint64_t seq = meta->Sequence.Stream;
            if (first) {
                seen.erase(seen.begin(), seen.lower_bound(seq));
                first = false;
            }
            if (seq > figures.floor || meta->NumPending == 0)
                more = false;
            if (seq > figures.floor)
                break;
            ++figures.read;
            if (seen.count(seq) == 0)
                each(std::move(msg), seq);
        }
    }
    sub.reset();
    remove();
    return ok;
}

}  // namespace quorvel::fleet
