// Ban manager: bans network addresses in the host firewall for a fixed time.
//
// The firewall path is chosen at construction, by value (firewall_path):
// - ufw, the default: `ban` adds a deny rule ("sudo ufw deny from ADDR to
//   any"), one command per ban, and a lift deletes it ("sudo ufw delete deny
//   from ADDR to any");
// - nftables: a ban is an element of the sets of the library's own table
//   (`table inet tavro`, nft_set.h), through libnftables in the process (no
//   shell, no sudo, only CAP_NET_ADMIN). Each element carries a kernel
//   timeout, the ban's remaining length, so the kernel ends a ban on time
//   with no manager running; a batch of bans or lifts is one transaction.
// Every ban is recorded in the ban database file. A sweeper thread wakes
// every 60 seconds and lifts each ban that has lasted the ban length. `lift`
// ends an address's bans early, as a sweep would. Destroying the manager
// lifts every ban still in force. Each operation also takes a batch, with one
// result per address and one rewrite of the file for the whole batch.
//
// The ban database file holds one "ADDRESS-START\n" line per ban (START in
// seconds since the epoch), in the order of the bans. It lists every rule that
// may be in force, so that a process killed at any moment leaves no rule that
// the next manager over the file will not lift:
// - a ban reaches the file before its deny command, or its element, goes to
//   the firewall;
// - a record leaves it only once the firewall has confirmed its delete, or
//   answered that it holds no such rule (ufw: "Could not delete non-existent
//   rule"; an element that is not there is not in force);
// - the file is replaced whole through a new file renamed over it, so a
//   crash leaves the old list or the new one.
// One exception: when the rewrite fails (a full disk), the deny still runs,
// since a ban in force beats none, and the record reaches the file with the
// next rewrite that succeeds. On the nftables path such an element is still
// bounded by its kernel timeout.
//
// One manager per file, enforced: a manager holds the lock file "PATH.lock"
// for its life. ufw keeps one rule per address for every program on the
// host, and the library's table one element. The managers of one process
// count their records together, per path, so a lift deletes a rule only with
// the process's last record of its address on that path (and on the nftables
// path an element's timeout is the longest left among them); managers in two
// processes cannot see each other, and the first lift ends the ban for both.
// Run one manager process per host, or give each its own address range.
//
// Threads: construct and destroy the manager on one thread. Every other
// member may be called from any thread, several at once, while the manager
// lives; none may be running or start once the destructor has begun. Error
// lines go to standard output, each in one write: "[ERROR] Unban is not done
// properly! " for a lift that failed, "[ERROR] Sweep failed: CAUSE " for a
// sweep cut short by an exception (the next one comes after the usual
// pause), the runner's failure line for a command that could not start, and
// on the nftables path "[ERROR] nftables: CAUSE " for an element that the
// kernel refused.
#pragma once

#include "ban_record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Clang's thread-safety analysis (-Wthread-safety) checks the lock rules
// written with these; other compilers ignore them.
#if defined(__clang__)
#define TAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRO_THREAD_ANNOTATION(x)
#endif
#define TAVRO_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(capability(x))
#define TAVRO_SCOPED_CAPABILITY TAVRO_THREAD_ANNOTATION(scoped_lockable)
#define TAVRO_GUARDED_BY(x) TAVRO_THREAD_ANNOTATION(guarded_by(x))
#define TAVRO_REQUIRES(...) TAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRO_EXCLUDES(...) TAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRO_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRO_RELEASE(...) TAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace quorvel {

namespace ban_file {
class lock;
}
class nft_set;

