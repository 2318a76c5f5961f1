// Faults and load on real processes, against the fake firewall, on a clock
// that libfaketime accelerates:
//
// - Kill: a host bans at a high rate while its sweeper lifts, and is killed
//   with SIGKILL at random moments. After every kill the database file must
//   be one whole rewrite: the reader reads it, the writer writes its records
//   back byte for byte, and it lists every ban that the host saw confirmed
//   and no lift has removed. The next host constructs its manager over it.
//   A rewrite done in place (truncate, then write) instead of through a
//   temporary file and a rename loses bans here. Every other host lifts
//   too, and the fake firewall keeps its rules: after every kill each rule
//   in force must be listed in the file, or no manager would lift it.
// - Load: many threads ban at once while sweeps lift; every record is lifted
//   exactly once and none is lost.
//
// The file lists every rule that may be in force only if no moment of a
// rewrite, and no interleaving of bans and lifts, can lose a record: these
// tests look for such moments by the hundred.
//
// Each prints its figures on one line. TAVRO_KILLS sets the number of kills
// (default 40), TAVRO_KILL_SEED the random moments (default: a fresh seed,
// printed with the figures).
#include "ban_file.h"
#include "exec.h"
#include "support.h"
#include "tavro.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace testsupport;

unsigned long env_number(const char* name, unsigned long fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::stoul(text) : fallback;
}

// Reads what has been appended to a file since the last call, whole lines
// only; a line still being written is left for the next call.
class LineTail {
public:
    explicit LineTail(fs::path path) : path_(std::move(path)) {}

    std::vector<std::string> next()
    {
        const std::string all = read_file(path_);
        std::vector<std::string> lines;
        while (offset_ < all.size()) {
            const auto end = all.find('\n', offset_);
            if (end == std::string::npos)
                break;
            lines.push_back(all.substr(offset_, end - offset_));
            offset_ = end + 1;
        }
        return lines;
    }

private:
    fs::path path_;
    std::size_t offset_ = 0;
};

// The records of a database file read strictly: every line "ADDRESS-START\n"
// with an address literal and a start written as the rewrite writes it,
// within [earliest, latest]. Empty with `error` set at the first bad line.
std::vector<std::pair<std::string, long>> strict_records(const std::string& contents,
                                                          long earliest, long latest,
                                                          std::string& error)
{
    std::vector<std::pair<std::string, long>> records;
    std::size_t at = 0;
    while (at < contents.size()) {
        const auto end = contents.find('\n', at);
        if (end == std::string::npos) {
            error = "last line has no line feed: " + contents.substr(at);
            return {};
        }
        const std::string line = contents.substr(at, end - at);
        at = end + 1;
        const auto dash = line.find('-');
        const std::string address = line.substr(0, dash);
        const std::string start = dash == std::string::npos ? "" : line.substr(dash + 1);
        const bool digits = !start.empty() && start.size() <= 18 &&
                            start.find_first_not_of("0123456789") == std::string::npos &&
                            (start == "0" || start[0] != '0');
        if (!quorvel::is_address(address) || !digits) {
            error = "malformed line: " + line;
            return {};
        }
        const long value = std::stol(start);
        if (value < earliest || value > latest) {
            error = "start out of range [" + std::to_string(earliest) + ", " +
                    std::to_string(latest) + "]: " + line;
            return {};
        }
        records.emplace_back(address, value);
    }
    return records;
}

// What the writer writes for the records that the reader finds in `file`,
// written to `copy`; sets `error` when the reader throws or the writer fails.
std::string read_back(const fs::path& file, const fs::path& copy, std::string& error)
{
    try {
        if (!quorvel::ban_file::write(copy.string(), quorvel::ban_file::read(file.string()))) {
            error = "the writer could not write the records back";
            return "";
        }
    } catch (const std::exception& e) {
        error = std::string("the reader could not read the file: ") + e.what();
        return "";
    }
    return read_file(copy);
}

