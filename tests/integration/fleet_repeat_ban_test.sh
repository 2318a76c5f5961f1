# A second ban of an address in force, end to end with the real ufw, on the
# three hosts of the fleet's test network, as in fleet_e2e_test.sh, with the
# agents on one accelerated clock (ten minutes: ten seconds).
#
# The peer's address is banned on host 1, and again four seconds later. ufw
# answers the second deny on each host with "Skipping adding existing rule";
# the second ban is a success all the same: host 1 answers "banned ADDRESS
# (already banned here), ends in 600 s", with exit status 0, and hosts 2 and
# 3 apply it beside the ban they hold. Each host keeps the one rule in force
# past the first ban's end, until the second's, and lifts it at its next
# sweep; no host prints an error line, and none has a rule or a record left
# once the agents stop.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)
minutes=10
banned=$fleet_peer_address

fleet_test_up "$work" "$minutes" fast

# Succeeds once the agent's log FILE holds a line that begins with PREFIX
# after its time.
has_agent_line_starting()
{
    local file=$1 prefix=$2
    awk -v p="$prefix" '{ sub(/^[0-9T:.-]+Z /, "") } index($0, p) == 1 { found = 1 } END { exit !found }' "$file"
}

in_force_everywhere()
{
    local n
    for n in "${fleet_hosts[@]}"; do
        [ "$(fleet_host_call "$n" rules_in_force)" = "$banned" ] || return 1
    done
}

first=$EPOCHREALTIME
answer=$(fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned") || fail "the first ban failed: $answer"
expect_text "the first ban's answer" "banned $banned" "$answer"
wait_for 10 "the rule in force on every host" in_force_everywhere
sleep 4
second=$EPOCHREALTIME
answer=$(fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned") ||
    fail "the second ban failed: $answer; host 1: $(cat "$work/host1/log")"
expect_text "the second ban's answer" "banned $banned (already banned here), ends in 600 s" "$answer"
wait_for 5 "host 1's line of the second ban" has_agent_line "$work/host1/log" \
    "banned $banned (already banned here), ends in 600 s"
for n in 2 3; do
    wait_for 5 "host $n's line of the second ban" has_agent_line_starting \
        "$work/host$n/log" "applied $banned from host1, beside a ban of it held here, ends in "
done
for n in "${fleet_hosts[@]}"; do
    expect_text "host $n's deny rules" "$banned" "$(fleet_host_call "$n" deny_rules)"
done

# Past the first ban's end and the sweep after it: still in force everywhere.
until awk -v a="$first" -v b="$EPOCHREALTIME" -v m="$minutes" 'BEGIN { exit !(b - a >= m + 2) }'; do
    sleep 0.1
done
in_force_everywhere || fail "a host lifted the rule at the first ban's end"

# The lifts, timed from the second ban's request.
declare -A lifted_after=()
deadline=$((SECONDS + minutes + 10))
while [ "${#lifted_after[@]}" -lt "${#fleet_hosts[@]}" ]; do
    for n in "${fleet_hosts[@]}"; do
        [ -z "${lifted_after[$n]-}" ] || continue
        if [ -z "$(fleet_host_call "$n" rules_in_force)" ]; then
            lifted_after[$n]=$(seconds "$second" "$EPOCHREALTIME")
        fi
    done
    [ "$SECONDS" -lt "$deadline" ] || fail "not every host lifted the ban in time: ${!lifted_after[*]}"
    sleep 0.05
done
for n in "${fleet_hosts[@]}"; do
    awk -v t="${lifted_after[$n]}" -v m="$minutes" 'BEGIN { exit !(t >= m - 0.2) }' ||
        fail "host $n lifted the rule ${lifted_after[$n]} s after the second ban, before its end"
    awk -v t="${lifted_after[$n]}" -v m="$minutes" 'BEGIN { exit !(t <= m + 3) }' ||
        fail "host $n lifted the rule ${lifted_after[$n]} s after the second ban, later than the sweep after its end"
done

fleet_stop_clean "$work"
figures "fleet repeated ban: the second ban of host 1 answered 'already banned here', exit 0;" \
    "the rule was lifted ${lifted_after[1]}, ${lifted_after[2]} and ${lifted_after[3]} s after" \
    "the second ban (length $minutes s), not at the first's end"
