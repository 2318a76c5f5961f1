// Fleet agent: shares one host's bans with the other hosts of a fleet through
// a JetStream stream, and applies theirs with the host's own ban manager.
//
// A local ban (agent::ban) bans at once with the manager, whatever the state
// of the engine, and then hands the publication to a background thread, which
// publishes it on "tavro.bans.HOST" with the message id
// "HOST/ADDRESS/START/TOKEN" (fleet_wire.h: the subjects, the payload and the
// id).
// A publication that cannot be made goes to the outbox file beside the ban
// database (DATABASE.outbox, in the ban file's format) and is sent once the
// engine is back, for as long as its ban is in force. A second thread fetches
// the fleet's bans from the host's durable consumer, checks every field,
// skips the host's own, and applies the others with ban_since, so that each
// ends where it ends on its origin; a message is acked once the manager has
// its record, or once it failed a check. Nothing received is published again.
//
// Threads: construct and destroy an agent on one thread; `ban` may be called
// from any thread while it lives. All output goes to standard output, one
// whole line at a time; error lines start with "[ERROR] ".
#pragma once

#include "tavro.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::fleet {

// The allow list: addresses and CIDR prefixes, IPv4 and IPv6. An IPv4-mapped
// IPv6 address counts as the IPv4 address it stands for. Read-only once
// built, so any thread may call `contains`.
class allow_list {
public:
    // Adds "ADDRESS" or "ADDRESS/BITS"; false, adding nothing, for any other
    // text (a host part beyond the prefix is allowed and ignored).
    bool add(const std::string& entry);
    // Whether `address` (an address literal) falls in an entry; false for a
    // text that is no address.
    [[nodiscard]] bool contains(const std::string& address) const;
    [[nodiscard]] bool empty() const { return entries_.empty(); }

private:
    struct prefix {
        int family;                          // AF_INET or AF_INET6
        std::array<unsigned char, 16> bytes;  // network order, first 4 for IPv4
        int bits;
    };
    std::vector<prefix> entries_;
};

// One agent's configuration, as its file gives it.
struct config {
    std::string file;                  // where it was read from, for messages
    std::string host;                  // letters, digits, '-' and '_'
    std::vector<std::string> servers;  // nats:// or tls:// URLs
    std::string user;
    std::string password_file;         // readable by its owner only
    std::string ca;                    // CA certificates for tls:// servers
    std::string stream = "TAVRO_BANS";
    unsigned int minutes = 0;          // the fleet's ban length
    std::string database;              // the ban file
    std::string socket;                // the local socket
    allow_list allow;
    unsigned int rate = 60;            // received bans applied per origin per minute
    unsigned int replicas = 1;         // setup: the stream's and consumers' replicas (1, 3 or 5)
    // setup: the messages the stream keeps of each host, the oldest of that
    // host dropped first, so that a host that floods pushes out only its own
    unsigned int keep_per_host = 100000;
    unsigned int reconcile = 5;        // minutes between reconciliation passes; 0: none
    std::string metrics;               // "ADDRESS:PORT" of the Prometheus metrics; empty: none
    // The manager's firewall path: "ufw" (sudo ufw, one command a ban) or
    // "nftables" (the manager's own table, one transaction a batch)
    firewall_path firewall = firewall_path::ufw;
};

// "ufw" or "nftables", as the configuration and the views name the path.
const char* name_of(firewall_path path);

// The most bans the agent hands the manager in one call: on the nftables
// path 1024, one transaction of milliseconds; on the ufw path 1, since
// there a batch is one command a ban, about a fifth of a second each, which
// nothing can cut short: a stop, another client of the socket or a lift
// would wait for the whole batch, and the one rewrite it saves a ban is
// nothing beside its command.
std::size_t batch_limit(firewall_path path);

