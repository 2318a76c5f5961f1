# One case of scripts/fleet-firewall-bench.sh, on the fleet's test network
# (scripts/fleet-lib.sh): three hosts, the engine's or the local API's
# server, and the peer, whose namespace holds every address banned here. Run
# inside a firewall sandbox, as root, one case a sandbox:
#
#   scripts/sandbox.sh bash scripts/fleet-firewall-case.sh SYSTEM CASE COUNT
#
# SYSTEM:
# - ufw: the fleet, each host's agent on the real ufw;
# - nft: the fleet, each host's agent on the nftables path (firewall =
#   nftables), with ufw disabled on the hosts;
# - cs1, cs10: CrowdSec (scripts/bench-peer-lib.sh), its nftables bouncer on
#   each host polling every 1 s or 10 s, with ufw disabled on the hosts.
# CASE:
# - one: COUNT bans, one at a time, each asked on host 1 (tavro-fleet ban
#   ADDRESS; cscli decisions add) and timed from the request to its drop on
#   hosts 2 and 3;
# - many: COUNT bans asked on host 1 in one call (tavro-fleet ban -; cscli
#   decisions import), timed to every host dropping all of them; with the
#   agents' memory before and after, and at 10,000 or more the time of a new
#   connection from an address not banned, to host 2, against none before;
# - catchup: host 3's agent (bouncer) down while COUNT bans are made, then
#   started: from its start to host 3 dropping all;
# - stop: COUNT bans in force on every host, then host 2's agent (bouncer)
#   stopped: from TERM to its end, and whether host 2's firewall holds none.
# A ban is in force on a host when new TCP connections from the banned
# address to it get no answer (tavro-drop-probe watch, from the peer); the
# cases of many bans probe the first, the middle and the last and then read
# the host's firewall for the whole count. Prints "row" lines: tab-separated
# SYSTEM, CASE, COUNT, the measure and its value (seconds unless named).
#
# TAVRO_FLEET_BIN is the agent, TAVRO_PROBE_BIN tavro-drop-probe and
# TAVRO_NFT_BENCH_BIN tavro-nft-bench (for the connection times). The ban
# length is 10 hours, so nothing expires during a case.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=scripts/bench-peer-lib.sh
. "$here/bench-peer-lib.sh"
system=$1
case_name=$2
count=$3
fleet=$TAVRO_FLEET_BIN
probe=$TAVRO_PROBE_BIN
minutes=600 port=8081
work=$(mktemp -d /dev/shm/tavro-firewall.XXXXXX)
# The ufw path applies about five bans a second on each host: its waits for
# many bans grow with their count.
slow=0
[ "$system" != ufw ] || slow=1
# The bouncers' poll, in seconds (1 for the fleet, which has none).
period=1
[ "$system" != cs10 ] || period=10

row()
{
    printf 'row\t%s\t%s\t%s\t%s\t%s\n' "$system" "$case_name" "$count" "$1" "$2"
}
seconds()
{
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'
}

# The Ith address banned, from 198.18.1.1 on: addresses of the peer, off
# the test network's link.
address()
{
    echo "198.18.$((1 + $1 / 250)).$(($1 % 250 + 1))"
}

# The addresses of the case in DIR/addresses, each an address of the peer;
# the hosts reach them through the peer's link, with fixed neighbour entries
# for those probed (a lost ARP request would pass for a drop).
addresses_up()
{
    local i mac n
    for ((i = 0; i < count; i++)); do
        address "$i"
    done >"$work/addresses"
    sed 's|^\(.*\)$|addr add \1/32 dev eth0|' "$work/addresses" | ip -n tavro-peer -b -
    mac=$(ip -n tavro-peer -o link show dev eth0 | sed -nE 's|.* link/ether ([0-9a-f:]+) .*|\1|p')
    for n in "${fleet_hosts[@]}"; do
        ip -n "$(fleet_host_ns "$n")" route add 198.18.0.0/16 dev eth0
        sed "s|^\(.*\)\$|neigh replace \1 lladdr $mac dev eth0 nud permanent|" "$work/addresses" |
            ip -n "$(fleet_host_ns "$n")" -b -
    done
}

# The system's parts on every host; for catchup all but host 3's.
system_up()
{
    local n
    case $system in
    ufw | nft)
        fleet_prepare "$work" "$minutes"
        for n in "${fleet_hosts[@]}"; do
            # The cap lifted, so that every host applies every ban.
            echo "rate = 1000000" >>"$work/host$n/agent.conf"
            [ "$system" = ufw ] || echo "firewall = nftables" >>"$work/host$n/agent.conf"
        done
        fleet_start "$work" "$fleet"
        [ "$case_name" != catchup ] || agent_stop 3
        ;;
    cs1 | cs10)
        peer_config "$work/cs"
        peer_api_start "$work/cs"
        for n in "${fleet_hosts[@]}"; do
            [ "$case_name" = catchup ] && [ "$n" -eq 3 ] || agent_start "$n"
        done
        ;;
    esac
}

