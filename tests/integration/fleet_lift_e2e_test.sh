# A lift end to end, with the real ufw, on the three hosts of the fleet's
# test network, as in fleet_e2e_test.sh, but on the real clock: a lift's
# time is the server's, which an agent reads through its clock's offset, and
# an accelerated clock runs away from any offset it measured.
#
# The peer's address is banned on host 1, and once hosts 2 and 3 drop its
# new connections, it is lifted there, through `tavro-fleet lift`, long
# before the ban's end. Its new connections to hosts 2 and 3 pass again
# within one ufw call plus one second of the lift's answer: the time from
# the answer to the first connection that passes is measured for each, and
# printed. The lift's own call on host 1 stands for one ufw call. Hosts 2
# and 3 each say whose ban they lifted; the peer's other address gets through
# all along. Once the agents are stopped, no host has a deny rule left, in
# ufw's list or in force, and no ban file lists a record.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)
minutes=10
banned=$fleet_peer_address
other=$fleet_peer_other_address

fleet_test_up "$work" "$minutes"

watch_after "$work" "$banned" dropped "the peer's new connections dropped after the ban" \
    fleet_ban "$work" "$TAVRO_FLEET" 1 "$banned"
declare -A drop_after=()
for n in 2 3; do
    drop_after[$n]=${since[$n]}
done
for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" dropped "while banned"
    expect_connection "$other" "$n" passed "while the peer's other address is banned"
done

watch_after "$work" "$banned" passed "the peer's new connections passed after the lift" \
    fleet_lift "$work" "$TAVRO_FLEET" 1 "$banned"
expect_text "the lift's answer" "lifted $banned here; the other hosts lift this host's bans of it; a log watcher that banned it here bans it again only after its own unban (fail2ban: fail2ban-client unban $banned, which also lifts)" "$answer"
for n in 2 3; do
    wait_for 5 "host $n's line of the lift" has_agent_line "$work/host$n/log" "lifted $banned from host1"
done
for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" passed "after the lift"
    expect_connection "$other" "$n" passed "after the lift"
    expect_text "host $n's rules in force after the lift" "" "$(fleet_host_call "$n" rules_in_force)"
done

fleet_stop_clean "$work"
figures "fleet lift end to end: banned on host 1, dropped on host 2 ${drop_after[2]} s and on" \
    "host 3 ${drop_after[3]} s after the ban's answer; the lift on host 1 answered in $call s" \
    "(one ufw call); new connections passed on host 2 ${since[2]} s and on host 3 ${since[3]} s" \
    "after its answer (limit $limit s)"
