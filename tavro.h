// Ban manager: bans network addresses in the host firewall for a fixed time.
//
// `ban` records the address with the moment of the ban and adds a deny rule
// with "sudo ufw deny from ADDR to any". A background sweeper wakes every 60
// seconds and lifts each ban that has lasted the ban length ("sudo ufw delete
// deny from ADDR to any"). Destroying the manager lifts every ban still in
// force.
//
// The ban database file holds one "ADDRESS-START\n" line per ban (START in
// seconds since the epoch), in the order of the bans. It lists every rule that
// may be in force: a ban reaches the file before its deny command runs, and a
// record leaves it only once ufw has answered its delete. So a process killed
// at any moment leaves no rule that the file does not list, and the next
// manager over the file lifts what it lists. The constructor reads the file;
// it is rewritten whole after each change of the list and once more at the
// end of the destructor, through a new file renamed over it, so a crash leaves
// the old list or the new one. A rewrite keeps an existing file's permission
// bits; a new file gets 0666 less the umask. One manager per file: two would
// overwrite each other's lists.
//
// Threads: construct and destroy the manager on one thread. `ban` may be called
// from any thread, several at once, while the manager lives; none may be
// running or start once the destructor has begun. The manager's only output,
// its error lines, goes to standard output: "[ERROR] Unban is not done
// properly! " for each lift that failed, "[ERROR] Sweep failed: CAUSE " for a
// sweep cut short by an exception (the sweeper goes on after its next pause),
// and the runner's failure line for a command that could not start.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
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

class tavro {
public:
    // Sets the ban length (`minutes` times 60 seconds, exact for any value),
    // reloads the ban database file at `path`, removes the temporary files
    // that killed rewrites of earlier processes left beside it, and starts the
    // sweeper. Reloaded bans keep their start times and run no firewall
    // command: their rules are taken to be in force. A missing file, a path
    // that names a directory and a file that cannot be opened give an empty
    // list. `path` is used as given at each access, a relative one against
    // the working directory of that moment. Throws, leaving the file
    // untouched: std::invalid_argument or std::out_of_range ("stol") for a
    // line whose time field is no number; std::runtime_error when reading the
    // file stops part-way (out of memory on a huge line, a read error);
    // std::system_error when the sweeper thread cannot start.
    tavro(const unsigned int& minutes, const std::string& path);

    // Stops the sweeper, which ends its pause within about one second and runs
    // one last sweep, then lifts every ban still in the list, each record
    // once, and rewrites the file: about one second plus one firewall command
    // per address still banned. A ban whose delete got no answer (the command
    // could not start, or printed nothing) may still be in force, so it stays
    // in the file for the next manager. Prints what that last sweep prints
    // and the runner's failure line for a command that could not start;
    // throws nothing.
    ~tavro();

    tavro(const tavro&) = delete;
    tavro& operator=(const tavro&) = delete;

    // Bans `ip`; blocks for one rewrite of the file and one firewall command,
    // after those that other threads of the process are running (ufw loses
    // rules when two run at once, so the process runs them one at a time).
    // False at once, with no command run and nothing recorded, when `ip` fails
    // is_address. Otherwise records the ban and writes it to the file before
    // the deny command runs, whatever the firewall then says (it is lifted on
    // time all the same), and returns true when the firewall confirmed the
    // rule and the rewrite succeeded. A failed rewrite (a full disk) still
    // runs the command and gives false; the record reaches the file with the
    // next rewrite that succeeds. An IPv4-mapped IPv6 address (::ffff:a.b.c.d,
    // as a dual-stack socket shows an IPv4 peer) is banned as the IPv4
    // address it stands for, since only an IPv4 rule blocks that peer: the
    // dotted text is recorded and goes on the command lines. An address that
    // is already banned gives false (ufw skips an existing rule), and its
    // rule stays until the last ban of the address has lasted the ban length.
    bool ban(const std::string& ip);

    // Bans `ip` as `ban` does, but for a ban that began at `start` (seconds
    // since the epoch) rather than now: the record keeps `start`, so the ban
    // is lifted once it has lasted the ban length from then, at the first
    // sweep after that. For a ban made elsewhere and applied here; the caller
    // judges whether `start` is plausible. True as for `ban`.
    bool ban_since(const std::string& ip, std::int64_t start);

private:
    // `ban` and `ban_since`: the record's start is `start`, or the time of
    // the call when it holds no value.
    bool add_ban(const std::string& ip, std::optional<std::int64_t> start);

    // What ufw said to a command: the confirmation, another answer, or none
    // at all (the command could not start, or printed nothing), in which
    // case the rule may be in force or not.
    enum class firewall_answer { confirmed, refused, none };

    // What became of a record that a lift was asked for.
    enum class lift_result {
        lifted,  // rule deleted, record gone, file rewritten
        failed,  // record gone; ufw refused the delete or the rewrite failed
        kept,    // no answer: the record stays in the list and the file
    };

    // One pass of the sweeper: lifts each record whose age, in calendar
    // seconds, has reached unban_after, examining each once, front to back,
    // and prints the error line for each lift that failed. The sweeper's
    // thread only; takes the locks itself.
    void sweep();

    // Lifts the record at `index` of `banned`. The delete command, run without
    // list_mutex, goes with the last record of an address; an earlier one
    // only leaves the list and the file. Takes firewall_mutex and list_mutex
    // itself: call with neither. Only the sweeper, and after it the
    // destructor, remove records, and `ban` only appends, so the record stays
    // at `index` while the command runs.
    lift_result unban(std::size_t index);

    // Whether `banned` holds a record other than the one at `index` for the
    // same address (compared by its bytes). Caller holds list_mutex.
    bool another_record_of(std::size_t index) const;

    // Run one firewall command each. They apply the address check themselves
    // (a text that fails it runs nothing: refused) and use no member. Caller
    // holds firewall_mutex and not list_mutex.
    bool ufw_ban(const std::string& ip);
    firewall_answer ufw_unban(const std::string& ip);
    static firewall_answer run_firewall_command(const char* prefix, const std::string& ip,
                                                const std::string& confirmation);

    // The ban database file. load_db appends the file's records to `banned`
    // (constructor only, no lock). update_db replaces the file with the whole
    // list; false when that failed, the old file then stays as it was. Caller
    // holds list_mutex.
    void load_db();
    bool update_db();

    // Lock order: firewall_mutex, then list_mutex; never the other way round.
    // firewall_mutex, one for the whole process, is held through every
    // firewall command; by `ban` from before its record is added until its
    // deny has answered, so that no lift runs between the two; and by
    // `unban` from before it looks at the list until its delete has
    // answered, so that no ban of the address runs between its decision and
    // its delete. list_mutex is never held while a command runs.
    static std::mutex firewall_mutex;

    std::mutex list_mutex;          // guards `banned` and the database file
    std::int64_t unban_after;       // seconds; written before the sweeper starts
    std::string db_path;            // written before the sweeper starts
    std::vector<_ban> banned;       // guarded by list_mutex once the sweeper runs
    std::future<void> sweeper;      // constructor and destructor only
    std::atomic<bool> running;      // cleared once, by the destructor
};

}  // namespace quorvel