# Starts host N's agent (bouncer) again, or for the first time.
agent_start()
{
    local n=$1
    case $system in
    ufw | nft)
        nsenter --target "${fleet_host_pid[$n]}" --mount --net -- \
            "$fleet" run --config "$work/host$n/agent.conf" >>"$work/host$n/log" 2>&1 </dev/null &
        fleet_agent_pid[$n]=$!
        ;;
    cs1 | cs10)
        peer_bouncer_start "$work/cs" "$n" "${system#cs}s"
        ;;
    esac
}

# The process of host N's agent (bouncer).
agent_pid()
{
    case $system in
    ufw | nft) echo "${fleet_agent_pid[$1]}" ;;
    cs1 | cs10) echo "${peer_bouncer_pid[$1]}" ;;
    esac
}

# Stops host N's agent (bouncer) with TERM, in this shell, whose child it
# is; sets stopped_after to the seconds to its end and stopped_status to
# its status (143 when the signal ended it unhandled, as it does Debian's
# bouncer, which leaves its table in force). Fails when that is not 0.
agent_stop()
{
    local n=$1 pid asked status=0
    pid=$(agent_pid "$n")
    asked=$EPOCHREALTIME
    kill -TERM "$pid"
    wait "$pid" || status=$?
    stopped_after=$(seconds "$asked" "$EPOCHREALTIME")
    stopped_status=$status
    case $system in
    ufw | nft) unset "fleet_agent_pid[$n]" ;;
    cs1 | cs10) unset "peer_bouncer_pid[$n]" ;;
    esac
    return "$status"
}

# The addresses of the case in force in host N's firewall, as it lists them.
in_force()
{
    local n=$1
    case $system in
    ufw) fleet_in_host "$n" iptables -S ufw-user-input | grep -c -- '-j DROP$' || true ;;
    nft)
        fleet_in_host "$n" nft -j list set inet tavro ban4 2>/dev/null |
            jq '[.nftables[] | select(.set) | .set.elem // [] | .[]] | length' || echo 0
        ;;
    cs1 | cs10) peer_in_set "$n" | wc -l ;;
    esac
}

# Bans ADDRESS on host 1, as an operator would.
ban_one()
{
    case $system in
    ufw | nft) fleet_ban "$work" "$fleet" 1 "$1" >/dev/null ;;
    cs1 | cs10) peer_ban "$work/cs" 1 "$1" "$minutes" ;;
    esac
}

# Bans every address of the case on host 1, in one call.
ban_all()
{
    case $system in
    ufw | nft)
        fleet_in_host 1 "$fleet" ban - --config "$work/host1/agent.conf" <"$work/addresses" \
            >"$work/answers"
        ;;
    cs1 | cs10) peer_ban_list "$work/cs" 1 "$work/addresses" "$minutes" ;;
    esac
}

# Prints, for each of the hosts N..., the moment it dropped every address of
# the case: the probes of the first, middle and last address settled, then
# its firewall listed all of them (read every 50 ms from then). Gives up
# after SECONDS. Each host's line is "N EPOCH" or "N never".
all_dropped()
{
    local seconds=$1 n a pairs=() deadline
    shift
    for n in "$@"; do
        for a in "$(address 0)" "$(address $((count / 2)))" "$(address $((count - 1)))"; do
            pairs+=("$a>$(fleet_host_address "$n")")
        done
    done
    ip netns exec tavro-peer "$probe" watch "$port" 5 "$seconds" "${pairs[@]}" >"$work/probes" || true
    deadline=$((SECONDS + seconds))
    for n in "$@"; do
        local last=0 at
        while read -r a at; do
            [ "${a#*>}" = "$(fleet_host_address "$n")" ] || continue
            [ "$at" != never ] || { last=never; break; }
            last=$(awk -v a="$last" -v b="$at" 'BEGIN { print (b > a ? b : a) }')
        done <"$work/probes"
        if [ "$last" != never ]; then
            until [ "$(in_force "$n")" -ge "$count" ]; do
                [ "$SECONDS" -lt "$deadline" ] || { last=never; break; }
                sleep 0.05
                last=$EPOCHREALTIME
            done
        fi
        echo "$n $last"
    done
}

