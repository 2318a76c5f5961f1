// This host's bans to the stream, through the outbox when the engine is away.
#include "agent/publisher.h"
#include "address.h"

#include "books/outbox.h"
#include "common/output.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvel::fleet {

namespace {

// How long a publication waits for the server's acknowledgement.
constexpr std::int64_t publish_wait_ms = 2000;

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Publishes `payload` on `subject` with the message id `id`, and waits for
// the server's acknowledgement.
natsStatus publish_acked(jsCtx* js, const std::string& subject, const std::string& payload,
                         const std::string& id, jsErrCode& code)
{
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = publish_wait_ms;
    jsPubAck* raw = nullptr;
    const natsStatus s = js_Publish(&raw, js, subject.c_str(), payload.data(),
                                    static_cast<int>(payload.size()), &po, &code);
    const pub_ack_ptr ack(raw);
    return s;
}

bool same_records(const std::vector<_ban>& a, const std::vector<_ban>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const _ban& x, const _ban& y) {
               return x.ip == y.ip && x.start == y.start;
           });
}

}  // namespace

publisher::publisher(const config& cfg, server_clock& clock, pacer& pace, lift_book& lifts)
    : cfg_(cfg), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      outbox_path_(cfg.database + ".outbox"), clock_(clock), pace_(pace), lifts_(lifts)
{
    pending_ = outbox::read(outbox_path_);
    filed_ = pending_;
    // The manager removes its own file's; these are named after the outbox.
    outbox::remove_stale_temp_files(outbox_path_);
    if (!pending_.empty())
        say("outbox: " + std::to_string(pending_.size()) + " publications from " + outbox_path_);
    note_figures();
}

void publisher::offer(const _ban& b)
{
    {
        const scoped_lock lock(fresh_mutex_);
        fresh_.push_back(b);
    }
    pace_.wake();
}

void publisher::lift_offered(const std::string& address)
{
    {
        const scoped_lock lock(fresh_mutex_);
        fresh_.erase(std::remove_if(fresh_.begin(), fresh_.end(),
                                    [&](const _ban& b) {
                                        return canonical_address(b.ip) == address;
                                    }),
                     fresh_.end());
        withdrawn_.push_back(address);
    }
    pace_.wake();
}

bool publisher::has_fresh() const
{
    const scoped_lock lock(fresh_mutex_);
    return !fresh_.empty() || !withdrawn_.empty();
}

void publisher::publish_lifts(const engine& link, bool quiet)
{
    for (const lift_book::lift& l : lifts_.unsent()) {
        const engine::session_ptr on = link.current();
        if (!on || !on->connected())
            return;
        const std::int64_t waited_ms =
            std::max<std::int64_t>(0, (now_ns() + clock_.offset_ns() - l.at_ns) / ns_per_ms);
        const std::string payload = lift_payload_of({l.address, waited_ms});
        const std::string id = publication_id(
            cfg_.host + "/lift/" + l.address + "/" + std::to_string(l.at_ns), l.token);
        const std::string subject = lift_subject_of(cfg_.host);
        auto code = static_cast<jsErrCode>(0);
        const natsStatus s = publish_acked(on->js.get(), subject, payload, id, code);
        if (s != NATS_OK) {
            last_error_ = "publish of the lift of " + l.address + " on " + subject +
                          " failed: " + failure(*on, subject, s, code);
            if (!quiet && !link.closed())
                say_error(last_error_ + "; it is sent again");
            return;
        }
        last_error_.clear();
        lifts_.sent(l);
        say("published the lift of " + l.address);
    }
}

