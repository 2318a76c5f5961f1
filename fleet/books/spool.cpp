// The spool of bans asked for while no agent answered: the strict reader of
// the ban file's form, the callers' requests, one file each, and the agent's
// pass over them.
#include "books/spool.h"

#include "ban_file.h"
#include "common/output.h"
#include "common/random_hex.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

namespace quorvel::fleet {

namespace {

// A hidden file of the directory older than this is what a caller killed
// while it kept a request left; its request was never said to be kept.
constexpr std::int64_t stale_hidden_s = 60;

std::string errno_text() { return std::generic_category().message(errno); }

// "WHAT" for a line that is no record, or nothing when `line` is one; with
// `made`, the line may end in " MADE" (1 to 19 decimal digits), which goes
// there (0 when it has none).
std::optional<std::string> parse_record(const std::string& line, _ban& out, std::int64_t* made)
{
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos)
        return "not an \"ADDRESS-START\" line";
    const std::string address = line.substr(0, dash);
    if (!is_address(address))
        return "the address is no IPv4 or IPv6 address literal";
    std::string start = line.substr(dash + 1);
    if (made != nullptr) {
        *made = 0;
        const std::size_t blank = start.find(' ');
        if (blank != std::string::npos) {
            const std::string digits = start.substr(blank + 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), *made);
            if (digits.empty() || digits.size() > 19 ||
                digits.find_first_not_of("0123456789") != std::string::npos ||
                ec != std::errc() || end != digits.data() + digits.size())
                return "the moment after the start is not 1 to 19 decimal digits";
            start.resize(blank);
        }
    }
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

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool hidden(const std::string& name) { return name[0] == '.'; }

// The names in the directory `dir`, sorted: the requests, and, hidden, the
// files that a keeping writes before it renames them. None when it cannot
// be read (missing, or no directory).
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string spool_path(const config& cfg) { return cfg.database + ".spool.d"; }

std::string old_spool_path(const config& cfg) { return cfg.database + ".spool"; }

std::vector<_ban> read_records(const std::string& path, std::vector<std::int64_t>* made)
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
        std::int64_t moment = 0;
        if (const auto what =
                parse_record(all.substr(at, nl - at), record, made != nullptr ? &moment : nullptr))
            throw config_error(path + ":" + std::to_string(number) + ": " + *what);
        records.push_back(std::move(record));
        if (made != nullptr)
            made->push_back(moment);
        at = nl + 1;
    }
    return records;
}

std::string new_request_id()
{
    return random_hex(32);
}

bool make_spool_dir(const config& cfg, std::string& error)
{
    const std::string dir = spool_path(cfg);
    const bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        error = "cannot make " + dir + ": " + errno_text();
        return false;
    }
    const unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = "cannot open the directory " + dir + ": " + errno_text();
        return false;
    }
    if (!made)
        return true;
    // Made 0700 and then opened up to the agent's user and group, by its
    // descriptor: the directory never lets others in, whatever the umask.
    struct stat parent {};
    if (::stat(parent_of(dir).c_str(), &parent) != 0 ||
        ::fchown(fd.get(), ::geteuid() == 0 ? parent.st_uid : static_cast<uid_t>(-1),
                 parent.st_gid) != 0 ||
        ::fchmod(fd.get(), 0770) != 0) {
        error = "cannot give " + dir + " to the owner and group of " + parent_of(dir) + ": " +
                errno_text();
        ::rmdir(dir.c_str());
        return false;
    }
    return true;
}

bool keep_in_spool(const config& cfg, const _ban& request, const std::string& id,
                   std::string& error)
{
    if (!make_spool_dir(cfg, error))
        return false;
    const std::string dir = spool_path(cfg);
    const std::string hidden = dir + "/." + id;
    const std::string path = dir + "/" + id;
    // Readable by the agent whatever the caller's umask: the directory keeps
    // others out.
    if (!ban_file::write(hidden, {request}) || ::chmod(hidden.c_str(), 0644) != 0 ||
        ::rename(hidden.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + errno_text();
        ::unlink(hidden.c_str());
        return false;
    }
    const unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d)
        ::fsync(d.get());
    return true;
}

void check_spool(const config& cfg)
{
    read_records(old_spool_path(cfg));
    const std::string dir = spool_path(cfg);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw config_error(dir + ": " + errno_text());
    }
    if (!S_ISDIR(st.st_mode))
        throw config_error(dir + ": not a directory");
    // Whoever may add a request there may ban any address on every host.
    if ((st.st_mode & S_IWOTH) != 0)
        throw config_error(dir + ": others may write it; chmod o-w it");
    for (const std::string& name : names_in(dir))
        if (!hidden(name))
            read_records((dir + "/").append(name));
}

spool_applier::spool_applier(const config& cfg, agent& a, request_ids& ids)
    : cfg_(cfg), agent_(a), ids_(ids), dir_(spool_path(cfg))
{
    std::string error;
    if (!make_spool_dir(cfg, error))
        say_error("spool: " + error + "; callers with no agent cannot keep their bans");
}

