// The agent's Prometheus metrics: /metrics in the text exposition format
// (0.0.4) on the `metrics` address of the configuration, served by
// prometheus-cpp's pull server. Off unless `metrics` is set.
//
// The counters and gauges are read from the agent's figures at each scrape,
// so that they cost the agent nothing between scrapes; the histograms (a
// firewall batch's duration and its size, a delivered ban's delay) hear
// each observation as it happens. No label holds an address: a label's values
// are the sources, the drop reasons, or the fleet's hosts.
//
// This file and its library are the only part of the fleet that links
// prometheus-cpp.
#pragma once

#include "tavro_fleet.h"

#include <cstddef>
#include <memory>
#include <string>

namespace quorvel::fleet {

class metrics : public timings {
public:
    // The histograms, and the version and the firewall path ("ufw",
    // "nftables") for tavro_fleet_build_info.
    metrics(const std::string& version, const std::string& firewall);
    ~metrics() override;
    metrics(const metrics&) = delete;
    metrics& operator=(const metrics&) = delete;

    void firewall_command(double seconds, std::size_t bans) override;
    void ban_delay(double seconds) override;

    // Serves /metrics at `listen` ("ADDRESS:PORT", "[IPV6]:PORT") on the
    // server's own threads until the object it gives is destroyed: the
    // histograms and the build's version at once, an agent's figures while
    // one is shown. Throws std::runtime_error when the address cannot be
    // bound, with the system's reason: "cannot serve metrics on
    // 127.0.0.1:9464: Address already in use". The metrics must outlive it.
    class serving;
    std::unique_ptr<serving> serve(const std::string& listen);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Destroying it stops the server, after any scrape in progress.
class metrics::serving {
public:
    virtual ~serving() = default;
    // Serves the figures of `a` from now until the object it gives is
    // destroyed, which must be before `a` is: a scrape in progress then
    // ends first. One agent at a time.
    class shown {
    public:
        explicit shown(serving& s) : serving_(s) {}
        ~shown() { serving_.show(nullptr); }
        shown(const shown&) = delete;
        shown& operator=(const shown&) = delete;

    private:
        serving& serving_;
    };
    [[nodiscard]] std::unique_ptr<shown> show(const agent& a)
    {
        show(&a);
        return std::make_unique<shown>(*this);
    }

protected:
    virtual void show(const agent* a) = 0;
};

}  // namespace quorvel::fleet
