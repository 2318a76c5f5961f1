// The ban database file: what the reader makes of each kind of line, and the
// rewrite's failures on real file systems.
#include "support.h"
#include "tavro.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

using namespace testsupport;
using quorvel::tavro;

constexpr unsigned int long_ban = 1000;
const std::string probe = "192.0.2.99";

// The records a manager reloads from `contents`, as the next rewrite writes
// them: one successful ban of `probe` rewrites the whole list, and its own
// line is dropped again.
std::vector<std::string> reloaded(FakeFirewall& fw, const std::string& contents)
{
    write_file(fw.db(), contents);
    tavro manager(long_ban, fw.db().string());
    EXPECT_TRUE(manager.ban(probe));
    auto lines = lines_of(read_file(fw.db()));
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        EXPECT_EQ(lines.back().rfind(probe + "-", 0), 0u);
        lines.pop_back();
    }
    return lines;
}

struct ReadCase {
    const char* name;
    std::string contents;
    std::vector<std::string> records;  // as rewritten
};

TEST(DatabaseFile, ReaderQuirks)
{
    const ReadCase cases[] = {
        {"empty file", "", {}},
        {"two records", "203.0.113.7-600\nfd00::7-660\n", {"203.0.113.7-600", "fd00::7-660"}},
        {"last line without line feed", "203.0.113.7-600", {"203.0.113.7-600"}},
        {"carriage returns follow the number", "203.0.113.7-600\r\nfd00::7-660\r\n",
         {"203.0.113.7-600", "fd00::7-660"}},
        {"text after the digits", "203.0.113.7-600abc\n", {"203.0.113.7-600"}},
        {"blanks around the dash", "203.0.113.7 - 600\n", {"203.0.113.7 -600"}},
        {"negative start", "203.0.113.7--5\n", {"203.0.113.7--5"}},
        {"plus sign", "203.0.113.7-+5\n", {"203.0.113.7-5"}},
        {"no dash: number", "600\n", {"600-600"}},
        {"no dash: address", "203.0.113.7\n", {"203.0.113.7-203"}},
        {"leading dash", "-600\n", {"-600"}},
        {"leading zeros", "203.0.113.7-0000600\n", {"203.0.113.7-600"}},
        {"smallest and largest 64-bit starts",
         "203.0.113.7--9223372036854775808\n203.0.113.8-9223372036854775807\n",
         {"203.0.113.7--9223372036854775808", "203.0.113.8-9223372036854775807"}},
        {"same address twice", "203.0.113.7-600\n203.0.113.7-700\n",
         {"203.0.113.7-600", "203.0.113.7-700"}},
        {"bytes that are no UTF-8", "\xff\xfe-600\n", {"\xff\xfe-600"}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirewall fw;
        EXPECT_EQ(reloaded(fw, c.contents), c.records);
    }
}

template <typename Error>
void expect_construction_fails(const std::string& contents)
{
    SCOPED_TRACE(contents);
    FakeFirewall fw;
    write_file(fw.db(), contents);
    try {
        tavro manager(long_ban, fw.db().string());
        ADD_FAILURE() << "constructed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "stol");
    }
    EXPECT_EQ(read_file(fw.db()), contents);
    EXPECT_TRUE(fw.commands().empty());
}

TEST(DatabaseFile, LinesWithoutANumberFailConstruction)
{
    for (const char* contents : {"203.0.113.7-600\n\n203.0.113.8-600\n",
                                 "203.0.113.7-600\n\n", "   \n", "host-a-600\n",
                                 "203.0.113.1-600\nhost-a-600\n", "203.0.113.7-abc\n",
                                 "203.0.113.7-\n"})
        expect_construction_fails<std::invalid_argument>(contents);
    expect_construction_fails<std::out_of_range>("203.0.113.7-12345678901234567890\n");
    expect_construction_fails<std::out_of_range>("203.0.113.7--9223372036854775809\n");
}

// The rewrite goes out in chunks: a list several chunks long, with lines of
// every length (one longer than a chunk), comes back byte for byte. The texts
// are no addresses, so destroying the manager runs no command for them.
TEST(DatabaseFile, RewriteOfManyChunksKeepsEveryByte)
{
    FakeFirewall fw;
    std::string contents;
    for (int i = 0; i < 400; ++i)
        contents += "text" + std::string(static_cast<std::size_t>(i * 37 % 1500),
                                         static_cast<char>('a' + i % 26)) +
                    "-" + std::to_string(1766000000 - i * 1000003) + "\n";
    contents += std::string(100000, 'x') + "-9223372036854775807\n";
    contents += "fd00::7--9223372036854775808\n";
    const auto expected = lines_of(contents);
    const auto lines = reloaded(fw, contents);
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(lines == expected);
}

TEST(DatabaseFile, RewriteKeepsPermissionsAndLeavesNoTemporaryFile)
{
    FakeFirewall fw;
    write_file(fw.db(), "");
    ASSERT_EQ(chmod(fw.db().c_str(), 0640), 0);
    {
        tavro manager(long_ban, fw.db().string());
        EXPECT_TRUE(manager.ban("203.0.113.7"));
        struct stat st {};
        ASSERT_EQ(stat(fw.db().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fw.dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bans.db", "bin"}));
}

// A file that cannot be written, at a path that names a directory or in a
// directory that does not exist: the firewall confirms the rule, but ban
// gives false and keeps the record, which the destructor lifts; nothing is
// created.
TEST(DatabaseFile, UnwritableFileGivesFalseKeepsTheRecordAndCreatesNothing)
{
    struct Place {
        const char* name;
        fs::path (*make)(const fs::path& dir);  // the database path
        void (*check)(const fs::path& db);      // nothing created
    };
    const Place places[] = {
        {"path that names a directory",
         [](const fs::path& dir) {
             fs::create_directory(dir / "db");
             return dir / "db";
         },
         [](const fs::path& db) {
             EXPECT_TRUE(fs::is_directory(db));
             EXPECT_TRUE(fs::is_empty(db));
         }},
        {"missing directory", [](const fs::path& dir) { return dir / "missing" / "bans.db"; },
         [](const fs::path& db) { EXPECT_FALSE(fs::exists(db.parent_path())); }},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        FakeFirewall fw;
        const fs::path db = place.make(fw.dir());
        {
            tavro manager(long_ban, db.string());
            EXPECT_FALSE(manager.ban("203.0.113.7"));
        }
        place.check(db);
        EXPECT_EQ(fw.commands(),
                  (std::vector<std::string>{deny("203.0.113.7"), deletion("203.0.113.7")}));
    }
}

// A tiny tmpfs in a private mount namespace, filled to the last block: the
// rewrite must fail and leave the previous file whole.
TEST(DatabaseFile, FullDiskKeepsThePreviousFile)
{
    FakeFirewall fw;
    const fs::path mnt = fw.dir() / "small";
    fs::create_directory(mnt);
    if (unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "cannot make a private mount namespace (needs root): "
                     << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tavro-test", mnt.c_str(), "tmpfs", 0, "size=64k"), 0)
        << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const fs::path db = mnt / "bans.db";
    const std::string before = "203.0.113.1-600\n203.0.113.2-600\n";
    write_file(db, before);
    {
        tavro manager(long_ban, db.string());
        // Fill every block that is left.
        {
            std::ofstream filler(mnt / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                filler.flush();
        }
        EXPECT_FALSE(manager.ban("203.0.113.3"));
        EXPECT_EQ(read_file(db), before);
        // A ban in force beats no ban: the deny ran all the same.
        EXPECT_EQ(fw.commands().back(), deny("203.0.113.3"));
        fs::remove(mnt / "filler");
        EXPECT_TRUE(manager.ban("203.0.113.4"));  // the kept record comes along
        EXPECT_EQ(lines_of(read_file(db)).size(), 4u);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mnt))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"bans.db"});
    EXPECT_EQ(read_file(db), "");
}

// A rewrite killed after creating its temporary file leaves it behind. The
// next construction removes those of processes that no longer run, and
// nothing else.
TEST(DatabaseFile, ConstructionRemovesTheTemporaryFilesOfDeadProcesses)
{
    FakeFirewall fw;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::_Exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string live = "1";  // always runs
    const std::string db = fw.db().filename().string();

    const std::vector<std::string> stale = {db + ".tmp." + dead + ".0",
                                            db + ".tmp." + dead + ".17"};
    const std::vector<std::string> kept = {
        db + ".tmp." + live + ".0",          // its process may be mid-rewrite
        db + ".tmp." + dead,                 // not the name of a rewrite
        db + ".tmp." + dead + ".0.old",
        db + ".tmp." + dead + ".",
        db + ".tmp.0" + dead + ".0",
        db + ".tmp.x.0",
        "other.db.tmp." + dead + ".0",       // another database file's
        db + ".tmp." + dead + ".1/",         // a directory
    };
    for (const std::string& name : stale)
        write_file(fw.dir() / name, "203.0.113.1-600\n");
    for (const std::string& name : kept) {
        if (name.back() == '/')
            fs::create_directory(fw.dir() / name);
        else
            write_file(fw.dir() / name, "x");
    }
    write_file(fw.db(), "203.0.113.2-600\n");
    {
        tavro manager(long_ban, fw.db().string());
        for (const std::string& name : stale)
            EXPECT_FALSE(fs::exists(fw.dir() / name)) << name;
        for (const std::string& name : kept)
            EXPECT_TRUE(fs::exists(fw.dir() / name)) << name;
        EXPECT_EQ(read_file(fw.db()), "203.0.113.2-600\n");
    }
    EXPECT_TRUE(fw.commands() == std::vector<std::string>{deletion("203.0.113.2")});
}

// A file name near the longest a directory takes: the suffix of the
// temporary file does not fit, so its name is cut short, and every rewrite
// works as for any other name. Such shortened names of dead processes are
// removed like the others.
TEST(DatabaseFile, NameOfTheLongestLengthBansAndLifts)
{
    for (const std::size_t length : {std::size_t{250}, std::size_t{NAME_MAX}}) {
        SCOPED_TRACE(length);
        FakeFirewall fw;
        const fs::path db = fw.dir() / (std::string(length - 3, 'b') + ".db");
        // Process 1 always runs: its file may be a rewrite in progress.
        const std::string live = db.filename().string().substr(0, NAME_MAX - 8) + ".tmp.1.0";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::_Exit(0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        std::string dead = ".tmp." + std::to_string(child) + ".0";
        dead = db.filename().string().substr(0, NAME_MAX - dead.size()) + dead;
        write_file(fw.dir() / dead, "x");
        write_file(fw.dir() / live, "x");
        {
            tavro manager(long_ban, db.string());
            EXPECT_FALSE(fs::exists(fw.dir() / dead));
            EXPECT_TRUE(fs::exists(fw.dir() / live));
            EXPECT_TRUE(manager.ban("203.0.113.7"));
            EXPECT_EQ(lines_of(read_file(db)).size(), 1u);
        }
        EXPECT_EQ(fw.commands(),
                  (std::vector<std::string>{deny("203.0.113.7"), deletion("203.0.113.7")}));
        EXPECT_EQ(read_file(db), "");
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(fw.dir()))
            entries += entry.path().filename() != "bin";
        EXPECT_EQ(entries, 2u) << "a temporary file was left";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // their runtimes reserve more than the limit below
#else
constexpr bool sanitized = false;
#endif

// A line of a gigabyte (a hole in a sparse file) cannot be read under a
// 512 MiB address-space limit: getline stops part-way. Construction must
// fail rather than load the records before it, since the next rewrite would
// drop those after it; the file keeps its bytes.
TEST(DatabaseFileDeathTest, ReadThatStopsPartWayFailsAndKeepsTheFile)
{
    if (sanitized)
        GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
    FakeFirewall fw;
    const std::string head = "203.0.113.1-600\n203.0.113.2-600\n";
    const std::string tail = "\n203.0.113.3-600\n";
    const off_t hole = off_t{1} << 30;
    write_file(fw.db(), head);
    ASSERT_EQ(::truncate(fw.db().c_str(), static_cast<off_t>(head.size()) + hole), 0);
    {
        std::ofstream out(fw.db(), std::ios::binary | std::ios::app);
        out << tail;
    }
    const auto size = fs::file_size(fw.db());
    const std::string db = fw.db().string();
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = rlim_t{512} << 20;
            setrlimit(RLIMIT_AS, &limit);
            try {
                tavro manager(long_ban, db);
            } catch (const std::runtime_error& e) {
                std::cerr << "threw: " << e.what() << "\n";
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        testing::ExitedWithCode(0),
        "threw: the ban database file .* could not be read to its end \\(2 records read\\)");
    EXPECT_TRUE(fw.commands().empty());
    EXPECT_EQ(fs::file_size(fw.db()), size);
    std::ifstream in(fw.db(), std::ios::binary);
    std::string start(head.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, head);
    in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
    std::string end(tail.size(), '\0');
    in.read(end.data(), static_cast<std::streamsize>(end.size()));
    EXPECT_EQ(end, tail);
}

}  // namespace

namespace {

// Runs `construct` in a child process after `prepare`, and gives its exit
// status: 0 when construction threw a std::runtime_error that names `db`, 1
// when a manager was constructed, 2 for any other exception, 3 when `prepare`
// failed.
int construction_in_child(const fs::path& db, bool (*prepare)(const fs::path& db))
{
    const pid_t child = fork();
    if (child == 0) {
        if (!prepare(db))
            std::_Exit(3);
        try {
            tavro manager(long_ban, db.string());
        } catch (const std::runtime_error& e) {
            std::_Exit(std::string(e.what()).find(db.string()) != std::string::npos ? 0 : 2);
        } catch (...) {
            std::_Exit(2);
        }
        std::_Exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A file that exists but cannot be opened would load as an empty list, and
// the next rewrite would wipe its records and with them the lifts of their
// rules: construction throws and the file keeps its bytes, owner and mode.
TEST(DatabaseFile, FileThatCannotBeOpenedFailsConstructionAndIsKept)
{
    struct Case {
        const char* name;
        bool (*prepare)(const fs::path& db);  // in the child, before construction
    };
    const Case cases[] = {
        {"no permission: another user's file at mode 0600",
         [](const fs::path& db) {
             // As root, become a user who owns the directory but not the file;
             // another user cannot read a file at mode 0000.
             if (geteuid() != 0)
                 return chmod(db.c_str(), 0000) == 0;
             return chown(db.parent_path().c_str(), 65534, 65534) == 0 && setgid(65534) == 0 &&
                    setuid(65534) == 0;
         }},
        {"no descriptor left but the lock's",
         [](const fs::path&) {
             int fd = 0;
             for (int free_fds = 0; free_fds < 2; ++fd)
                 free_fds += fcntl(fd, F_GETFD) == -1;
             rlimit limit{};
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = static_cast<rlim_t>(fd - 1);  // below the second free one
             return setrlimit(RLIMIT_NOFILE, &limit) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirewall fw;
        const std::string contents = "203.0.113.1-600\n203.0.113.2-600\n";
        write_file(fw.db(), contents);
        ASSERT_EQ(chmod(fw.db().c_str(), 0600), 0);
        struct stat before {};
        ASSERT_EQ(stat(fw.db().c_str(), &before), 0);

        EXPECT_EQ(construction_in_child(fw.db(), c.prepare), 0);

        struct stat after {};
        ASSERT_EQ(stat(fw.db().c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        chmod(fw.db().c_str(), 0600);
        EXPECT_EQ(read_file(fw.db()), contents);
        EXPECT_TRUE(fw.commands().empty());
    }
}
