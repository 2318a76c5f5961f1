// A lift done on this host: the lift record first, then the ledger, the
// manager and the coverage, so that a ban it covers never comes back and a
// ban it does not cover keeps its record.
#pragma once

#include "books/coverage.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "tavro.h"

#include <string>
#include <vector>

namespace quorvel::fleet {

struct config;

class lifting {
public:
    lifting(const config& cfg, tavro& manager, coverage& applied, ledger& origins,
            lift_book& book);

    struct done {
        bool recorded = false;  // the lift is on file; nothing else was done when not
        tavro::lift_outcome outcome = tavro::lift_outcome::not_held;
        // The other hosts whose bans of the address this lift ended here
        // ("unknown" for a ban of no known origin).
        std::vector<std::string> others;
        // A ban of this host's own was among them.
        bool own = false;
    };

    // Records `l` (a `local` lift is on file already: the agent put it there
    // before its publication), then ends what it covers here: the entries of
    // its scope that began by its time (every entry held, for a local lift,
    // whatever its time) leave the ledger; when none of the address is left, the
    // manager lifts every record of it; when some are, the records that
    // outlast the latest of those go, after a record for that one is made
    // where none reaches its end. Blocks for the file writes and at most two
    // firewall commands. Any thread.
    done apply(const lift_book::lift& l, bool local = false) TAVRO_EXCLUDES(order);

    // Held by a lift throughout, and by whoever judges and bans a ban that a
    // lift may cover, so that no ban judged before a lift is banned after it.
    annotated_mutex order;

    // At the start: each lift of every host's bans on file that the manager
    // still holds records from before of (a kill between the lift's record
    // and its firewall command) is done again; an unplaced one is not, as
    // nothing tells what came before it.
    void redo_on_start(std::int64_t offset_ns) TAVRO_EXCLUDES(order);

private:
    const config& cfg_;
    tavro& manager_;
    const std::int64_t length_s_;
    coverage& applied_;
    ledger& origins_;
    lift_book& book_;
};

}  // namespace quorvel::fleet