// A configuration file, a key or a value that is wrong: what() is one line,
// "FILE:LINE: WHAT" (or "FILE: WHAT" for the file as a whole).
class config_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads `path`: "key = value" lines, "#" starts a comment, blank lines are
// skipped. Every key but stream, ca, allow, rate, replicas, keep_per_host,
// reconcile, metrics and firewall is required (ca when a server is
// tls://); a key given twice, an unknown key or a bad value throws
// config_error. `allow` may be given on several lines, each a list of
// entries separated by blanks or commas. Does not read the password file.
config read_config(const std::string& path);
// The password: the first line of cfg.password_file, which must be a
// regular file that neither its group nor others may read or write. Throws
// config_error otherwise; the message never holds the password.
std::string read_password(const config& cfg);

// Hears how long two steps took, as each ends, for metrics. Called on the
// agent's threads while it lives; a call must not block.
class timings {
public:
    virtual ~timings() = default;
    // A call of the manager's batch ban for `bans` addresses: on the ufw
    // path one firewall command each, on the nftables path one transaction.
    virtual void firewall_command(double seconds, std::size_t bans) = 0;
    // A delivered ban in force here: from its publication (the server's
    // timestamp, on this host's clock) to the end of the manager's ban.
    virtual void ban_delay(double seconds) = 0;
};

// One fleet member. The manager must outlive the agent.
class agent {
public:
    enum class result {
        banned,       // the manager banned it; the fleet will hear of it
        not_banned,   // the manager has the record, but the firewall or the file failed
        no_address,   // fails is_address: nothing done
        allowed,      // on the allow list: refused, nothing done
    };

    // Starts the publisher and the consumer threads, which connect (and
    // reconnect) to the engine in the background; loads the outbox. Throws
    // std::runtime_error when the outbox file cannot be read, or a thread
    // cannot start. `observe`, when given, hears the timings and must
    // outlive the agent.
    agent(const config& cfg, const std::string& password, tavro& manager,
          timings* observe = nullptr);
    // Stops the threads and closes the connection, within about a second
    // plus the firewall command in progress, whatever the engine does: what
    // was fetched and not yet acked comes again to the next start, and what
    // is still in the outbox stays on file. Writes the addresses that the
    // manager holds to DATABASE.lifted, for the next start to put back.
    ~agent();
    agent(const agent&) = delete;
    agent& operator=(const agent&) = delete;

    // A local ban: the publication handed to the background, then the
    // manager's ban, so that the fleet does not wait for this host's
    // firewall. Blocks for the manager's ban only. Prints one line: the ban,
    // or the refusal with the text refused.
    result ban(const std::string& address);
    // A ban of a burst, published before it waits in line for this host's
    // firewall: checks `address` as `ban` does and, when it passes, hands
    // its publication, from `start`, to the background (true). Prints
    // nothing. An address that fails is never published; `ban` refuses it.
    bool announce(const std::string& address, std::int64_t start);
    // `ban` for an address that `announce` took: the manager's ban, without
    // a second publication.
    result ban_announced(const std::string& address);
    // The same for a ban asked for at `start` (seconds since the epoch)
    // while the agent was down (fleet/spool.h): the manager's ban_since, and
    // the publication with that start.
    result ban_since(const std::string& address, std::int64_t start);

    // The batch forms: what the single forms do for each address, in order,
    // with one call of the manager's batch ban for those that pass (one
    // rewrite of the ban file; on the nftables path one transaction), and
    // one result each. Each prints what its single form prints. Blocks for
    // the whole batch.
    std::vector<result> ban_announced(const std::vector<std::string>& addresses);
    std::vector<result> ban_since(const std::vector<_ban>& bans);
    // batch_limit of the manager's path.
    [[nodiscard]] std::size_t batch_limit() const;

    // The answer line of the local socket for a ban's result.
    static std::string answer(result r, const std::string& address);

