// The ban manager: construction and destruction, bans, the copy of the
// records, the ban database file, and the sweeper with its pacing function.
// Lifting is in tavro_lift.cpp; the firewall commands and the process-wide
// lock and record count in tavro_firewall.cpp.
#include "tavro.h"

#include "address.h"
#include "ban_file.h"
#include "nft_set.h"
#include "tavro_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace quorvel {

namespace detail {

std::string text_to_ban(const std::string& ip, const parsed_address& parsed)
{
    return parsed.mapped ? address_text(parsed) : ip;
}

void print_line(std::initializer_list<std::string_view> pieces)
{
    char buffer[1024];
    const std::size_t length =
        std::accumulate(pieces.begin(), pieces.end(), std::size_t{1},
                        [](std::size_t sum, std::string_view piece) { return sum + piece.size(); });
    std::string large;
    char* line = buffer;
    if (length > sizeof buffer) {
        large.resize(length);
        line = large.data();
    }
    char* end = line;
    for (const std::string_view piece : pieces)
        end = std::copy(piece.begin(), piece.end(), end);
    *end++ = '\n';
    std::cout.write(line, end - line).flush();
}

}  // namespace detail

using detail::print_line;

namespace {

// One second of the monotonic clock, slept again after a signal unless
// `flag` reads false by then, so that signals to this thread neither shorten
// a pause nor delay the stop. A clock that runs backwards (only a faked one
// can) ends the step.
void sleep_one_second(const std::atomic<bool>& flag)
{
    using std::chrono::steady_clock;
    const steady_clock::time_point start = steady_clock::now();
    const steady_clock::time_point end = start + std::chrono::seconds(1);
    for (;;) {
        const steady_clock::time_point now = steady_clock::now();
        if (now >= end || now < start)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        const timespec wait{static_cast<std::time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
        if (::nanosleep(&wait, nullptr) == 0 || errno != EINTR || !flag)
            return;
    }
}

// Pauses for `seconds` one-second steps, or until `flag` reads false, checked
// after each step. It counts its steps rather than reading the calendar
// clock, so a step of the clock, back or forward, changes no pause.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag)
{
    std::uint32_t slept = 0;
    do {
        sleep_one_second(flag);
        ++slept;
    } while (slept < seconds && flag);
}

}  // namespace

void tavro::sweep()
{
    if (firewall_ == firewall_path::ufw)
        ufw_sweep();
    else
        nft_sweep();
}

// Examines every record once, front to back, under the lock, and lifts each
// expired one without it. A lifted record's successor moves into its index
// and is examined next; a kept one is stepped over, for the next sweep.
// The firewall lock is held from the look at a record to the end of its
// lift, so that no `lift` moves the records in between; a `lift` between two
// steps that drops records ahead of sweep_next moves it back with them.
// Records leave the list as their deletes answer, and the file, which lists
// them until then, is rewritten once at the end of the pass, when a lift
// went through. A record whose rule was gone already is stepped over too,
// and leaves the list with the next lift that goes through, or after the
// rewrite: so the file is the one that a rewrite after each lift that went
// through would leave, and keeps such a record until the next rewrite, which
// does no harm.
void tavro::ufw_sweep()
{
    {
        const scoped_lock lock(list_mutex);
        sweep_next = 0;
    }
    bool changed = false;
    std::size_t pending = 0;
    std::vector<_ban> gone;
    // The rewrite, then the drops of the records whose rule was gone; also
    // when the pass is cut short.
    const auto finish = [&] {
        finish_lifts(changed, pending);
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        drop_gone(gone);
    };
    try {
        for (;;) {
            lift_result result = lift_result::lifted;
            {
                const scoped_lock one_at_a_time(firewall_mutex);
                std::size_t index = 0;
                {
                    const scoped_lock lock(list_mutex);
                    index = sweep_next;
                    if (index >= banned.size())
                        break;
                    const double age = std::difftime(
                        std::time(nullptr), static_cast<std::time_t>(banned[index].start));
                    if (age < static_cast<double>(unban_after)) {
                        ++sweep_next;
                        continue;
                    }
                }
                result = unban(index);
                const scoped_lock lock(list_mutex);
                if (result == lift_result::failed)
                    gone.push_back(banned[index]);
                if (result != lift_result::lifted)
                    ++sweep_next;
                else
                    drop_gone(gone);
            }
            if (result == lift_result::lifted) {
                changed = true;
                ++pending;
            } else {
                print_line({"[ERROR] Unban is not done properly! "});
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void tavro::drop_gone(std::vector<_ban>& gone)
{
    for (const _ban& record : gone) {
        const auto at = std::find_if(banned.begin(), banned.end(), [&](const _ban& b) {
            return b.ip == record.ip && b.start == record.start;
        });
        if (at != banned.end())
            drop_record(static_cast<std::size_t>(at - banned.begin()));
    }
    gone.clear();
}

void tavro::finish_lifts(bool changed, std::size_t pending)
{
    if (!changed)
        return;
    bool written = false;
    {
        const scoped_lock lock(list_mutex);
        written = update_db();
    }
    if (!written) {
        for (std::size_t i = 0; i < pending; ++i)
            print_line({"[ERROR] Unban is not done properly! "});
    }
}

bool is_address(const std::string& text)
{
    return parse_address(text).has_value();
}

// The constructor's signature is part of the interface.
// NOLINTNEXTLINE(modernize-pass-by-value)
tavro::tavro(const unsigned int& minutes, const std::string& path)
    : tavro(minutes, path, firewall_path::ufw)
{
}

// NOLINTNEXTLINE(modernize-pass-by-value)
tavro::tavro(const unsigned int& minutes, const std::string& path, firewall_path firewall)
    : firewall_(firewall),
      db_lock(std::make_unique<ban_file::lock>(path)),
      nft_(firewall == firewall_path::nftables ? std::make_unique<nft_set>() : nullptr),
      unban_after(static_cast<std::int64_t>(minutes) * 60),
      db_path(path),
      running(true)
{
    {
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        load_db();
        for (const _ban& record : banned)
            count_in(record);
    }
    try {
        if (nft_)
            nft_reload();
        ban_file::remove_stale_temp_files(db_path);
        start_sweeper();
    } catch (...) {
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        for (const _ban& record : banned)
            count_out(record);
        throw;
    }
}

void tavro::start_sweeper()
{
    // The sweeper's body: a 60-second pause, then a sweep, until the
    // destructor clears `running`. A sweep that has begun runs to its end,
    // and a pause cut short is still followed by one last sweep. A sweep
    // that throws (out of memory, a lock that fails) is reported, and the
    // next one comes after the usual pause.
    sweeper = std::async(std::launch::async, [this] {
        static const std::uint32_t pause = 60;
        while (running) {
            sleep_if(pause, running);
            try {
                sweep();
            } catch (const std::exception& e) {
                print_line({"[ERROR] Sweep failed: ", e.what(), " "});
            } catch (...) {
                print_line({"[ERROR] Sweep failed: unknown exception "});
            }
        }
    });
}

tavro::~tavro()
{
    running = false;
    try {
        if (sweeper.valid())
            sweeper.get();
    } catch (...) {
        // The sweeper died (out of memory, say). Its exception must not end
        // the process with every ban in force: lift them all below.
    }
    // Each record is tried once. One that stays (a delete that the firewall
    // did not settle, or a lift that threw) is stepped over and written out
    // below for the next manager.
    if (nft_) {
        try {
            const scoped_lock one_at_a_time(firewall_mutex);
            std::vector<std::size_t> all;
            {
                const scoped_lock lock(list_mutex);
                all.resize(banned.size());
                std::iota(all.begin(), all.end(), std::size_t{0});
            }
            if (!all.empty())
                (void)nft_unban(all);
        } catch (...) {
        }
    } else {
        std::size_t index = 0;
        while (index < banned.size()) {
            try {
                const scoped_lock one_at_a_time(firewall_mutex);
                const lift_result result = unban(index);
                if (result == lift_result::kept) {
                    ++index;
                } else if (result == lift_result::failed) {
                    const scoped_lock lock(list_mutex);
                    drop_record(index);
                }
            } catch (...) {
                ++index;
            }
        }
    }
    try {
        // The records kept for the next manager leave this process's count.
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        for (const _ban& record : banned)
            count_out(record);
        update_db();
    } catch (...) {
    }
}

bool tavro::ban(const std::string& ip)
{
    return add_bans({{ip, 0}}, true).front();
}

bool tavro::ban_since(const std::string& ip, std::int64_t start)
{
    return add_bans({{ip, start}}, false).front();
}

std::vector<bool> tavro::ban(const std::vector<std::string>& ips)
{
    std::vector<_ban> bans(ips.size());
    std::transform(ips.begin(), ips.end(), bans.begin(),
                   [](const std::string& ip) { return _ban{ip, 0}; });
    return add_bans(std::move(bans), true);
}

std::vector<bool> tavro::ban_since(const std::vector<_ban>& bans)
{
    return add_bans(bans, false);
}

std::vector<_ban> tavro::records() const
{
    const scoped_lock lock(list_mutex);
    return banned;
}

// The records are on file before any deny runs (the file's rule, tavro.h),
// and the firewall lock is held from before they are added until the last
// deny has answered, so that no lift of their addresses runs in between.
std::vector<bool> tavro::add_bans(std::vector<_ban> bans, bool now)
{
    std::vector<bool> results(bans.size(), false);
    // The checked texts, as recorded, and the place of each among `bans`.
    std::vector<std::string> addresses;
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < bans.size(); ++i) {
        const std::optional<parsed_address> parsed = parse_address(bans[i].ip);
        if (!parsed)
            continue;
        addresses.push_back(detail::text_to_ban(bans[i].ip, *parsed));
        places.push_back(i);
    }
    if (addresses.empty())
        return results;
    const scoped_lock one_at_a_time(firewall_mutex);
    bool written = false;
    {
        const scoped_lock lock(list_mutex);
        const auto called = static_cast<std::int64_t>(std::time(nullptr));
        banned.reserve(banned.size() + addresses.size());
        for (std::size_t k = 0; k < addresses.size(); ++k) {
            _ban record{addresses[k], now ? called : bans[places[k]].start};
            banned.push_back(std::move(record));
            count_in(banned.back());
        }
        written = update_db();
    }
    const std::vector<bool> done =
        nft_ ? nft_bans(addresses, written) : ufw_bans(addresses, written);
    for (std::size_t k = 0; k < places.size(); ++k)
        results[places[k]] = done[k];
    return results;
}

void tavro::load_db()
{
    banned = ban_file::read(db_path);
}

bool tavro::update_db()
{
    return ban_file::write(db_path, banned);
}

}  // namespace quorvel
