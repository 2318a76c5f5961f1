// The expiry sweeper, run as real host processes (tests/host.cpp) on a clock
// that libfaketime makes twenty times faster: a 60-second pause takes about
// three seconds. The sweeper's promises are about time (a ban lasts its
// length, and at most one pause more; a reloaded ban keeps its start; a
// failed lift or sweep stops nothing), so only a real process on a real,
// if accelerated, clock can show them. All times below are those the
// programs saw.
#include "exec.h"
#include "host_output.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// None of these tests kills a host, but another program's killed one may
// have left files under an id that a host of ours gets: each test runs in a
// private /dev/shm where one can be had (at worst, with no namespace, in the
// machine's).
[[maybe_unused]] testing::Environment* const private_dev_shm =
    testing::AddGlobalTestEnvironment(new PrivateDevShm);

// Bounds leave a few accelerated seconds (a few dozen real milliseconds) for
// the commands and a loaded machine; the sweeps themselves are 60 s apart.

std::string run_host(const FakeFirewall& fw, const std::string& minutes, const std::string& args,
                     const char* speed = "x20")
{
    return exec(std::string("faketime -m -f '+0 ") + speed + "' " TAVRO_TEST_HOST " " + minutes +
                " " + fw.db().string() + " " + args);
}

TEST(Sweeper, LiftsABanBetweenTheBanLengthAndOnePauseLater)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const auto events =
        events_of(run_host(fw, "1", "ban 203.0.113.1 sleep 45 ban 2001:db8::1 sleep 200"));
    const long destroying = time_of(events, "destroying");
    const auto lifted = deletions(fw);
    ASSERT_EQ(lifted.size(), 2u);
    for (const Event& e : events) {
        if (e.words[0] != "ban")
            continue;
        EXPECT_EQ(e.words[2], "1");
        const long lift = lifted.find(e.words[1])->second;
        EXPECT_GE(lift - e.time(), 60) << e.words[1];
        EXPECT_LE(lift - e.time(), 60 + 60 + 5) << e.words[1];
        EXPECT_LT(lift, destroying) << "lifted by destruction, not by a sweep";
    }
    EXPECT_EQ(read_file(fw.db()), "");
}

// Records reloaded with their start times, youngest first, one second apart,
// straddle the ban length at the first sweep. The sweep reads the clock for
// each record a few microseconds after the one before, so where a record is
// lifted by the first sweep and the one second younger before it is not, the
// two saw the same second R. The older one's deletion, logged at R when the
// command does not cross into the next second, shows R = start + ban length:
// exactly the ban length is expired, one second less is not. A run whose
// command crossed a second boundary proves nothing and is run again.
TEST(Sweeper, ExactlyTheBanLengthIsExpiredOneSecondLessIsNot)
{
    REQUIRE_LIBFAKETIME();
    bool proven = false;
    for (int attempt = 0; attempt < 4 && !proven; ++attempt) {
        FakeFirewall fw;
        const long now = calendar_now();
        std::string contents;
        std::vector<long> starts;  // the first sweep comes at about now+60
        for (long s = now + 8; s >= now - 3; --s) {
            starts.push_back(s);
            contents += "10.0.0." + std::to_string(s - now + 10) + "-" + std::to_string(s) + "\n";
        }
        write_file(fw.db(), contents);
        // Ten times faster only, so that a command rarely crosses a second.
        const auto events = events_of(run_host(fw, "1", "sleep 66", "x10"));
        const long constructed = time_of(events, "constructed");
        const long destroying = time_of(events, "destroying");
        const auto lifted = deletions(fw);
        ASSERT_EQ(lifted.size(), starts.size());
        auto lift_of = [&](long start) {
            return lifted.find("10.0.0." + std::to_string(start - now + 10))->second;
        };
        int boundaries = 0;
        for (long s : starts) {
            // Destruction lifts the rest whatever their age.
            const bool by_first_sweep = lift_of(s) < destroying;
            if (by_first_sweep) {
                EXPECT_GE(lift_of(s) - s, 60) << "lifted before its time";
                EXPECT_GE(lift_of(s), constructed + 59);
            }
            if (s + 1 > starts.front() || !by_first_sweep || lift_of(s + 1) < destroying)
                continue;
            ++boundaries;
            proven = lift_of(s) == s + 60;
        }
        ASSERT_EQ(boundaries, 1) << "the first sweep did not split the records by age";
    }
    EXPECT_TRUE(proven) << "no run showed a lift at exactly the ban length";
}

