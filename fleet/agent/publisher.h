// The publisher: this host's bans on their way to the stream, and the outbox
// file of those that wait for the engine.
#pragma once

#include "engine/engine.h"
#include "books/lift_book.h"
#include "common/pacer.h"
#include "agent/server_clock.h"
#include "tavro_fleet.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::fleet {

class publisher {
public:
    // Loads the outbox file, DATABASE.outbox, and removes the temporary
    // files that killed rewrites of it left. Throws std::runtime_error when
    // it cannot be read.
    publisher(const config& cfg, server_clock& clock, pacer& pace, lift_book& lifts);

    // Takes a local ban for publication. Any thread.
    void offer(const _ban& b) TAVRO_EXCLUDES(fresh_mutex_);
    // A local lift of `address` (as canonical_address gives it) is on
    // file: the bans of it not yet sent are not sent, and the lift is. Any
    // thread.
    void lift_offered(const std::string& address) TAVRO_EXCLUDES(fresh_mutex_);
    // The publisher thread's body, until the pacer stops: takes up new bans,
    // drops those that have ended, sends what it can in the order of the
    // bans, and keeps the outbox file equal to what is left.
    void run(const engine& link);

    struct figures {
        std::uint64_t published = 0;  // publications the server acknowledged
        std::size_t waiting = 0;      // in the outbox
        std::optional<std::int64_t> oldest_start;  // of those waiting
        // Why the last publication tried, of a ban or a lift, failed; empty
        // once one is acknowledged.
        std::string last_error;
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(figures_mutex_);

private:
    // Publishes one ban; false when it has to wait in the outbox.
    bool publish(const engine& link, const _ban& b, bool quiet);
    // Why a publication on `subject` over `on` failed with `s`: the
    // server's refusal of the subject when it sent one (a publication it
    // refuses is dropped, and the wait for its acknowledgement times out),
    // else the status's words.
    static std::string failure(const engine::session& on, const std::string& subject,
                               natsStatus s, jsErrCode code);
    // Publishes the lifts on file that wait for the server, oldest first,
    // until one fails.
    void publish_lifts(const engine& link, bool quiet);
    [[nodiscard]] bool has_fresh() const TAVRO_EXCLUDES(fresh_mutex_);
    void note_figures() TAVRO_EXCLUDES(figures_mutex_);

    const config& cfg_;
    const std::int64_t length_s_;
    const std::string outbox_path_;
    server_clock& clock_;
    pacer& pace_;

    mutable annotated_mutex fresh_mutex_;
    std::vector<_ban> fresh_ TAVRO_GUARDED_BY(fresh_mutex_);  // local bans not yet taken up
    std::vector<std::string> withdrawn_ TAVRO_GUARDED_BY(fresh_mutex_);  // lifted since
    lift_book& lifts_;

    // The publisher thread's own: what waits to be sent, what the file
    // holds, and the random part of the message id of each ban not yet
    // sent, by its message_id.
    std::vector<_ban> pending_;
    std::vector<_ban> filed_;
    std::map<std::string, std::string> tokens_;
    std::random_device random_source_;
    std::uint64_t published_ = 0;
    std::string last_error_;

    mutable annotated_mutex figures_mutex_;
    figures figures_ TAVRO_GUARDED_BY(figures_mutex_);
};

}  // namespace quorvel::fleet
