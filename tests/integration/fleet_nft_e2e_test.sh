# The fleet end to end on the nftables path, against the kernel: the three
# hosts of the fleet's test network (scripts/fleet-lib.sh), each agent with
# `firewall = nftables`, run as an unprivileged user (nobody) with
# CAP_NET_ADMIN alone, as tavro-fleet-nftables.service runs it; each host's
# namespace gets the manager's table, and ufw is never asked.
#
# - A ban of the peer's address on host 1 drops the peer's new connections
#   to hosts 2 and 3 within a second of its answer; the peer's other address
#   gets through all along; each host holds the element, and no ufw rule.
# - The lift on host 1 lets the peer through on every host again.
# - A burst of 100 bans down one connection (`ban -`) is one batch of the
#   manager's on host 1, or a few when the socket reads it in parts, and
#   each other host applies it in batches of its fetches: the metrics'
#   tavro_fleet_firewall_batch_size counts the batches and sums their bans.
# - Host 3's stop removes its elements (one transaction); 200 more bans on
#   host 1 while it is down, and its start catches up on them and puts
#   back what its stop lifted, in batches; the catch-up is timed.
# - The stop of every agent leaves no element, no ban file record and no
#   error line.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)
minutes=10
banned=$fleet_peer_address
other=$fleet_peer_other_address
metrics_port=9464
# The agents' user: nobody, with CAP_NET_ADMIN as its only capability.
agent_uid=$(id -u nobody)
agent_gid=$(id -g nobody)
# shellcheck disable=SC2054  # the commas are setpriv's, in its lists of capabilities
unprivileged=(setpriv --reuid="$agent_uid" --regid="$agent_gid" --clear-groups
    --inh-caps=-all,+net_admin --ambient-caps=-all,+net_admin --bounding-set=-all,+net_admin
    --no-new-privs)

# The IPv4 elements of host N's table, one address a line, sorted.
elements()
{
    fleet_in_host "$1" "$TAVRO_NFT_HOST" list | awk '$1 ~ /^[0-9.]+$/ { print $1 }' | sort
}
element_count()
{
    elements "$1" | wc -l
}
# The sample NAME of host N's metrics, 0 when it has none.
metric()
{
    local n=$1 name=$2
    # shellcheck disable=SC2016  # expanded by the host's shell
    fleet_in_host "$n" bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" &&
        printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' "$metrics_port" |
        awk -v n="$name" '$1 == n { v = $2 } END { print v + 0 }'
}
batches() { metric "$1" tavro_fleet_firewall_batch_size_count; }
batched() { metric "$1" tavro_fleet_firewall_batch_size_sum; }
# Waits until host N holds COUNT IPv4 elements; fails after SECONDS, with
# the end of its agent's log.
await_elements()
{
    local n=$1 count=$2 seconds=$3 deadline=$((SECONDS + $3))
    until [ "$(element_count "$n")" -eq "$count" ]; do
        [ "$SECONDS" -lt "$deadline" ] ||
            fail "host $n holds $(element_count "$n") elements, not $count, after $seconds s: $(tail -n 20 "$work/host$n/log")"
        sleep 0.05
    done
}
# Opens new connections from SOURCE to host N until one is WANTED, for 10 s
# at most; prints the moment (EPOCHREALTIME) the attempt that saw it began.
moment_of()
{
    local source=$1 n=$2 wanted=$3 deadline=$((SECONDS + 10)) began timeout=300
    [ "$wanted" = dropped ] || timeout=100
    while [ "$SECONDS" -lt "$deadline" ]; do
        began=$EPOCHREALTIME
        [ "$(connection "$source" "$n" "$timeout")" != "$wanted" ] || { echo "$began"; return 0; }
    done
    echo never
}
# The addresses of a burst: COUNT of 10.N.x.y.
burst()
{
    local n=$1 count=$2 i
    for ((i = 0; i < count; i++)); do
        echo "10.$n.$((i / 250)).$((i % 250 + 1))"
    done
}

