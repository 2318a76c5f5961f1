# The fleet end to end, with the real ufw: three hosts of the fleet's test
# network (scripts/fleet-lib.sh), each with its agent and a ufw of its own, a
# message server that they reach over their veth links, and a peer that
# opens new TCP connections to a listener on each host.
#
# A ban of the peer's address on host 1, through `tavro-fleet ban`, drops
# the peer's new connections to hosts 2 and 3 within one ufw call plus one
# second of the ban's answer: the time from the answer to the first dropped
# connection is measured for each, and printed. The ban's own call on host 1
# stands for one ufw call. The peer's other address gets through to every
# host all along, so only the banned source is shut out, and each host's
# DROP rule counted the dropped packets.
#
# The agents run on one accelerated clock (sixty times faster): all three
# lift the ban once it has lasted its length, not before, and at their next
# sweep; the peer then gets through to every host again. Once the agents are
# stopped, no host has a deny rule left, in ufw's list or in force, and no
# ban file lists a record.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)
# Ten minutes: ten seconds on the agents' clock.
minutes=10
banned=$fleet_peer_address
other=$fleet_peer_other_address

fleet_test_up "$work" "$minutes" fast

for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" passed "before the ban"
    expect_connection "$other" "$n" passed "before the ban"
done

watch_after "$work" "$banned" dropped "the peer's new connections dropped after the ban" \
    fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned"
ufw_call=$call
declare -A drop_after=() drop_since_asked=()
for n in 2 3; do
    drop_after[$n]=${since[$n]}
    drop_since_asked[$n]=$(seconds "$asked" "${moment[$n]}")
done

for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" dropped "while banned"
    expect_connection "$other" "$n" passed "while the peer's other address is banned"
    expect_text "host $n's deny rules while banned" "$banned" "$(fleet_host_call "$n" deny_rules)"
    expect_text "host $n's rules in force while banned" "$banned" "$(fleet_host_call "$n" rules_in_force)"
    drops=$(fleet_in_host "$n" iptables -L ufw-user-input -n -v -x |
        awk -v a="$banned" '$3 == "DROP" && $8 == a { print $1 }')
    [ "${drops:-0}" -gt 0 ] || fail "host $n's DROP rule for $banned counted no packet"
done

# The lifts, each timed from the ban's request on the agents' clock: its
# length is $minutes seconds of real time, and a sweep one second.
declare -A lifted_after=()
deadline=$((SECONDS + minutes + 10))
while [ "${#lifted_after[@]}" -lt "${#fleet_hosts[@]}" ]; do
    for n in "${fleet_hosts[@]}"; do
        [ -z "${lifted_after[$n]-}" ] || continue
        if [ -z "$(fleet_host_call "$n" rules_in_force)" ]; then
            lifted_after[$n]=$(seconds "$asked" "$EPOCHREALTIME")
        fi
    done
    [ "$SECONDS" -lt "$deadline" ] || fail "not every host lifted the ban in time: ${!lifted_after[*]}"
    sleep 0.05
done
for n in "${fleet_hosts[@]}"; do
    awk -v t="${lifted_after[$n]}" -v m="$minutes" 'BEGIN { exit !(t >= m - 0.2) }' ||
        fail "host $n lifted the ban after ${lifted_after[$n]} s, before its $minutes minutes were up"
    awk -v t="${lifted_after[$n]}" -v m="$minutes" 'BEGIN { exit !(t <= m + 3) }' ||
        fail "host $n lifted the ban after ${lifted_after[$n]} s, later than the sweep after its end"
    expect_connection "$banned" "$n" passed "after the lift"
done

fleet_stop_clean "$work"
figures "fleet end to end: the ban on host 1 answered in $ufw_call s (one ufw call);" \
    "new connections dropped on host 2 ${drop_after[2]} s and on host 3 ${drop_after[3]} s after" \
    "its answer (limit $limit s), ${drop_since_asked[2]} and ${drop_since_asked[3]} s after its" \
    "request; lifted on the accelerated clock after ${lifted_after[1]}, ${lifted_after[2]} and" \
    "${lifted_after[3]} s (length $minutes s)"
