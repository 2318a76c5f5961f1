// The fleet at scale, printed as figures: the delay from a ban's publication
// (the server's timestamp of its message) to the start of its deny command
// on every other host, under a steady load, for N agents on one server or on
// a cluster of three; the catch-up of an agent that was down while many
// bans were made; and other origins' delay during a flood from one origin.
// Each agent is a tavro-fleet process with its own connection and the
// benchmarks' instant fake sudo, which logs when each call starts.
//
//   tavro-fleet-scale-bench delay AGENTS SECONDS RATE one|cluster
//   tavro-fleet-scale-bench catchup BANS
//   tavro-fleet-scale-bench flood BANS SECONDS
//
// The agents' directories are on tmpfs (/dev/shm): on one machine, a hundred
// hosts' fsyncs on one disk would measure the disk. The servers' stores are
// in $TMPDIR. Every figure line starts with "figures:"; a "tsv:" line gives
// the delay run's figures for scripts/fleet-bench.sh: engine, agents, p50,
// p99 and max to the deny, lost, doubled, servers' CPU in % of a core, the
// origin's call p50, and p50 and p99 to a bare subscriber.
//
// Beside the agents, the delay run's own bare JetStream subscriber gives the
// engine's part of the delay, and the agents' CPU is told apart from that of
// their firewall commands, so that a machine too small for the fleet it runs
// shows as such. The members run their reconciliation passes, and each
// benchmark says what the passes found.
#include "fleet/engine_support.h"
#include "fleet_bench.h"
#include "nats_handles.h"
#include "scratch.h"
#include "tavro_fleet.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace testsupport;
using namespace fleetbench;
namespace fleet = quorvel::fleet;
using steady = std::chrono::steady_clock;

// CPU seconds (user and system) that process `pid` has used so far; with
// `children`, those of its children that it has waited for instead (here the
// firewall commands: the shell and the fake sudo).
double cpu_seconds(pid_t pid, bool children = false)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (const char c : stat.substr(close + 2) + " ") {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after ")";
    // cutime and cstime the next two.
    const std::size_t at = children ? 13 : 11;
    if (fields.size() < at + 2)
        return 0;
    return static_cast<double>(std::stoll(fields[at]) + std::stoll(fields[at + 1])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The cores this process may run on (taskset's).
unsigned cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

std::string address_of(int series, int i)
{
    return "10." + std::to_string(series) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 1);
}

// The deny starts that a fake sudo log shows: address -> realtime ns (the
// first, and how many).
struct denies {
    std::map<std::string, long long> first;
    std::size_t count = 0;
    std::size_t doubled = 0;
};
denies read_denies(const fs::path& log)
{
    denies d;
    for (const std::string& line : lines_of(read_file(log))) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos || line.compare(blank + 1, 5, "deny ") != 0)
            continue;
        ++d.count;
        const std::string addr = line.substr(blank + 6);
        if (!d.first.emplace(addr, std::stoll(line.substr(0, blank))).second)
            ++d.doubled;
    }
    return d;
}

// The engine of engine_support.h, started: one server or three in a
// cluster, without authorization (the figures are the agents' and the
// engine's; a permission check is a lookup in the server).
class bench_engine : public engine {
public:
    bench_engine(const fs::path& dir, bool cluster)
        : engine(dir, cluster ? 3 : 1, std::nullopt, "max_payload: 1MB\n")
    {
        start_all();
    }
    double cpu() const
    {
        double s = 0;
        for (const pid_t pid : pids())
            s += cpu_seconds(pid);
        return s;
    }
};

// An admin connection of the bench's own: publishes as any origin would,
// and reads the stream's messages with their server timestamps.
// A connection of the bench's own to the engine's first server, and its
// JetStream context; 0 leaves the client's default.
struct engine_link {
    engine_link(const engine& e, int max_pending_msgs, std::int64_t max_pending_publishes)
    {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        opts.reset(o);
        const std::string url = e.url(0);
        natsOptions_SetURL(o, url.c_str());
        if (max_pending_msgs != 0)
            natsOptions_SetMaxPendingMsgs(o, max_pending_msgs);
        natsConnection* nc = nullptr;
        if (natsConnection_Connect(&nc, o) != NATS_OK)
            throw std::runtime_error("cannot connect to " + url);
        conn.reset(nc);
        jsOptions jo;
        jsOptions_Init(&jo);
        if (max_pending_publishes != 0)
            jo.PublishAsync.MaxPending = max_pending_publishes;
        jsCtx* raw = nullptr;
        natsConnection_JetStream(&raw, nc, &jo);
        js.reset(raw);
    }

