// The lifts in force here, and their file.
#include "books/lift_book.h"

#include "address.h"
#include "ban_file.h"
#include "wire/decimal.h"
#include "common/output.h"
#include "common/time_units.h"
#include "tavro_fleet.h"
#include "wire/fleet_wire.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace quorvel::fleet {

namespace {

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', from);
        fields.push_back(line.substr(from, blank - from));
        if (blank == std::string::npos)
            return fields;
        from = blank + 1;
    }
}

bool is_token(const std::string& text)
{
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::vector<lift_book::lift> lift_book::read(const config& cfg)
{
    const std::string path = cfg.database + ".lifts";
    std::vector<lift> lifts;
    for (const std::string& line : ban_file::read_lines(path)) {
        const std::vector<std::string> f = split(line);
        lift l;
        // Five fields: a token, or "-" once sent, and MADE; AT is unplaced
        // only there.
        const bool own = (f.size() == 4 && is_token(f[3])) ||
                         (f.size() == 5 && (is_token(f[3]) || f[3] == "-") &&
                          parse_count(f[4], l.made_ns, 19) && l.made_ns != 0);
        const bool ok = (f.size() == 3 || own) && (f[0] == "*" || is_host_name(f[0])) &&
                        canonical_address(f[1]) == f[1] && parse_count(f[2], l.at_ns, 19) &&
                        (l.at_ns != unplaced || f.size() == 5);
        if (!ok)
            throw std::runtime_error(path + ": not a lift: \"" + line.substr(0, 128) + "\"");
        l.scope = f[0];
        l.address = f[1];
        if (f.size() >= 4 && f[3] != "-")
            l.token = f[3];
        lifts.push_back(std::move(l));
    }
    return lifts;
}

lift_book::lift_book(const config& cfg)
    : path_(cfg.database + ".lifts"),
      keep_ns_((static_cast<std::int64_t>(cfg.minutes) * 60 + 60) * ns_per_s)
{
    std::vector<lift> filed = read(cfg);
    const scoped_lock lock(mutex_);
    lifts_ = std::move(filed);
    unplaced_ = any_unplaced();
    ban_file::remove_stale_temp_files(path_);
}

bool lift_book::write()
{
    std::vector<std::string> lines(lifts_.size());
    std::transform(lifts_.begin(), lifts_.end(), lines.begin(), [](const lift& l) {
        std::string line = l.scope + " " + l.address + " " + std::to_string(l.at_ns);
        if (l.made_ns != 0)
            line += " " + (l.token.empty() ? std::string("-") : l.token) + " " +
                    std::to_string(l.made_ns);
        else if (!l.token.empty())
            line += " " + l.token;
        return line;
    });
    return ban_file::write_lines(path_, lines);
}

bool lift_book::any_unplaced() const
{
    return std::any_of(lifts_.begin(), lifts_.end(),
                       [](const lift& l) { return l.at_ns == unplaced; });
}

bool lift_book::add(const lift& l)
{
    const scoped_lock lock(mutex_);
    const bool there = l.at_ns != unplaced &&
                       std::any_of(lifts_.begin(), lifts_.end(), [&](const lift& k) {
                           return k.scope == l.scope && k.address == l.address &&
                                  k.at_ns >= l.at_ns;
                       });
    if (there)
        return true;
    lifts_.push_back(l);
    if (write()) {
        unplaced_ = unplaced_ || l.at_ns == unplaced;
        return true;
    }
    lifts_.pop_back();
    say_error("lift: cannot write " + path_);
    return false;
}

void lift_book::note(const lift& l)
{
    const scoped_lock lock(mutex_);
    std::int64_t& at = noted_[{l.scope, l.address}];
    at = std::max(at, l.at_ns);
}

bool lift_book::covers(const std::string& origin, const std::string& address,
                       std::int64_t began_ns) const
{
    const std::string key = canonical_address(address);
    const scoped_lock lock(mutex_);
    for (const std::string& scope : {origin, std::string("*")}) {
        const auto it = noted_.find({scope, key});
        if (it != noted_.end() && began_ns <= it->second)
            return true;
    }
    return std::any_of(lifts_.begin(), lifts_.end(), [&](const lift& l) {
        return (l.scope == "*" || l.scope == origin) && l.address == key &&
               l.at_ns != unplaced && began_ns <= l.at_ns;
    });
}

bool lift_book::has_unplaced(const std::string& address) const
{
    const std::string key = canonical_address(address);
    const scoped_lock lock(mutex_);
    return unplaced_ && std::any_of(lifts_.begin(), lifts_.end(), [&](const lift& l) {
               return l.address == key && l.at_ns == unplaced;
           });
}

bool lift_book::is_unsent(const std::string& token) const
{
    const scoped_lock lock(mutex_);
    return !token.empty() && std::any_of(lifts_.begin(), lifts_.end(),
                                         [&](const lift& l) { return l.token == token; });
}

std::vector<lift_book::lift> lift_book::unsent() const
{
    std::vector<lift> out;
    const scoped_lock lock(mutex_);
    std::copy_if(lifts_.begin(), lifts_.end(), std::back_inserter(out),
                 [](const lift& l) { return !l.token.empty(); });
    return out;
}

void lift_book::sent(const lift& l, std::int64_t at_ns)
{
    const scoped_lock lock(mutex_);
    for (lift& k : lifts_)
        if (!l.token.empty() && k.token == l.token) {
            k.token.clear();
            if (at_ns != unplaced) {
                k.at_ns = at_ns;
                k.made_ns = 0;
            }
        }
    unplaced_ = any_unplaced();
    // Not written, it is sent again after a restart: the server drops it as
    // a duplicate within its window, and a lift applied twice does nothing
    // more.
    if (!write())
        say_error("lift: cannot write " + path_);
}

void lift_book::place(std::int64_t offset_ns)
{
    const scoped_lock lock(mutex_);
    if (!unplaced_)
        return;
    for (lift& l : lifts_)
        if (l.at_ns == unplaced && l.made_ns != 0) {
            l.at_ns = l.made_ns + offset_ns;
            if (l.token.empty())
                l.made_ns = 0;
        }
    unplaced_ = any_unplaced();
    if (!write())
        say_error("lift: cannot write " + path_);
}

std::vector<lift_book::lift> lift_book::all() const
{
    const scoped_lock lock(mutex_);
    return lifts_;
}

void lift_book::prune(std::int64_t server_now_ns)
{
    const scoped_lock lock(mutex_);
    for (auto it = noted_.begin(); it != noted_.end();)
        it = it->second + keep_ns_ < server_now_ns ? noted_.erase(it) : std::next(it);
    const auto old = [&](const lift& l) {
        return l.token.empty() && l.at_ns != unplaced && l.at_ns + keep_ns_ < server_now_ns;
    };
    if (std::none_of(lifts_.begin(), lifts_.end(), old))
        return;
    std::vector<lift> before = lifts_;
    lifts_.erase(std::remove_if(lifts_.begin(), lifts_.end(), old), lifts_.end());
    if (!write())
        lifts_ = std::move(before);
}

}  // namespace quorvel::fleet