TEST(Sweeper, ReloadedBansAreLiftedByTheFirstSweepAndFutureOnesWait)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const long now = calendar_now();
    write_file(fw.db(), "203.0.113.1-0\n2001:db8::1-" + std::to_string(now - 61) +
                            "\n203.0.113.2-" + std::to_string(now + 120) + "\n");
    const auto events = events_of(run_host(fw, "1", "sleep 400"));
    const long constructed = time_of(events, "constructed");
    const auto lifted = deletions(fw);
    ASSERT_EQ(lifted.size(), 3u);
    for (const char* addr : {"203.0.113.1", "2001:db8::1"}) {
        const long t = lifted.find(addr)->second;
        EXPECT_GE(t, constructed + 59) << addr << " lifted during construction";
        EXPECT_LE(t, constructed + 66) << addr;
    }
    const long future = lifted.find("203.0.113.2")->second;
    EXPECT_GE(future, now + 120 + 60);
    EXPECT_LE(future, now + 120 + 60 + 66);
    EXPECT_EQ(read_file(fw.db()), "");
}

// Signals to the sweeper's thread (a profiler's, a host program's) end its
// one-second sleeps early; the pause must last its sixty seconds all the
// same: an expired reloaded ban is lifted by the first sweep, not at once.
TEST(Sweeper, SignalsDoNotShortenThePause)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-0\n");
    const auto events = events_of(run_host(fw, "1", "signals sleep 100"));
    const long constructed = time_of(events, "constructed");
    const auto lifted = deletions(fw);
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_GE(lifted.begin()->second, constructed + 59) << "a sweep came before its pause ended";
    EXPECT_LE(lifted.begin()->second, constructed + 66);
}

// 71,582,789 minutes wrap to 44 seconds in 32-bit arithmetic; the ban must
// last the full length instead.
TEST(Sweeper, LongestBanLengthsDoNotWrap)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const long now = calendar_now();
    write_file(fw.db(), "203.0.113.1-" + std::to_string(now - 100) + "\n");
    const auto events = events_of(run_host(fw, "71582789", "sleep 130"));
    const auto lifted = deletions(fw);
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_GE(lifted.begin()->second, time_of(events, "destroying"));
}

TEST(Sweeper, FailedLiftIsReportedOnceAndTheSweepGoesOn)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    write_file(fw.db(), "203.0.113.1-0\n203.0.113.2-0\n203.0.113.3-0\n");
    fw.answer_for("delete", "203.0.113.2", "Could not delete non-existent rule\n");
    const std::string out = run_host(fw, "1", "sleep 70 dump sleep 130");
    const auto lifted = deletions(fw);
    EXPECT_EQ(lifted.size(), 3u) << "each record is tried exactly once";
    std::vector<long> times;
    for (const auto& [addr, t] : lifted)
        times.push_back(t);
    EXPECT_LE(*std::max_element(times.begin(), times.end()) -
                  *std::min_element(times.begin(), times.end()),
              4)
        << "all three lifted by one sweep";
    size_t errors = 0;
    for (const std::string& line : lines_of(out))
        errors += line == "[ERROR] Unban is not done properly! ";
    EXPECT_EQ(errors, 1u);
    // The last successful lift rewrote the file without the failed record.
    const auto dumps = dumps_of(out);
    ASSERT_FALSE(dumps.empty()) << out;
    EXPECT_EQ(dumps[0].lines, std::vector<std::string>{});
}

