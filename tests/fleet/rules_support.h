// Fleet test support for what a member holds: its fake firewall keeping one
// rule per address as ufw does, its ban file's records, a started fleet
// whose firewalls keep their rules, and a marker ban that says when a host
// has done everything published before it.
#pragma once

#include "fleet_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fleettest {

// The member's fake firewall keeps one rule per address from now on.
inline void keep_rules(member& m) { fs::create_directory(m.bin() / "rules"); }
inline bool in_force(const member& m, const std::string& address)
{
    return fs::exists(m.bin() / "rules" / address);
}
// The starts of the member's records of `address`, as its ban file lists them.
inline std::vector<std::int64_t> on_file(const member& m, const std::string& address)
{
    std::vector<std::int64_t> starts;
    for (const std::string& line : lines_of(read_file(m.dir / "bans.db")))
        if (line.rfind(address + "-", 0) == 0)
            starts.push_back(std::stoll(line.substr(address.size() + 1)));
    return starts;
}
// Neither a rule of `address` nor a record of it: nothing left to lift.
inline bool cleared(const member& m, const std::string& address)
{
    return !in_force(m, address) && on_file(m, address).empty();
}
// A rule of `address` and a record of it.
inline bool holds(const member& m, const std::string& address)
{
    return in_force(m, address) && !on_file(m, address).empty();
}

// Starts the engine, sets up `hosts` with firewalls that keep their rules,
// and starts each but those `down` on the clock that `faketime` gives it
// (none: the real one), waiting until it fetches.
inline void start_fleet(fleet_net& net, const std::vector<std::string>& hosts,
                        const std::map<std::string, std::string>& faketime = {},
                        const std::vector<std::string>& down = {})
{
    net.start_server();
    net.setup_all();
    for (const std::string& h : hosts) {
        keep_rules(net[h]);
        if (std::find(down.begin(), down.end(), h) != down.end())
            continue;
        const auto clock = faketime.find(h);
        net.start(h, clock == faketime.end() ? "" : clock->second);
        if (!net.fetching(h))
            throw std::runtime_error(h + " does not fetch: " + net[h].output());
    }
}

// A ban of `origin` that `hosts` apply: once they have, every message
// published before it is done there too.
inline ::testing::AssertionResult marked(fleet_net& net, const std::string& origin,
                                         const std::vector<std::string>& hosts,
                                         const std::string& address, double seconds = 10)
{
    if (net.ban(origin, address).status != 0)
        return ::testing::AssertionFailure() << "the ban of " << address << " on " << origin;
    for (const std::string& h : hosts)
        if (!eventually([&] { return net[h].count(deny(address)) == 1; }, seconds))
            return ::testing::AssertionFailure() << h << " did not apply " << address << ": "
                                                 << net[h].output();
    return ::testing::AssertionSuccess();
}

}  // namespace fleettest