declare -a drop_after=() pass_after=() burst_batches=() watcher=()
fleet_network_up
fleet_prepare "$work" "$minutes"
# The agents' user enters the test's directory and owns its host's.
chmod 0711 "$work"
for n in "${fleet_hosts[@]}"; do
    # Bursts of hundreds from one origin: no cap in the way.
    printf 'firewall = nftables\nmetrics = 127.0.0.1:%s\nrate = 100000\n' "$metrics_port" \
        >>"$work/host$n/agent.conf"
    chown "$agent_uid:$agent_gid" "$work/host$n" "$work/host$n.password"
done
fleet_hosts_up "$work"
fleet_start "$work" "$TAVRO_FLEET" "${unprivileged[@]}"
listeners_up "$work"
for n in "${fleet_hosts[@]}"; do
    pid=${fleet_agent_pid[$n]}
    expect_text "host $n's agent's user" "$agent_uid" "$(awk '$1 == "Uid:" { print $3 }' "/proc/$pid/status")"
    # CAP_NET_ADMIN is capability 12.
    expect_text "host $n's agent's capabilities" 0000000000001000 \
        "$(awk '$1 == "CapEff:" { print $2 }' "/proc/$pid/status")"
    grep -q "firewall: nftables" "$work/host$n/log" || fail "host $n does not name its path: $(cat "$work/host$n/log")"
    status=$(fleet_in_host "$n" "$TAVRO_FLEET" status --json --config "$work/host$n/agent.conf") ||
        true
    [[ $status == *'"firewall":"nftables"'* ]] || fail "host $n's status: $status"
    expect_connection "$banned" "$n" passed "before the ban"
done

# A ban on host 1 reaches hosts 2 and 3.
asked=$EPOCHREALTIME
# Both hosts watched at once, from the moment of the request.
for n in 2 3; do
    moment_of "$banned" "$n" dropped >"$work/moment$n" &
    watcher[n]=$!
