# Shared by the tests of the fleet's network (fleet_*_test.sh): the
# integration tests' library, the fleet's network (scripts/fleet-lib.sh), a
# listener on each host that the peer opens new TCP connections to, and the
# checks of a clean stop.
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
        ! grep '^\[ERROR\]' "$dir/host$n/log" || fail "error lines on host $n"
        expect_text "host $n's deny rules at the end" "" "$(fleet_host_call "$n" deny_rules)"
        expect_text "host $n's rules in force at the end" "" "$(fleet_host_call "$n" rules_in_force)"
        [ ! -s "$dir/host$n/bans.db" ] ||
            fail "host $n's ban file is not empty: $(od -c "$dir/host$n/bans.db" | head -n 5); its agent: $(cat "$dir/host$n/log")"
    done
}
