# Shared by the tests of the fleet's network (fleet_*_test.sh): the
# integration tests' library, the fleet's network (scripts/fleet-lib.sh), a
# listener on each host that the peer opens new TCP connections to, and the
# watch of hosts 2 and 3 for the moment a ban or a lift of host 1 reaches
# them, and the checks of a clean stop.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test-lib.sh"
# shellcheck source=scripts/fleet-lib.sh
. "$tavro_top/scripts/fleet-lib.sh"
port=8080

# Starts the listener of each host (its output in DIR/listenerN) and waits
# until each listens.
listeners_up()
{
    local dir=$1 n
    for n in "${fleet_hosts[@]}"; do
        ip netns exec "$(fleet_host_ns "$n")" "$TAVRO_PROBE" listen "$port" >"$dir/listener$n" 2>&1 &
    done
    for n in "${fleet_hosts[@]}"; do
        wait_for 10 "the listener of host $n" has_line "$dir/listener$n" listening
    done
}

# Brings the fleet's network up for a test in DIR, with bans of MINUTES:
# the hosts, the server, an agent on each (with CLOCK "fast", all on one
# accelerated clock: fleet_clock_start), and the listeners.
fleet_test_up()
{
    local dir=$1 minutes=$2 clock=${3-}
    fleet_network_up
    fleet_prepare "$dir" "$minutes"
    fleet_hosts_up "$dir"
    fleet_clock=()
    [ "$clock" != fast ] || fleet_clock_start "$dir/clock"
    fleet_start "$dir" "$TAVRO_FLEET" "${fleet_clock[@]}"
    listeners_up "$dir"
}

# Opens a new connection from SOURCE, an address of the peer, to host N
# within TIMEOUT ms; prints passed, dropped or the failure.
connection()
{
    local source=$1 n=$2 timeout=$3
    fleet_in_peer "$TAVRO_PROBE" connect --from "$source" "$(fleet_host_address "$n")" "$port" \
        "$timeout" || true
}

# Opens a new connection from SOURCE to host N and expects RESULT (passed or
# dropped); fails with WHEN otherwise. A drop is a second without an answer.
expect_connection()
{
    local source=$1 n=$2 expected=$3 when=$4 result timeout=5000
    [ "$expected" = passed ] || timeout=1000
    result=$(connection "$source" "$n" "$timeout")
    [ "$result" = "$expected" ] ||
        fail "$when: a new connection from $source to host $n: $result, expected $expected"
}

# Stops every agent and the server of DIR (fleet_stop), and fails unless
# each agent stopped cleanly with no error line, and left no deny rule, in
# ufw's list or in force, and no record in its ban file.
fleet_stop_clean()
{
    local dir=$1 n
    fleet_stop || fail "an agent did not stop cleanly: $(tail -n 5 "$dir"/host*/log)"
    for n in "${fleet_hosts[@]}"; do
        ! grep -E '^([0-9T:.-]+Z )?\[ERROR\]' "$dir/host$n/log" || fail "error lines on host $n"
        expect_text "host $n's deny rules at the end" "" "$(fleet_host_call "$n" deny_rules)"
        expect_text "host $n's rules in force at the end" "" "$(fleet_host_call "$n" rules_in_force)"
        [ ! -s "$dir/host$n/bans.db" ] ||
            fail "host $n's ban file is not empty: $(od -c "$dir/host$n/bans.db" | head -n 5); its agent: $(cat "$dir/host$n/log")"
    done
}

# The seconds from the moment A to the moment B (EPOCHREALTIME values).
seconds()
{
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'
}

# Opens new connections from SOURCE to host N one after the other until one
# is WANTED (dropped or passed), and writes the moment that attempt began
# (EPOCHREALTIME) to FILE: the rule came into force, or was gone, before it.
# A connection that passes takes a few milliseconds here, so 300 ms without
# an answer is a drop, but only once host N has the rule in force: before
# that it was a slow pass on a busy machine. While the rule is in force,
# each try waits 100 ms, the resolution of a pass's moment.
watch_for()
{
    local source=$1 n=$2 file=$3 wanted=$4 deadline=$((SECONDS + 20)) began result in_force
    local timeout=300
    [ "$wanted" = dropped ] || timeout=100
    while [ "$SECONDS" -lt "$deadline" ]; do
        began=$EPOCHREALTIME
        result=$(connection "$source" "$n" "$timeout")
        case $result in
        passed | dropped)
            if [ "$result" != "$wanted" ]; then
                [ "$result" = dropped ] || sleep 0.02
                continue
            fi
            in_force=$(fleet_host_call "$n" rules_in_force)
            if { [ "$wanted" = dropped ] && [ "$in_force" = "$source" ]; } ||
                { [ "$wanted" = passed ] && [ -z "$in_force" ]; }; then
                echo "$began" >"$file"
                return 0
            fi
            ;;
        *) echo "$result" >"$file"; return 1 ;;
        esac
    done
    echo "not $wanted after 20 s" >"$file"
    return 1
}

# Starts a watch_for of SOURCE's connections to hosts 2 and 3, in the
# background, until they are WANTED; their files are DIR/watchN.
watchers=()
watch_others()
{
    local dir=$1 source=$2 wanted=$3 n
    watchers=()
    for n in 2 3; do
        rm -f "$dir/watch$n"
        watch_for "$source" "$n" "$dir/watch$n" "$wanted" &
        watchers+=($!)
    done
}

# Waits for the watchers of watch_others and sets moment[N] to the moment
# each wrote and since[N] to the seconds from FROM to it; fails, naming
# WHAT, when one did not see it, or saw it more than LIMIT seconds after FROM
# (one ufw call plus one second).
declare -A moment=() since=()
watched()
{
    local dir=$1 from=$2 limit=$3 what=$4 watcher n
    for watcher in "${watchers[@]}"; do
        wait "$watcher" || true
    done
    for n in 2 3; do
        moment[$n]=$(cat "$dir/watch$n")
        [[ ${moment[$n]} =~ ^[0-9]+\.[0-9]+$ ]] ||
            fail "$what on host $n: never: ${moment[$n]}; host $n: $(cat "$dir/host$n/log")"
        since[$n]=$(seconds "$from" "${moment[$n]}")
        awk -v d="${since[$n]}" -v l="$limit" 'BEGIN { exit !(d <= l) }' ||
            fail "$what on host $n ${since[$n]} s after the answer, more than one ufw call plus one second ($limit s)"
    done
}

# Starts the watchers (watch_others DIR SOURCE WANTED), runs CMD... (a ban
# or a lift on host 1, which stands for one ufw call) and waits for them
# (watched), WHAT naming what they watch for. Sets answer to CMD's output,
# asked and answered to the moments it began and ended, call to its
# seconds, limit to one more, and moment[N] and since[N] as watched does.
watch_after()
{
    local dir=$1 source=$2 wanted=$3 what=$4
    shift 4
    watch_others "$dir" "$source" "$wanted"
    asked=$EPOCHREALTIME
    answer=$("$@") || fail "$what: the command on host 1 failed: $answer"
    answered=$EPOCHREALTIME
    call=$(seconds "$asked" "$answered")
    limit=$(awk -v u="$call" 'BEGIN { printf "%.3f", u + 1 }')
    watched "$dir" "$answered" "$limit" "$what"
}