// A std::mutex that the thread-safety analysis knows as a lock. Not
// recursive.
class TAVRO_CAPABILITY("mutex") annotated_mutex {
public:
    void lock() TAVRO_ACQUIRE() { mutex_.lock(); }
    void unlock() TAVRO_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds an annotated_mutex for its scope.
class TAVRO_SCOPED_CAPABILITY scoped_lock {
public:
    explicit scoped_lock(annotated_mutex& mutex) TAVRO_ACQUIRE(mutex) : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~scoped_lock() TAVRO_RELEASE() { mutex_.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    annotated_mutex& mutex_;
};

// True when `text` is an IPv4 or IPv6 address literal as inet_pton reads it,
// with nothing around it (no blanks, no prefix length, no scope, no NUL).
// Only such texts ever reach a firewall command line. Any thread may call it.
bool is_address(const std::string& text);

// Which firewall a manager's bans go to, chosen by value at construction.
enum class firewall_path {
    ufw,       // "sudo ufw" command lines, one command per ban and per delete
    nftables,  // elements with kernel timeouts in table inet tavro, through
               // libnftables; a batch is one transaction
};

class tavro {
public:
    // Reloads the ban database file at `path` and starts the sweeper, on the
    // ufw path.
    // - The ban length is `minutes` times 60 seconds, exact for any value.
    // - Reloaded bans keep their start times and run no command: their rules
    //   are taken to be in force.
    // - A missing file, or a path that names a directory, gives an empty list.
    // - Temporary files that killed rewrites of earlier processes left beside
    //   the file are removed.
    // - `path` is used as given at each access; a relative one against the
    //   working directory of that moment.
    // Throws, leaving the file untouched and running no command:
    // - std::invalid_argument or std::out_of_range ("stol") for a line whose
    //   time field is no number;
    // - std::runtime_error when another manager holds the file, when the file
    //   exists but cannot be opened (std::system_error: no permission, no
    //   descriptor left), or when its reading stops part-way;
    // - std::system_error when the sweeper thread cannot start.
    tavro(const unsigned int& minutes, const std::string& path);

    // As the two-argument constructor, on the path `firewall`. On the
    // nftables path:
    // - the library's table is opened (made when missing) before the file
    //   is read;
    // - the reloaded records whose ban length has not run out are put in
    //   force again in one transaction (the table may have been flushed
    //   meanwhile), each address for the longest time left among its
    //   records; expired ones are left to the first sweep;
    // - throws std::runtime_error, never falling back to ufw and leaving the
    //   file untouched, when the build has no libnftables, the table cannot
    //   be set up (no CAP_NET_ADMIN, no nf_tables in the kernel, a table of
    //   that name that is not the library's) or the kernel refuses the
    //   reloaded elements; and as the two-argument constructor otherwise.
    tavro(const unsigned int& minutes, const std::string& path, firewall_path firewall);

    // Stops the sweeper, lifts every ban still in the list and rewrites the
    // file once. Blocks about one second, for the sweeper to end its pause
    // and run one last sweep (none if it had not begun its first pause),
    // plus, on the ufw path, one firewall command per address still banned,
    // or on the nftables path one transaction.
    // - Each record is tried once; the file is left with exactly the bans
    //   whose delete the firewall did not settle (ufw refused, gave another
    //   answer or none, or the command could not start; the kernel refused
    //   the transaction), which may still be in force and stay for the next
    //   manager.
    // - Prints what that last sweep prints, and the runner's failure line for
    //   a command that could not start. Throws nothing.
    ~tavro();

    tavro(const tavro&) = delete;
    tavro& operator=(const tavro&) = delete;

    // The path chosen at construction. Any thread.
    [[nodiscard]] firewall_path firewall() const noexcept { return firewall_; }

