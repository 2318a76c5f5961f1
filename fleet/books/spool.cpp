// The spool of bans asked for while no agent answered: the strict reader of
// the ban file's form, the callers' locked append, and the agent's pass
// over it.
#include "books/spool.h"

#include "ban_file.h"
#include "common/output.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvel::fleet {

namespace {

// The lock is held for one read and one rewrite of the file: a wait longer
// than this is another process holding it.
constexpr auto lock_wait = std::chrono::seconds(2);

std::string errno_text() { return std::generic_category().message(errno); }

// The flock on SPOOL.lock, or none with `error` set.
unique_fd lock_spool(const std::string& spool, std::string& error)
{
    const std::string path = spool + ".lock";
    // Readable by all, as the files beside it: the agent's user must open a
    // lock file that a caller running as root made.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        error = "cannot open " + path + ": " + errno_text();
        return unique_fd();
    }
    const auto end = std::chrono::steady_clock::now() + lock_wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + path + ": " + errno_text();
            return unique_fd();
        }
        if (std::chrono::steady_clock::now() >= end) {
            error = path + " is held by another process";
            return unique_fd();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

// "WHAT" for a line that is no record, or nothing when `line` is one.
std::optional<std::string> parse_record(const std::string& line, _ban& out)
{
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos)
        return "not an \"ADDRESS-START\" line";
    const std::string address = line.substr(0, dash);
    if (!is_address(address))
        return "the address is no IPv4 or IPv6 address literal";
    const std::string start = line.substr(dash + 1);
    std::int64_t value = 0;
    const char* first = start.data();
    const char* last = first + start.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (start.empty() || start.size() > 18 || start.find_first_not_of("0123456789") != std::string::npos ||
        ec != std::errc() || end != last)
        return "the start is not 1 to 18 decimal digits";
    out = {address, value};
    return std::nullopt;
}

}  // namespace

std::string spool_path(const config& cfg) { return cfg.database + ".spool"; }

std::vector<_ban> read_records(const std::string& path)
{
    std::vector<_ban> records;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return records;
        throw config_error(path + ": " + errno_text());
    }
    if (!S_ISREG(st.st_mode))
        throw config_error(path + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw config_error(path + ": cannot read the file: " + errno_text());
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw config_error(path + ": cannot read the file to its end");
    std::size_t at = 0;
    for (int number = 1; at < all.size(); ++number) {
        const std::size_t nl = all.find('\n', at);
        if (nl == std::string::npos)
            throw config_error(path + ":" + std::to_string(number) + ": the last line has no newline");
        _ban record;
        if (const auto what = parse_record(all.substr(at, nl - at), record))
            throw config_error(path + ":" + std::to_string(number) + ": " + *what);
        records.push_back(std::move(record));
        at = nl + 1;
    }
    return records;
}

bool keep_in_spool(const config& cfg, const _ban& request, std::string& error)
{
    const std::string path = spool_path(cfg);
    const unique_fd lock = lock_spool(path, error);
    if (!lock)
        return false;
    std::vector<_ban> records;
    try {
        records = read_records(path);
    } catch (const config_error& e) {
        error = e.what();
        return false;
    }
    records.push_back(request);
    if (!ban_file::write(path, records)) {
        error = "cannot write " + path + ": " + errno_text();
        return false;
    }
    return true;
}

spool_applier::spool_applier(const config& cfg, agent& a)
    : cfg_(cfg), agent_(a), path_(spool_path(cfg))
{
}

void spool_applier::apply(const std::atomic<bool>& stop)
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0))
        return;
    std::vector<_ban> taken;
    {
        std::string error;
        const unique_fd lock = lock_spool(path_, error);
        if (!lock) {
            say_error("spool: " + error + "; tried again in a second");
            return;
        }
        try {
            taken = read_records(path_);
            last_bad_.clear();
        } catch (const config_error& e) {
            if (last_bad_ != e.what())
                say_error(std::string("spool: ") + e.what() + "; it is left as it is until mended");
            last_bad_ = e.what();
            return;
        }
    }
    // Applied without the lock, so that callers that keep a ban meanwhile
    // wait for no firewall command.
    const std::int64_t length_s = static_cast<std::int64_t>(cfg_.minutes) * 60;
    std::vector<_ban> done;
    const auto same = [](const _ban& x) {
        return [&x](const _ban& y) { return x.ip == y.ip && x.start == y.start; };
    };
    // The bans that have not ended go to the agent in batches, the stop
    // looked at between them.
    std::vector<_ban> batch;
    std::vector<std::int64_t> asked_at;  // each one's request, for its line
    const auto apply_batch = [&] {
        if (batch.empty())
            return;
        const std::vector<agent::result> results = agent_.ban_since(batch);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < batch.size(); ++i)
            say("spool: " + agent::answer(results[i], batch[i].ip) + ", asked for " +
                std::to_string(std::max<std::int64_t>(0, now - asked_at[i])) + " s ago");
        batch.clear();
        asked_at.clear();
    };
    for (const _ban& b : taken) {
        if (stop.load())
            break;
        if (std::any_of(unremoved_.begin(), unremoved_.end(), same(b))) {
            done.push_back(b);
            continue;
        }
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (b.start + length_s <= now) {
            say("spool: dropped " + b.ip + ", asked for " + std::to_string(now - b.start) +
                " s ago: its ban has ended");
        } else {
            // A start ahead of this clock (a clock set back since) counts
            // from now: no ban lasts longer than the ban length from now.
            batch.push_back({b.ip, std::min(b.start, now)});
            asked_at.push_back(b.start);
            if (batch.size() >= agent_.batch_limit())
                apply_batch();
        }
        done.push_back(b);
    }
    apply_batch();
    if (done.empty())
        return;
    // What callers added meanwhile stays; each record applied goes once.
    std::string error;
    const unique_fd lock = lock_spool(path_, error);
    std::vector<_ban> left;
    try {
        if (lock)
            left = read_records(path_);
    } catch (const config_error& e) {
        error = e.what();
    }
    if (lock && error.empty()) {
        for (const _ban& d : done) {
            const auto it = std::find_if(left.begin(), left.end(), same(d));
            if (it != left.end())
                left.erase(it);
        }
        if (ban_file::write(path_, left)) {
            unremoved_.clear();
            return;
        }
        error = "cannot write " + path_;
    }
    // Not applied again in this run; removed with the next rewrite that
    // succeeds, or applied once more at the next start.
    unremoved_ = done;
    say_error("spool: " + error + "; removing what was applied is tried again in a second");
}

}  // namespace quorvel::fleet