    // Declared in the order of creation, destroyed in the reverse.
    fleet::options_ptr opts;
    fleet::connection_ptr conn;
    fleet::jetstream_ptr js;
};

class admin {
public:
    explicit admin(const engine& e) : link_(e, 1000000, 4096) {}
    void publish_async(const std::string& origin, const std::string& addr, std::int64_t start)
    {
        const std::string payload = addr + " " + std::to_string(start) + " 0";
        const std::string id = fleet::message_id(origin, addr, start);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        js_PublishAsync(link_.js.get(), fleet::subject_of(origin).c_str(), payload.data(),
                        static_cast<int>(payload.size()), &po);
    }
    void complete()
    {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 60000;
        js_PublishAsyncComplete(link_.js.get(), &po);
    }
    // Address -> the server's timestamp (ns) of its message.
    std::map<std::string, long long> timestamps(const std::string& stream)
    {
        std::map<std::string, long long> out;
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream.c_str();
        so.Config.AckPolicy = js_AckNone;
        so.Config.DeliverPolicy = js_DeliverAll;
        natsSubscription* raw = nullptr;
        if (js_PullSubscribe(&raw, link_.js.get(), "tavro.bans.>", nullptr, nullptr, &so, nullptr) !=
            NATS_OK)
            return out;
        const fleet::subscription_ptr sub(raw);
        for (;;) {
            fleet::message_list list;
            if (natsSubscription_Fetch(list.get(), sub.get(), 1024, 2000, nullptr) != NATS_OK)
                break;
            for (int i = 0; i < list.size(); ++i) {
                const fleet::message_ptr m = list.take(i);
                jsMsgMetaData* raw_meta = nullptr;
                if (natsMsg_GetMetaData(&raw_meta, m.get()) != NATS_OK)
                    continue;
                const fleet::metadata_ptr meta(raw_meta);
                const std::string data(natsMsg_GetData(m.get()),
                                       static_cast<std::size_t>(natsMsg_GetDataLength(m.get())));
                out[data.substr(0, data.find(' '))] = meta->Timestamp;
            }
        }
        return out;
    }

private:
    engine_link link_;
};

// A bare JetStream subscriber in the bench's own process (an ordered push
// consumer from the next message on): the delay from each message's
// publication to its arrival there, the engine's part of a delivery, without
// an agent's checks, file rewrite and firewall command.
class watcher {
public:
    explicit watcher(const engine& e) : link_(e, 0, 0)
    {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = "TAVRO_BANS";
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverNew;
        natsSubscription* raw = nullptr;
        if (js_Subscribe(&raw, link_.js.get(), "tavro.bans.>", &watcher::arrived, this, nullptr, &so,
                         nullptr) != NATS_OK)
            throw std::runtime_error("cannot watch the stream");
        sub_.reset(raw);
    }
    ~watcher()
    {
        natsSubscription_Unsubscribe(sub_.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;
    std::vector<double> ms()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ms_;
    }

private:
    static void arrived(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const fleet::message_ptr m(msg);
        jsMsgMetaData* raw_meta = nullptr;
        if (natsMsg_GetMetaData(&raw_meta, m.get()) != NATS_OK)
            return;
        const fleet::metadata_ptr meta(raw_meta);
        const long long at = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        auto* self = static_cast<watcher*>(closure);
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->ms_.push_back(static_cast<double>(at - meta->Timestamp) / 1e6);
    }

    std::mutex mutex_;
    std::vector<double> ms_;  // guarded by mutex_
    engine_link link_;
    fleet::subscription_ptr sub_;
};

// N members with their directories on tmpfs, set up on the engine, with
// reconciliation passes every `reconcile` minutes (0: none).
class members {
public:
    members(const engine& e, int n, bool cluster, unsigned reconcile,
            const std::string& extra = "")
        : dir_("/dev/shm", "tavro-bench")
    {
        for (int i = 0; i < n; ++i) {
            const std::string h = "h" + std::to_string(i + 1);
            const fs::path d = dir_.path() / h;
            fs::create_directories(d);
            write_file(d / "pw", "unused\n");
            fs::permissions(d / "pw", fs::perms::owner_read | fs::perms::owner_write);
            write_file(d / "fleet.conf",
                       "host = " + h + "\nservers = " + e.urls() + "\nuser = " + h +
                           "\npassword_file = " + (d / "pw").string() +
                           "\nminutes = 60\ndatabase = " + (d / "bans.db").string() +
                           "\nsocket = " + (d / "agent.sock").string() +
                           "\nreplicas = " + (cluster ? "3" : "1") +
                           "\nreconcile = " + std::to_string(reconcile) + "\n" + extra);
            hosts.push_back(h);
            cfgs.push_back(fleet::read_config((d / "fleet.conf").string()));
        }
    }
    // Killed, all at once: a stop would lift every ban held, thousands of
    // fake firewall commands per member, one member after another. The ban
    // files and the fake firewall are the bench's own and go with it.
    ~members()
    {
        for (const auto& agent : agents)
            if (agent)
                agent->signal(SIGKILL);
        for (const auto& agent : agents)
            if (agent)
                agent->wait();
    }
    members(const members&) = delete;
    members& operator=(const members&) = delete;

