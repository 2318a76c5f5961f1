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

fleet_network_up
fleet_prepare "$work" "$minutes"
fleet_hosts_up "$work"
fleet_clock_start "$work/clock"
fleet_start "$work" "$TAVRO_FLEET" "${fleet_clock[@]}"
listeners_up "$work"

for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" passed "before the ban"
    expect_connection "$other" "$n" passed "before the ban"
done

# Opens new connections from the banned address to host N one after the
# other until one is dropped, and writes the moment that attempt began
# (EPOCHREALTIME) to FILE: the rule came into force before it. A connection
# that passes takes a few milliseconds here, so 300 ms without an answer is
# a drop, but only once host N has the rule in force: before that it was a
# slow pass on a busy machine. The DROP rule's counter confirms it below.
watch_for_drop()
{
    local n=$1 file=$2 deadline=$((SECONDS + 20)) began result
    while [ "$SECONDS" -lt "$deadline" ]; do
        began=$EPOCHREALTIME
        result=$(connection "$banned" "$n" 300)
        case $result in
        passed) sleep 0.02 ;;
        dropped)
            if [ "$(fleet_host_call "$n" rules_in_force)" = "$banned" ]; then
                echo "$began" >"$file"
                return 0
            fi
            ;;
        *) echo "$result" >"$file"; return 1 ;;
        esac
    done
    echo "still passing after 20 s" >"$file"
    return 1
}

watchers=()
for n in 2 3; do
    watch_for_drop "$n" "$work/dropped$n" &
    watchers+=($!)
done
asked=$EPOCHREALTIME
answer=$(fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned") || fail "the ban on host 1 failed: $answer"
answered=$EPOCHREALTIME
for watcher in "${watchers[@]}"; do
    wait "$watcher" || true
done
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ufw_call=$(seconds "$asked" "$answered")
limit=$(awk -v u="$ufw_call" 'BEGIN { printf "%.3f", u + 1 }')
declare -A drop_after=() drop_since_asked=()
for n in 2 3; do
    dropped=$(cat "$work/dropped$n")
    [[ $dropped =~ ^[0-9]+\.[0-9]+$ ]] ||
        fail "the peer's connections to host $n were never dropped: $dropped; host $n: $(cat "$work/host$n/log")"
    drop_after[$n]=$(seconds "$answered" "$dropped")
    drop_since_asked[$n]=$(seconds "$asked" "$dropped")
    awk -v d="${drop_after[$n]}" -v l="$limit" 'BEGIN { exit !(d <= l) }' ||
        fail "host $n dropped the peer ${drop_after[$n]} s after the ban's answer, more than one ufw call ($ufw_call s) plus one second"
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
