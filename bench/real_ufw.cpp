// The benchmark cases against the real ufw, and the guard that lets them run
// only inside the firewall sandbox (scripts/sandbox.sh):
//   real/rules/N      N rules in force: a ban against its command through exec
//                     and the bare command, a lift against the bare delete,
//                     and the own work at N records with the fake firewall
//   real/system/K     K bans in a row, the destruction of a manager holding
//                     K, one killed while it lifts, and a sweep of K
#include "bench.h"

#include "exec.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {
namespace {

const fs::path user_rules = "/etc/ufw/user.rules";
constexpr const char* tuple_mark = "### tuple ###";

}  // namespace

// Puts `count` deny rules in force the way ufw keeps them: one tuple comment
// and one iptables line per rule in user.rules (from the package's empty
// template), then "ufw reload". The addresses are those of the records that
// write_db writes. IPv6 (user6.rules) stays empty. Seconds of the reload.
double preload_rules(std::size_t count)
{
    std::string text = read_file("/usr/share/ufw/iptables/user.rules");
    const std::string marker = "### RULES ###\n";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        throw std::runtime_error("no rules section in ufw's template");
    std::string rules;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string ip = held_address(i);
        rules += "\n" + std::string(tuple_mark) + " deny any any 0.0.0.0/0 any " + ip +
                 " in\n-A ufw-user-input -s " + ip + " -j DROP\n";
    }
    text.insert(at + marker.size(), rules);
    std::ofstream(user_rules, std::ios::trunc) << text;
    std::string answer;
    const double seconds = timed([&] { answer = exec("ufw reload 2>&1"); });
    if (answer != "Firewall reloaded\n")
        throw std::runtime_error("ufw reload: " + answer);
    return seconds;
}

std::size_t rules_in_force() { return count_lines(user_rules, tuple_mark); }