    bool setup()
    {
        return std::all_of(cfgs.begin(), cfgs.end(),
                           [](const fleet::config& c) { return fleet::setup(c, "unused"); });
    }
    void start(std::size_t i)
    {
        if (agents.size() < cfgs.size())
            agents.resize(cfgs.size());
        agents[i] = std::make_unique<process>(
            std::vector<std::string>{TAVRO_FLEET_BIN, "run", "--config", cfgs[i].file},
            std::map<std::string, std::string>{{"TAVRO_BENCH_SUDO_LOG", log(i).string()}}, out(i));
    }
    bool fetching(std::size_t i, double seconds = 30)
    {
        return eventually([&] { return read_file(out(i)).find(": fetching") != std::string::npos; },
                        seconds, std::chrono::milliseconds(50));
    }
    fs::path out(std::size_t i) const { return out_path(i); }
    fs::path out_path(std::size_t i) const { return dir_.path() / hosts[i] / "agent.out"; }
    fs::path log(std::size_t i) const { return dir_.path() / hosts[i] / "sudo.log"; }
    // The agents' own CPU, or with `children` their firewall commands'.
    double cpu(bool children = false) const
    {
        double s = 0;
        for (const auto& agent : agents)
            if (agent)
                s += cpu_seconds(agent->pid(), children);
        return s;
    }
    // The reconciliation passes that member `i` has finished so far: the
    // stream sequence each read up to, and the missed bans each applied.
    struct pass {
        unsigned long long floor = 0, missed = 0;
    };
    std::vector<pass> passes(std::size_t i) const
    {
        std::vector<pass> list;
        for (const std::string& line : lines_of(read_file(out_path(i)))) {
            pass p;
            if (std::sscanf(line.c_str(),
                            "reconcile: read %*u messages up to stream sequence %llu, %llu missed",
                            &p.floor, &p.missed) == 2)
                list.push_back(p);
        }
        return list;
    }
    // Lines that a pass printed for a ban it applied, on every member.
    std::size_t applied_by_passes() const
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < hosts.size(); ++i)
            for (const std::string& line : lines_of(read_file(out_path(i))))
                n += line.rfind("reconcile: applied", 0) == 0 ? 1U : 0U;
        return n;
    }

    std::vector<std::string> hosts;
    std::vector<fleet::config> cfgs;
    std::vector<std::unique_ptr<process>> agents;

private:
    TempDir dir_;
};

struct made_ban {
    std::string address;
    std::size_t origin;
};

// Delays of `bans` on every host but their origin, in ms; counts the rest.
struct delivery_figures {
    std::vector<double> ms;
    std::size_t expected = 0, delivered = 0, doubled = 0;
};
delivery_figures deliveries(const members& m, const std::vector<made_ban>& bans,
                            const std::map<std::string, long long>& published)
{
    delivery_figures f;
    for (std::size_t h = 0; h < m.hosts.size(); ++h) {
        const denies d = read_denies(m.log(h));
        f.doubled += d.doubled;
        for (const made_ban& b : bans) {
            if (b.origin == h)
                continue;
            ++f.expected;
            const auto at = d.first.find(b.address);
            const auto pub = published.find(b.address);
            if (at == d.first.end() || pub == published.end())
                continue;
            ++f.delivered;
            f.ms.push_back(static_cast<double>(at->second - pub->second) / 1e6);
        }
    }
    return f;
}

