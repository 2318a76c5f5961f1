// Several managers at once: of one process, which share ufw's one rule per
// address and standard output, and over one file, which only one of them may
// hold, in this process or in another. A lift must never cut short another
// manager's ban of the same address, and two managers writing one file would
// each drop the other's records; these tests hold both rules.
#include "support.h"
#include "tavro.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace testsupport;
using quorvel::tavro;

// Manager X, whose ban length is 0, and manager Y, whose bans last long,
// both hold a record of one address, over files of their own. X's end lifts
// its record, but the rule must stay for Y's until Y lifts it.
TEST(SeveralManagers, RuleStaysUntilTheProcessLiftsItsLastRecordOfTheAddress)
{
    struct Case {
        const char* name;
        bool y_reloads;  // Y's record comes from its file, not from a ban
    };
    for (const Case c : {Case{"both ban", false}, Case{"Y reloads its record", true}}) {
        SCOPED_TRACE(c.name);
        FakeFirewall fw;
        fw.keep_rules();
        const fs::path x_db = fw.dir() / "x.db";
        const fs::path y_db = fw.dir() / "y.db";
        if (c.y_reloads) {
            write_file(fw.dir() / "bin" / "rules" / "192.0.2.1", "");  // its rule in force
            write_file(y_db, "192.0.2.1-" + std::to_string(std::time(nullptr)) + "\n");
        }
        auto y = std::make_unique<tavro>(long_ban, y_db.string());
        if (!c.y_reloads) {
            EXPECT_TRUE(y->ban("192.0.2.1"));
        }
        {
            tavro x(0, x_db.string());
            EXPECT_FALSE(x.ban("192.0.2.1"));  // ufw skips the existing rule
            EXPECT_EQ(read_file(x_db).rfind("192.0.2.1-", 0), 0u);
        }
        EXPECT_EQ(read_file(x_db), "");
        EXPECT_EQ(fw.rules(), std::vector<std::string>{"192.0.2.1"});
        EXPECT_TRUE(fw.removals().empty());
        EXPECT_EQ(read_file(y_db).rfind("192.0.2.1-", 0), 0u);
        y.reset();
        EXPECT_TRUE(fw.rules().empty());
        EXPECT_EQ(fw.removals().size(), 1u);
        EXPECT_EQ(read_file(y_db), "");
    }
}

// The last sweeps of two managers print their error lines at the same
// moment: each line reaches standard output whole.
TEST(SeveralManagers, ErrorLinesOfTwoThreadsStayWhole)
{
    FakeFirewall fw;
    // Records that are no address: each lift fails at once, with no command.
    std::string unliftable;
    for (int i = 0; i < 5000; ++i)
        unliftable += "x-0\n";
    write_file(fw.dir() / "a.db", unliftable);
    write_file(fw.dir() / "b.db", unliftable);
    testing::internal::CaptureStdout();
    {
        auto a = std::make_unique<tavro>(0, (fw.dir() / "a.db").string());
        auto b = std::make_unique<tavro>(0, (fw.dir() / "b.db").string());
        // Both sweepers in their pause, so that each runs its last sweep.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::thread end_a([&a] { a.reset(); });
        b.reset();
        end_a.join();
    }
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
    std::size_t broken = 0;
    for (const std::string& line : lines)
        broken += line != "[ERROR] Unban is not done properly! ";
    EXPECT_EQ(broken, 0u) << "of " << lines.size() << " lines";
    EXPECT_EQ(lines.size(), 10000u);
    EXPECT_TRUE(fw.commands().empty());
}

// A second manager over a file that a manager of this process holds fails to
// construct and touches nothing.
TEST(SeveralManagers, SecondManagerOverOneFileInThisProcessThrows)
{
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-600\n");
    tavro first(long_ban, fw.db().string());
    try {
        tavro second(long_ban, fw.db().string());
        ADD_FAILURE() << "a second manager was constructed over one file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(fw.db().string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(fw.db()), "203.0.113.1-600\n");
    EXPECT_TRUE(fw.commands().empty());
    EXPECT_TRUE(first.ban("203.0.113.2"));  // the first one still holds the file
    EXPECT_EQ(lines_of(read_file(fw.db())).size(), 2u);
}

// The same across processes: while another process's manager holds the file,
// construction throws and touches nothing; once that process is killed, its
// lock goes with it and a new manager starts and lifts its records.
TEST(SeveralManagers, ManagerOfAKilledProcessGivesTheFileUp)
{
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-600\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        tavro manager(long_ban, fw.db().string());
        const bool banned = manager.ban("203.0.113.2");
        (void)!write(ready[1], banned ? "1" : "0", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char reply = 0;
    ASSERT_EQ(read(ready[0], &reply, 1), 1);
    close(ready[0]);
    EXPECT_EQ(reply, '1');
    const std::string held = read_file(fw.db());
    EXPECT_EQ(lines_of(held).size(), 2u);

    EXPECT_THROW(tavro(long_ban, fw.db().string()), std::runtime_error);
    EXPECT_EQ(read_file(fw.db()), held);

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    fw.clear_log();
    {
        tavro next(long_ban, fw.db().string());
        EXPECT_EQ(read_file(fw.db()), held);
    }
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deletion("203.0.113.1"), deletion("203.0.113.2")}));
    EXPECT_EQ(read_file(fw.db()), "");
    EXPECT_FALSE(fs::exists(fw.db().string() + ".lock"));
}

// The lock file is the owner's alone (0600), whatever the umask: a user who
// could open it could hold its flock after a killed manager left it, and no
// manager would start. One that a killed manager left open to others, or
// another user's, is replaced, so that a descriptor opened on it meanwhile
// keeps no manager from starting.
TEST(SeveralManagers, LockFileIsTheOwnersAlone)
{
    struct Case {
        const char* name;
        mode_t umask;
        mode_t left_mode;  // of a lock file left beside the file; 0: none
        uid_t left_owner;
    };
    const uid_t me = geteuid();
    const Case cases[] = {
        {"new, umask 022", 022, 0, me},
        {"new, umask 0277, which takes the owner's write bit", 0277, 0, me},
        {"left 0644 by a killed manager", 022, 0644, me},
        {"left 0600 by another user", 022, 0600, 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.left_owner != me && me != 0)
            continue;  // only root can give a file to another user
        FakeFirewall fw;
        const std::string lock_file = fw.db().string() + ".lock";
        quorvel::unique_fd left;
        if (c.left_mode != 0) {
            write_file(lock_file, "");
            ASSERT_EQ(chmod(lock_file.c_str(), c.left_mode), 0);
            ASSERT_EQ(chown(lock_file.c_str(), c.left_owner, static_cast<gid_t>(-1)), 0);
            left = quorvel::unique_fd(open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(left);
        }
        const mode_t saved_umask = umask(c.umask);
        std::unique_ptr<tavro> manager;
        EXPECT_NO_THROW(manager = std::make_unique<tavro>(long_ban, fw.db().string()));
        umask(saved_umask);
        ASSERT_TRUE(manager);
        struct stat st {};
        ASSERT_EQ(stat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, me);
        if (left) {
            // The file left is no longer the lock: its descriptor can lock
            // it, and neither this manager nor the next one minds.
            EXPECT_EQ(flock(left.get(), LOCK_EX | LOCK_NB), 0);
            EXPECT_THROW(tavro(long_ban, fw.db().string()), std::runtime_error);
            manager.reset();
            EXPECT_NO_THROW(tavro(long_ban, fw.db().string()));
        }
    }
}

}  // namespace
