// The nftables path of the firewall: a table of the library's own, `table
// inet tavro`, whose two sets hold the banned addresses, each element with a
// kernel timeout, and whose one base chain drops every packet from them.
// Commands run in the process through libnftables: no shell, no sudo, only
// CAP_NET_ADMIN. Internal to the library, like exec.h.
//
// The table, as it is made (nft_text::setup):
//
//   table inet tavro {
//       set ban4 { type ipv4_addr; flags timeout; }
//       set ban6 { type ipv6_addr; flags timeout; }
//       chain input {
//           type filter hook input priority -10; policy accept;
//           ip saddr @ban4 counter drop
//           ip6 saddr @ban6 counter drop
//       }
//   }
//
// Priority -10 is after conntrack (-200) and before the filter chains at 0,
// among them those of iptables-nft, where ufw's rules live. A drop in any
// base chain is final, and this chain drops whatever conntrack made of the
// packet, so a ban also cuts the connections that the address had open.
// ufw's deny does not: its rules come after its chains' accept of
// established connections. Here a banned host is shut out at once, and
// neither ufw's counters nor any later chain see its packets.
//
// Every element carries a timeout, the ban's remaining length, so the kernel
// ends the ban on time with no process running and no file left. Nothing
// here touches another table.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Whether this build has the nftables path (libnftables was found when it
// was configured). Without it nft_set's constructor throws; the text
// builders work either way.
bool nft_available() noexcept;

// An address to put in force, and for how long from now.
struct nft_ban {
    std::string address;
    std::chrono::milliseconds timeout{};
};

// A change of one address: in force for `timeout` from now, or, with no
// timeout, out of force.
struct nft_change {
    std::string address;
    std::optional<std::chrono::milliseconds> timeout;
};

// An element in force, as the kernel lists it.
struct nft_element {
    std::string address;                 // dotted IPv4, or IPv6 as nft writes it
    std::chrono::milliseconds timeout{}; // the length it was given; 0 for none
    std::chrono::milliseconds expires{}; // what is left of it; 0 for none
};

// What became of one address of a batch.
enum class nft_result {
    done,      // add: in force for its timeout from the call; remove: not in force
    refused,   // no address literal, or a timeout out of range: nothing ran for it
    failed,    // the kernel refused it (nft_outcome::message says why)
};

struct nft_outcome {
    nft_result result = nft_result::failed;
    std::string message;  // nft's error for `failed`, the cause for `refused`
};

// The command text of the path. Only checked addresses (parse_address,
// written back by address_text) and numbers reach it; nothing of a caller's
// text is copied. Pure functions, any thread.
namespace nft_text {

// The table's family and name, and the names of its sets and chain.
inline constexpr const char* table = "inet tavro";
inline constexpr const char* set4 = "ban4";
inline constexpr const char* set6 = "ban6";
inline constexpr const char* chain = "input";

// The longest timeout taken: 100 years, well inside what the kernel keeps
// (about 584 years of milliseconds in nanoseconds) and what nft parses.
inline constexpr std::chrono::milliseconds max_timeout{100LL * 365 * 24 * 3600 * 1000};

// The one transaction that makes the table when it is missing and, when it
// is there, puts its chain back as above while its sets keep their
// elements. It fails, changing nothing, when a set or the chain exists with
// another type, flags or hook.
std::string setup();

// `timeout` as nft writes a time ("1d2h3m4s5ms"); nothing when it is not
// between 1 ms and max_timeout (nft reads 0 as "no timeout").
std::optional<std::string> duration(std::chrono::milliseconds timeout);

// What nft lists as a time ("1d2h3m4s5ms", "400s", "36500d") in
// milliseconds; nothing for another text.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);

// The commands of one transaction, gathered from checked parts. An address
// given twice is one element; the last timeout given for it holds.
class batch {
public:
    // Adds to the batch the commands that put `address` in force for
    // `timeout` from the transaction, replacing any timeout that an element
    // of it had: add, delete, add again, as nft's add alone leaves an
    // existing element's timeout as it was on some kernels. False, with the
    // batch unchanged, when `address` fails the address check or `timeout`
    // is out of range. An IPv4-mapped address is its IPv4 address.
    bool add(const std::string& address, std::chrono::milliseconds timeout);

    // Adds the commands that take `address` out of force, whether it is in
    // force or not: a delete of an element that is not there would fail the
    // whole transaction, so the element is added (for one second) and
    // deleted. False, with the batch unchanged, when `address` fails the
    // address check.
    bool remove(const std::string& address);

    // The commands, one a line; empty for an empty batch.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const noexcept { return elements_.empty(); }

private:
    struct element {
        bool ipv6 = false;
        std::string text;     // address_text of the checked address
        std::string timeout;  // duration(); empty for a removal
    };
    std::vector<element> elements_;                         // in the order first given
    std::unordered_map<std::string, std::size_t> index_;   // text -> place in elements_

    void put(element e);
};

// The elements of the sets in the table's listing (`list table`), in the
// order listed; nothing when the text is not such a listing (an element with
// an address that fails the address check, or a word other than timeout and
// expires after it).
std::optional<std::vector<nft_element>> parse_listing(const std::string& text);

}  // namespace nft_text

// The table in the kernel, through one libnftables context.
//
// Threads: any thread may call any member, several at once; the calls of
// every nft_set of the process take turns on one lock, as libnftables does
// not say that its contexts may be used from several threads at once. Each
// call blocks for its transactions, a netlink round trip each.
class nft_set {
public:
    // Opens the context and runs nft_text::setup. Throws std::runtime_error,
    // with nft's message where it gave one, when the build has no
    // libnftables, no context can be had, or setup fails (no CAP_NET_ADMIN,
    // no nf_tables in the kernel, a table of that name that is not ours).
    nft_set();
    ~nft_set();
    nft_set(const nft_set&) = delete;
    nft_set& operator=(const nft_set&) = delete;

    // Puts every address of `bans` in force for its timeout, in one
    // transaction; one outcome per ban, in order. An address that fails the
    // checks is refused and runs nothing. When the transaction fails, setup
    // runs again (the table may have been removed behind the library's back)
    // and the batch is tried once more; when that fails too, each address is
    // tried in a transaction of its own, so that only those that the kernel
    // refuses are failed.
    std::vector<nft_outcome> add(const std::vector<nft_ban>& bans);

    // Takes every address of `addresses` out of force in one transaction;
    // one outcome per address, in order. An address that was not in force is
    // done: no rule of it is in force. Failures are retried as add's are.
    std::vector<nft_outcome> remove(const std::vector<std::string>& addresses);

    // `add` and `remove` in one transaction: each change puts its address in
    // force for its timeout, or takes it out of force; one outcome per
    // change, in order. Checks and retries as add's.
    std::vector<nft_outcome> change(const std::vector<nft_change>& changes);

    // The elements of both sets, in the order nft lists them, the IPv4 set
    // first; nothing, with nft's message in `error` when given, when the
    // listing failed.
    std::optional<std::vector<nft_element>> list(std::string* error = nullptr);

private:
    struct context;  // libnftables' context and the lock of its turns
    std::unique_ptr<context> context_;

    // Runs the batch of the entries whose outcome is not yet `refused`, as
    // add and remove describe, and sets their outcomes. `build` adds entry i
    // to a batch; it was checked already and cannot fail.
    void run_batch(std::vector<nft_outcome>& outcomes,
                   const std::function<void(nft_text::batch&, std::size_t)>& build);
};

}  // namespace quorvel
