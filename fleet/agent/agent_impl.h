// The agent's state: the owners of its threads, put together, for the
// agent's sources alone.
#pragma once

#include "tavro_fleet.h"

#include "agent/consumer.h"
#include "books/coverage.h"
#include "engine/engine.h"
#include "agent/inbound.h"
#include "books/ledger.h"
#include "books/lift_book.h"
#include "agent/lifting.h"
#include "common/pacer.h"
#include "agent/publisher.h"
#include "agent/rate_cap.h"
#include "agent/reconcile.h"
#include "agent/server_clock.h"

#include "common/output.h"
#include "wire/checked.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace quorvel::fleet {

struct agent::impl {
    impl(const config& c, const std::string& password, tavro& m, timings* heard);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // The agent's checks of a local ban, made once: the address checked, or
    // nothing with `refusal` set.
    std::optional<checked_address> admit(const std::string& address, result& refusal) const;
    // Hands the publication of a local ban that passed, from `start`, to the
    // publisher.
    void announce(const checked_address& a, std::int64_t start);
    // The time on the server's clock of a ban or lift of this host's made at
    // `local_ns` on its clock; unplaced (0) while the clock is not known.
    [[nodiscard]] std::int64_t on_server(std::int64_t local_ns) const;

    const config cfg;
    tavro& manager;
    const std::int64_t length_s;
    const std::int64_t started;
    timings* const observe;
    std::atomic<std::uint64_t> local{0};        // local bans in force
    std::atomic<std::uint64_t> local_failed{0}; // local bans that the firewall or the file failed
    std::atomic<std::uint64_t> lifts_local{0};  // local lifts that ended records here

    // Hands the publication of a ban that passes the checks to the
    // publisher; false, publishing nothing, for one that does not.
    bool offer(const std::string& address, std::int64_t start);

    // The bans announced and not yet at their turn, by address
    // (canonical_address), at their moments on the server's clock: a local
    // lift is made after each of them.
    mutable annotated_mutex announced_mutex;
    std::multimap<std::string, std::int64_t> announced TAVRO_GUARDED_BY(announced_mutex);

    pacer pace;
    coverage applied;
    server_clock clock;
    rate_cap cap;
    engine link;    // its options: a bad one fails the start before anything is read
    lift_book lifts;
    ledger origins;
    lifting lifter;
    publisher out;  // loads the outbox before the connection says a word
    inbound in;
    reconciler passes;
    consumer fetcher;

    std::thread ticker;
    std::thread publishing;
    std::thread consuming;
};


}  // namespace quorvel::fleet
