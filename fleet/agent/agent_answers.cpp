// The answer lines of the local socket for a ban's result and a lift's
// report.
#include "tavro_fleet.h"

#include "common/output.h"

#include <string>

namespace quorvel::fleet {

namespace {
const std::string others_lead = "; the bans of it from ";
}  // namespace

std::string agent::answer(const lift_report& r, const std::string& address)
{
    std::string fleet = "; the other hosts lift this host's bans of it";
    // A log watcher knows nothing of a lift: it holds its ban until its
    // own unban (fail2ban's unban runs its action's, which lifts).
    if (r.own)
        fleet += "; a log watcher that banned it here bans it again only after its own unban "
                 "(fail2ban: fail2ban-client unban " +
                 address + ", which also lifts)";
    std::string others;
    if (!r.others.empty()) {
        for (const std::string& o : r.others)
            others += (others.empty() ? "" : ", ") + o;
        others = others_lead + others +
                 " stay in force on the other hosts: an operator lifts them everywhere with "
                 "tavro-fleet lift " +
                 address + " --operator FILE";
    }
    switch (r.result) {
    case lift_result::lifted:
        return "lifted " + address + " here" + fleet + others;
    case lift_result::not_held:
        return "not banned here: " + address + fleet;
    case lift_result::failed:
        return "lift of " + address +
               " failed here: the firewall or the ban file failed (the bans it could not end "
               "stay on file, and the lift is done again at the next start)" +
               fleet + others;
    case lift_result::not_recorded:
        return "not lifted: the lift of " + address + " cannot be written beside the ban file";
    case lift_result::no_address:
        return "not lifted: " + quoted(address) + " is not an IPv4 or IPv6 address literal";
    }
    return "not lifted";
}

std::string agent::without_others(const std::string& answer)
{
    return answer.substr(0, answer.find(others_lead));
}


std::string agent::answer(result r, const std::string& address, std::int64_t seconds_left)
{
    switch (r) {
    case result::banned:
        return "banned " + address;
    case result::lifted_since:
        return "banned " + address + ", and lifted already by a later lift of it";
    case result::already_banned:
        return "banned " + address + " (already banned here), ends in " +
               std::to_string(seconds_left) + " s";
    case result::not_banned:
        return "not banned: the firewall or the ban file failed for " + address +
               " (it stays recorded and is lifted on time)";
    case result::no_address:
        return "not banned: " + quoted(address) + " is not an IPv4 or IPv6 address literal";
    case result::allowed:
        return "not banned: " + address + " is on the allow list";
    }
    return "not banned";
}


}  // namespace quorvel::fleet
