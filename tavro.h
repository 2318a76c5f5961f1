// Ban manager: bans network addresses in the host firewall for a fixed time.
//
// `ban` adds a deny rule with "sudo ufw deny from ADDR to any" and records the
// address with the moment of the ban. A background sweeper wakes every 60
// seconds and lifts each ban that has lasted the ban length ("sudo ufw delete
// deny from ADDR to any"). Destroying the manager lifts every ban still in
// force.
//
// The ban database file holds one "ADDRESS-START\n" line per ban in force
// (START in seconds since the epoch), in the order of the bans. The
// constructor reads it; it is rewritten whole after each ban or lift that the
// firewall confirmed, and once more, empty, by the destructor, through a new
// file renamed over it, so a crash leaves the old list or the new one. A
// rewrite keeps an existing file's permission bits; a new file gets 0666 less
// the umask. One manager per file: two would overwrite each other's lists.
//
// Threads: construct and destroy the manager on one thread. `ban` may be called
// from any thread, several at once, while the manager lives; none may be
// running or start once the destructor has begun. The manager's only output,
// its error lines, goes to standard output.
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
// scope, no NUL). Only such texts ever reach a firewall command line. Any
// thread may call it.
bool is_address(const std::string& text);

class sweeper_task;

class tavro {
public:
    // Sets the ban length (`minutes` times 60 seconds, exact for any value),
    // reloads the ban database file at `path` and starts the sweeper. Reloaded
    // bans keep their start times and run no firewall command: their rules are
    // taken to be in force. A missing or unreadable file gives an empty list.
    // `path` is used as given at each access, a relative one against the
    // working directory of that moment. Throws std::invalid_argument or
    // std::out_of_range ("stol") for a line whose time field is no number,
    // std::system_error when the sweeper thread cannot start; the file is then
    // left untouched.
    tavro(const unsigned int& minutes, const std::string& path);

    // Stops the sweeper, which ends its pause within about one second and runs
    // one last sweep, then lifts every ban still in the list and rewrites the
    // file empty: about one second plus one firewall command per ban still in
    // force. Reports nothing and throws nothing.
    ~tavro();

    tavro(const tavro&) = delete;
    tavro& operator=(const tavro&) = delete;

    // Bans `ip`; blocks for one firewall command, after those that other
    // threads of the process are running (ufw loses rules when two run at
    // once, so the process runs them one at a time). False at once, with no
    // command run and nothing recorded, when `ip` fails is_address. Otherwise
    // records the ban whatever the firewall said (it is lifted on time all the
    // same) and returns true when the firewall confirmed the rule and the file
    // was rewritten; on false the file is as it was before the call. An
    // address already banned gives false (ufw skips an existing rule): its
    // rule goes when the first ban expires.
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
