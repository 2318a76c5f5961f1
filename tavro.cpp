// The ban manager: the address check, banning and lifting through the
// firewall commands, the per-process record count, and the sweeper.
#include "tavro.h"

#include "address.h"
#include "ban_file.h"
#include "exec.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <numeric>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// The key of tavro::process_records for `ip`, nothing for a text that is no
// address. ufw keeps one rule per address, and "2001:db8::1" and
// "2001:DB8:0::1" are one address, so records of one address are found by
// their bytes, not by their text. A mapped address (a record of a hand-edited
// file, say) keys as the IPv6 rule it names, apart from its IPv4 address: ufw
// keeps those as two rules.
std::optional<std::array<unsigned char, 17>> record_key(const std::string& ip)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return std::nullopt;
    std::array<unsigned char, 17> key{};
    if (parsed->mapped) {
        key[0] = static_cast<unsigned char>(AF_INET6);
        key[11] = 0xff;
        key[12] = 0xff;
        std::copy(parsed->bytes.begin(), parsed->bytes.begin() + 4, key.begin() + 13);
    } else {
        key[0] = static_cast<unsigned char>(parsed->family);
        std::copy(parsed->bytes.begin(), parsed->bytes.end(), key.begin() + 1);
    }
    return key;
}

// The text that `ban` records and puts on its command lines: the dotted IPv4
// address for an IPv4-mapped one, which an IPv6 rule would not block; any
// other address literal as given.
std::string text_to_ban(const std::string& ip, const parsed_address& parsed)
{
    return parsed.mapped ? address_text(parsed) : ip;
}

// Whether `output` is ufw's answer `text`, whole, on one line. ufw adds
// " (v6)" for an IPv6 address; a mapped address written as such (a reloaded
// record) is an IPv6 one to it. The plain line is taken for either family.
bool ufw_says(const std::string& output, const std::string& text, bool ipv6)
{
    return output == text + "\n" || (ipv6 && output == text + " (v6)\n");
}

// Writes the pieces and a newline to standard output in one write, then
// flushes, so that the lines of several threads never run into each other.
// A line of usual length is put together on the stack: the sweeper reports
// a failed allocation with it.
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

annotated_mutex tavro::firewall_mutex;
std::map<tavro::address_key, std::uint32_t> tavro::process_records;

void tavro::count_in(const std::string& ip)
{
    if (const auto key = record_key(ip))
        ++process_records[*key];
}

void tavro::count_out(const std::string& ip)
{
    const auto key = record_key(ip);
    if (!key)
        return;
    const auto counted = process_records.find(*key);
    if (counted != process_records.end() && --counted->second == 0)
        process_records.erase(counted);
}

// The constructor's signature is part of the interface.
// NOLINTNEXTLINE(modernize-pass-by-value)
tavro::tavro(const unsigned int& minutes, const std::string& path)
    : db_lock(std::make_unique<ban_file::lock>(path)),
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
    const std::string address = text_to_ban(ip, *parsed);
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

// The firewall lock is held from the decision whether this is the last
// record of the address until the delete has answered, so that no ban of the
// address can add a record or skip its deny in between. A delete that ufw did
// not settle may have left the rule in force, so its record stays listed,
// for the next lift to try again.
tavro::lift_result tavro::unban(std::size_t index)
{
    std::string ip;
    {
        const scoped_lock lock(list_mutex);
        ip = banned[index].ip;
        if (another_record_of(index)) {
            drop_record(index);
            return update_db() ? lift_result::lifted : lift_result::failed;
        }
    }
    const firewall_answer answer = ufw_unban(ip);
    if (answer == firewall_answer::unsettled)
        return lift_result::kept;

    // A rule that was gone already leaves the file alone: it lists the
    // record until the next rewrite, which does no harm.
    const scoped_lock lock(list_mutex);
    drop_record(index);
    if (answer == firewall_answer::no_rule)
        return lift_result::failed;
    return update_db() ? lift_result::lifted : lift_result::failed;
}