    // Bans `ip` for the ban length from now.
    // - True when the firewall confirmed the ban and the file was rewritten.
    //   On the nftables path the element is then in force for at least the
    //   ban length from the call: its timeout is the longest time left among
    //   the process's records of the address, so a repeated ban extends it
    //   and never shortens it.
    // - False at once, with nothing run or recorded, when `ip` fails
    //   is_address.
    // - Otherwise false when the firewall did not confirm (on the ufw path an
    //   address already banned, say; on the nftables path the kernel refused
    //   the element) or the rewrite failed; the ban is recorded all the same
    //   and lifted on time, and the rule of an address stays until the last
    //   ban of it has lasted the ban length.
    // - An IPv4-mapped address (::ffff:a.b.c.d) is banned as its IPv4 address.
    // Blocks for one rewrite and one firewall command, after those that other
    // threads of the process are running: the process runs its firewall
    // commands one at a time.
    bool ban(const std::string& ip) TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // `ban` for every address of `ips`, with one result per address, in
    // order, each as `ban` gives it. Every record of the batch is on file,
    // in one rewrite, before any of its commands runs; then on the ufw path
    // one command per address, in order, as `ban` runs them (an address
    // twice in the batch gets two records and two commands, and ufw skips
    // the second), and on the nftables path one transaction for all. A text
    // that fails is_address gets false and is neither recorded nor run; the
    // rest go ahead. Blocks for the whole batch, holding off every other
    // firewall command of the process meanwhile (on the ufw path, about half
    // a second a command). An empty batch runs nothing. (A braced list of
    // texts would match the single form too: pass a std::vector.)
    std::vector<bool> ban(const std::vector<std::string>& ips)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // Bans `ip` as `ban` does, for a ban that began at `start` (seconds since
    // the epoch) rather than now: it is lifted at the first sweep once it has
    // lasted the ban length from `start`, and on the nftables path its
    // element lasts until then at least. For a ban made elsewhere and applied
    // here; the caller judges whether `start` is plausible.
    bool ban_since(const std::string& ip, std::int64_t start)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // `ban_since` for every record of `bans` (address and start), as the
    // batch `ban` runs them: one result per record, in order, one rewrite.
    std::vector<bool> ban_since(const std::vector<_ban>& bans)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // What `lift` did with an address.
    enum class lift_outcome {
        lifted,    // no record of it is left here, and its rule is gone unless
                   // another manager of the process holds a record of it (on
                   // the nftables path its element then lasts as long as the
                   // longest of those records)
        not_held,  // this manager holds no record of it (or `ip` is no address): nothing ran
        failed,    // the records are gone, but ufw held no rule to delete, or the
                   // rewrite failed (the file lists them until one succeeds)
        kept,      // the firewall did not settle the delete (ufw refused, gave
                   // another answer or none; the kernel refused the element): the
                   // rule may be in force, every record stays in the list and the
                   // file, and a later lift, sweep or destructor tries again
    };

    // Lifts every record of `ip` that this manager holds, now, as a sweep
    // lifts an expired one: the delete runs only when no other record of the
    // address is left in the process, and the file is rewritten. On the
    // nftables path, when records of the address remain in the process, its
    // element is put back with the longest time left among them, so the ban
    // ends no earlier than those and no later. Records are found by the
    // address's bytes; an IPv4-mapped address lifts its IPv4 address, as
    // `ban` records it. Prints nothing but the runner's failure line. Blocks
    // for one rewrite and at most one firewall command, after those of other
    // threads. Any thread, while the manager lives.
    lift_outcome lift(const std::string& ip) TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // `lift` for every address of `ips`: one outcome per address, in order,
    // each as `lift` gives it (an address twice gets not_held the second
    // time), and one rewrite of the file after the firewall has answered. On
    // the ufw path one command per address that needs one, in order; on the
    // nftables path one transaction for all.
    std::vector<lift_outcome> lift(const std::vector<std::string>& ips)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // `lift` for the records of `ip` that began after `start` only (seconds
    // since the epoch); the others stay, and so does the rule while one does.
    // For a caller that ends some bans of an address early and keeps the rest.
    lift_outcome lift_started_after(const std::string& ip, std::int64_t start)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // `lift_started_after` for every entry of `bounds`: each lifts the
    // records of its `ip` that began after its `start`. One outcome per
    // entry, in order, one rewrite, as the batch `lift` runs them.
    std::vector<lift_outcome> lift_started_after(const std::vector<_ban>& bounds)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // A copy of the records the manager holds (address as recorded, and
    // start), in list order, taken under list_mutex. Any thread, while the
    // manager lives.
    std::vector<_ban> records() const TAVRO_EXCLUDES(list_mutex);

private:
    // What the firewall said to a command: the confirmation; to a delete,
    // that it holds no such rule (so none is in force), which is also what a
    // text that is no address gets, since no command ever ran for it; or
    // anything else, or nothing at all (the command could not start, or
    // printed nothing; the kernel refused the element): the rule may be in
    // force or not.
    enum class firewall_answer { confirmed, no_rule, unsettled };

    // What became of a record that a lift was asked for. The file is
    // rewritten by the caller, once for its batch.
    enum class lift_result {
        lifted,  // rule deleted (or left to another record), record gone
        failed,  // record gone; the firewall held no rule to delete
        kept,    // delete unsettled: the record stays in the list and the file
    };

    // A lift of a batch: the records of `ip` that began after `after`, or
    // all of them.
    struct lift_request {
        std::string ip;
        std::optional<std::int64_t> after;
    };

