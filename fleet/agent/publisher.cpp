// This host's bans and lifts to the stream, through the outbox when the
// engine is away.
#include "agent/publisher.h"
#include "address.h"

#include "agent/decoded.h"
#include "common/output.h"
#include "common/random_hex.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace quorvel::fleet {

namespace {

// How long a publication waits for the server's acknowledgement.
constexpr std::int64_t publish_wait_ms = 2000;

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool same_bans(const std::vector<outbox::waiting>& a, const std::vector<outbox::waiting>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const outbox::waiting& x, const outbox::waiting& y) {
                          return x.ban.ip == y.ban.ip && x.ban.start == y.ban.start &&
                                 x.made_ns == y.made_ns;
                      });
}

}  // namespace

publisher::publisher(const config& cfg, server_clock& clock, pacer& pace, lift_book& lifts,
                     ledger& origins)
    : cfg_(cfg), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60),
      outbox_path_(cfg.database + ".outbox"), clock_(clock), pace_(pace), lifts_(lifts),
      origins_(origins)
{
    filed_ = outbox::read(outbox_path_);
    std::transform(filed_.begin(), filed_.end(), std::back_inserter(pending_),
                   [](const outbox::waiting& w) {
                       return item{false, w.ban, {}, w.made_ns, canonical_address(w.ban.ip),
                                   false, w.made_ns, true};
                   });
    // A lift of the previous version has no moment of its own: its time
    // stands for it.
    const std::vector<lift_book::lift> unsent = lifts_.unsent();
    std::transform(unsent.begin(), unsent.end(), std::back_inserter(pending_),
                   [](const lift_book::lift& l) {
                       const std::int64_t made = l.made_ns != 0 ? l.made_ns : l.at_ns;
                       return item{true, {}, l, made, l.address, false, made, false};
                   });
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const item& a, const item& b) { return a.made_ns < b.made_ns; });
    // The manager removes its own file's; these are named after the outbox.
    outbox::remove_stale_temp_files(outbox_path_);
    if (!filed_.empty())
        say("outbox: " + std::to_string(filed_.size()) + " publications from " + outbox_path_);
    note_figures();
}

void publisher::offer(const _ban& b, std::int64_t made_ns)
{
    {
        const scoped_lock lock(fresh_mutex_);
        fresh_.push_back({false, b, {}, made_ns, canonical_address(b.ip), true, now_ns()});
    }
    pace_.wake();
}

void publisher::lift_offered(const lift_book::lift& l)
{
    {
        const scoped_lock lock(fresh_mutex_);
        fresh_.erase(std::remove_if(fresh_.begin(), fresh_.end(),
                                    [&](const item& i) {
                                        return !i.is_lift && i.address == l.address;
                                    }),
                     fresh_.end());
        fresh_.push_back({true, {}, l, l.made_ns, l.address, true, l.made_ns});
    }
    pace_.wake();
}

bool publisher::has_fresh() const
{
    const scoped_lock lock(fresh_mutex_);
    return !fresh_.empty();
}

void publisher::take_fresh()
{
    const scoped_lock lock(fresh_mutex_);
    for (item& i : fresh_) {
        // A lift: the bans of its address waiting from before it go (the lift
        // ends them here and everywhere), and it waits after what stays.
        if (i.is_lift)
            pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                          [&](const item& p) {
                                              if (p.is_lift || p.address != i.address)
                                                  return false;
                                              tokens_.erase(
                                                  message_id(cfg_.host, p.ban.ip, p.ban.start));
                                              return true;
                                          }),
                           pending_.end());
        pending_.push_back(std::move(i));
    }
    fresh_.clear();
}