TEST(Kill, EveryConfirmedBanSurvivesSigkill)
{
    REQUIRE_LIBFAKETIME();
    const std::string preload = libfaketime();
    // Each killed host leaves libfaketime's shared memory behind.
    if (const std::string why = enter_private_dev_shm(); !why.empty())
        SKIP_OR_FAIL_IN_CI("no private /dev/shm for the killed hosts' files: " + why);
    const unsigned long kills = env_number("TAVRO_KILLS", 40);
    const unsigned long seed = env_number("TAVRO_KILL_SEED", std::random_device{}());
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::uniform_int_distribution<int> moment_ms(0, 400);
    constexpr long rate = 6000;  // a 60-second pause between sweeps takes 10 ms

    // Grandchildren (the fake firewall's shells) come back to this process
    // when their host dies, so that it can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    FakeFirewall fw;
    fw.keep_rules();
    const fs::path confirmed_path = fw.dir() / "confirmed";
    const fs::path check_copy = fw.dir() / "check" / "bans.db";
    fs::create_directory(check_copy.parent_path());
    LineTail confirmed_tail(confirmed_path);
    LineTail log_tail(fw.dir() / "bin" / "log");

    std::set<std::string> in_force;  // confirmed, not lifted since
    unsigned long files_checked = 0, corrupt = 0, lost = 0, confirmed = 0, lifts = 0,
                  mid_rewrite = 0, stale_temps = 0, host_failures = 0, orphans = 0;
    std::size_t largest = 0;
    const long begin = static_cast<long>(std::time(nullptr));
    long offset = 0;  // keeps the accelerated clock going forward from run to run

    auto last_progress = std::chrono::steady_clock::now();
    for (unsigned long kill_no = 1; kill_no <= kills; ++kill_no) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            setpgid(0, 0);
            const char* asan = std::getenv("ASAN_OPTIONS");
            // libfaketime is loaded before a sanitizer's runtime.
            setenv("ASAN_OPTIONS",
                   (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("FAKETIME", ("+" + std::to_string(offset) + " x" + std::to_string(rate)).c_str(),
                   1);
            const std::string tag = std::to_string(kill_no);
            execl(TAVRO_KILL_HOST, TAVRO_KILL_HOST, fw.db().c_str(), confirmed_path.c_str(),
                  tag.c_str(), kill_no % 2 ? static_cast<char*>(nullptr) : "lift",
                  static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        setpgid(host, host);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        kill(-host, SIGKILL);
        int status = 0;
        waitpid(host, &status, 0);
        while (waitpid(-host, nullptr, 0) > 0) {
        }
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         started).count();
        offset += static_cast<long>(ran * static_cast<double>(rate - 1)) + 1;
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            ++host_failures;
            ADD_FAILURE() << "host " << kill_no << " ended by itself, status " << status;
        }

        bool constructed = false;
        for (const std::string& line : confirmed_tail.next()) {
            if (line == "constructed") {
                constructed = true;
                continue;
            }
            in_force.insert(line);
            ++confirmed;
        }
        for (const std::string& line : log_tail.next()) {
            const std::string prefix = "ufw delete deny from ";
            if (line.rfind(prefix, 0) != 0)
                continue;
            in_force.erase(line.substr(prefix.size(), line.size() - prefix.size() - 7));
            ++lifts;
        }
        // A kill during a rewrite leaves its temporary file. A host that got
        // through its construction has removed those of the hosts before;
        // one killed sooner leaves them for the next.
        const std::string own_temp = "bans.db.tmp." + std::to_string(host) + ".";
        for (const auto& entry : fs::directory_iterator(fw.dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(own_temp, 0) == 0) {
                ++mid_rewrite;
            } else if (constructed && name.rfind("bans.db.tmp.", 0) == 0) {
                ++stale_temps;
                ADD_FAILURE() << "after kill " << kill_no << ": " << name << " was left";
                fs::remove(entry.path());
            }
        }

        // The file as the kill left it.
        ++files_checked;
        const bool exists = fs::exists(fw.db());
        const std::string contents = exists ? read_file(fw.db()) : "";
        std::string error;
        const long latest = static_cast<long>(std::time(nullptr)) + offset + 60;
        const auto records = strict_records(contents, begin, latest, error);
        if (error.empty()) {
            const std::string written = read_back(fw.db(), check_copy, error);
            if (error.empty() && written != contents)
                error = "read back differently:\n" + written;
        }
        if (!error.empty()) {
            ++corrupt;
            ADD_FAILURE() << "after kill " << kill_no << ": " << error << "\nfile:\n" << contents;
        }
        largest = std::max(largest, records.size());
        std::set<std::string> listed;
        for (const auto& record : records)
            listed.insert(record.first);
        for (const std::string& address : in_force)
            if (!listed.count(address)) {
                ++lost;
                ADD_FAILURE() << "after kill " << kill_no << ": confirmed ban " << address
                              << " is not in the file";
            }
        for (const std::string& rule : fw.rules())
            if (!listed.count(rule)) {
                ++orphans;
                ADD_FAILURE() << "after kill " << kill_no << ": the rule of " << rule
                              << " is in force, and the file does not list it";
                fs::remove(fw.dir() / "bin" / "rules" / rule);  // counted once
            }
        // A lost ban is counted once.
        for (auto it = in_force.begin(); it != in_force.end();)
            it = listed.count(*it) ? std::next(it) : in_force.erase(it);
        if (host_failures > 3 || corrupt > 3)
            break;
        // A long run says how far it is, lest it look stuck.
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(10)) {
            last_progress = std::chrono::steady_clock::now();
            std::cout << "kill test: " << kill_no << " of " << kills << " kills done, "
                      << corrupt << " corrupt files, " << lost << " bans lost so far"
                      << std::endl;
        }
    }

    std::cout << "kill test: " << kills << " kills, " << files_checked << " files checked, "
              << corrupt << " corrupt files, " << lost << " bans lost, " << orphans
              << " orphaned rules (" << confirmed
              << " bans confirmed, " << lifts << " lifts, up to " << largest
              << " records in a file, " << mid_rewrite << " kills during a rewrite, "
              << stale_temps << " temporary files left by earlier hosts; seed " << seed
              << ")" << std::endl;
    EXPECT_EQ(files_checked, kills);
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(orphans, 0u);
    EXPECT_EQ(stale_temps, 0u);
    EXPECT_GT(confirmed, kills) << "the hosts hardly banned anything";
    EXPECT_GT(lifts, 0u) << "no sweep lifted anything";
}