    // A local lift: every record of the address here ends now, whatever its
    // origin, and the other hosts hear that this host's bans of it that
    // began by now are lifted (through the lift file, DATABASE.lifts, which
    // keeps it until the server has it). Blocks for the file writes and the
    // manager's delete.
    enum class lift_result {
        lifted,        // no record of it is left here
        not_held,      // none was held here; the other hosts hear of it all the same
        failed,        // the firewall or the ban file failed; the lift stays on file
        not_recorded,  // the lift file cannot be written: nothing done
        no_address,    // fails is_address: nothing done
    };
    struct lift_report {
        lift_result result = lift_result::no_address;
        // The other hosts whose bans of it this host held: the fleet keeps
        // those in force elsewhere.
        std::vector<std::string> others;
        // It ended a ban that this host made (a log watcher's, maybe).
        bool own = false;
    };
    lift_report lift(const std::string& address);
    // The answer line of the local socket for a lift's report.
    static std::string answer(const lift_report& r, const std::string& address);
    // A lift's answer line without its part on the other hosts' bans that
    // stay in force: the line of an operator's lift, which ends those too.
    static std::string without_others(const std::string& answer);

    // The bans in force here, one per address: its origins (this host's name
    // for a local ban, "unknown" where the agent cannot tell), the earliest
    // start and the latest end, in seconds since the epoch on this clock.
    struct holding {
        std::string address;
        std::vector<std::string> origins;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    [[nodiscard]] std::vector<holding> holdings() const;

    // What the agent has done since its start and how it stands now, for a
    // status view or metrics. Each part is taken from its owner under the
    // owner's lock, so the parts may be a moment apart.
    struct figures {
        std::int64_t started = 0;  // the agent's start, seconds since the epoch
        std::string firewall;      // the manager's path: "ufw" or "nftables"
        // The engine.
        bool connected = false;
        std::string server;  // the URL connected to, when connected
        std::string last_error;  // the last refusal or failure, word for word, until connected
        std::uint64_t reconnects = 0;
        // This host's bans.
        std::uint64_t local = 0;       // local bans made (the manager's ban called)
        std::uint64_t lifts_local = 0, lifts_received = 0;
        std::uint64_t published = 0;   // acknowledged by the server
        std::size_t outbox = 0;        // waiting for the engine
        std::optional<std::int64_t> outbox_oldest_start;  // seconds since the epoch
        // The other hosts' bans.
        std::uint64_t applied = 0;     // with the manager, by delivery or by a pass
        std::uint64_t found = 0;       // of those, by reconciliation passes
        // Received messages not applied, by reason: "malformed",
        // "implausible_start", "in_future", "ended", "allowed", "held",
        // "over_cap", "lifted"; only reasons seen appear.
        std::map<std::string, std::uint64_t> not_applied;
        std::map<std::string, std::uint64_t> capped;  // over the cap, by origin
        std::int64_t offset_ns = 0;    // server clock minus this host's
        // The durable consumer, as the server last told (at the subscription,
        // then at most every few seconds while idle).
        std::uint64_t pending = 0;     // messages not yet delivered
        std::uint64_t ack_floor = 0;   // stream sequence up to which all are acked
        // Reconciliation.
        std::uint64_t passes = 0;
        std::uint64_t last_pass_floor = 0;  // the ack floor the last pass read up to
        std::uint64_t last_pass_read = 0;   // the messages it read
        std::uint64_t last_pass_missed = 0; // the bans it applied
        std::int64_t last_pass_at = 0;      // when it ended, seconds since the epoch
        std::string last_pass_error;        // when the last pass failed
    };
    // Any thread, while the agent lives; blocks for no engine call but one
    // look at the connection's statistics.
    [[nodiscard]] figures snapshot() const;

private:
    // `ban` with no start, `ban_since` with one; `announced` when the
    // publication went out already.
    result local_ban(const std::string& address, std::optional<std::int64_t> since,
                     bool announced = false);
    // The same for a batch, in one call of the manager's: each record's
    // start is its own when `since`, the time of the call otherwise.
    std::vector<result> local_bans(const std::vector<_ban>& asked, bool since, bool announced);

    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace quorvel::fleet
