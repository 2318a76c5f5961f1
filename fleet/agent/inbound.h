// The inbound path of a received message: read once (decoded.h), judged
// (judge.h), and acted on here. Every check comes before the manager sees
// anything.
#pragma once

#include "agent/decoded.h"
#include "agent/drop_lines.h"
#include "agent/judge.h"
#include "agent/lifting.h"
#include "agent/rate_cap.h"
#include "agent/server_clock.h"
#include "books/coverage.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::fleet {

// Acts on verdicts: the manager's ban, the coverage, the cap, the clock's
// own samples, and the lines. The consumer thread's.
class inbound {
public:
    // `observe`, when given, hears each ban's firewall command and each
    // delivered ban's delay.
    inbound(const config& cfg, tavro& manager, coverage& applied, server_clock& clock,
            rate_cap& cap, ledger& origins, lift_book& lifts, lifting& lifter,
            timings* observe = nullptr);

    // A message the durable consumer delivered, in a batch that may be live,
    // and whether it is settled: the caller acks it then, and leaves it to
    // come again when not (a lift not yet done here).
    struct delivery {
        verdict_kind kind;
        bool settled;
    };
    // The messages of one fetched batch, in order, each judged with what
    // those before it left (a ban applied earlier in the batch holds its
    // address), and the bans among them applied with one call of the
    // manager's batch ban_since for each run of batch_limit of them (the
    // whole batch on the nftables path, one ban a call on the ufw path); a
    // lift ends the run of bans before it, which are applied before the
    // lift is done. One delivery each, in order, for those it took: once
    // `stopping` says so after a call or a lift, the rest are left.
    std::vector<delivery> delivered(const std::vector<decoded>& batch, bool batch_live,
                                    const std::function<bool()>& stopping);

    // What a pass did with a message it found.
    enum class found_as {
        nothing,     // not applied: it failed a check, or is held here; or a lift
        missed,      // applied: the durable consumer of this run passed it over
        reapplied,   // applied: a ban that this host's last stop lifted
    };
    // A message that a reconciliation pass found at stream sequence `seq`,
    // which the durable consumer did not deliver in this run: drops are
    // quiet. `lifted_at_stop`: the address was among the records that this
    // host's last stop lifted. This host's own bans are re-applied.
    found_as found(const decoded& d, std::uint64_t seq, bool lifted_at_stop);
    // The same for the messages of a pass in one batch, as `delivered`
    // takes a fetched one: one call of the manager's for each run of
    // batch_limit bans, one result each.
    struct found_message {
        decoded d;
        std::uint64_t seq = 0;
        bool lifted_at_stop = false;
    };
    std::vector<found_as> found(const std::vector<found_message>& batch);

    struct figures {
        std::uint64_t applied = 0;  // by delivery or by a pass
        std::uint64_t found = 0;    // by a pass: missed, or lifted by the last stop
        std::uint64_t lifted = 0;   // other hosts' lifts that ended records here
        std::array<std::uint64_t, verdict_kinds> verdicts{};  // by kind
    };
    [[nodiscard]] figures snapshot() const TAVRO_EXCLUDES(mutex_);
    // The drop lines that wait for their minute; `all` at the stop.
    void report_drops(bool all) { drops_.report(all); }

private:
    // Judges `d` with what this host knows now, and takes the verdict's
    // toll: the cap's count, the clock's sample of an own ban back.
    verdict judged(const decoded& d, std::int64_t received_ns, bool pass);
    // A ban judged `apply`, waiting for the manager's call of its batch.
    struct pending {
        std::size_t index = 0;  // in the batch
        verdict v;
        std::int64_t now = 0;   // when it was judged, seconds since the epoch
        bool beside = false;    // a record of its address was held here before it
    };
    // Takes `v`, judged `apply`, into `bans`: its address is held from now
    // on, for the judgement of the rest of the batch.
    void take(std::vector<pending>& bans, std::size_t index, verdict v, std::int64_t now)
        TAVRO_REQUIRES(lifter_.order);
    // Bans them with the manager, in one call after their origins are on
    // file; the line's words for how each went.
    struct outcome {
        std::string how;        // "" or " (the firewall or the file failed)"
        std::string held_here;  // "" or ", beside a ban of it held here"
    };
    std::vector<outcome> apply(const std::vector<pending>& bans) TAVRO_REQUIRES(lifter_.order);
    // A delivered message's verdict, but a lift's and an apply's: its line,
    // and a held ban's origin noted.
    void react(const decoded& d, const verdict& v);
    // Notes a ban that is held here, or is about to be, in the ledger.
    void note_origin(const verdict& v);
    // Does a lift here; false when it is not done and must come again.
    bool lift(const verdict& v, const char* prefix);
    void count(const verdict& v, bool found) TAVRO_EXCLUDES(mutex_);

    const config& cfg_;
    tavro& manager_;
    const std::int64_t length_s_;
    const std::size_t batch_limit_;  // of the manager's path
    coverage& applied_;
    server_clock& clock_;
    rate_cap& cap_;
    ledger& origins_;
    lift_book& lifts_;
    lifting& lifter_;
    timings* const observe_;
    drop_lines drops_;

    mutable annotated_mutex mutex_;
    figures figures_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
