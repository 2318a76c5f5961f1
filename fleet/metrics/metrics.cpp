// The agent's Prometheus metrics, with prometheus-cpp.
#include "metrics/metrics.h"

#include "agent/inbound.h"
#include "unique_fd.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::fleet {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A family of one sample a label value, or of one sample without labels.
class family {
public:
    family(std::string name, std::string help, MetricType type)
        : f_{std::move(name), std::move(help), type, {}}
    {
    }
    family& add(double v, const std::string& label = "", const std::string& value = "")
    {
        ClientMetric m;
        if (!label.empty())
            m.label.push_back({label, value});
        if (f_.type == MetricType::Counter)
            m.counter.value = v;
        else
            m.gauge.value = v;
        f_.metric.push_back(std::move(m));
        return *this;
    }
    MetricFamily done() { return std::move(f_); }

private:
    MetricFamily f_;
};

double number(std::uint64_t n) { return static_cast<double>(n); }

// The counters and gauges, from the agent's figures at each scrape, and the
// build's version. Any thread.
class figures_collector : public prometheus::Collectable {
public:
    figures_collector(std::string version, std::string firewall)
        : version_(std::move(version)), firewall_(std::move(firewall))
    {
    }

    void show(const agent* a) TAVRO_EXCLUDES(mutex_)
    {
        const scoped_lock lock(mutex_);
        agent_ = a;
    }

    std::vector<MetricFamily> Collect() const override TAVRO_EXCLUDES(mutex_)
    {
        std::vector<MetricFamily> out;
        MetricFamily build = family("tavro_fleet_build_info",
                                    "The agent's version and firewall path; always 1.",
                                    MetricType::Gauge)
                                 .add(1, "version", version_)
                                 .done();
        build.metric.front().label.push_back({"firewall", firewall_});
        out.push_back(std::move(build));
        // Held for the scrape, so that the agent is not let go meanwhile.
        const scoped_lock lock(mutex_);
        if (agent_ != nullptr)
            add_figures(*agent_, out);
        return out;
    }

private:
    static void add_figures(const agent& a, std::vector<MetricFamily>& out)
    {
        const agent::figures f = a.snapshot();
        const std::size_t held = a.holdings().size();
        const auto counter = [](const char* name, const char* help) {
            return family(name, help, MetricType::Counter);
        };
        const auto gauge = [](const char* name, const char* help) {
            return family(name, help, MetricType::Gauge);
        };
        out.push_back(gauge("tavro_fleet_start_time_seconds", "When the agent started, since the epoch.")
                          .add(static_cast<double>(f.started))
                          .done());
        out.push_back(counter("tavro_fleet_bans_applied_total",
                              "Bans put in force here, by source: this host's own (local), "
                              "delivered by the consumer (received), found by reconciliation.")
                          .add(number(f.local), "source", "local")
                          .add(number(f.applied - f.found), "source", "received")
                          .add(number(f.found), "source", "reconciliation")
                          .done());
        out.push_back(counter("tavro_fleet_lifts_total", "Bans lifted early, by source.")
                          .add(number(f.lifts_local), "source", "local")
                          .add(number(f.lifts_received), "source", "received")
                          .done());
        out.push_back(counter("tavro_fleet_published_total",
                              "This host's bans that the server acknowledged.")
                          .add(number(f.published))
                          .done());
        family dropped("tavro_fleet_messages_dropped_total",
                       "Received messages not applied, by reason.", MetricType::Counter);
        for (std::size_t k = 0; k < verdict_kinds; ++k) {
            const auto kind = static_cast<verdict_kind>(k);
            if (!is_drop(kind))
                continue;
            const auto it = f.not_applied.find(name_of(kind));
            dropped.add(it == f.not_applied.end() ? 0 : number(it->second), "reason", name_of(kind));
        }
        out.push_back(dropped.done());
        family capped("tavro_fleet_bans_capped_total",
                      "Received bans dropped over their origin's rate, by origin.",
                      MetricType::Counter);
        for (const auto& [origin, n] : f.capped)
            capped.add(number(n), "origin", origin);
        out.push_back(capped.done());
        out.push_back(gauge("tavro_fleet_bans_in_force", "Addresses banned here now.")
                          .add(number(held))
                          .done());
        out.push_back(gauge("tavro_fleet_outbox_entries",
                            "This host's bans waiting in the outbox for the engine.")
                          .add(number(f.outbox))
                          .done());
        out.push_back(gauge("tavro_fleet_engine_connected",
                            "1 when the agent is connected to the engine, else 0.")
                          .add(f.connected ? 1 : 0)
                          .done());
        out.push_back(counter("tavro_fleet_reconnections_total",
                              "Times the connection to the engine was made again.")
                          .add(number(f.reconnects))
                          .done());
        out.push_back(gauge("tavro_fleet_consumer_pending",
                            "Messages the durable consumer has not delivered yet, as last told.")
                          .add(number(f.pending))
                          .done());
        out.push_back(counter("tavro_fleet_reconcile_passes_total", "Reconciliation passes run.")
                          .add(number(f.passes))
                          .done());
        out.push_back(counter("tavro_fleet_reconcile_missed_total",
                              "Bans that reconciliation found the consumer missed, and applied.")
                          .add(number(f.found))
                          .done());
        out.push_back(gauge("tavro_fleet_clock_offset_seconds",
                            "The server's clock less this host's, as last measured.")
                          .add(static_cast<double>(f.offset_ns) / 1e9)
                          .done());
    }