void print_delays(const std::string& what, const std::vector<double>& ms)
{
    std::printf("figures: %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", what.c_str(),
                percentile(ms, 50), percentile(ms, 99), ms.empty() ? 0.0 : percentile(ms, 100),
                ms.size());
}

// The reconciliation passes on every member: how many hosts finished one
// that read up to `floor` (all the bans made), and the missed bans that
// passes found in all.
std::string passes_line(const members& m, unsigned long long floor)
{
    std::size_t covered = 0;
    std::size_t passes = 0;
    unsigned long long missed = 0;
    for (std::size_t i = 0; i < m.hosts.size(); ++i) {
        bool whole = false;
        for (const members::pass& p : m.passes(i)) {
            ++passes;
            missed += p.missed;
            whole = whole || p.floor >= floor;
        }
        covered += whole ? 1 : 0;
    }
    return std::to_string(passes) + " passes on " + std::to_string(m.hosts.size()) +
           " hosts, " + std::to_string(covered) + " of them over all " + std::to_string(floor) +
           " messages; " + std::to_string(missed) + " missed bans found (" +
           std::to_string(m.applied_by_passes()) + " lines \"reconcile: applied\")";
}

int delay(int n, double seconds, int rate, bool cluster)
{
    TempDir dir;
    const bench_engine e(dir.path(), cluster);
    // Passes run as in use: a few seconds after the start (over an empty
    // stream), then every `reconcile` minutes, the first of which falls after
    // the load, when the bench waits for it.
    const auto reconcile = static_cast<unsigned>(seconds / 60) + 1;
    members m(e, n, cluster, reconcile, "rate = 1000000\n");
    std::this_thread::sleep_for(std::chrono::seconds(cluster ? 3 : 1));
    if (!m.setup())
        return 1;
    const auto started = steady::now();
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        m.start(i);
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        if (!m.fetching(i)) {
            std::printf("agent %s did not start: %s\n", m.hosts[i].c_str(),
                        read_file(m.out(i)).c_str());
            return 1;
        }
    watcher w(e);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const double agents_cpu0 = m.cpu();
    const double commands_cpu0 = m.cpu(true);
    const double server_cpu0 = e.cpu();
    std::vector<made_ban> bans;
    std::vector<double> call_ms;
    const auto t0 = steady::now();
    const int total = static_cast<int>(seconds * rate);
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / rate));
        const std::size_t origin = static_cast<std::size_t>(i) % m.hosts.size();
        const std::string addr = address_of(40, i);
        const auto c0 = steady::now();
        const std::string answer = ask(m.cfgs[origin].socket, addr);
        call_ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - c0).count());
        if (answer.rfind("banned ", 0) == 0)
            bans.push_back({addr, origin});
    }
    const double load_s = std::chrono::duration<double>(steady::now() - t0).count();
    // Until every host has every ban, or 300 s: a machine too small for the
    // fleet it runs falls behind during the load and catches up after it.
    const std::size_t expected = bans.size() * (m.hosts.size() - 1);
    eventually([&] {
        std::size_t got = 0;
        for (std::size_t h = 0; h < m.hosts.size(); ++h)
            got += read_denies(m.log(h)).count;
        return got >= expected + bans.size();
    }, 300, std::chrono::milliseconds(100));
    const double wall_s = std::chrono::duration<double>(steady::now() - t0).count();
    const double agents_cpu = m.cpu() - agents_cpu0;
    const double commands_cpu = m.cpu(true) - commands_cpu0;
    const double server_cpu = e.cpu() - server_cpu0;
    const std::vector<double> engine_ms = w.ms();

    admin a(e);
    const auto published = a.timestamps("TAVRO_BANS");
    const delivery_figures f = deliveries(m, bans, published);
    const std::string label = std::to_string(n) + " agents, " + (cluster ? "cluster of three" : "one server") +
                              ", " + std::to_string(rate) + " bans/s for " +
                              std::to_string(static_cast<int>(seconds)) + " s";
    std::printf("figures: %s: %zu bans made in %.1f s, %zu deliveries expected, %zu delivered, "
                "%zu lost, %zu doubled\n",
                label.c_str(), bans.size(), load_s, f.expected, f.delivered,
                f.expected - f.delivered, f.doubled);
    print_delays(label + ", publication to deny on another host", f.ms);
    print_delays(label + ", publication to a bare subscriber in the bench (the engine's part)",
                 engine_ms);
    print_delays(label + ", the origin's ban call (socket round trip)", call_ms);
    const double origin_cpu_ms = 1e3 * agents_cpu / static_cast<double>(f.delivered + bans.size());
    std::printf("figures: %s: agents' own CPU %.3f ms per delivery or ban (%.2f cores in all), "
                "their firewall commands' (shell and fake sudo) %.2f cores; servers' CPU %.1f%% "
                "of one core (%.1f µs per delivery); over %.1f s, on %u cores\n",
                label.c_str(), origin_cpu_ms, agents_cpu / wall_s, commands_cpu / wall_s,
                100.0 * server_cpu / wall_s,
                1e6 * server_cpu / static_cast<double>(std::max<std::size_t>(f.delivered, 1)), wall_s,
                cores());
    std::fflush(stdout);

    // The passes that read every ban made, due `reconcile` minutes after the
    // start, given another minute.
    const auto floor = static_cast<unsigned long long>(published.size());
    eventually([&] {
        for (std::size_t i = 0; i < m.hosts.size(); ++i) {
            const auto p = m.passes(i);
            if (std::none_of(p.begin(), p.end(), [&](const members::pass& x) { return x.floor >= floor; }))
                return false;
        }
        return true;
    }, std::chrono::duration<double>(started + std::chrono::minutes(reconcile + 1) - steady::now()).count(),
       std::chrono::milliseconds(500));
    const delivery_figures after = deliveries(m, bans, published);
    std::printf("figures: %s: reconciliation: %s; after the passes %zu lost, %zu doubled\n",
                label.c_str(), passes_line(m, floor).c_str(), after.expected - after.delivered,
                after.doubled);
    std::printf("tsv:\t%s\t%d\t%.3f\t%.3f\t%.3f\t%zu\t%zu\t%.1f\t%.3f\t%.3f\t%.3f\n",
                cluster ? "cluster" : "one", n, percentile(f.ms, 50), percentile(f.ms, 99),
                percentile(f.ms, 100), f.expected - f.delivered, f.doubled,
                100.0 * server_cpu / wall_s, percentile(call_ms, 50), percentile(engine_ms, 50),
                percentile(engine_ms, 99));
    std::fflush(stdout);
    return f.expected == f.delivered ? 0 : 1;
}

