// The scale benchmark's members: N tavro-fleet processes with their
// directories on tmpfs, the fake sudo's log of each, and what their
// reconciliation passes printed.
#pragma once

#include "fleet/engine_support.h"
#include "tavro_fleet.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fleetbench {

// N members set up on the engine, with reconciliation passes every
// `reconcile` minutes (0: none) and `extra` lines in their configurations.
class members {
public:
    members(const testsupport::engine& e, int n, bool cluster, unsigned reconcile,
            const std::string& extra = "");
    // Killed, all at once: a stop would lift every ban held, thousands of
    // fake firewall commands per member, one member after another. The ban
    // files and the fake firewall are the bench's own and go with it.
    ~members();
    members(const members&) = delete;
    members& operator=(const members&) = delete;

    bool setup();
    // Starts member `i`'s agent, the fake sudo logging to log(i).
    void start(std::size_t i);
    // Whether member `i`'s consumer fetches within `seconds`.
    bool fetching(std::size_t i, double seconds = 30);
    std::filesystem::path out(std::size_t i) const;
    std::filesystem::path log(std::size_t i) const;
    // The agents' own CPU, or with `children` their firewall commands'.
    double cpu(bool children = false) const;
    // The reconciliation passes that member `i` has finished so far: the
    // stream sequence each read up to, and the missed bans each applied.
    struct pass {
        unsigned long long floor = 0, missed = 0;
    };
    std::vector<pass> passes(std::size_t i) const;
    // Lines that a pass printed for a ban it applied, on every member.
    std::size_t applied_by_passes() const;

    std::vector<std::string> hosts;
    std::vector<quorvel::fleet::config> cfgs;
    std::vector<std::unique_ptr<testsupport::process>> agents;

private:
    testsupport::TempDir dir_;
};

}  // namespace fleetbench
