// The demonstration driver (test.cpp) as a user runs it: the whole
// five-minute run on a clock that libfaketime makes sixty times faster, and
// its one error line for a database file it cannot load. The driver's output
// and its end are what a user sees, so the tests read only those, the fake
// firewall's log and the file it leaves.
#include "exec.h"
#include "host_output.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// The driver runs in a private /dev/shm where one can be had, lest files that
// another program's killed process left stand in the way of libfaketime's.
[[maybe_unused]] testing::Environment* const private_dev_shm =
    testing::AddGlobalTestEnvironment(new PrivateDevShm);

bool is_plain_dotted_quad(const std::string& text)
{
    std::istringstream in(text);
    std::string part;
    int parts = 0;
    while (std::getline(in, part, '.')) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
            return false;
        ++parts;
    }
    return parts == 4 && text.back() != '.';
}

TEST(Demonstration, RunsToItsEndOnTheAcceleratedClock)
{
    REQUIRE_LIBFAKETIME();
    std::vector<std::string> runs[2];
    for (auto& printed : runs) {
        FakeFirewall fw;
        // The shell and the demonstration share one accelerated clock.
        const std::string command = "cd " + fw.dir().string() +
                                    " && s=$(date +%s) && " TAVRO_DEMO
                                    " && echo \"status 0 $s $(date +%s)\"";
        const std::string out = exec("faketime -m -f '+0 x60' sh -c '" + command + "'");
        auto lines = lines_of(out);
        ASSERT_FALSE(lines.empty());
        const auto last = events_of(lines.back());
        lines.pop_back();
        ASSERT_EQ(last.size(), 1u);
        ASSERT_EQ(last[0].words[0], "status") << out;
        const long took = last[0].time() - std::stol(last[0].words[2]);
        EXPECT_GE(took, 300);
        EXPECT_LE(took, 360) << "ten 30-second pauses and twenty quick commands";

        ASSERT_EQ(lines.size(), 10u) << out;
        for (const std::string& line : lines) {
            ASSERT_EQ(line.rfind("Ban ", 0), 0u) << line;
            EXPECT_TRUE(is_plain_dotted_quad(line.substr(4))) << line;
        }
        printed = lines;

        // The ten pauses end 300 s after the start; what is lifted before
        // that, the sweeper lifted while the run went on. The last ban, made
        // at 270 s, cannot expire before 330 s, so destruction lifts it.
        const long pauses_end = std::stol(last[0].words[2]) + 300;
        size_t by_sweeper = 0, deletes = 0;
        for (const auto& [addr, t] : deletions(fw)) {
            ++deletes;
            by_sweeper += t < pauses_end;
        }
        EXPECT_EQ(deletes, 10u);
        EXPECT_GE(by_sweeper, 5u) << "early bans lifted while the run goes on";
        EXPECT_LT(by_sweeper, 10u) << "the last bans are lifted by destruction";
        EXPECT_EQ(read_file(fw.dir() / "tavro.db"), "");
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// A driver that cannot construct its manager says why on one error line
// and ends with status 1, touching nothing.
TEST(Demonstration, MalformedDatabaseEndsWithOneErrorLine)
{
    FakeFirewall fw;
    write_file(fw.dir() / "tavro.db", "203.0.113.1-600\n203.0.113.2-\n");
    const std::string out =
        exec("cd " + fw.dir().string() + " && " TAVRO_DEMO " 2>&1; echo \"status $?\"");
    EXPECT_EQ(out, "[ERROR] Malformed line in the ban database file tavro.db: stol \nstatus 1\n");
    EXPECT_EQ(read_file(fw.dir() / "tavro.db"), "203.0.113.1-600\n203.0.113.2-\n");
    EXPECT_TRUE(fw.commands().empty());
}

}  // namespace