// A delete that ufw refuses ("ERROR: problem running iptables", as while
// another program holds the firewall) may leave the rule in force: the sweep
// keeps the record, in the list and the file, prints the error line and goes
// on past it; the next sweep tries it again and deletes the rule once ufw
// answers. The host waits, a moment after the first sweep, while the test
// lets the firewall answer.
TEST(Sweeper, RefusedDeleteIsTriedAgainAtTheNextSweep)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    fw.keep_rules();
    const std::vector<std::string> addrs{"203.0.113.1", "203.0.113.2", "203.0.113.3"};
    for (const std::string& a : addrs)
        write_file(fw.dir() / "bin" / "rules" / a, "");
    write_file(fw.db(), "203.0.113.1-0\n203.0.113.2-0\n203.0.113.3-0\n");
    const fs::path refusal = fw.dir() / "bin" / "answer-delete-203.0.113.2";
    write_file(refusal, "ERROR: problem running iptables\n");
    const fs::path out = fw.dir() / "host.out";
    const std::string command = "faketime -m -f '+0 x20' " TAVRO_TEST_HOST " 1 " +
                                fw.db().string() + " sleep 70 dump wait sleep 70 dump >" +
                                out.string() + " 2>&1";
    FILE* host = popen(command.c_str(), "w");
    ASSERT_NE(host, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(out).find("\nwaiting ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> at_wait = fw.commands();
    fs::remove(refusal);
    std::fputs("\n", host);
    EXPECT_EQ(pclose(host), 0);
    const std::string output = read_file(out);

    ASSERT_GE(at_wait.size(), 3u) << output;
    EXPECT_EQ(std::vector<std::string>(at_wait.begin(), at_wait.begin() + 3),
              (std::vector<std::string>{deletion(addrs[0]), deletion(addrs[1]),
                                        deletion(addrs[2])}));
    const auto dumps = dumps_of(output);
    ASSERT_EQ(dumps.size(), 2u) << output;
    EXPECT_EQ(dumps[0].lines, std::vector<std::string>{"203.0.113.2-0"});
    EXPECT_EQ(dumps[1].lines, std::vector<std::string>{});
    EXPECT_TRUE(fw.rules().empty());
    EXPECT_EQ(read_file(fw.db()), "");

    // One try of the refused record per sweep, each refused one reported.
    std::size_t errors = 0;
    for (const std::string& line : lines_of(output))
        errors += line == "[ERROR] Unban is not done properly! ";
    const auto lifted = deletions(fw);
    const std::size_t tries = lifted.count(addrs[1]);
    EXPECT_EQ(lifted.count(addrs[0]), 1u);
    EXPECT_EQ(lifted.count(addrs[2]), 1u);
    EXPECT_GE(tries, 2u);
    EXPECT_EQ(errors, tries - 1);
    const long sweeps = (dumps[1].time - time_of(events_of(output), "constructed")) / 60;
    EXPECT_LE(static_cast<long>(tries), sweeps) << output;
}

// ufw keeps one rule per address, however often it was banned: the rule
// must stay until the last ban of the address has lasted the ban length,
// whether the records come from repeated bans or from a file that an
// interrupted run left. Every delete that removes the rule must come at
// least the ban length after the latest ban before it.
TEST(Sweeper, RepeatedBansKeepTheRuleUntilTheLastHasLasted)
{
    REQUIRE_LIBFAKETIME();
    const char* a = "203.0.113.1";
    struct Run {
        const char* name;
        bool reloaded;  // the file and the rule come from an earlier run
        std::string steps;
        std::vector<std::string> results;
    };
    const Run runs[] = {
        {"repeated", false,
         std::string("ban ") + a + " sleep 30 ban " + a + " sleep 45 ban " + a + " sleep 250",
         {"1", "0", "0"}},
        {"reloaded", true, std::string("ban ") + a + " sleep 250", {"0"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        FakeFirewall fw;
        fw.keep_rules();
        if (run.reloaded) {
            const long now = calendar_now();
            write_file(fw.db(), std::string(a) + "-" + std::to_string(now - 50) + "\n");
            write_file(fw.dir() / "bin" / "rules" / a, "");
        }
        const auto events = events_of(run_host(fw, "1", run.steps));
        std::vector<std::string> results;
        long last_ban = 0;
        for (const Event& e : events)
            if (e.words[0] == "ban") {
                results.push_back(e.words[2]);
                last_ban = e.time();
            }
        EXPECT_EQ(results, run.results) << "ufw skips a rule it holds";
        const auto removals = fw.removals();
        ASSERT_EQ(removals.size(), 1u);
        const long removed = std::stol(removals[0]);
        EXPECT_GE(removed - last_ban, 60) << "the rule went before the last ban had lasted";
        EXPECT_LE(removed - last_ban, 60 + 60 + 5);
        EXPECT_LT(removed, time_of(events, "destroying")) << "lifted by destruction";
        EXPECT_EQ(deletions(fw).size(), 1u) << "one delete for the address";
        EXPECT_TRUE(fw.rules().empty());
        EXPECT_EQ(read_file(fw.db()), "");
    }
}

// A sweep that throws (every allocation off the main thread fails for the
// first 70 seconds, so the first sweep cannot copy a long IPv6 text) is
// reported, and sweeping goes on: a ban made after it is lifted on time by a
// sweep, not by the destructor.
TEST(Sweeper, FailedSweepIsReportedAndSweepingGoesOn)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const std::string first = "2001:db8:1234:5678:9abc:def0:1:1", later = "203.0.113.9";
    // The shim goes into the host alone, after the clock's own library.
    const std::string out =
        exec("TAVRO_FAIL_NEW_SECONDS=70 faketime -m -f '+0 x20' sh -c 'LD_PRELOAD=\"$LD_PRELOAD:"
             TAVRO_FAILING_NEW "\" exec " TAVRO_TEST_HOST " 1 " + fw.db().string() + " ban " +
             first + " sleep 75 ban " + later + " sleep 200'");
    std::size_t failures = 0;
    for (const std::string& line : lines_of(out))
        failures += line == "[ERROR] Sweep failed: std::bad_alloc ";
    EXPECT_EQ(failures, 1u) << out;
    const auto events = events_of(out);
    const long destroying = time_of(events, "destroying");
    const auto lifted = deletions(fw);
    ASSERT_EQ(lifted.size(), 2u) << out;
    for (const Event& e : events) {
        if (e.words[0] != "ban" || e.words[1] != later)
            continue;
        const long lift = lifted.find(later)->second;
        EXPECT_GE(lift - e.time(), 60);
        EXPECT_LE(lift - e.time(), 60 + 60 + 5);
    }
    EXPECT_LT(lifted.find(first)->second, destroying);
    EXPECT_LT(lifted.find(later)->second, destroying) << "sweeping stopped at the failure";
    EXPECT_EQ(read_file(fw.db()), "");
}

// The calendar clock set back an hour ten seconds into the run: a ban made
// after the step is lifted by a sweep within its length plus one pause and
// one sweep. The host reports the file every five seconds of its clock.
TEST(Sweeper, PausesOutlastAClockSetBackAnHour)
{
    REQUIRE_LIBFAKETIME();
    const std::string preload = libfaketime();
    FakeFirewall fw;
    const fs::path clock = fw.dir() / "clock";
    write_file(clock, "+0 x20\n");
    std::string steps = "sleep 20 ban 203.0.113.5";
    for (int i = 0; i < 36; ++i)
        steps += " sleep 5 dump";
    const std::string out = exec("(sleep 0.5; echo '-3600 x20' > " + clock.string() +
                                 ") & LD_PRELOAD=" + preload + " FAKETIME_TIMESTAMP_FILE=" +
                                 clock.string() + " FAKETIME_NO_CACHE=1 " TAVRO_TEST_HOST " 1 " +
                                 fw.db().string() + " " + steps + "; wait");
    const auto events = events_of(out);
    const long constructed = time_of(events, "constructed");
    const long banned = time_of(events, "ban");
    ASSERT_LT(banned, constructed - 3000) << "the clock was not set back:\n" << out;
    // The first dump after the ban that shows an empty file.
    long emptied = 0;
    for (const Dump& dump : dumps_of(out))
        if (dump.lines.empty() && dump.time > banned) {
            emptied = dump.time;
            break;
        }
    ASSERT_NE(emptied, 0) << "the ban was not lifted by a sweep:\n" << out;
    EXPECT_GE(emptied - banned, 60);
    EXPECT_LE(emptied - banned, 60 + 60 + 5 + 5);
}

// Destruction waits for the current one-second step and one last sweep.
TEST(Sweeper, DestructionEndsWithinAStepAndASweep)
{
    REQUIRE_LIBFAKETIME();
    {
        FakeFirewall fw;
        write_file(fw.db(), "203.0.113.1-0\n");
        const auto events = events_of(run_host(fw, "1", ""));
        EXPECT_LE(time_of(events, "destroyed") - time_of(events, "destroying"), 4);
        EXPECT_EQ(deletions(fw).size(), 1u);
    }
    {
        // A sweep of five lifts of five seconds each is running when the
        // destructor begins; it runs to its end and no pause follows.
        FakeFirewall fw;
        std::string contents;
        for (int i = 1; i <= 5; ++i)
            contents += "203.0.113." + std::to_string(i) + "-0\n";
        write_file(fw.db(), contents);
        fw.delay("5");  // the fake's sleep runs on the same accelerated clock
        const auto events = events_of(run_host(fw, "0", "sleep 63"));
        const long destroying = time_of(events, "destroying");
        const long destroyed = time_of(events, "destroyed");
        const auto lifted = deletions(fw);
        ASSERT_EQ(lifted.size(), 5u);
        long last = 0;
        for (const auto& [addr, t] : lifted)
            last = std::max(last, t);
        EXPECT_GT(last, destroying) << "the sweep was over before destruction began";
        EXPECT_LE(destroyed - destroying, 30);
    }
}

// Four threads ban while sweeps lift: every ban is lifted exactly once and
// nothing is lost. All bans are made before the first lift can happen, so
// the file at that moment must list every one of them.
TEST(Sweeper, ConcurrentBansAndSweepsLiftEveryRecordOnce)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const std::string out = run_host(fw, "2", "threads 4 10 dump sleep 300 dump");
    std::set<std::string> banned;
    for (const Event& e : events_of(out))
        if (e.words[0] == "ban") {
            EXPECT_EQ(e.words[2], "1");
            banned.insert(e.words[1]);
        }
    ASSERT_EQ(banned.size(), 40u);

    const auto dumps = dumps_of(out);
    ASSERT_GE(dumps.size(), 1u) << out;
    std::set<std::string> listed;
    for (const std::string& line : dumps[0].lines)
        listed.insert(line.substr(0, line.find('-')));
    EXPECT_EQ(listed, banned);

    const auto lifted = deletions(fw);
    EXPECT_EQ(lifted.size(), 40u);
    for (const std::string& addr : banned)
        EXPECT_EQ(lifted.count(addr), 1u) << addr;
    ASSERT_EQ(dumps.size(), 2u) << out;
    EXPECT_TRUE(dumps[1].lines.empty()) << "sweeps left records:\n" << out;
}

// A lift between two steps of a sweep drops a record that the sweep has
// passed: the sweep must still examine each record after it. The host's
// output is jammed, so the sweep waits in its error line for 192.0.2.2
// (whose delete ufw refuses), after it passed 192.0.2.1 and before
// 192.0.2.3; the lift of 192.0.2.1 runs meanwhile. Once the test reads the
// output, that same sweep must lift 192.0.2.3, not the next one a pause later.
TEST(Sweeper, LiftDuringASweepLeavesNoRecordUnexamined)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    write_file(fw.db(), "192.0.2.1-" + std::to_string(calendar_now() + 1000000) +
                            "\n192.0.2.2-600\n192.0.2.3-600\n");
    fw.answer_for("delete", "192.0.2.2", "Could not delete non-existent rule\n");
    const std::string command = "faketime -m -f '+0 x20' " TAVRO_TEST_HOST " 1 " +
                                fw.db().string() +
                                " jam sleep 90 lift 192.0.2.1 sleep 20 dump 2>&1";
    FILE* host = popen(command.c_str(), "r");
    ASSERT_NE(host, nullptr);
    const auto lift_ran = [&fw] {
        const auto commands = fw.commands();
        return std::find(commands.begin(), commands.end(), deletion("192.0.2.1")) !=
               commands.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!lift_ran() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, host)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(pclose(host), 0);
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deletion("192.0.2.2"), deletion("192.0.2.1"),
                                        deletion("192.0.2.3")}));
    EXPECT_NE(out.find("\nlift 192.0.2.1 lifted "), std::string::npos) << out;
    const auto dumps = dumps_of(out);
    ASSERT_EQ(dumps.size(), 1u) << out;
    EXPECT_EQ(dumps[0].lines, std::vector<std::string>{}) << "the sweep stepped over a record";
}