std::int64_t publisher::waited_ms(const std::string& address, std::int64_t made_ns,
                                  std::int64_t until_ns)
{
    std::int64_t waited = std::max<std::int64_t>(0, (until_ns - made_ns) / ns_per_ms);
    // The last message of the address was stored before its acknowledgement
    // came, and this one is stored after it leaves: a WAITED that is no
    // longer than the last one's plus the time between keeps this one's time
    // after the last one's, on every host.
    const auto last = last_.find(address);
    if (last != last_.end()) {
        const auto since = std::chrono::steady_clock::now() - last->second.acked;
        waited = std::min<std::int64_t>(
            waited, last->second.waited_ms +
                        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    return waited;
}

std::optional<std::int64_t> publisher::acknowledged(const std::string& address,
                                                    const published& r, std::int64_t waited_ms)
{
    std::optional<std::int64_t> made_on_server;
    std::int64_t stored_waited_ms = waited_ms;
    if (r.stored) {
        // Read back as every host reads it: its WAITED, and the server's time.
        const decoded d(*r.stored);
        made_on_server = made_on_server_ns(d);
        if (d.payload().ban)
            stored_waited_ms = d.payload().ban->waited_ms;
        else if (d.payload().lift)
            stored_waited_ms = d.payload().lift->waited_ms;
        // The server stored it between its leaving and its acknowledgement:
        // the best sample there is. A duplicate was stored earlier.
        if (!r.duplicate)
            clock_.sample(r.stored->server_ns, r.sent_ns + (r.acked_ns - r.sent_ns) / 2);
    } else if (clock_.known()) {
        made_on_server = r.sent_ns + clock_.offset_ns() - waited_ms * ns_per_ms;
    }
    last_[address] = {r.acked, stored_waited_ms};
    return made_on_server;
}

publisher::outcome publisher::publish(const engine& link, item& it, bool quiet)
{
    if (it.is_lift && !lifts_.is_unsent(it.lift.token))
        return outcome::gone;
    // Held for the call, so that its handles outlive it.
    const engine::session_ptr on = link.current();
    if (!on || !on->connected())
        return outcome::no_link;
    // A lift of the previous version has its time on the server's clock alone.
    const std::int64_t made = it.is_lift && it.lift.made_ns == 0
                                  ? it.lift.at_ns - clock_.offset_ns()
                                  : it.made_ns;
    // Sent at once, it waited only as long as before its offer (a ban of the
    // spool): the moment between is the server's, whatever this host's
    // clock made of it.
    const std::int64_t waited = waited_ms(it.address, made, it.fresh ? it.offered_ns : now_ns());
    publication p;
    std::string ban_id;
    if (it.is_lift) {
        const lift_book::lift& l = it.lift;
        p.subject = lift_subject_of(cfg_.host);
        p.payload = lift_payload_of({l.address, waited});
        p.id = publication_id(cfg_.host + "/lift/" + l.address + "/" +
                                  std::to_string(l.made_ns != 0 ? l.made_ns : l.at_ns),
                              l.token);
    } else {
        const _ban& b = it.ban;
        p.subject = subject_of(cfg_.host);
        p.payload = payload_of({b.ip, b.start, waited / 1000});
        p.waited_ms = std::to_string(waited);
        ban_id = message_id(cfg_.host, b.ip, b.start);
        // A retry of the ban uses the same token.
        std::string& token = tokens_[ban_id];
        if (token.empty())
            token = random_hex(16);
        p.id = publication_id(ban_id, token);
    }
    // A stream that allows no direct get (or a user that may not make one)
    // would hold up every publication for its wait: a failed read back
    // rests them for a minute.
    const auto now = std::chrono::steady_clock::now();
    const published r =
        publish_read_back(on->js.get(), cfg_.stream, p, publish_wait_ms, now >= read_back_from_);
    if (r.status == NATS_OK && !r.stored && now >= read_back_from_)
        read_back_from_ = now + std::chrono::minutes(1);
    if (r.status != NATS_OK) {
        last_error_ = (it.is_lift ? "publish of the lift of " + it.lift.address
                                  : "publish of " + it.ban.ip) +
                      " on " + p.subject + " failed: " + failure(*on, p.subject, r.status, r.code);
        if (!quiet && !link.closed())
            say_error(last_error_ + (it.is_lift ? "; it is sent again" : "; it waits in the outbox"));
        return outcome::failed;
    }
    last_error_.clear();
    const std::optional<std::int64_t> made_on_server = acknowledged(it.address, r, waited);
    if (it.is_lift) {
        lifts_.sent(it.lift, made_on_server ? *made_on_server : lift_book::unplaced);
        say("published the lift of " + it.lift.address);
    } else {
        tokens_.erase(ban_id);
        ++published_;
        // The ban is noted in the ledger just after it is offered: it may not
        // be there yet.
        if (made_on_server)
            to_place_.push_back({it.ban, *made_on_server, r.acked});
    }
    return outcome::sent;
}

void publisher::place_bans()
{
    // The agent notes its ban once it has the lifts' turn, within seconds:
    // a ban noted under another start (one that waited long behind a lift)
    // keeps the time it was noted with.
    const auto given_up = std::chrono::steady_clock::now() - std::chrono::seconds(60);
    to_place_.erase(std::remove_if(to_place_.begin(), to_place_.end(),
                                   [&](const to_place& p) {
                                       return origins_.place(p.ban.ip, cfg_.host, p.ban.start,
                                                             p.began_ns) ||
                                              p.acked < given_up;
                                   }),
                    to_place_.end());
}

std::vector<outbox::waiting> publisher::bans_waiting() const
{
    std::vector<outbox::waiting> bans;
    for (const item& i : pending_)
        if (!i.is_lift)
            bans.push_back({i.ban, i.made_ns});
    return bans;
}

// A publication is tried at once; the file is written only for what could
// not be sent, so a ban with the engine up costs no file write.
void publisher::run(const engine& link)
{
    bool last_failed = false;
    for (;;) {
        const bool stopping = pace_.wait(1000, [this] { return has_fresh(); });
        take_fresh();
        if (stopping) {
            // What was not sent stays on file for the next start.
            const std::vector<outbox::waiting> bans = bans_waiting();
            if (!same_bans(bans, filed_) && !outbox::write(outbox_path_, bans))
                say_error("outbox: cannot write " + outbox_path_);
            break;
        }
        const std::int64_t now = now_s();
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const item& i) {
                                          const bool ended =
                                              !i.is_lift && i.ban.start + length_s_ <= now;
                                          if (ended)
                                              tokens_.erase(
                                                  message_id(cfg_.host, i.ban.ip, i.ban.start));
                                          return ended;
                                      }),
                       pending_.end());
        // In their order; what follows an item of its address that could not
        // be sent waits behind it. A ban that fails, or no connection, ends
        // the round; a lift that fails (a fleet whose engine lets its hosts
        // publish bans only) holds up its address alone.
        std::vector<std::string> held_up;
        std::vector<item> left;
        bool failed = false;
        bool ended = false;
        for (item& i : pending_) {
            if (ended || std::find(held_up.begin(), held_up.end(), i.address) != held_up.end()) {
                left.push_back(std::move(i));
                continue;
            }
            const outcome o = publish(link, i, last_failed && (i.is_lift || i.filed));
            if (o == outcome::sent || o == outcome::gone) {
                if (o == outcome::sent && i.filed)
                    say("outbox: sent " + i.ban.ip);
                continue;
            }
            failed = true;
            held_up.push_back(i.address);
            ended = o == outcome::no_link || !i.is_lift;
            left.push_back(std::move(i));
        }
        pending_ = std::move(left);
        // The fresh bans among those left say that they wait.
        for (item& i : pending_) {
            if (i.fresh && !i.is_lift)
                say("outbox: " + i.ban.ip + " waits for the engine");
            i.fresh = false;
        }
        last_failed = failed;
        const std::vector<outbox::waiting> bans = bans_waiting();
        if (!same_bans(bans, filed_)) {
            if (outbox::write(outbox_path_, bans)) {
                filed_ = bans;
                for (item& i : pending_)
                    i.filed = !i.is_lift;
            } else {
                say_error("outbox: cannot write " + outbox_path_);
            }
        }
        place_bans();
        // A lift is forgotten by the server's clock: not before it is known.
        if (clock_.known())
            lifts_.prune(now_ns() + clock_.offset_ns());
        // An address's last publication orders only what waited together with
        // it, and no ban waits longer than the ban length.
        const auto forget_before =
            std::chrono::steady_clock::now() - std::chrono::seconds(length_s_ + 60);
        for (auto l = last_.begin(); l != last_.end();)
            l = l->second.acked < forget_before ? last_.erase(l) : std::next(l);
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
    for (const item& i : pending_) {
        if (i.is_lift)
            continue;
        ++f.waiting;
        if (!f.oldest_start || i.ban.start < *f.oldest_start)
            f.oldest_start = i.ban.start;
    }
    const scoped_lock lock(figures_mutex_);
    figures_ = f;
}

publisher::figures publisher::snapshot() const
{
    const scoped_lock lock(figures_mutex_);
    return figures_;
}

}  // namespace quorvel::fleet