// A real ufw deny's time, from docs/benchmarks.md ("The real ufw with N
// rules in force"): the bare `sudo ufw deny` with no rules and with 10,000.
constexpr double ufw_deny_ms_none = 201;
constexpr double ufw_deny_ms_10000 = 1087;

int catchup(int count)
{
    TempDir dir;
    const bench_engine e(dir.path(), false);
    // Passes as by default, every 5 minutes: the first a few seconds after
    // the start, amid the catch-up.
    members m(e, 1, false, 5, "rate = 1000000\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!m.setup())
        return 1;
    // The fleet's bans, made while the member is down: ten other origins.
    admin a(e);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < count; ++i)
        a.publish_async("o" + std::to_string(i % 10), address_of(50, i), now);
    a.complete();
    const auto t0 = steady::now();
    m.start(0);
    const bool done = eventually([&] { return read_denies(m.log(0)).count >= static_cast<std::size_t>(count); },
                               600, std::chrono::milliseconds(200));
    const double took = std::chrono::duration<double>(steady::now() - t0).count();
    const double own = m.cpu();
    const double commands = m.cpu(true);
    const denies d = read_denies(m.log(0));
    const double own_ms = 1e3 * own / count;
    std::printf("figures: catch-up of %d bans made while the member was down: %s in %.1f s "
                "(%.0f bans/s, %.2f ms a ban); %zu applied, %zu doubled\n",
                count, done ? "current" : "NOT current", took, count / took, 1e3 * took / count,
                d.count, d.doubled);
    std::printf("figures: catch-up: the agent's own CPU %.3f ms per ban (its fake firewall "
                "commands' %.3f ms more), %.2f%% of a real ufw deny with no rules in force "
                "(%.0f ms) and %.3f%% of one with 10,000 (%.0f ms)\n",
                own_ms, 1e3 * commands / count, 100.0 * own_ms / ufw_deny_ms_none, ufw_deny_ms_none,
                100.0 * own_ms / ufw_deny_ms_10000, ufw_deny_ms_10000);
    // The first pass, a few seconds after the start.
    eventually([&] { return !m.passes(0).empty(); }, 60, std::chrono::milliseconds(200));
    std::printf("figures: catch-up: reconciliation: %s\n",
                passes_line(m, static_cast<unsigned long long>(count)).c_str());
    std::fflush(stdout);
    return done ? 0 : 1;
}