    // Every ban of the batches: each record's start is its own, or the time
    // of the call when `now`; one result per record. Appends the records,
    // rewrites the file once, then runs the firewall's part (ufw_bans or
    // nft_bans), the firewall lock held throughout.
    std::vector<bool> add_bans(std::vector<_ban> bans, bool now)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    // The firewall's part of a batch of bans whose records are in the list
    // and (when `written`) on file: `ip` texts that passed the check, one
    // result per text, each true when the firewall confirmed and `written`.
    std::vector<bool> ufw_bans(const std::vector<std::string>& ips, bool written)
        TAVRO_REQUIRES(firewall_mutex) TAVRO_EXCLUDES(list_mutex);
    std::vector<bool> nft_bans(const std::vector<std::string>& ips, bool written)
        TAVRO_REQUIRES(firewall_mutex) TAVRO_EXCLUDES(list_mutex);

    // One pass of the sweeper: lifts each record whose age, in calendar
    // seconds, has reached unban_after, examining each once, and prints the
    // error line for each lift that failed; one rewrite for the pass. A
    // record whose delete the firewall did not settle stays, and the next
    // sweep tries it again. On the ufw path each record is examined and
    // lifted under the firewall lock of its own, front to back (ufw_sweep),
    // so that bans go on between the commands; on the nftables path the
    // pass is one transaction (nft_sweep).
    void sweep() TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    void ufw_sweep() TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    void nft_sweep() TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    void start_sweeper();

    // Drops the records of `gone` (by address text and start), whose rules
    // ufw held no more, and empties it.
    void drop_gone(std::vector<_ban>& gone) TAVRO_REQUIRES(firewall_mutex, list_mutex);

    // The rewrite after a pass of lifts of which `pending` lifted records,
    // when `changed`; prints the error line for each of those when it fails.
    void finish_lifts(bool changed, std::size_t pending) TAVRO_EXCLUDES(list_mutex);

    // Lifts the record at `index` of `banned` on the ufw path. The delete
    // goes with the last record of the address in the process; an earlier
    // one only leaves the list. A record whose rule ufw held no more
    // (failed) is left in the list for the caller to drop. Every removal of records holds
    // firewall_mutex, and `ban` only appends, so the record stays at `index`
    // while the command runs.
    lift_result unban(std::size_t index) TAVRO_REQUIRES(firewall_mutex) TAVRO_EXCLUDES(list_mutex);

    // Lifts the records at `indices` of `banned` (ascending, distinct) on the
    // nftables path in one transaction: each address with no record left in
    // the process is taken out of force, each other one put back for the
    // longest time left among its remaining records. Drops the records whose
    // change the kernel took; one result per index. Prints the error line
    // for each address that the kernel refused.
    std::vector<lift_result> nft_unban(const std::vector<std::size_t>& indices)
        TAVRO_REQUIRES(firewall_mutex) TAVRO_EXCLUDES(list_mutex);

    // Whether a manager of the process holds a record other than the one at
    // `index` for the same address (compared by its bytes), on this path.
    [[nodiscard]] bool another_record_of(std::size_t index) const
        TAVRO_REQUIRES(firewall_mutex, list_mutex);

    // Removes the record at `index` from `banned` and from the process's
    // count,
    // and moves sweep_next back when the record lay before it.
    void drop_record(std::size_t index) TAVRO_REQUIRES(firewall_mutex, list_mutex);

    // `lift` and `lift_started_after`, single and batched: one outcome per
    // request, in order, one rewrite after the firewall has answered.
    std::vector<lift_outcome> lift_all(const std::vector<lift_request>& requests)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    // One request on the ufw path, under the firewall lock, without the
    // rewrite: `changed` is set when records were dropped.
    lift_outcome ufw_lift(const lift_request& request, bool& changed)
        TAVRO_EXCLUDES(firewall_mutex, list_mutex);
    // Every request on the nftables path: one transaction.
    std::vector<lift_outcome> nft_lift(const std::vector<lift_request>& requests, bool& changed)
        TAVRO_REQUIRES(firewall_mutex) TAVRO_EXCLUDES(list_mutex);
    // Whether `record` is of the address `key` (key_of) and began after
    // `after`, if given.
    [[nodiscard]] bool matches(const _ban& record, const std::array<unsigned char, 17>& key,
                               std::optional<std::int64_t> after) const;
    // Removes every record that `matches`.
    void drop_records(const std::array<unsigned char, 17>& key,
                      std::optional<std::int64_t> after)
        TAVRO_REQUIRES(firewall_mutex, list_mutex);