namespace {

constexpr std::size_t runs = 3;
constexpr std::size_t rounds_per_run = 12;

// The median of paired ratios, and the lowest and highest of its medians over
// the runs.
void report_ratio(benchmark::State& state, const std::string& name, const paired& p)
{
    std::vector<double> per_run;
    for (std::size_t r = 0; r < runs; ++r)
        per_run.push_back(median(p.ratios(r * rounds_per_run, (r + 1) * rounds_per_run)));
    state.counters[name] = median(p.ratios());
    state.counters[name + "_lo"] = *std::min_element(per_run.begin(), per_run.end());
    state.counters[name + "_hi"] = *std::max_element(per_run.begin(), per_run.end());
}

void real_rules_case(benchmark::State& state)
{
    const auto rules = static_cast<std::size_t>(state.range(0));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    const fs::path db = dir.path() / "bans.db";
    for (auto _ : state) {
        const double reload_s = preload_rules(rules);
        write_db(db, rules, now_seconds());
        host h(db, long_ban);
        bool ok = true;

        // Bans, their command line through exec, bare commands.
        std::vector<double> ban, exec_s, bare;
        const std::size_t calls = runs * rounds_per_run;
        for (std::size_t i = 0; i < calls && ok; ++i)
            rotated(i, {[&] { record(h, "ban " + command_address(0, i), ban, ok); },
                        [&] { record(h, "command deny " + command_address(1, i), exec_s, ok); },
                        [&] { record(h, "bare deny " + command_address(2, i), bare, ok); }});

        // A lift is the destruction of a host holding one record (the rule of
        // an exec above) less that of a host holding none, both at 60 times
        // speed so that the sweeper stops in a sixtieth of a second. The bare
        // delete removes a bare command's rule.
        std::vector<double> lift, empty, bare_delete;
        const fs::path one = dir.path() / "one.db", none = dir.path() / "none.db";
        for (std::size_t i = 0; i < calls && ok; ++i)
            rotated(i, {[&] {
                            std::ofstream(one) << command_address(1, i) << "-" << now_seconds() << "\n";
                            host single(one, long_ban, true);
                            record(single, "destroy", lift, ok);
                        },
                        [&] {
                            write_db(none, 0, 0);
                            host nothing(none, long_ban, true);
                            record(nothing, "destroy", empty, ok);
                        },
                        [&] {
                            record(h, "bare delete " + command_address(2, i), bare_delete, ok);
                        }});
        lift.resize(empty.size());
        for (std::size_t i = 0; i < lift.size(); ++i)
            lift[i] -= empty[i];

        // The own work at this size, in the same manager, with the fake.
        h.send("path " TAVRO_BENCH_FAKE_BIN);
        std::vector<double> fake_ban, fake_exec;
        for (std::size_t i = 0; i < 100 && ok; ++i)
            rotated(i, {[&] { record(h, "ban " + command_address(3, i), fake_ban, ok); },
                        [&] { record(h, "command deny " + command_address(3, i), fake_exec, ok); }});

        // Left in force: the rules, and the bans of the manager.
        if (!ok || rules_in_force() != rules + calls) {
            state.SkipWithError("a call was not confirmed, or rules were lost or left");
            return;
        }
        state.SetIterationTime(median(ban));
        const double own = paired{fake_ban, fake_exec}.diff();
        state.counters["rules"] = static_cast<double>(rules);
        state.counters["calls"] = static_cast<double>(calls);
        state.counters["reload_s"] = reload_s;
        state.counters["ban_ms"] = 1e3 * median(ban);
        state.counters["exec_ms"] = 1e3 * median(exec_s);
        state.counters["bare_ms"] = 1e3 * median(bare);
        state.counters["shell_pipe_ms"] = 1e3 * paired{exec_s, bare}.diff();
        state.counters["lift_ms"] = 1e3 * median(lift);
        state.counters["delete_ms"] = 1e3 * median(bare_delete);
        state.counters["own_ms"] = 1e3 * own;
        state.counters["own_pct"] = 100 * own / median(bare);
        report_ratio(state, "ban_exec", {ban, exec_s});
        report_ratio(state, "ban_bare", {ban, bare});
        report_ratio(state, "lift_delete", {lift, bare_delete});
    }
}

// K bans in a row, the destruction of the manager that holds them, a manager
// killed while its destructor lifts K / 10 and the next one over its file,
// and a sweep of K expired bans: all from no other rule in force.
void real_system_case(benchmark::State& state)
{
    const auto k = static_cast<std::size_t>(state.range(0));
    const testsupport::TempDir dir(temp_base(), "tavro-bench");
    for (auto _ : state) {
        preload_rules(0);
        bool ok = true;
        double bans_s = 0, destroy_s = 0;
        {
            host h(dir.path() / "a.db", long_ban);
            for (std::size_t i = 0; i < k; ++i) {
                const reply r = h.call("ban " + command_address(4, i));
                ok &= r.ok;
                bans_s += r.seconds;
            }
            ok &= rules_in_force() == k;
            destroy_s = h.call("destroy").seconds;
            ok &= rules_in_force() == 0;
        }

        // A tenth of K, killed two seconds into its destruction, as systemd
        // kills a host whose stop timeout runs out; then a new manager over
        // the same file.
        const fs::path db = dir.path() / "b.db";
        const std::size_t killed = k / 10;
        std::size_t records_left = 0, rules_left = 0;
        double next_destroy_s = 0;
        {
            host h(db, long_ban);
            for (std::size_t i = 0; i < killed; ++i)
                ok &= h.call("ban " + command_address(5, i)).ok;
            h.send("destroy");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            h.kill_now();
            records_left = count_lines(db, "100.");
            rules_left = rules_in_force();
            host next(db, long_ban);
            next_destroy_s = next.call("destroy").seconds;
            ok &= rules_in_force() == 0 && fs::file_size(db) == 0;
        }

        // A sweep: K rules in force and K records an hour old, a 0-minute
        // ban length at 60 times speed. From the first lift to the rewrite
        // after the last: K - 1 lifts.
        preload_rules(k);
        write_db(dir.path() / "c.db", k, now_seconds() - 3600);
        host h(dir.path() / "c.db", 0, true);
        h.send("sweep");
        const auto sweep = h.answer("sweep");
        ok &= sweep.at(1) == "1" && rules_in_force() == 0;
        if (!ok) {
            state.SkipWithError("a call was not confirmed, or rules were lost or left");
            return;
        }
        state.SetIterationTime(bans_s);
        state.counters["bans_s"] = bans_s;
        state.counters["destroy_s"] = destroy_s;
        state.counters["sweep_lift_ms"] = 1e3 * std::stod(sweep.at(2)) / static_cast<double>(k - 1);
        state.counters["killed_bans"] = static_cast<double>(killed);
        state.counters["killed_records_left"] = static_cast<double>(records_left);
        state.counters["killed_rules_left"] = static_cast<double>(rules_left);
        state.counters["next_destroy_s"] = next_destroy_s;
    }
}

std::string namespaces()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/ns/net", error).string() + " " +
           fs::read_symlink("/proc/self/ns/mnt", error).string();
}

}  // namespace

// The guard: /etc/ufw and the firewall here must be the sandbox's private
// copies, never the machine's.
bool register_real_ufw_cases(const std::string& outside)
{
    std::istringstream words(outside);
    std::string net, mnt;
    words >> net >> mnt;
    const std::string inside = namespaces();
    if (net.empty() || mnt.empty() || inside.find(net) != std::string::npos ||
        inside.find(mnt) != std::string::npos) {
        std::cerr << "--real-ufw: this process is in the namespaces " << inside
                  << ", not private ones; run it through scripts/sandbox.sh\n";
        return false;
    }
    benchmark::RegisterBenchmark("real/rules", real_rules_case)
        ->Arg(0)
        ->Arg(1000)
        ->Arg(3000)
        ->Arg(10000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("real/system", real_system_case)
        ->Arg(100)
        ->Iterations(1)
        ->UseManualTime();
    register_path_cases();
    return true;
}

}  // namespace bench
