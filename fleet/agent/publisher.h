// The publisher: this host's bans and lifts on their way to the stream, in
// the order this host made them, and the outbox file of the bans that wait
// for the engine.
#pragma once

#include "engine/engine.h"
#include "engine/publication.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "books/outbox.h"
#include "common/pacer.h"
#include "agent/server_clock.h"
#include "tavro_fleet.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet {

// One order, the origin's: the bans and lifts of an address are sent in the
// order they were made, each once the one before it is acknowledged, and
// each one's time on the server's clock (the server's time of its message
// less its WAITED, as every host reckons it) lies after the one before it,
// however long they waited together in the outbox, to the millisecond. A
// ban made after a lift is so never covered by it, and a ban that a lift
// came after always is.
class publisher {
public:
    // Loads the outbox file, DATABASE.outbox, and the lifts of this host's
    // own not yet sent, in the order they were made, and removes the
    // temporary files that killed rewrites of the outbox left. Throws
    // std::runtime_error when the outbox cannot be read.
    publisher(const config& cfg, server_clock& clock, pacer& pace, lift_book& lifts,
              ledger& origins);

    // Takes a local ban, made at `made_ns` on this host's clock, for
    // publication. Any thread.
    void offer(const _ban& b, std::int64_t made_ns) TAVRO_EXCLUDES(fresh_mutex_);
    // A local lift is on file (lift_book::add): the bans of its address
    // offered before it and not yet sent are not sent, and it is, in its
    // turn. Any thread.
    void lift_offered(const lift_book::lift& l) TAVRO_EXCLUDES(fresh_mutex_);
    // The publisher thread's body, until the pacer stops: takes up what was
    // offered, drops the bans that have ended, sends the rest in their
    // order, notes each one's time on the server's clock where this host
    // keeps it (ledger::place, lift_book::sent) and takes a clock sample of
    // it, and keeps the outbox file equal to the bans that are left.
    void run(const engine& link);

    struct figures {
        std::uint64_t published = 0;  // publications the server acknowledged
        std::size_t waiting = 0;      // bans in the outbox
        std::optional<std::int64_t> oldest_start;  // of those waiting
        // Why the last publication tried, of a ban or a lift, failed; empty
        // once one is acknowledged.
        std::string last_error;
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(figures_mutex_);

private:
    // A ban, or a lift of the lift book, as it waits in its turn.
    struct item {
        bool is_lift = false;
        _ban ban;
        lift_book::lift lift;
        std::int64_t made_ns = 0;     // on this host's clock
        std::string address;          // canonical
        bool fresh = false;           // taken up in this round
        std::int64_t offered_ns = 0;  // on this host's clock: a ban of the spool's is made earlier
        bool filed = false;           // a ban that the outbox file holds
    };
    enum class outcome {
        sent,
        gone,     // a lift no longer waits in the lift book
        no_link,  // no connection: nothing was tried
        failed,   // the server did not take it
    };
    // The last publication of an address: when its acknowledgement came, and
    // the WAITED its stored message holds.
    struct last_sent {
        std::chrono::steady_clock::time_point acked;
        std::int64_t waited_ms = 0;
    };

    void take_fresh() TAVRO_EXCLUDES(fresh_mutex_);
    // Why a publication on `subject` over `on` failed with `s`: the
    // server's refusal of the subject when it sent one (a publication it
    // refuses is dropped, and the wait for its acknowledgement times out),
    // else the status's words.
    static std::string failure(const engine::session& on, const std::string& subject,
                               natsStatus s, jsErrCode code);
    // Publishes one ban or lift; `quiet` when a failure says nothing.
    outcome publish(const engine& link, item& it, bool quiet);
    // The WAITED of a publication of `address` made at `made_ns` that
    // waited until `until_ns` (its offer, when it goes at once; now
    // otherwise): cut so that its time on the server's clock lies after its
    // address's last publication's.
    std::int64_t waited_ms(const std::string& address, std::int64_t made_ns,
                           std::int64_t until_ns);
    // After the server's acknowledgement: the clock's sample and the
    // address's last publication. The time on the server's clock of what
    // was published, or nothing when it cannot be told.
    std::optional<std::int64_t> acknowledged(const std::string& address, const published& r,
                                             std::int64_t waited_ms);
    // Notes the published bans' times in the ledger, each once its entry is
    // there.
    void place_bans();
    [[nodiscard]] std::vector<outbox::waiting> bans_waiting() const;
    [[nodiscard]] bool has_fresh() const TAVRO_EXCLUDES(fresh_mutex_);
    void note_figures() TAVRO_EXCLUDES(figures_mutex_);

    const config& cfg_;
    const std::int64_t length_s_;
    const std::string outbox_path_;
    server_clock& clock_;
    pacer& pace_;
    lift_book& lifts_;
    ledger& origins_;

    mutable annotated_mutex fresh_mutex_;
    std::vector<item> fresh_ TAVRO_GUARDED_BY(fresh_mutex_);  // offered, not yet taken up

    // The publisher thread's own: what waits to be sent, in its order; the
    // bans the file holds; the random part of the message id of each ban
    // not yet sent, by its message_id; and each address's last publication.
    std::vector<item> pending_;
    std::vector<outbox::waiting> filed_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, last_sent> last_;
    struct to_place {
        _ban ban;
        std::int64_t began_ns;
        std::chrono::steady_clock::time_point acked;
    };
    std::vector<to_place> to_place_;
    std::chrono::steady_clock::time_point read_back_from_;  // read backs rest until then
    std::uint64_t published_ = 0;
    std::string last_error_;

    mutable annotated_mutex figures_mutex_;
    figures figures_ TAVRO_GUARDED_BY(figures_mutex_);
};

}  // namespace quorvel::fleet
