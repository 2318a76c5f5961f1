// The lifts in force on this host, on file beside the ban file, so that no
// restart, pass or delivery that comes again brings back a ban one covers.
#pragma once

#include "tavro.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fleet {

struct config;

// DATABASE.lifts, one line a lift: "SCOPE ADDRESS AT" with SCOPE a host (the
// lift of that host's bans) or "*" (of every host's, this one's included),
// ADDRESS as address_text gives it, and AT the lift's time on the server's
// clock in nanoseconds since the epoch. A lift of this host's own that the
// server has not yet acknowledged carries a fourth field, the token of its
// message id, and a fifth, MADE, the moment of the lift on this host's clock
// (a lift of the previous version has none). AT is 0 (`unplaced`) while it
// is not known: a lift made before this host's clock was measured, until
// its publication's time or the clock is known; such a lift once sent has
// "-" for its token. The file is replaced whole and crash-safely
// (ban_file.h), and written before anything else is done for a lift. A lift
// stays on file for the ban length after AT and a minute more: by then every
// ban it covers has ended. Any thread.
class lift_book {
public:
    // The AT of a lift whose time on the server's clock is not yet known.
    static constexpr std::int64_t unplaced = 0;

    struct lift {
        std::string scope;    // a host, or "*"
        std::string address;  // as address_text gives it
        std::int64_t at_ns = unplaced;
        std::string token;    // a lift of this host's own to publish; "" once sent
        // This host's clock at a lift of its own, until it is sent and placed;
        // 0 when not known.
        std::int64_t made_ns = 0;
    };

    // Reads the file; throws std::runtime_error naming it for a line that is
    // not a lift, or when it cannot be read.
    explicit lift_book(const config& cfg);
    // The lifts on file, read as the constructor reads them; touches nothing.
    static std::vector<lift> read(const config& cfg);

    // Adds `l` and rewrites the file; false, adding nothing, when the
    // rewrite failed. A lift of the same scope and address at or after AT
    // makes it a no-op that succeeds (never an unplaced one).
    bool add(const lift& l) TAVRO_EXCLUDES(mutex_);
    // Keeps `l` in memory only: a received lift that ends nothing here. The
    // bans it covers that come later in this run are dropped as lifted; a
    // restart reads it from the stream again before any ban. So a flood of
    // them costs no file write, and one map entry per scope and address.
    void note(const lift& l) TAVRO_EXCLUDES(mutex_);
    // Whether a lift here covers a ban of `origin` of `address` that began at
    // `began_ns` on the server's clock: one of `origin` or of "*", of that
    // address, at or after `began_ns`, on file or noted. An unplaced lift
    // covers none: has_unplaced says when one may.
    [[nodiscard]] bool covers(const std::string& origin, const std::string& address,
                              std::int64_t began_ns) const TAVRO_EXCLUDES(mutex_);
    // Whether an unplaced lift of `address` is on file.
    [[nodiscard]] bool has_unplaced(const std::string& address) const TAVRO_EXCLUDES(mutex_);
    // The lifts of this host's own not yet acknowledged, oldest first.
    [[nodiscard]] std::vector<lift> unsent() const TAVRO_EXCLUDES(mutex_);
    // Whether the lift of this host's own with `token` is on file, not yet
    // acknowledged.
    [[nodiscard]] bool is_unsent(const std::string& token) const TAVRO_EXCLUDES(mutex_);
    // The server acknowledged `l` (by its token), made at `at_ns` on the
    // server's clock: its token goes from the file and AT is set (kept as it
    // is for an `at_ns` that is unplaced, when that is not known).
    void sent(const lift& l, std::int64_t at_ns) TAVRO_EXCLUDES(mutex_);
    // This host's clock is known, `offset_ns` behind the server's: each
    // unplaced lift is placed at its MADE plus the offset. Cheap when none
    // is unplaced.
    void place(std::int64_t offset_ns) TAVRO_EXCLUDES(mutex_);
    // Every lift on file.
    [[nodiscard]] std::vector<lift> all() const TAVRO_EXCLUDES(mutex_);
    // Forgets the lifts older than the ban length and a minute before
    // `server_now_ns`, noted ones too, rewriting the file when any on it
    // went; never one that is unplaced or not yet sent.
    void prune(std::int64_t server_now_ns) TAVRO_EXCLUDES(mutex_);

private:
    bool write() TAVRO_REQUIRES(mutex_);
    bool any_unplaced() const TAVRO_REQUIRES(mutex_);

    const std::string path_;
    const std::int64_t keep_ns_;
    mutable annotated_mutex mutex_;
    std::vector<lift> lifts_ TAVRO_GUARDED_BY(mutex_);
    // The noted lifts: the latest AT by scope and address.
    std::map<std::pair<std::string, std::string>, std::int64_t> noted_ TAVRO_GUARDED_BY(mutex_);
    bool unplaced_ TAVRO_GUARDED_BY(mutex_) = false;  // any_unplaced, kept
};

}  // namespace quorvel::fleet