done
answer=$(fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned") || fail "the ban on host 1: $answer"
answered=$EPOCHREALTIME
for n in 2 3; do
    wait "${watcher[$n]}" || true
    at=$(cat "$work/moment$n")
    [ "$at" != never ] || fail "host $n never dropped $banned: $(cat "$work/host$n/log")"
    drop_after[n]=$(seconds "$answered" "$at")
    awk -v d="${drop_after[$n]}" 'BEGIN { exit !(d <= 1) }' ||
        fail "host $n dropped $banned ${drop_after[$n]} s after the answer"
done
for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" dropped "while banned"
    expect_connection "$other" "$n" passed "while the peer's other address is banned"
    expect_text "host $n's elements while banned" "$banned" "$(elements "$n")"
    expect_text "host $n's ufw rules" "" "$(fleet_host_call "$n" deny_rules)"
    expect_text "the last line of host $n's list" "1 ban in force here, firewall: nftables" \
        "$(fleet_in_host "$n" "$TAVRO_FLEET" list --config "$work/host$n/agent.conf" | tail -n 1)"
done

# The lift on host 1 lets the peer through everywhere.
answer=$(fleet_lift "$work" "$TAVRO_FLEET" 1 "$banned") || fail "the lift on host 1: $answer"
lifted=$EPOCHREALTIME
for n in "${fleet_hosts[@]}"; do
    moment_of "$banned" "$n" passed >"$work/moment$n" &
    watcher[n]=$!
done
for n in "${fleet_hosts[@]}"; do
    wait "${watcher[$n]}" || true
    at=$(cat "$work/moment$n")
    [ "$at" != never ] || fail "host $n still drops $banned after the lift: $(cat "$work/host$n/log")"
    pass_after[n]=$(seconds "$lifted" "$at")
    expect_text "host $n's elements after the lift" "" "$(elements "$n")"
done

# A burst of 100 on host 1: one batch there, or a few; batches of the
# fetches on the others.
declare -A batches_before=() batched_before=()
for n in "${fleet_hosts[@]}"; do
    batches_before[$n]=$(batches "$n")
    batched_before[$n]=$(batched "$n")
done
burst_asked=$EPOCHREALTIME
burst 1 100 | fleet_in_host 1 "$TAVRO_FLEET" ban - --config "$work/host1/agent.conf" >"$work/burst.out" ||
    fail "the burst on host 1: $(tail -n 3 "$work/burst.out")"
burst_answered=$EPOCHREALTIME
expect_text "the burst's answers" 100 "$(grep -c '^banned 10\.1\.' "$work/burst.out")"
for n in "${fleet_hosts[@]}"; do
    await_elements "$n" 100 20
done
burst_everywhere=$EPOCHREALTIME
for n in "${fleet_hosts[@]}"; do
    wait_for 5 "host $n's metrics of the burst" \
        test "$(($(batched "$n") - batched_before[$n]))" -eq 100
    burst_batches[n]=$(($(batches "$n") - batches_before[$n]))
done
((burst_batches[1] <= 3)) || fail "host 1 applied its burst of 100 in ${burst_batches[1]} batches"
# The others fetch the burst as it comes, at most 64 a fetch.
for n in 2 3; do
    ((burst_batches[n] >= 2 && burst_batches[n] <= 50)) ||
        fail "host $n applied the burst of 100 in ${burst_batches[$n]} batches, not in those of its fetches"
done

# Host 3's stop takes its elements out; 200 more bans meanwhile; its start
# catches up.
stop_asked=$EPOCHREALTIME
kill -TERM "${fleet_agent_pid[3]}"
wait "${fleet_agent_pid[3]}" || fail "host 3's agent ended with status $?: $(tail -n 5 "$work/host3/log")"
stopped=$EPOCHREALTIME
unset 'fleet_agent_pid[3]'
expect_text "host 3's elements after its stop" "" "$(elements 3)"
[ ! -s "$work/host3/bans.db" ] || fail "host 3's ban file after its stop: $(head -n 3 "$work/host3/bans.db")"
burst 2 200 | fleet_in_host 1 "$TAVRO_FLEET" ban - --config "$work/host1/agent.conf" >"$work/burst2.out" ||
    fail "the second burst on host 1: $(tail -n 3 "$work/burst2.out")"
await_elements 2 300 20
restarted=$EPOCHREALTIME
nsenter --target "${fleet_host_pid[3]}" --mount --net -- "${unprivileged[@]}" \
    "$TAVRO_FLEET" run --config "$work/host3/agent.conf" >>"$work/host3/log" 2>&1 </dev/null &
fleet_agent_pid[3]=$!
await_elements 3 300 30
caught_up=$EPOCHREALTIME
# Its new process counts afresh: the 200 waiting for its consumer in full
# fetches of 64, the 100 its stop lifted in the start pass's batches of 64.
wait_for 5 "host 3's metrics of its catch-up" test "$(batched 3)" -eq 300
catch_up_batches=$(batches 3)
((catch_up_batches <= 10)) || fail "host 3 caught up on 300 bans in $catch_up_batches batches"
expect_text "host 3's ufw rules after its catch-up" "" "$(fleet_host_call 3 deny_rules)"

fleet_stop_clean "$work"
for n in "${fleet_hosts[@]}"; do
    expect_text "host $n's elements after the stop" "" "$(elements "$n")"
done
figures "fleet on the nftables path: the ban on host 1 answered in $(seconds "$asked" "$answered") s;" \
    "new connections dropped on host 2 ${drop_after[2]} s and on host 3 ${drop_after[3]} s after" \
    "its answer, let through ${pass_after[2]} and ${pass_after[3]} s after the lift's; a burst of" \
    "100 answered in $(seconds "$burst_asked" "$burst_answered") s and on every host after" \
    "$(seconds "$burst_asked" "$burst_everywhere") s, in ${burst_batches[1]}, ${burst_batches[2]} and" \
    "${burst_batches[3]} batches; host 3 stopped with 100 bans in $(seconds "$stop_asked" "$stopped") s" \
    "and caught up on 300 in $(seconds "$restarted" "$caught_up") s, in $catch_up_batches batches"