// Eight threads ban and lift eight shared addresses while sweeps lift them
// too (ban length 0, a sweep every tenth of a second). Each delete must find
// its rule in force: a lift that deleted a rule that another record still
// held, or that raced a sweep over one record, would make a later delete
// fail. No lift may fail or keep its records, no sweep may print an error,
// no two commands may overlap, and at the end no rule and no record is left.
TEST(Sweeper, LiftsRaceSweepsAndBansWithoutALostOrDoubledDelete)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    fw.keep_rules();
    const std::string out = run_host(fw, "0", "lifts 8 25 2>&1", "x600");
    std::size_t lifted = 0, lifts = 0;
    for (const Event& e : events_of(out)) {
        EXPECT_NE(e.words[0], "[ERROR]") << out;
        if (e.words[0] != "lift")
            continue;
        ++lifts;
        EXPECT_TRUE(e.words[2] == "lifted" || e.words[2] == "not_held") << e.words[2];
        lifted += e.words[2] == "lifted";
    }
    EXPECT_EQ(lifts, 200u);
    const auto deleted = deletions(fw);
    EXPECT_EQ(fw.removals().size(), deleted.size()) << "a delete found no rule";
    EXPECT_GT(deleted.size(), lifted + 8) << "no sweep lifted while the threads ran";
    EXPECT_TRUE(fw.rules().empty());
    EXPECT_EQ(read_file(fw.db()), "");
    EXPECT_EQ(fw.overlaps(), std::vector<std::string>{});
    std::cout << "lifts against sweeps: " << lifts << " lifts, " << lifted << " lifted, "
              << deleted.size() - lifted << " deletes by sweeps and the end" << std::endl;
}

// A sweep that runs out of memory must not take the bans with it: it is
// reported, the next sweep fails the same way at destruction, and the
// destructor still lifts every remaining ban and empties the file.
TEST(Sweeper, FailedSweepsAreReportedAndDestructionLiftsTheRest)
{
    REQUIRE_LIBFAKETIME();
    FakeFirewall fw;
    const std::string out = exec("faketime -m -f '+0 x60' " TAVRO_STARVED_SWEEPER_HOST " " +
                                 fw.db().string() + " 2>&1; echo \"status $?\"");
    // The lift before the failure could not rewrite the file either.
    EXPECT_EQ(out, "[ERROR] Unban is not done properly! \n"
                   "[ERROR] Sweep failed: std::bad_alloc \n"
                   "destroying\n"
                   "[ERROR] Sweep failed: std::bad_alloc \n"
                   "destroyed\nstatus 0\n");
    EXPECT_EQ(fw.commands(),
              (std::vector<std::string>{deletion("203.0.113.1"), deletion("203.0.113.2")}));
    EXPECT_EQ(read_file(fw.db()), "");
}

}  // namespace
