# The fleet's test network (scripts/fleet-lib.sh) as the end-to-end test and
# the fleet demonstration use it: three hosts, each with a ufw of its own, and
# a peer that opens new TCP connections to each. A deny rule that host 1's
# ufw adds drops the peer's connections to host 1 only: hosts 2 and 3 still
# let it in, and the peer's other address still reaches host 1. Once the rule
# is deleted the peer reaches all three again, and no host has a deny rule
# left. So a drop on hosts 2 and 3 in the end-to-end test is the work of
# their own rules.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)

fleet_network_up
fleet_hosts_up "$work"
listeners_up "$work"

for n in "${fleet_hosts[@]}"; do
    expect_connection "$fleet_peer_address" "$n" passed "before the deny rule"
    expect_connection "$fleet_peer_other_address" "$n" passed "before the deny rule"
done

out=$(fleet_in_host 1 ufw deny from "$fleet_peer_address" to any)
expect_text "host 1's answer to the deny" "Rule added" "$out"
expect_connection "$fleet_peer_address" 1 dropped "with host 1's deny rule"
expect_connection "$fleet_peer_other_address" 1 passed "with host 1's deny rule"
for n in 2 3; do
    expect_connection "$fleet_peer_address" "$n" passed "with host 1's deny rule"
    expect_text "host $n's deny rules while host 1 has one" "" "$(fleet_host_call "$n" deny_rules)"
done
expect_text "host 1's deny rules" "$fleet_peer_address" "$(fleet_host_call 1 deny_rules)"
expect_text "host 1's rules in force" "$fleet_peer_address" "$(fleet_host_call 1 rules_in_force)"

out=$(fleet_in_host 1 ufw delete deny from "$fleet_peer_address" to any)
expect_text "host 1's answer to the delete" "Rule deleted" "$out"
for n in "${fleet_hosts[@]}"; do
    expect_connection "$fleet_peer_address" "$n" passed "after the delete"
    expect_text "host $n's deny rules at the end" "" "$(fleet_host_call "$n" deny_rules)"
    expect_text "host $n's rules in force at the end" "" "$(fleet_host_call "$n" rules_in_force)"
done
figures "fleet hosts: three hosts, a deny rule on host 1 dropped the peer there only"
