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

// Examines every record once, front to back, under the lock, and lifts each
// expired one without it. A lifted record's successor moves into its index
// and is examined next; a kept one is stepped over, for the next sweep.
// The firewall lock is held from the look at a record to the end of its
// lift, so that no `lift` moves the records in between; a `lift` between two
// steps that drops records ahead of sweep_next moves it back with them.
void tavro::sweep()
{
    {
        const scoped_lock lock(list_mutex);
        sweep_next = 0;
    }
    for (;;) {
        lift_result result = lift_result::lifted;
        {
            const scoped_lock one_at_a_time(firewall_mutex);
            std::size_t index = 0;
            {
                const scoped_lock lock(list_mutex);
                index = sweep_next;
                if (index >= banned.size())
                    return;
                const double age = std::difftime(std::time(nullptr),
                                                 static_cast<std::time_t>(banned[index].start));
                if (age < static_cast<double>(unban_after)) {
                    ++sweep_next;
                    continue;
                }
            }
            result = unban(index);
            if (result == lift_result::kept) {
                const scoped_lock lock(list_mutex);
                ++sweep_next;
            }
        }
        if (result != lift_result::lifted)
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
            count_in(record.ip);
    }
    try {
        ban_file::remove_stale_temp_files(db_path);
        start_sweeper();
    } catch (...) {
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        for (const _ban& record : banned)
            count_out(record.ip);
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
    // Each record is tried once. One that stays (a delete that ufw did not
    // settle, or a lift that threw) is stepped over and written out below
    // for the next manager.
    std::size_t index = 0;
    while (index < banned.size()) {
        try {
            const scoped_lock one_at_a_time(firewall_mutex);
            if (unban(index) == lift_result::kept)
                ++index;
        } catch (...) {
            ++index;
        }
    }
    try {
        // The records kept for the next manager leave this process's count.
        const scoped_lock one_at_a_time(firewall_mutex);
        const scoped_lock lock(list_mutex);
        for (const _ban& record : banned)
            count_out(record.ip);
        update_db();
    } catch (...) {
    }
}

bool tavro::ban(const std::string& ip)
{
    return add_ban(ip, std::nullopt);
}

bool tavro::ban_since(const std::string& ip, std::int64_t start)
{
    return add_ban(ip, start);
}

std::vector<bool> tavro::ban(const std::vector<std::string>& ips)
{
    std::vector<bool> results;
    results.reserve(ips.size());
    for (const std::string& ip : ips)
        results.push_back(ban(ip));
    return results;
}

std::vector<bool> tavro::ban_since(const std::vector<_ban>& bans)
{
    std::vector<bool> results;
    results.reserve(bans.size());
    for (const _ban& b : bans)
        results.push_back(ban_since(b.ip, b.start));
    return results;
}

std::vector<_ban> tavro::records() const
{
    const scoped_lock lock(list_mutex);
    return banned;
}

// The record is on file before the deny runs (the file's rule, tavro.h),
// and the firewall lock is held from before it is added until the deny has
// answered, so that no lift of the address runs in between.
bool tavro::add_ban(const std::string& ip, std::optional<std::int64_t> start)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return false;
    const std::string address = detail::text_to_ban(ip, *parsed);
    const scoped_lock one_at_a_time(firewall_mutex);
    bool written = false;
    {
        const scoped_lock lock(list_mutex);
        _ban record{address, start ? *start : static_cast<std::int64_t>(std::time(nullptr))};
        banned.push_back(std::move(record));
        count_in(address);
        written = update_db();
    }
    return ufw_ban(address) && written;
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
