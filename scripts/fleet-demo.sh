#!/usr/bin/env bash
# The fleet demonstration: a message server and three hosts, each with the
# fleet agent and a firewall of its own, in the firewall sandbox
# (scripts/sandbox.sh). It bans an address on host 1 and shows each host's
# deny rules as they change: the ban reaches hosts 2 and 3 within about a
# second, and each host lifts it once its two minutes are up, at its next
# sweep. It installs what is missing with apt-get and builds the agent first.
#
#   scripts/fleet-demo.sh [--fast]
#
# --fast runs the agents on a clock sixty times faster (libfaketime): the
#        run takes some ten seconds instead of about two minutes; the
#        firewall commands and the server are real.
#
# The sandbox needs root: it is started with sudo when you are not root. The
# firewall of this machine is never touched, and no packet leaves the
# sandbox: the hosts and the server talk over veth links of their own. The
# run's files are in the sandbox's private /dev/shm, so an interrupted run
# (Ctrl-C) leaves nothing behind.
set -euo pipefail
# shellcheck source=scripts/fleet-lib.sh
. "$(dirname "$0")/fleet-lib.sh"

# The fleet's ban length, and the address banned on host 1 (a documentation
# address: only a rule is made for it, no packet is sent to it).
minutes=2
address=203.0.113.7

# The run itself, inside the sandbox: "fleet-demo.sh --in-sandbox FAST
# AGENT", FAST true or false, as this script starts it below (and as the
# fleet demonstration's test does).
in_sandbox()
{
    local fast=$1 agent=$2 work clock=() speed="" poll=0.5
    work=$(mktemp -d /dev/shm/tavro-fleet-demo.XXXXXX)
    fleet_network_up
    fleet_prepare "$work" "$minutes"
    fleet_hosts_up "$work"
    if $fast; then
        fleet_clock_start "$work/clock"
        clock=("${fleet_clock[@]}")
        speed=" (the agents' clock runs sixty times faster)"
        poll=0.05
    fi
    echo "Starting the message server and the agents of host1, host2 and host3."
    fleet_start "$work" "$agent" "${clock[@]}"
    echo "Each host's deny rules in force are shown as they change, with the seconds since the start$speed."
    echo "A ban lasts $minutes minutes; each host's sweeper lifts bans once a minute."

    local started answer n rules now deadline lifted
    local -A shown=() had=()
    # Prints each host's rules in force that differ from those shown last,
    # and counts the hosts that had the ban and have lifted it.
    show_changes()
    {
        now=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", b - a }')
        lifted=0
        for n in "${fleet_hosts[@]}"; do
            rules=$(fleet_host_call "$n" rules_in_force | tr '\n' ' ')
            rules=${rules% }
            if [ "${shown[$n]-unseen}" != "$rules" ]; then
                echo "    [${now}s] host$n: deny rules in force: ${rules:-none}"
                shown[$n]=$rules
            fi
            [ -z "$rules" ] || had[$n]=1
            if [ -z "$rules" ] && [ -n "${had[$n]-}" ]; then
                lifted=$((lifted + 1))
            fi
        done
    }
    started=$EPOCHREALTIME
    show_changes
    answer=$(fleet_ban "$work" "$agent" 1 "$address") || true
    now=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", b - a }')
    echo "    [${now}s] host1: tavro-fleet ban $address: $answer"
    # Real seconds: the ban's length on the agents' clock, a sweep and ufw.
    if $fast; then deadline=$((minutes + 10)); else deadline=$((minutes * 60 + 120)); fi
    deadline=$((SECONDS + deadline))
    while :; do
        show_changes
        [ "$lifted" -lt "${#fleet_hosts[@]}" ] || break
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "Not every host had the ban and lifted it in time; the agents' output follows."
            for n in "${fleet_hosts[@]}"; do
                sed "s/^/    host$n: /" "$work/host$n/log"
            done
            fleet_stop || true
            return 1
        fi
        sleep "$poll"
    done
    echo "All three hosts had the ban and have lifted it. Stopping the agents."
    fleet_stop
    for n in "${fleet_hosts[@]}"; do
        echo "host$n at the end: $(fleet_host_call "$n" deny_rules | wc -l) deny rules listed by ufw," \
            "ban file: $(wc -l <"$work/host$n/bans.db") records"
    done
}

if [ "${1-}" = --in-sandbox ]; then
    shift
    in_sandbox "$@"
    exit
fi

fast=false
for arg in "$@"; do
    case $arg in
    --fast) fast=true ;;
    *)
        usage >&2
        exit 2
        ;;
    esac
done
lists=("$tavro_top"/scripts/packages-{build,sandbox,fleet})
if $fast; then
    lists+=("$tavro_top/scripts/packages-faketime")
fi
install_missing "${lists[@]}"
# The fleet is on by default only where the engine's client was found when
# the build directory was first configured, maybe before it was installed.
(cd "$tavro_top" && cmake --preset lib -DTAVRO_FLEET=ON >/dev/null)
build_preset lib --target tavro-fleet
echo "Running the fleet demonstration in the firewall sandbox."
as_root "$tavro_top/scripts/sandbox.sh" bash "$tavro_top/scripts/fleet-demo.sh" --in-sandbox "$fast" \
    "$(preset_dir lib)/fleet/tavro-fleet"