    // Run one firewall command each. A text that fails the address check runs
    // nothing: no ban, and no rule to delete. `no_rule` is ufw's answer that
    // it holds no such rule, for a delete; null for a deny.
    bool ufw_ban(const std::string& ip) TAVRO_REQUIRES(firewall_mutex)
        TAVRO_EXCLUDES(list_mutex);
    firewall_answer ufw_unban(const std::string& ip) TAVRO_REQUIRES(firewall_mutex)
        TAVRO_EXCLUDES(list_mutex);
    static firewall_answer run_firewall_command(const char* prefix, const std::string& ip,
                                                const char* confirmation, const char* no_rule)
        TAVRO_REQUIRES(firewall_mutex);

    // The nftables path at construction: puts the reloaded records that have
    // not run out back in force, in one transaction. Throws
    // std::runtime_error when the kernel refuses one.
    void nft_reload() TAVRO_EXCLUDES(firewall_mutex, list_mutex);

    // The ban database file: load_db reads it into `banned`; update_db
    // replaces it with the whole list, false when that failed (the old file
    // then stays as it was).
    void load_db() TAVRO_REQUIRES(list_mutex);
    bool update_db() TAVRO_REQUIRES(list_mutex);

    // The process-wide key of an address on this manager's path, nothing for
    // a text that is no address: on the ufw path a rule's (a mapped address
    // apart from its IPv4 one, as ufw keeps them), on the nftables path an
    // element's (a mapped address is its IPv4 one, as the sets hold it).
    using address_key = std::array<unsigned char, 17>;
    [[nodiscard]] std::optional<address_key> key_of(const std::string& ip) const;
    // The moment, in seconds since the epoch, at which the sweep lifts a
    // record that began at `start`.
    [[nodiscard]] std::int64_t end_of(std::int64_t start) const;

    // The process's records of this path, in and out. Not const, though
    // they change no member of this manager: they change the process's
    // count.
    // cppcheck-suppress functionConst
    void count_in(const _ban& record) TAVRO_REQUIRES(firewall_mutex);
    // cppcheck-suppress functionConst
    void count_out(const _ban& record) TAVRO_REQUIRES(firewall_mutex);
    [[nodiscard]] std::size_t count_of(const address_key& key) const
        TAVRO_REQUIRES(firewall_mutex);

    // Lock order: firewall_mutex, then list_mutex; never the other way round.
    // firewall_mutex, one for the whole process, is held through every
    // firewall command and transaction; by a batch of bans from before its
    // records are added until its last deny has answered, so that no lift
    // runs in between; and by a lift (a sweep's, the destructor's, `lift`)
    // from before it looks at the list until its delete has answered, so
    // that no ban of the address runs between its decision and its delete,
    // and no other lift moves the records it looked at. list_mutex is never
    // held while a command runs.
    static annotated_mutex firewall_mutex;
    // The records that the managers of the process hold, per address
    // (family and bytes, key_of), per path. On the ufw path their number; on
    // the nftables path the end (end_of) of each, so that their number is
    // the count and the latest is how long the address's element must last.
    // Texts that are no address are not counted.
    // A key is the family's byte, then the 16 address bytes: no allocation
    // of its own, so a node of the ufw path's map costs about 64 bytes.
    static std::map<address_key, std::uint32_t> process_records TAVRO_GUARDED_BY(firewall_mutex);
    using record_ends = std::map<address_key, std::multiset<std::int64_t>>;
    static record_ends process_ends TAVRO_GUARDED_BY(firewall_mutex);

    const firewall_path firewall_;
    const std::unique_ptr<ban_file::lock> db_lock;  // held for the manager's life
    // The nftables path's table; null on the ufw path. Made before the file
    // is read.
    const std::unique_ptr<nft_set> nft_;
    mutable annotated_mutex list_mutex;
    const std::int64_t unban_after;  // seconds
    const std::string db_path;
    std::vector<_ban> banned TAVRO_GUARDED_BY(list_mutex);
    // The index of the record that the running sweep examines next.
    std::size_t sweep_next TAVRO_GUARDED_BY(list_mutex) = 0;
    std::future<void> sweeper;  // constructor and destructor only
    std::atomic<bool> running;  // cleared once, by the destructor
};

}  // namespace quorvel