// Sixteen threads ban twelve addresses each while sweeps, every tenth of a
// second, lift each record as soon as it is there (ban length 0). Every
// address must be denied once and deleted once, by a sweep or by the
// destructor, some sweeps must have lifted while the threads banned, and no
// two firewall commands may have run at once. Under ThreadSanitizer this is
// the race detector's main workout: reading the list's size outside the lock
// in `ban` gives a report and a failed test.
TEST(Load, ManyThreadsBanWhileSweepsLiftEachRecordOnce)
{
    REQUIRE_LIBFAKETIME();
    const std::string preload = libfaketime();
    constexpr int threads = 16, per_thread = 12;
    FakeFirewall fw;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto started = std::chrono::steady_clock::now();
    const std::string out =
        exec("ASAN_OPTIONS='" + std::string(asan ? asan : "") +
             ":verify_asan_link_order=0' LD_PRELOAD=" + preload + " FAKETIME='+0 x600' " +
             TAVRO_TEST_HOST " 0 " + fw.db().string() + " threads " + std::to_string(threads) +
             " " + std::to_string(per_thread) + " 2>&1");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int k = 1; k <= per_thread; ++k)
            expected.insert("198.51." + std::to_string(100 + t) + "." + std::to_string(k));
    std::map<std::string, int> confirmed;
    bool destroyed = false;
    for (const std::string& line : lines_of(out)) {
        std::istringstream in(line);
        std::string word, address, result;
        in >> word >> address >> result;
        if (word == "ban")
            confirmed[address] += result == "1";
        destroyed = destroyed || word == "destroyed";
    }
    ASSERT_TRUE(destroyed) << out;

    std::map<std::string, int> denied, deleted;
    std::size_t last_deny = 0, lifts_while_banning = 0;
    const auto commands = fw.commands();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::istringstream in(commands[i]);
        std::string ufw, verb, skip, address;
        in >> ufw >> verb;
        if (verb == "deny") {
            in >> skip >> address;
            ++denied[address];
            last_deny = i;
        } else {
            in >> skip >> skip >> address;
            ++deleted[address];
        }
    }
    for (std::size_t i = 0; i < last_deny; ++i)
        lifts_while_banning += commands[i].rfind("ufw delete ", 0) == 0;

    std::size_t once = 0;
    for (const std::string& address : expected) {
        EXPECT_EQ(confirmed[address], 1) << address;
        EXPECT_EQ(denied[address], 1) << address;
        EXPECT_EQ(deleted[address], 1) << address;
        once += deleted[address] == 1;
    }
    EXPECT_EQ(denied.size(), expected.size());
    EXPECT_EQ(deleted.size(), expected.size());
    EXPECT_EQ(read_file(fw.db()), "");
    EXPECT_GT(lifts_while_banning, 0u) << "no sweep lifted while the threads banned";
    EXPECT_FALSE(fs::exists(fw.dir() / "bin" / "overlaps")) << "two commands ran at once";
    std::cout << "load test: " << threads << " threads, " << expected.size() << " bans, "
              << once << " lifted exactly once, " << expected.size() - once
              << " lost or lifted twice, " << lifts_while_banning
              << " lifted by sweeps while threads banned, " << took << " s" << std::endl;
}

}  // namespace