int flood(int count, double seconds)
{
    TempDir dir;
    const bench_engine e(dir.path(), false);
    constexpr int n = 10;
    members m(e, n, false, 5);  // the default cap, 60 a minute per origin, and passes
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!m.setup())
        return 1;
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        m.start(i);
    for (std::size_t i = 0; i < m.hosts.size(); ++i)
        if (!m.fetching(i))
            return 1;
    admin a(e);
    // Other origins: 5 bans a second round-robin, first `seconds` without
    // the flood, then as long with it, side by side in one run.
    std::vector<made_ban> quiet;
    std::vector<made_ban> flooded;
    const auto other_bans = [&](std::vector<made_ban>& into, int from) {
        const auto t0 = steady::now();
        const int total = static_cast<int>(seconds * 5);
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200LL * i));
            const std::size_t origin = static_cast<std::size_t>(from + i) % m.hosts.size();
            const std::string addr = address_of(60, from + i);
            if (ask(m.cfgs[origin].socket, addr).rfind("banned ", 0) == 0)
                into.push_back({addr, origin});
        }
    };
    other_bans(quiet, 0);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::thread flooder([&] {
        const auto t0 = steady::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(
                t0 + std::chrono::microseconds(static_cast<long long>(seconds * 1e6) * i / count));
            a.publish_async("x", address_of(70, i), now);
        }
        a.complete();
    });
    other_bans(flooded, 10000);
    flooder.join();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto published = a.timestamps("TAVRO_BANS");
    const delivery_figures fq = deliveries(m, quiet, published);
    const delivery_figures ff = deliveries(m, flooded, published);
    std::size_t least = SIZE_MAX;
    std::size_t most = 0;
    for (std::size_t h = 0; h < m.hosts.size(); ++h) {
        std::size_t x = 0;
        for (const auto& [addr, t] : read_denies(m.log(h)).first)
            if (addr.rfind("10.70.", 0) == 0)
                ++x;
        least = std::min(least, x);
        most = std::max(most, x);
    }
    std::printf("figures: flood of %d bans from one origin in %.0f s over %d agents (cap 60 a "
                "minute): each host applied %zu to %zu of them\n",
                count, seconds, n, least, most);
    print_delays("other origins' bans without the flood", fq.ms);
    print_delays("other origins' bans during the flood", ff.ms);
    std::printf("figures: other origins: %zu and %zu deliveries expected, %zu lost\n", fq.expected,
                ff.expected, fq.expected - fq.delivered + ff.expected - ff.delivered);
    std::printf("figures: flood: reconciliation: %s\n",
                passes_line(m, static_cast<unsigned long long>(published.size())).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string path = std::string(TAVRO_BENCH_FAKE_BIN) + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    int status = 2;
    if (args.size() == 5 && args[0] == "delay")
        status = delay(std::stoi(args[1]), std::stod(args[2]), std::stoi(args[3]), args[4] == "cluster");
    else if (args.size() == 2 && args[0] == "catchup")
        status = catchup(std::stoi(args[1]));
    else if (args.size() == 3 && args[0] == "flood")
        status = flood(std::stoi(args[1]), std::stod(args[2]));
    else
        std::fprintf(stderr, "usage: tavro-fleet-scale-bench delay AGENTS SECONDS RATE one|cluster"
                             " | catchup BANS | flood BANS SECONDS\n");
    nats_Close();
    return status;
}