    const std::string version_;
    const std::string firewall_;
    mutable annotated_mutex mutex_;
    const agent* agent_ TAVRO_GUARDED_BY(mutex_) = nullptr;
};

// Why `listen` ("ADDRESS:PORT", "[IPV6]:PORT") cannot be bound, as the
// system says it, binding it the way the server does; empty when it can be,
// or when the text is no such address.
std::string bind_failure(const std::string& listen)
{
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return "";
    std::string host = listen.substr(0, colon);
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (v6)
        host = host.substr(1, host.size() - 2);
    int port = 0;
    const char* digits = listen.c_str() + colon + 1;
    const auto [end, ec] = std::from_chars(digits, listen.c_str() + listen.size(), port);
    if (ec != std::errc() || *end != '\0' || port <= 0 || port > 65535)
        return "";
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1)
            return "";
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
            return "";
        size = sizeof a;
    }
    const unique_fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::generic_category().message(errno);
    // As the server: a port left in TIME_WAIT is no reason.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0)
        return std::generic_category().message(errno);
    return "";
}

}  // namespace

struct metrics::impl {
    std::string version;
    std::string firewall_path;
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Histogram* firewall = nullptr;
    prometheus::Histogram* batch = nullptr;
    prometheus::Histogram* delay = nullptr;
};

metrics::metrics(const std::string& version, const std::string& firewall)
    : impl_(std::make_unique<impl>())
{
    impl_->version = version;
    impl_->firewall_path = firewall;
    // Per batch: on the ufw path a batch of N is N commands, so its time
    // grows with its size; on the nftables path it is one transaction.
    impl_->firewall =
        &prometheus::BuildHistogram()
             .Name("tavro_fleet_firewall_command_seconds")
             .Help("How long a batch of the manager's bans took (ufw: one command a ban; "
                   "nftables: one transaction); its size is in tavro_fleet_firewall_batch_size.")
             .Register(*impl_->registry)
             .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5, 1, 2.5, 5, 10, 30, 60});
    impl_->batch =
        &prometheus::BuildHistogram()
             .Name("tavro_fleet_firewall_batch_size")
             .Help("The bans of each batch that tavro_fleet_firewall_command_seconds timed.")
             .Register(*impl_->registry)
             .Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64, 128, 256,
                                                              512, 1024});
    impl_->delay =
        &prometheus::BuildHistogram()
             .Name("tavro_fleet_ban_delay_seconds")
             .Help("From a delivered ban's publication (the server's timestamp) to its deny here.")
             .Register(*impl_->registry)
             .Add({}, prometheus::Histogram::BucketBoundaries{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                              2.5, 5, 10, 30, 60, 300});
}

metrics::~metrics() = default;

void metrics::firewall_command(double seconds, std::size_t bans)
{
    impl_->firewall->Observe(seconds);
    impl_->batch->Observe(static_cast<double>(bans));
}

void metrics::ban_delay(double seconds) { impl_->delay->Observe(seconds); }

namespace {

// Members are destroyed in reverse: the server first, so that no scrape
// outlives what it reads.
class serving_on : public metrics::serving {
public:
    serving_on(const std::string& listen, const std::string& version, const std::string& firewall,
               std::shared_ptr<prometheus::Registry> registry)
        : figures_(std::make_shared<figures_collector>(version, firewall)),
          registry_(std::move(registry)), exposer_(bind(listen))
    {
        exposer_->RegisterCollectable(registry_);
        exposer_->RegisterCollectable(figures_);
    }

protected:
    void show(const agent* a) override { figures_->show(a); }

private:
    static std::unique_ptr<prometheus::Exposer> bind(const std::string& listen)
    {
        // The server gives each connection a worker until it has read the
        // request and answered it: a few workers, and a bound on the wait
        // for a request, so that a client that connects and sends nothing
        // holds up no scrape.
        std::vector<std::string> options{"listening_ports",    listen,
                                         "num_threads",        std::to_string(server_workers),
                                         "request_timeout_ms", std::to_string(request_timeout_ms)};
        try {
            return std::make_unique<prometheus::Exposer>(std::move(options));
        } catch (const std::exception& e) {
            // The server's exception says only that it did not start; a bind
            // of our own says why.
            const std::string reason = bind_failure(listen);
            throw std::runtime_error("cannot serve metrics on " + listen + ": " +
                                     (reason.empty() ? e.what() : reason));
        }
    }

    static constexpr int server_workers = 4;
    static constexpr int request_timeout_ms = 2000;

    std::shared_ptr<figures_collector> figures_;
    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace

std::unique_ptr<metrics::serving> metrics::serve(const std::string& listen)
{
    return std::make_unique<serving_on>(listen, impl_->version, impl_->firewall_path,
                                        impl_->registry);
}

}  // namespace quorvel::fleet