# The resident memory of process PID, in MiB.
rss()
{
    awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# The median time of a new TCP connection from the peer's other address to
# host 2, in us.
connect_us()
{
    nsenter --target "${fleet_host_pid[2]}" --net -- "$TAVRO_NFT_BENCH_BIN" connect tavro-peer \
        "$fleet_peer_other_address" "$(fleet_host_address 2)" 8082 3000 | awk '{ print $2 }'
}

fleet_network_up
addresses_up
fleet_hosts_up "$work"
for n in "${fleet_hosts[@]}"; do
    [ "$system" = ufw ] || fleet_in_host "$n" ufw disable >/dev/null
    fleet_in_host "$n" "$probe" serve "$(fleet_host_address "$n")" "$port" &
done
no_firewall_us=
if [ "$case_name" = many ] && [ "$count" -ge 10000 ] && [ "$system" != ufw ]; then
    no_firewall_us=$(connect_us)
fi
system_up

case $case_name in
one)
    for ((i = 0; i < count; i++)); do
        a=$(address "$i")
        ip netns exec tavro-peer "$probe" watch "$port" 2 30 \
            "$a>$(fleet_host_address 2)" "$a>$(fleet_host_address 3)" >"$work/probes" &
        watcher=$!
        sleep 0.2  # answered probes first, so that a drop is the ban's
        asked=$EPOCHREALTIME
        ban_one "$a"
        row call "$(seconds "$asked" "$EPOCHREALTIME")"
        wait "$watcher" || true
        while read -r _ at; do
            [ "$at" = never ] && row drop never || row drop "$(seconds "$asked" "$at")"
        done <"$work/probes"
        # A random pause of up to a poll's period, lest the bans keep one
        # phase to the bouncers' polls.
        sleep "$(awk -v r="$RANDOM" -v p="$period" 'BEGIN { printf "%.3f", 0.2 + p * r / 32768 }')"
    done
    ;;
many)
    for n in "${fleet_hosts[@]}"; do
        row "memory host$n before, MiB" "$(rss "$(agent_pid "$n")")"
    done
    [ "$system" != cs1 ] && [ "$system" != cs10 ] || row "memory API before, MiB" "$(rss "$peer_api_pid")"
    all_dropped $((60 + slow * count / 3)) "${fleet_hosts[@]}" >"$work/dropped" &
    watcher=$!
    sleep 0.3
    asked=$EPOCHREALTIME
    ban_all
    row call "$(seconds "$asked" "$EPOCHREALTIME")"
    wait "$watcher"
    last=0
    while read -r n at; do
        [ "$at" = never ] && { row "host$n all" never; last=never; continue; }
        row "host$n all" "$(seconds "$asked" "$at")"
        [ "$last" = never ] || last=$(awk -v a="$last" -v b="$(seconds "$asked" "$at")" \
            'BEGIN { print (b > a ? b : a) }')
    done <"$work/dropped"
    row "every host all" "$last"
    for n in "${fleet_hosts[@]}"; do
        row "memory host$n after, MiB" "$(rss "$(agent_pid "$n")")"
    done
    [ "$system" != cs1 ] && [ "$system" != cs10 ] || row "memory API after, MiB" "$(rss "$peer_api_pid")"
    if [ -n "$no_firewall_us" ]; then
        row "connect, no firewall, us" "$no_firewall_us"
        row "connect, $count bans, us" "$(connect_us)"
    fi
    ;;
catchup)
    ban_all
    # Hosts 1 and 2 done first, so that host 3 catches up alone.
    all_dropped $((60 + slow * count / 2)) 1 2 >/dev/null
    all_dropped 60 3 >"$work/dropped" &
    watcher=$!
    sleep 0.3
    started=$EPOCHREALTIME
    agent_start 3
    wait "$watcher"
    read -r _ at <"$work/dropped"
    [ "$at" = never ] && row "host3 all" never || row "host3 all" "$(seconds "$started" "$at")"
    ;;
stop)
    ban_all
    all_dropped $((60 + slow * count / 2)) "${fleet_hosts[@]}" >"$work/dropped"
    if grep -q never "$work/dropped"; then
        row stop "never in force"
    else
        agent_stop 2 || true
        row stop "$stopped_after"
        row "stop status" "$stopped_status"
        row "left in force" "$(in_force 2)"
    fi
    ;;
*)
    echo "usage: fleet-firewall-case.sh ufw|nft|cs1|cs10 one|many|catchup|stop COUNT" >&2
    exit 2
    ;;
esac
errors=$(cat "$work"/host*/log 2>/dev/null | grep -cE '^([0-9T:.-]+Z )?\[ERROR\]' || true)
row "error lines" "$errors"
