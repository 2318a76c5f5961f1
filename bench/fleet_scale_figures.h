// The scale benchmark's figures: the bans a run made, their delays from
// publication to the deny on every other host, and what the members'
// reconciliation passes found.
#pragma once

#include "fleet_scale_members.h"

#include <map>
#include <string>
#include <vector>

namespace fleetbench {

// The `i`th address of a series: 10.SERIES.x.y.
std::string address_of(int series, int i);

struct made_ban {
    std::string address;
    std::size_t origin;
};

// Delays of `bans` on every host but their origin, in ms, from their
// publication to the start of their `verb` command (deny, or delete for
// their lifts); counts the rest.
struct delivery_figures {
    std::vector<double> ms;
    std::size_t expected = 0, delivered = 0, doubled = 0;
};
delivery_figures deliveries(const members& m, const std::vector<made_ban>& bans,
                            const std::map<std::string, long long>& published,
                            const std::string& verb = "deny");

// A "figures:" line of `ms`'s p50, p99 and max.
void print_delays(const std::string& what, const std::vector<double>& ms);

// The reconciliation passes on every member: how many hosts finished one
// that read up to `floor` (all the bans made), and the missed bans that
// passes found in all.
std::string passes_line(const members& m, unsigned long long floor);

}  // namespace fleetbench
