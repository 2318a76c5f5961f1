// Whose bans this host holds, and its file.
#include "books/ledger.h"

#include "address.h"
#include "ban_file.h"
#include "books/coverage.h"
#include "books/lift_book.h"
#include "wire/decimal.h"
#include "common/output.h"
#include "common/time_units.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <stdexcept>

namespace quorvel::fleet {

namespace {

bool near(std::int64_t a, std::int64_t b)
{
    return a - b <= coverage::slack_s && b - a <= coverage::slack_s;
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The entries of `list` that a lift of `scope` at `at_ns` covers, and in
// `left` the others.
std::vector<ledger::entry> split_covered(const std::vector<ledger::entry>& list,
                                         const std::string& scope, std::int64_t at_ns,
                                         std::vector<ledger::entry>& left)
{
    std::vector<ledger::entry> covered;
    for (const ledger::entry& e : list) {
        const bool of_scope = scope == "*" || (!e.origin.empty() && e.origin == scope);
        (of_scope && e.began_ns <= at_ns ? covered : left).push_back(e);
    }
    return covered;
}

}  // namespace

bool operator==(const ledger::entry& a, const ledger::entry& b)
{
    return a.origin == b.origin && a.start == b.start && a.began_ns == b.began_ns;
}

std::map<std::string, std::vector<ledger::entry>> ledger::read(const config& cfg)
{
    const std::string path = cfg.database + ".origins";
    std::map<std::string, std::vector<entry>> filed;
    for (const std::string& line : ban_file::read_lines(path)) {
        std::vector<std::string> f;
        for (std::size_t from = 0;;) {
            const std::size_t blank = line.find(' ', from);
            f.push_back(line.substr(from, blank - from));
            if (blank == std::string::npos)
                break;
            from = blank + 1;
        }
        entry e;
        const bool ok = f.size() == 4 && (f[0] == "?" || is_host_name(f[0])) &&
                        canonical_address(f[1]) == f[1] && parse_count(f[2], e.start) &&
                        parse_count(f[3], e.began_ns, 19);
        if (!ok)
            throw std::runtime_error(path + ": not an origin entry: \"" + line.substr(0, 128) +
                                     "\"");
        e.origin = f[0] == "?" ? "" : f[0];
        filed[f[1]].push_back(e);
    }
    return filed;
}

ledger::ledger(const config& cfg, const std::vector<_ban>& records)
    : path_(cfg.database + ".origins"), length_s_(static_cast<std::int64_t>(cfg.minutes) * 60)
{
    const std::map<std::string, std::vector<entry>> filed = read(cfg);
    const scoped_lock lock(mutex_);
    ban_file::remove_stale_temp_files(path_);
    std::map<std::string, std::vector<std::int64_t>> held;
    for (const _ban& r : records) {
        const std::string key = canonical_address(r.ip);
        if (!key.empty())
            held[key].push_back(r.start);
    }
    for (auto& [address, starts] : held) {
        std::vector<entry>& kept = entries_[address];
        const auto it = filed.find(address);
        if (it != filed.end())
            kept = it->second;
        for (const std::int64_t start : starts) {
            const bool told = std::any_of(kept.begin(), kept.end(),
                                          [&](const entry& e) { return near(e.start, start); });
            if (!told)
                kept.push_back({"", start, start * ns_per_s});
        }
    }
    forget_ended(now_s());
    if (filed != entries_ && !write())
        say_error("lift: cannot write " + path_);
}

bool ledger::write()
{
    std::vector<std::string> lines;
    for (const auto& [address, list] : entries_)
        std::transform(list.begin(), list.end(), std::back_inserter(lines),
                       [&address = address](const entry& e) {
                           return (e.origin.empty() ? "?" : e.origin) + " " + address + " " +
                                  std::to_string(e.start) + " " + std::to_string(e.began_ns);
                       });
    return ban_file::write_lines(path_, lines);
}

void ledger::forget_ended(std::int64_t now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        std::vector<entry>& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const entry& e) {
                                      return e.start + length_s_ + coverage::slack_s < now;
                                  }),
                   list.end());
        it = list.empty() ? entries_.erase(it) : std::next(it);
    }
}

bool ledger::add(const noted& ban)
{
    const std::string key = canonical_address(ban.address);
    if (key.empty())
        return false;
    std::vector<entry>& list = entries_[key];
    if (std::any_of(list.begin(), list.end(), [&](const entry& e) {
            return e.origin == ban.origin && near(e.start, ban.start);
        }))
        return false;
    const auto unknown = std::find_if(list.begin(), list.end(), [&](const entry& e) {
        return e.origin.empty() && near(e.start, ban.start);
    });
    if (unknown != list.end())
        *unknown = {ban.origin, ban.start, ban.began_ns};
    else
        list.push_back({ban.origin, ban.start, ban.began_ns});
    return true;
}

bool ledger::note(const std::string& address, const std::string& origin, std::int64_t start,
                  std::int64_t began_ns)
{
    return note(std::vector<noted>{{address, origin, start, began_ns}});
}

bool ledger::note(const std::vector<noted>& bans)
{
    const scoped_lock lock(mutex_);
    bool changed = false;
    for (const noted& ban : bans)
        changed = add(ban) || changed;
    if (!changed)
        return true;
    forget_ended(now_s());
    const bool ok = write();
    if (!ok)
        say_error("lift: cannot write " + path_);
    return ok;
}

std::vector<ledger::entry> ledger::remove_covered(const std::string& address,
                                                  const std::string& scope, std::int64_t at_ns,
                                                  std::vector<entry>& left)
{
    const std::string key = canonical_address(address);
    left.clear();
    const scoped_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return {};
    std::vector<entry> gone = split_covered(it->second, scope, at_ns, left);
    if (gone.empty())
        return gone;
    it->second = left;
    if (left.empty())
        entries_.erase(it);
    if (!write())
        say_error("lift: cannot write " + path_);
    return gone;
}

std::vector<ledger::entry> ledger::covered(const std::string& address, const std::string& scope,
                                           std::int64_t at_ns, std::vector<entry>& left) const
{
    const std::string key = canonical_address(address);
    left.clear();
    const scoped_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return {};
    return split_covered(it->second, scope, at_ns, left);
}

std::map<std::string, std::vector<ledger::entry>> ledger::in_force(std::int64_t now) const
{
    std::map<std::string, std::vector<entry>> out;
    const scoped_lock lock(mutex_);
    for (const auto& [address, list] : entries_)
        for (const entry& e : list)
            if (e.start + length_s_ > now)
                out[address].push_back(e);
    return out;
}

}  // namespace quorvel::fleet
