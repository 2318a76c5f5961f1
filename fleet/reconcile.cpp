// Reconciliation: the pass clock, and the pass that reads the stream afresh
// through a short-lived consumer.
#include "reconcile.h"

#include "output.h"

// The file of the addresses a stop lifted is the fleet's own, in the ban
// file's form, through the core's crash-safe reader and writer.
#include "address.h"
#include "ban_file.h"

#include <unistd.h>

#include <algorithm>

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

std::string sweep_consumer_of(const std::string& host) { return host + "~sweep"; }

reconcile_clock::reconcile_clock(unsigned int minutes)
    : minutes_(minutes), next_(steady::now() + std::chrono::seconds(2))
{
}

bool reconcile_clock::due() const
{
    return (minutes_ != 0 || !started_) && steady::now() >= next_;
}

void reconcile_clock::ran()
{
    started_ = true;
    next_ = steady::now() + std::chrono::minutes(minutes_);
}

void reconcile_clock::failed() { next_ = steady::now() + std::chrono::seconds(5); }

void reconcile_clock::reconnected(std::uint64_t reconnects)
{
    if (reconnects == reconnects_)
        return;
    reconnects_ = reconnects;
    next_ = std::min(next_, steady::now() + std::chrono::seconds(2));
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
    cc.FilterSubject = stream_subjects().c_str();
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
    s = js_PullSubscribe(&raw_sub, js, stream_subjects().c_str(), nullptr, nullptr, &so, &code);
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

reconciler::reconciler(const config& cfg)
    : cfg_(cfg), lifted_path_(cfg.database + ".lifted"), clock_(cfg.reconcile)
{
    // The file only words the lines: a broken one is set aside with a line.
    try {
        for (const _ban& b : ban_file::read(lifted_path_)) {
            const std::optional<parsed_address> a = parse_address(b.ip);
            if (a)
                lifted_.insert(address_text(*a));
        }
    } catch (const std::exception& e) {
        say_error("reconcile: " + lifted_path_ + " is not read: " + e.what());
    }
    ban_file::remove_stale_temp_files(lifted_path_);
}

void reconciler::delivered(std::uint64_t seq)
{
    if (cfg_.reconcile != 0 || !clock_.started())
        seen_.insert(seq);
}

void reconciler::note_lifted(const config& cfg, const std::vector<_ban>& records)
{
    const std::string path = cfg.database + ".lifted";
    if (!ban_file::write(path, records))
        say_error("reconcile: cannot write " + path +
                  "; the next start puts these bans back as missed ones");
}

void reconciler::run_if_due(const engine& link, const found_handler& each)
{
    if (!clock_.due())
        return;
    // Held for the pass, so that its handles outlive it.
    const engine::session_ptr on = link.current();
    if (!on)
        return;
    pass_figures f;
    std::string error;
    std::uint64_t missed = 0;
    std::uint64_t reapplied = 0;
    const bool ok = read_afresh(
        on->js.get(), cfg_, seen_,
        [&](message_ptr m, std::uint64_t seq) {
            bool lifted = false;
            const inbound_message decoded = decode(m.get());
            std::string why;
            const std::optional<ban_message> b = parse_payload(decoded.payload, why);
            if (b) {
                const std::optional<parsed_address> a = parse_address(b->address);
                lifted = a && lifted_.count(address_text(*a)) != 0;
            }
            switch (each(std::move(m), seq, lifted)) {
            case inbound::found_as::missed:
                ++missed;
                break;
            case inbound::found_as::reapplied:
                ++reapplied;
                break;
            case inbound::found_as::nothing:
                break;
            }
        },
        f, error);
    const scoped_lock lock(mutex_);
    figures_.found += missed;
    figures_.reapplied += reapplied;
    if (!ok) {
        if (error != figures_.last_error && !link.closed())
            say_error("reconcile: " + error + "; tried again in a few seconds");
        figures_.last_error = error;
        clock_.failed();
        return;
    }
    if (!clock_.started() && !lifted_.empty()) {
        lifted_.clear();
        ::unlink(lifted_path_.c_str());
    }
    figures_.last_error.clear();
    figures_.last = f;
    ++figures_.passes;
    clock_.ran();
    say("reconcile: read " + std::to_string(f.read) + " messages up to stream sequence " +
        std::to_string(f.floor) + ", " + std::to_string(missed) + " missed (" +
        std::to_string(figures_.found) + " in all)" +
        (reapplied != 0 ? ", " + std::to_string(reapplied) + " lifted by the last stop put back"
                        : ""));
}

reconciler::figures reconciler::snapshot() const
{
    const scoped_lock lock(mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