bool publisher::publish(const engine& link, const _ban& b, bool quiet)
{
    // Held for the call, so that its handles outlive it.
    const engine::session_ptr on = link.current();
    if (!on || !on->connected())
        return false;
    const ban_message m{b.ip, b.start, std::max<std::int64_t>(0, now_s() - b.start)};
    const std::string payload = payload_of(m);
    const std::string ban_id = message_id(cfg_.host, b.ip, b.start);
    // A retry of the ban uses the same token.
    std::string& token = tokens_[ban_id];
    if (token.empty()) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", random_source_(), random_source_());
        token = hex;
    }
    const std::string id = publication_id(ban_id, token);
    const std::string subject = subject_of(cfg_.host);
    clock_.sending(ban_id, now_ns());
    auto code = static_cast<jsErrCode>(0);
    const natsStatus s = publish_acked(on->js.get(), subject, payload, id, code);
    if (s != NATS_OK) {
        last_error_ =
            "publish of " + b.ip + " on " + subject + " failed: " + failure(*on, subject, s, code);
        if (!quiet && !link.closed())
            say_error(last_error_ + "; it waits in the outbox");
        clock_.not_sent(ban_id);
        return false;
    }
    last_error_.clear();
    tokens_.erase(ban_id);
    ++published_;
    return true;
}

// A publication is tried at once; the file is written only for what could
// not be sent, so a ban with the engine up costs no file write.
void publisher::run(const engine& link)
{
    bool last_failed = false;
    for (;;) {
        const bool stopping = pace_.wait(1000, [this] { return has_fresh(); });
        std::size_t taken = 0;  // the fresh bans at the end of `pending_`
        {
            const scoped_lock lock(fresh_mutex_);
            // The lifts first: the bans waiting from before them go, and the
            // fresh ones, all offered since (lift_offered took the others),
            // stay.
            for (const std::string& address : withdrawn_)
                pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                              [&](const _ban& b) {
                                                  return canonical_address(b.ip) == address;
                                              }),
                               pending_.end());
            withdrawn_.clear();
            taken = fresh_.size();
            pending_.insert(pending_.end(), fresh_.begin(), fresh_.end());
            fresh_.clear();
        }
        if (stopping) {
            // What was not sent stays on file for the next start.
            if (!same_records(pending_, filed_) && !outbox::write(outbox_path_, pending_))
                say_error("outbox: cannot write " + outbox_path_);
            break;
        }
        const std::int64_t now = now_s();
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const _ban& b) {
                                          const bool ended = b.start + length_s_ <= now;
                                          if (ended)
                                              tokens_.erase(message_id(cfg_.host, b.ip, b.start));
                                          return ended;
                                      }),
                       pending_.end());
        std::size_t sent = 0;
        while (sent < pending_.size()) {
            const bool from_file =
                std::any_of(filed_.begin(), filed_.end(), [&](const _ban& f) {
                    return f.ip == pending_[sent].ip && f.start == pending_[sent].start;
                });
            if (!publish(link, pending_[sent], last_failed && from_file)) {
                // The fresh bans among those left say that they wait.
                for (std::size_t i = std::max(sent, pending_.size() - taken); i < pending_.size();
                     ++i)
                    say("outbox: " + pending_[i].ip + " waits for the engine");
                break;
            }
            if (from_file)
                say("outbox: sent " + pending_[sent].ip);
            ++sent;
        }
        if (sent == pending_.size())
            publish_lifts(link, last_failed);
        last_failed = sent < pending_.size();
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
        if (!same_records(pending_, filed_)) {
            if (outbox::write(outbox_path_, pending_))
                filed_ = pending_;
            else
                say_error("outbox: cannot write " + outbox_path_);
        }
        lifts_.prune(now_ns() + clock_.offset_ns());
        // Own ids whose message did not come back within the ban length.
        clock_.forget_sent_before(now_ns() - length_s_ * ns_per_s);
        note_figures();
    }
}

std::string publisher::failure(const engine::session& on, const std::string& subject,
                               natsStatus s, jsErrCode code)
{
    const char* said = nullptr;
    if (natsConnection_GetLastError(on.conn.get(), &said) == NATS_NOT_PERMITTED &&
        said != nullptr && std::string(said).find("\"" + subject + "\"") != std::string::npos)
        return without_source_positions(said);
    return status_text(s, code);
}

void publisher::note_figures()
{
    figures f;
    f.published = published_;
    f.last_error = last_error_;
    f.waiting = pending_.size();
    for (const _ban& b : pending_)
        if (!f.oldest_start || b.start < *f.oldest_start)
            f.oldest_start = b.start;
    const scoped_lock lock(figures_mutex_);
    figures_ = f;
}

publisher::figures publisher::snapshot() const
{
    const scoped_lock lock(figures_mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