tavro::lift_outcome tavro::lift(const std::string& ip)
{
    return lift_matching(ip, std::nullopt);
}

tavro::lift_outcome tavro::lift_started_after(const std::string& ip, std::int64_t start)
{
    return lift_matching(ip, start);
}

// As `unban`, for all the matching records at once: the firewall lock is
// held from the count to the delete's answer, and a delete that ufw did not
// settle keeps every record listed, since the rule may be in force.
tavro::lift_outcome tavro::lift_matching(const std::string& ip, std::optional<std::int64_t> after)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return lift_outcome::not_held;
    const std::string address = text_to_ban(ip, *parsed);
    const std::optional<address_key> key = record_key(address);
    if (!key)
        return lift_outcome::not_held;
    const scoped_lock one_at_a_time(firewall_mutex);
    std::string recorded;
    {
        const scoped_lock lock(list_mutex);
        std::uint32_t matched = 0;
        for (const _ban& record : banned) {
            if (matches(record, *key, after)) {
                ++matched;
                recorded = record.ip;
            }
        }
        if (matched == 0)
            return lift_outcome::not_held;
        if (process_records[*key] > matched) {
            drop_records(*key, after);
            return update_db() ? lift_outcome::lifted : lift_outcome::failed;
        }
    }
    const firewall_answer answer = ufw_unban(recorded);
    if (answer == firewall_answer::unsettled)
        return lift_outcome::kept;
    const scoped_lock lock(list_mutex);
    drop_records(*key, after);
    const bool written = update_db();
    return answer == firewall_answer::confirmed && written ? lift_outcome::lifted
                                                           : lift_outcome::failed;
}

bool tavro::matches(const _ban& record, const address_key& key,
                    std::optional<std::int64_t> after)
{
    return (!after || record.start > *after) && record_key(record.ip) == key;
}

void tavro::drop_records(const address_key& key, std::optional<std::int64_t> after)
{
    for (std::size_t index = banned.size(); index-- > 0;) {
        if (matches(banned[index], key, after))
            drop_record(index);
    }
}

bool tavro::another_record_of(std::size_t index) const
{
    const auto key = record_key(banned[index].ip);
    if (!key)
        return false;
    const auto counted = process_records.find(*key);
    return counted != process_records.end() && counted->second > 1;
}

void tavro::drop_record(std::size_t index)
{
    count_out(banned[index].ip);
    banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < sweep_next)
        --sweep_next;
}

// The firewall step shared by ufw_ban and ufw_unban: check the address, run
// prefix + address + " to any", and compare the whole output with the
// confirmation and, for a delete, with ufw's answer that it holds no such
// rule. A text that is no address runs nothing: no rule was ever made for it.
tavro::firewall_answer tavro::run_firewall_command(const char* prefix, const std::string& ip,
                                                   const char* confirmation, const char* no_rule)
{
    const std::optional<parsed_address> parsed = parse_address(ip);
    if (!parsed)
        return firewall_answer::no_rule;
    const bool ipv6 = parsed->family == AF_INET6 || parsed->mapped;
    std::string output;
    try {
        output = exec(prefix + ip + " to any");
    } catch (const std::string& failure) {
        print_line({failure});
        return firewall_answer::unsettled;
    }
    if (ufw_says(output, confirmation, ipv6))
        return firewall_answer::confirmed;
    if (no_rule != nullptr && ufw_says(output, no_rule, ipv6))
        return firewall_answer::no_rule;
    return firewall_answer::unsettled;
}

bool tavro::ufw_ban(const std::string& ip)
{
    return run_firewall_command("sudo ufw deny from ", ip, "Rule added", nullptr) ==
           firewall_answer::confirmed;
}

tavro::firewall_answer tavro::ufw_unban(const std::string& ip)
{
    return run_firewall_command("sudo ufw delete deny from ", ip, "Rule deleted",
                                "Could not delete non-existent rule");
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
