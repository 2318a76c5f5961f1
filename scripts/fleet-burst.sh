# The fleet's bans with the real ufw, on the three hosts of the fleet's test
# network (scripts/fleet-lib.sh), each with its agent and a ufw of its own,
# on the real clock; host 1 bans, and each host's rules in force are read
# with iptables. Run inside a firewall sandbox, as root, one mode a sandbox:
#
#   scripts/sandbox.sh bash scripts/fleet-burst.sh one|burst|calls COUNT
#
# - one: COUNT bans, one `tavro-fleet ban ADDRESS` at a time, each timed
#   from its request to its rule in force on hosts 2 and 3;
# - burst: COUNT bans through one `tavro-fleet ban -`;
# - calls: COUNT `tavro-fleet ban ADDRESS` calls, one after another.
# A burst or the calls are timed from the first request to the return of the
# last call, and to each host's first rule in force and its last (every ban
# in force there). The cap is lifted (`rate = 1000000`), so that every host
# applies every ban. The sandbox ends the agents with all it holds: a stop
# would lift every ban, one ufw call each. TAVRO_FLEET_BIN is the agent.
# Prints one "figures:" line; scripts/fleet-bench.sh runs the modes
# interleaved.
set -euo pipefail
# shellcheck source=scripts/fleet-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet-lib.sh"
mode=$1
count=$2
fleet=$TAVRO_FLEET_BIN
work=$(mktemp -d /dev/shm/tavro-burst.XXXXXX)

# The Ith address banned, from 198.18.1.1 on: off the test network's link.
address()
{
    echo "198.18.$((1 + $1 / 250)).$(($1 % 250 + 1))"
}
# The DROP rules in force on host N.
drops()
{
    fleet_in_host "$1" iptables -S ufw-user-input | grep -c -- '-j DROP$' || true
}
seconds()
{
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'
}

fleet_network_up
fleet_prepare "$work" 600
for n in "${fleet_hosts[@]}"; do
    echo "rate = 1000000" >>"$work/host$n/agent.conf"
done
fleet_hosts_up "$work"
fleet_start "$work" "$fleet"

# Polls host N's rules every 0.2 s; writes the moments of its first rule in
# force and of COUNT in force to DIR/firstN and DIR/allN.
watch_host()
{
    local n=$1 deadline=$((SECONDS + 60 + count)) got
    rm -f "$work/first$n" "$work/all$n"
    while [ "$SECONDS" -lt "$deadline" ]; do
        got=$(drops "$n")
        [ "$got" -eq 0 ] || [ -e "$work/first$n" ] || echo "$EPOCHREALTIME" >"$work/first$n"
        if [ "$got" -ge "$count" ]; then
            echo "$EPOCHREALTIME" >"$work/all$n"
            return 0
        fi
        sleep 0.2
    done
}

# Polls host N's rules every 10 ms until ADDRESS is in force; prints the moment.
in_force_at()
{
    local n=$1 address=$2 deadline=$((SECONDS + 20))
    until fleet_in_host "$n" iptables -S ufw-user-input | grep -qF -- "-s $address/32 -j DROP"; do
        [ "$SECONDS" -lt "$deadline" ] || { echo never; return; }
        sleep 0.01
    done
    echo "$EPOCHREALTIME"
}

case $mode in
one)
    calls=() delays=()
    for ((i = 0; i < count; i++)); do
        a=$(address "$i")
        in_force_at 2 "$a" >"$work/at2" &
        w2=$!
        in_force_at 3 "$a" >"$work/at3" &
        w3=$!
        asked=$EPOCHREALTIME
        fleet_ban "$work" "$fleet" 1 "$a" >/dev/null
        calls+=("$(seconds "$asked" "$EPOCHREALTIME")")
        wait "$w2" "$w3"
        for n in 2 3; do
            delays+=("$(seconds "$asked" "$(cat "$work/at$n")")")
        done
        sleep 0.5
    done
    stats()
    {
        printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
            printf "p50 %.3f s, max %.3f s (n=%d)", v[int((NR + 1) / 2)], v[NR], NR }'
    }
    echo "figures: fleet burst, one ban at a time, $count bans on host 1: its call $(stats "${calls[@]}");" \
        "from its request to its rule in force on host 2 or 3 $(stats "${delays[@]}")"
    ;;
burst | calls)
    watchers=()
    for n in "${fleet_hosts[@]}"; do
        watch_host "$n" &
        watchers+=($!)
    done
    list=$work/addresses
    for ((i = 0; i < count; i++)); do
        address "$i"
    done >"$list"
    asked=$EPOCHREALTIME
    if [ "$mode" = burst ]; then
        fleet_in_host 1 "$fleet" ban - --config "$work/host1/agent.conf" <"$list" >"$work/answers"
    else
        while read -r a; do
            fleet_ban "$work" "$fleet" 1 "$a"
        done <"$list" >"$work/answers"
    fi
    returned=$(seconds "$asked" "$EPOCHREALTIME")
    wait "${watchers[@]}"
    line="figures: fleet burst, $count bans on host 1"
    [ "$mode" = burst ] && line+=" through one call (tavro-fleet ban -)" ||
        line+=" through $count calls, one after another"
    line+=": the last call returned after $returned s;"
    last=0
    for n in "${fleet_hosts[@]}"; do
        [ -e "$work/all$n" ] || { echo "$line host $n has $(drops "$n") of them in force"; exit 1; }
        all=$(seconds "$asked" "$(cat "$work/all$n")")
        line+=" host $n: first in force after $(seconds "$asked" "$(cat "$work/first$n")") s, all after $all s;"
        last=$(awk -v a="$last" -v b="$all" 'BEGIN { print (b > a ? b : a) }')
    done
    errors=$(cat "$work"/host*/log | grep -cE '^([0-9T:.-]+Z )?\[ERROR\]' || true)
    echo "$line on every host after $last s; $(grep -c '^banned ' "$work/answers" || true) answers" \
        "\"banned\", $errors error lines"
    ;;
*)
    echo "usage: fleet-burst.sh one|burst|calls COUNT" >&2
    exit 2
    ;;
esac
