// Whose bans this host holds: per address, the origin and start of every ban
// that its manager's records stand for, so that a lift of one host's bans
// leaves the others' in force.
#pragma once

#include "tavro.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel::fleet {

struct config;

// DATABASE.origins, one line a ban: "ORIGIN ADDRESS START BEGAN" with ORIGIN
// a host ("?" when the agent cannot tell), ADDRESS as address_text gives it,
// START the record's start on this host's clock in seconds, BEGAN the ban's
// start on the server's clock in nanoseconds. A ban is noted before the
// manager bans it, so the file names an origin for every record but those
// of an earlier version's agent, or of a rewrite that failed. A ban held by
// another record (a second origin of one address) is noted too, with no
// record of its own. Replaced whole and crash-safely (ban_file.h). Any
// thread.
class ledger {
public:
    struct entry {
        std::string origin;  // "" when not known
        std::int64_t start = 0;
        std::int64_t began_ns = 0;
    };
    friend bool operator==(const entry& a, const entry& b);

    // Reads the file and fits it to the manager's records: entries of an
    // address that no record holds go (the manager lifted it, or a crash
    // came before its ban), and a record that no entry within the coverage
    // slack stands for gets an entry of no origin. Throws
    // std::runtime_error naming the file for a line that is not an entry.
    ledger(const config& cfg, const std::vector<_ban>& records);
    // The entries on file, by address, read as the constructor reads them;
    // touches nothing.
    static std::map<std::string, std::vector<entry>> read(const config& cfg);

    // Notes a ban of `origin`; an entry of no origin with a start within the
    // slack becomes its, and one of the same origin within the slack makes
    // this a no-op. False when the file could not be rewritten (the note is
    // kept all the same).
    bool note(const std::string& address, const std::string& origin, std::int64_t start,
              std::int64_t began_ns) TAVRO_EXCLUDES(mutex_);
    // `note` for each ban of a batch, in order, with one rewrite of the file.
    struct noted {
        std::string address;
        std::string origin;
        std::int64_t start = 0;
        std::int64_t began_ns = 0;
    };
    bool note(const std::vector<noted>& bans) TAVRO_EXCLUDES(mutex_);
    // The entries of `address` that a lift covers (of `scope`, a host or "*"
    // for every one, and began at or before `at_ns`), and in `left` those
    // that stay. Changes nothing.
    std::vector<entry> covered(const std::string& address, const std::string& scope,
                               std::int64_t at_ns, std::vector<entry>& left) const
        TAVRO_EXCLUDES(mutex_);
    // Removes the entries of `address` that a lift covers (of `scope`, a
    // host or "*" for every one, and began at or before `at_ns`), rewriting
    // the file; gives them, and in `left` the entries of it that stay.
    std::vector<entry> remove_covered(const std::string& address, const std::string& scope,
                                      std::int64_t at_ns, std::vector<entry>& left)
        TAVRO_EXCLUDES(mutex_);
    // Every entry of a ban that has not ended by `now`, by address.
    [[nodiscard]] std::map<std::string, std::vector<entry>> in_force(std::int64_t now) const
        TAVRO_EXCLUDES(mutex_);

private:
    bool write() TAVRO_REQUIRES(mutex_);
    // The entry of one `note`, without the rewrite; false when it changed
    // nothing.
    bool add(const noted& ban) TAVRO_REQUIRES(mutex_);
    void forget_ended(std::int64_t now) TAVRO_REQUIRES(mutex_);

    const std::string path_;
    const std::int64_t length_s_;
    mutable annotated_mutex mutex_;
    std::map<std::string, std::vector<entry>> entries_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
