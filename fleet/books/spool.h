// The spool: bans asked for while no agent answered, kept for the agent.
//
// `tavro-fleet ban` writes its request to DATABASE.spool when the agent does
// not answer, one "ADDRESS-START" line each (START the moment of the
// request), in the ban file's form and through the core's crash-safe writer.
// Every read-modify-write of the file holds an flock on DATABASE.spool.lock,
// so that callers at once all land. The agent applies the spool before it
// serves its socket, and every second while it runs (spool_applier).
//
// The spool and the outbox are read strictly (read_records): a file that an
// earlier process or a person wrote is outside input.
#pragma once

#include "tavro_fleet.h"

#include <atomic>
#include <string>
#include <vector>

namespace quorvel::fleet {

// DATABASE.spool for the ban file DATABASE.
std::string spool_path(const config& cfg);

// The records of a file in the ban file's form: "ADDRESS-START" lines, each
// ended by a newline, ADDRESS passing is_address and START 1 to 18 decimal
// digits. None for a missing file. Throws config_error, "PATH:LINE: WHAT"
// for a bad line, "PATH: WHAT" when the file is no regular file or cannot
// be read.
std::vector<_ban> read_records(const std::string& path);

// Adds `request` to the spool of `cfg` under its lock (waiting at most 2 s
// for it). False, with `error` set to one line, when the lock cannot be
// had, the spool holds a bad line, or the file cannot be written; the spool
// is then as it was.
bool keep_in_spool(const config& cfg, const _ban& request, std::string& error);

// Applies what the spool of `cfg` holds as local bans of an agent, with
// their own starts, in batches of the agent's (agent::ban_since of a batch,
// agent::batch_limit bans at most), one line each; a ban that has ended is
// dropped. Then removes the records it applied from the spool, under its
// lock: they are in the ban file by then. One thread at a time.
class spool_applier {
public:
    spool_applier(const config& cfg, agent& a);

    // Returns at once when the spool is missing or empty; stops between
    // batches once `stop` is set. A bad spool gives its error line once
    // until the error changes, a lock held by another process one line each
    // time; either spool is left as it is, to be tried again.
    void apply(const std::atomic<bool>& stop);

private:
    const config& cfg_;
    agent& agent_;
    const std::string path_;
    std::string last_bad_;         // the error line of the bad spool last seen
    std::vector<_ban> unremoved_;  // applied, but the rewrite that removes them failed
};

}  // namespace quorvel::fleet
