// The spool: bans asked for while no agent answered, kept for the agent.
//
// `tavro-fleet ban` keeps each request that the agent did not answer as a
// file of its own in the directory DATABASE.spool.d, named after the
// request's id and holding one "ADDRESS-START" line (START the moment of the
// request) in the ban file's form. The file is written under a hidden name
// and renamed into place, so that the agent reads a request whole or not at
// all. Callers at once each write their own file: no lock. The directory is
// the agent's user's and group's alone (0770): a caller is root or of the
// agent's group, as the socket's mode asks, and no other user can open, lock
// or add anything in it. The agent applies the spool before it serves its
// socket, and every second while it runs (spool_applier), and removes each
// request once it is in the ban file.
//
// The previous version kept the spool in one file, DATABASE.spool, with the
// lock file DATABASE.spool.lock: the agent applies what that file holds and
// removes both.
//
// The spool and the outbox are read strictly (read_records): a file that an
// earlier process or a person wrote is outside input.
#pragma once

#include "books/request_ids.h"
#include "tavro_fleet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::fleet {

// DATABASE.spool.d for the ban file DATABASE.
std::string spool_path(const config& cfg);
// DATABASE.spool, the previous version's spool.
std::string old_spool_path(const config& cfg);

// The records of a file in the ban file's form: "ADDRESS-START" lines, each
// ended by a newline, ADDRESS passing is_address and START 1 to 18 decimal
// digits. None for a missing file. Throws config_error, "PATH:LINE: WHAT"
// for a bad line, "PATH: WHAT" when the file is no regular file or cannot
// be read. With `made` (the outbox), a line may end in " MADE", 1 to 19
// decimal digits, given there line by line (0 for a line without).
std::vector<_ban> read_records(const std::string& path,
                               std::vector<std::int64_t>* made = nullptr);

// A new request's id: 32 random hexadecimal digits.
std::string new_request_id();

// Makes the spool's directory of `cfg` when it is missing: mode 0770, in
// the group of the ban file's directory, and, made by root, owned by that
// directory's owner, the agent's user. False, with `error` set to one line,
// when it cannot be made or something other than a directory is there.
bool make_spool_dir(const config& cfg, std::string& error);

// Keeps `request` in the spool of `cfg` as the file named `id`, making the
// directory when it is missing. False, with `error` set to one line, when
// the file cannot be written; nothing is left of it then.
bool keep_in_spool(const config& cfg, const _ban& request, const std::string& id,
                   std::string& error);

// Reads the spool of `cfg` as the agent would, for the start's checks: the
// previous version's file and every request of the directory, which must be
// a directory that others may not write. Throws config_error.
void check_spool(const config& cfg);

// Applies what the spool of `cfg` holds as local bans of an agent, with
// their own starts, in batches of the agent's (agent::ban_since of a batch,
// agent::batch_limit bans at most, across requests), one line each, the
// previous version's file first and then the requests by their starts; a
// ban that has ended is dropped. A request's file is named after its id,
// which it claims in `ids` before it is applied: one that the socket
// claimed first is not applied again. Each request leaves the spool once
// the batch of its last ban is done. One thread at a time.
class spool_applier {
public:
    // Makes the spool's directory when it is missing (a line when it
    // cannot be made).
    spool_applier(const config& cfg, agent& a, request_ids& ids);

    // Returns at once when the spool is empty; stops between requests once
    // `stop` is set, after the batch under way. A bad request gives its
    // error line once and is left as it is; a request whose removal failed
    // is not applied again in this run, and its removal is tried again at
    // each call.
    void apply(const std::atomic<bool>& stop);

private:
    // The records of the spool file `path`; none, with its error line once
    // until the error changes, for a bad one.
    std::optional<std::vector<_ban>> read_strictly(const std::string& path);
    // Takes the records of the spool file `path` of the request `id` ("" for
    // the previous version's file) into the batch, which is applied
    // whenever it is full; a request done already is only removed.
    void take(const std::string& path, const std::vector<_ban>& records,
              const std::atomic<bool>& stop, const std::string& id);
    // Applies the batch, then finishes the requests taken (their ids done,
    // their files removed), but the last one when `keep_last`: its records
    // are not all taken yet.
    void flush(bool keep_last);
    // Removes a request's file; one that cannot be removed is left, with a
    // line once, and not applied again in this run.
    void remove(const std::string& path);
    // The old file, then its lock file, while they are there.
    void apply_old(const std::atomic<bool>& stop);

    const config& cfg_;
    agent& agent_;
    request_ids& ids_;
    const std::string dir_;
    bool old_left_ = true;            // the previous version's files may be there
    std::map<std::string, std::string> told_bad_;  // the bad files' errors given, by path
    std::set<std::string> unremoved_; // applied, but their removal failed

    // A request taken, and the result of its last ban applied.
    struct open_request {
        std::string path;
        std::string id;
        agent::result last = agent::result::banned;  // its bans that ended leave nothing owed
        bool whole = true;  // every record taken: not stopped midway
    };
    std::vector<open_request> open_;  // in the order taken
    // The batch under way: the bans, when each was asked for (its line's),
    // and each one's request in open_.
    std::vector<_ban> batch_;
    std::vector<std::int64_t> asked_at_;
    std::vector<std::size_t> owner_;
};

}  // namespace quorvel::fleet
