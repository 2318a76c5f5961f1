// Ban manager: bans network addresses in the host firewall for a fixed time.
//
// `ban` adds a deny rule with "sudo ufw deny from ADDR to any", records the
// address with the moment of the ban and rewrites the ban database file. A
// background sweeper lifts each ban once it has lasted the ban length
// ("sudo ufw delete deny from ADDR to any"). The file lists the bans in force,
// so a manager constructed over the same path after a crash or kill reloads
// them with their start times and lifts them on time. Destroying the manager
// lifts every ban still in force and leaves the file empty.
//
// Threads: construct and destroy the manager on one thread; `ban` may be called
// from any thread while the manager lives. All output goes to standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// One ban: the address text as recorded and the moment the ban began, in whole
// seconds since the epoch. Never changed while it is in the ban list.
struct _ban {
    std::string ip;
    std::int64_t start;
};

// The address check: true when `text` is an IPv4 or IPv6 address literal as
// inet_pton reads it, with nothing around it (no blanks, no prefix length, no
// scope, no NUL). Only such texts ever reach a firewall command line.
bool is_address(const std::string& text);

class sweeper_task;

class tavro {
public:
    // Sets the ban length (`minutes` times 60 seconds, exact for any value),
    // reloads the ban database file at `path` without running any firewall
    // command, and starts the sweeper. A missing or unreadable file gives an
    // empty list. Throws std::invalid_argument or std::out_of_range ("stol")
    // for a line whose time field is no number, std::system_error when the
    // sweeper thread cannot start; the file is then left untouched.
    tavro(const unsigned int& minutes, const std::string& path);

    // Stops the sweeper (about one second plus one last sweep), lifts every
    // ban still in the list, one firewall command each, and rewrites the file
    // empty. Reports nothing and throws nothing.
    ~tavro();

    tavro(const tavro&) = delete;
    tavro& operator=(const tavro&) = delete;

    // Bans `ip`. False at once, with no command run and nothing recorded, when
    // it is no address literal. Otherwise blocks for one firewall command,
    // records the ban whatever the firewall said (the sweeper or destructor
    // lifts it later), and returns true when the firewall confirmed the rule
    // and the database file was rewritten. On a false result after the check
    // the file is as it was before the call.
    bool ban(const std::string& ip);

private:
    friend class sweeper_task;

    // Lifts the record at `position` of `banned`: one firewall command, run
    // without the lock. The record leaves the list whatever the firewall said;
    // true when the rule was deleted and the file rewritten. Takes list_mutex
    // itself: call without it. Only for callers that keep the list from
    // growing meanwhile (the destructor); the sweeper lifts by index.
    bool unban(std::vector<_ban>::iterator position);
    bool unban(std::size_t index);

    // Run one firewall command each; true when ufw confirmed it. They apply
    // the address check themselves and use no member.
    bool ufw_ban(const std::string& ip);
    bool ufw_unban(const std::string& ip);

    // The ban database file, one "ADDRESS-START\n" line per record in list
    // order. load_db appends the file's records to `banned` (constructor only,
    // no lock). update_db replaces the file with the whole list through a new
    // file renamed over it; false when that failed, the old file then stays
    // as it was. Caller holds list_mutex.
    void load_db();
    bool update_db();

    std::mutex list_mutex;          // guards `banned` and the database file
    std::int64_t unban_after;       // seconds; written before the sweeper starts
    std::string db_path;            // written before the sweeper starts
    std::vector<_ban> banned;       // guarded by list_mutex once the sweeper runs
    std::future<void> sweeper;      // constructor and destructor only
    std::atomic<bool> running;      // cleared once, by the destructor
};

}  // namespace quorvel
