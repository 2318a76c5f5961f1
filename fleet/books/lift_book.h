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
// message id. The file is replaced whole and crash-safely (ban_file.h), and
// written before anything else is done for a lift. A lift stays on file for
// the ban length after AT and a minute more: by then every ban it covers has
// ended. Any thread.
class lift_book {
public:
    struct lift {
        std::string scope;    // a host, or "*"
        std::string address;  // as address_text gives it
        std::int64_t at_ns = 0;
        std::string token;    // a lift of this host's own to publish; "" once sent
    };

    // Reads the file; throws std::runtime_error naming it for a line that is
    // not a lift, or when it cannot be read.
    explicit lift_book(const config& cfg);
    // The lifts on file, read as the constructor reads them; touches nothing.
    static std::vector<lift> read(const config& cfg);

    // Adds `l` and rewrites the file; false, adding nothing, when the
    // rewrite failed. A lift of the same scope and address at or after AT
    // makes it a no-op that succeeds.
    bool add(const lift& l) TAVRO_EXCLUDES(mutex_);
    // Keeps `l` in memory only: a received lift that ends nothing here. The
    // bans it covers that come later in this run are dropped as lifted; a
    // restart reads it from the stream again before any ban. So a flood of
    // them costs no file write, and one map entry per scope and address.
    void note(const lift& l) TAVRO_EXCLUDES(mutex_);
    // Whether a lift here covers a ban of `origin` of `address` that began at
    // `began_ns` on the server's clock: one of `origin` or of "*", of that
    // address, at or after `began_ns`, on file or noted.
    [[nodiscard]] bool covers(const std::string& origin, const std::string& address,
                              std::int64_t began_ns) const TAVRO_EXCLUDES(mutex_);
    // The lifts of this host's own not yet acknowledged, oldest first.
    [[nodiscard]] std::vector<lift> unsent() const TAVRO_EXCLUDES(mutex_);
    // The server acknowledged `l`: its token goes from the file.
    void sent(const lift& l) TAVRO_EXCLUDES(mutex_);
    // Every lift on file.
    [[nodiscard]] std::vector<lift> all() const TAVRO_EXCLUDES(mutex_);
    // Forgets the lifts older than the ban length and a minute before
    // `server_now_ns`, noted ones too, rewriting the file when any on it
    // went.
    void prune(std::int64_t server_now_ns) TAVRO_EXCLUDES(mutex_);

private:
    bool write() TAVRO_REQUIRES(mutex_);

    const std::string path_;
    const std::int64_t keep_ns_;
    mutable annotated_mutex mutex_;
    std::vector<lift> lifts_ TAVRO_GUARDED_BY(mutex_);
    // The noted lifts: the latest AT by scope and address.
    std::map<std::pair<std::string, std::string>, std::int64_t> noted_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