std::optional<std::vector<_ban>> spool_applier::read_strictly(const std::string& path)
{
    try {
        std::vector<_ban> records = read_records(path);
        told_bad_.erase(path);
        return records;
    } catch (const config_error& e) {
        const auto told = told_bad_.find(path);
        if (told == told_bad_.end() || told->second != e.what())
            say_error(std::string("spool: ") + e.what() + "; it is left as it is until mended");
        told_bad_[path] = e.what();
        return std::nullopt;
    }
}

void spool_applier::remove(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Not applied again in this run; applied once more at the next
        // start if it is still there.
        if (unremoved_.insert(path).second)
            say_error("spool: cannot remove " + path + ": " + errno_text() +
                      "; tried again in a second");
        return;
    }
    unremoved_.erase(path);
    told_bad_.erase(path);
}

void spool_applier::take(const std::string& path, const std::vector<_ban>& records,
                         const std::atomic<bool>& stop, const std::string& id)
{
    const std::int64_t length_s = static_cast<std::int64_t>(cfg_.minutes) * 60;
    if (unremoved_.count(path) != 0) {
        // Applied in this run already: only its removal is left.
        remove(path);
        return;
    }
    if (!id.empty() && !ids_.claim(id)) {
        // The socket took the same request first: left until it is done.
        if (!ids_.result_of(id, std::chrono::milliseconds(0)))
            return;
        for (const _ban& b : records)
            say("spool: " + b.ip + ": the same request came by the socket, and was done there");
        remove(path);
        return;
    }
    open_.push_back({path, id});
    for (const _ban& b : records) {
        // The previous version's file stops between its records; a request
        // claimed is applied whole.
        if (id.empty() && stop.load()) {
            open_.back().whole = false;
            return;
        }
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (b.start + length_s <= now) {
            say("spool: dropped " + b.ip + ", asked for " + std::to_string(now - b.start) +
                " s ago: its ban has ended");
            continue;
        }
        // A start ahead of this clock (a clock set back since) counts from
        // now: no ban lasts longer than the ban length from now.
        batch_.push_back({b.ip, std::min(b.start, now)});
        asked_at_.push_back(b.start);
        owner_.push_back(open_.size() - 1);
        if (batch_.size() >= agent_.batch_limit())
            flush(true);
    }
}

void spool_applier::flush(bool keep_last)
{
    if (!batch_.empty()) {
        const std::int64_t length_s = static_cast<std::int64_t>(cfg_.minutes) * 60;
        const std::vector<agent::result> results = agent_.ban_since(batch_);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            say("spool: " +
                agent::answer(results[i], batch_[i].ip, batch_[i].start + length_s - now) +
                ", asked for " +
                std::to_string(std::max<std::int64_t>(0, now - asked_at_[i])) + " s ago");
            open_[owner_[i]].last = results[i];
        }
        batch_.clear();
        asked_at_.clear();
        owner_.clear();
    }
    const std::size_t finished = keep_last && !open_.empty() ? open_.size() - 1 : open_.size();
    for (std::size_t k = 0; k < finished; ++k) {
        const open_request& r = open_[k];
        // One stopped midway stays whole in the spool, to be applied again.
        if (!r.whole)
            continue;
        if (!r.id.empty())
            ids_.done(r.id, r.last);
        remove(r.path);
    }
    open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(finished));
}

void spool_applier::apply_old(const std::atomic<bool>& stop)
{
    const std::string old = old_spool_path(cfg_);
    std::optional<std::vector<_ban>> records = read_strictly(old);
    if (!records)
        return;
    struct stat st {};
    if (::lstat(old.c_str(), &st) == 0) {
        take(old, *records, stop, "");
        flush(false);
        // Left for the next call: stopped midway, or not removed.
        if (::lstat(old.c_str(), &st) == 0)
            return;
    }
    // Nothing holds the lock any more; another user's hold of it is no
    // matter either.
    if (::unlink((old + ".lock").c_str()) == 0 || errno == ENOENT)
        old_left_ = false;
}

void spool_applier::apply(const std::atomic<bool>& stop)
{
    if (old_left_)
        apply_old(stop);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The requests, to be applied in the order they were asked for.
    std::vector<std::pair<std::vector<_ban>, std::string>> requests;
    for (const std::string& name : names_in(dir_)) {
        const std::string path = dir_ + "/" + name;
        struct stat st {};
        if (!hidden(name)) {
            if (std::optional<std::vector<_ban>> records = read_strictly(path))
                requests.emplace_back(std::move(*records), path);
        } else if (::lstat(path.c_str(), &st) == 0 && st.st_mtime + stale_hidden_s < now) {
            ::unlink(path.c_str());
        }
    }
    std::stable_sort(requests.begin(), requests.end(), [](const auto& x, const auto& y) {
        const auto first = [](const std::vector<_ban>& r) { return r.empty() ? 0 : r.front().start; };
        return first(x.first) < first(y.first);
    });
    // Their bans go to the agent in batches, across requests; each request
    // is done, and leaves the spool, once the batch of its last ban is.
    for (const auto& [records, path] : requests) {
        if (stop.load())
            break;
        take(path, records, stop, path.substr(dir_.size() + 1));
    }
    flush(false);
}

}  // namespace quorvel::fleet
