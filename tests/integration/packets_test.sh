# Packets: a test host in a second namespace, joined to the sandbox by a veth
# pair, opens new TCP connections to a listener in the sandbox before, while
# and after the manager bans its address, over IPv4 and IPv6. ufw's
# before-rules accept ICMP and established connections ahead of any user
# rule, so only a new connection shows a ban; the sandbox's default incoming
# policy is allow, so what stops it is the deny rule. A second address of the
# same host, never banned, must get through all the time: the listener and
# the link are fine, only the banned source is shut out.
#
# Two more rows. The listener is one dual-stack socket, so it sees an IPv4
# peer as ::ffff:a.b.c.d, and that text is what the host bans: the rule must
# be the IPv4 one, or the peer's IPv4 packets would never meet it. And a
# connection opened before the ban still carries data after it, while a new
# one from the same address is dropped.
#
# Then the host lifts the three bans with `lift` (the IPv6 one spelled
# otherwise), and while it lives the three addresses get through again. It
# bans them once more, and its end lifts them.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
port=8080
# How long a connection may take before it counts as dropped, and how long
# one that should pass may take on a busy machine. A pass slower than drop_ms
# would count as a drop, but then the DROP rules' counters would stay at 0.
drop_ms=1000
pass_ms=5000
here4=203.0.113.1 banned4=203.0.113.2 other4=203.0.113.3 mapped4=203.0.113.4
here6=2001:db8::1 banned6=2001:db8::2 other6=2001:db8::3

test_host_up "$port"

# Counts the packets that ufw's DROP rule for ADDRESS has stopped.
drop_count()
{
    local tool=$1 chain=$2 address=$3
    "$tool" -L "$chain" -n -v -x | awk -v a="$address" '$3 == "DROP" && ($8 == a || $7 == a) { print $1 }'
}

for pair in "$banned4 $here4" "$other4 $here4" "$mapped4 $here4" "$banned6 $here6" \
    "$other6 $here6"; do
    # shellcheck disable=SC2086  # a pair is the source and the destination
    expect_connection $pair passed "before the ban"
done
# The text of the mapped peer, as the listener's accept gave it.
mapped=::ffff:$mapped4
has_line "$work/listener" "accepted $mapped" ||
    fail "the listener did not see $mapped4 as $mapped: $(cat "$work/listener")"

# A connection from the address about to be banned, open across the ban; it
# sends its line once the ban is in force.
mkfifo "$work/hold-input"
exec {hold_input}<>"$work/hold-input"
ip netns exec testhost "$TAVRO_PROBE" hold --from "$banned4" "$here4" "$port" "$pass_ms" \
    <&"$hold_input" >"$work/hold" 2>&1 &
hold_pid=$!
wait_for 10 "the open connection" has_line "$work/hold" connected

respelled6=2001:DB8:0:0::2
start_host "$work/out" "$TAVRO_HOST" 60 "$work/bans.db" ban "$banned4" ban "$banned6" \
    ban "$mapped" wait lift "$banned4" lift "$respelled6" lift "$mapped" wait \
    ban "$banned4" ban "$banned6" ban "$mapped" wait
# Succeeds once the host has printed its Nth "waiting".
waited() { [ "$(grep -c '^waiting ' "$work/out")" -ge "$1" ]; }
# New connections from the three banned addresses, side by side.
expect_banned_dropped()
{
    local probes=() pair probe
    for pair in "$banned4 $here4" "$mapped4 $here4" "$banned6 $here6"; do
        # shellcheck disable=SC2086  # a pair is the source and the destination
        expect_connection $pair dropped "$1" &
        probes+=($!)
    done
    for probe in "${probes[@]}"; do
        wait "$probe" || exit 1
    done
    dropped=$((dropped + ${#probes[@]}))
}
wait_for 20 "the bans" waited 1
expect_text "ban results" "constructed
ban $banned4 1
ban $banned6 1
ban $mapped 1
waiting" "$(without_times "$work/out")"

for pair in "$other4 $here4" "$other6 $here6"; do
    # shellcheck disable=SC2086  # a pair is the source and the destination
    expect_connection $pair passed "while the other address is banned"
done
expect_banned_dropped "while banned"
echo >&"$hold_input"
wait "$hold_pid" || true
expect_text "the connection open before the ban, after it" "connected
passed" "$(cat "$work/hold")"
expect_text "the deny rules while banned" "$(printf '%s\n' "$banned4" "$mapped4" "$banned6" | sort)" \
    "$(deny_rules)"
expect_text "the addresses on file" "$banned4
$banned6
$mapped4" "$(cut -d- -f1 "$work/bans.db")"
drops4=$(drop_count iptables ufw-user-input "$banned4")
drops_mapped=$(drop_count iptables ufw-user-input "$mapped4")
drops6=$(drop_count ip6tables ufw6-user-input "$banned6")
[ "${drops4:-0}" -gt 0 ] || fail "ufw's IPv4 DROP rule for $banned4 counted no packet: $(iptables -L ufw-user-input -n -v -x)"
[ "${drops_mapped:-0}" -gt 0 ] || fail "ufw's IPv4 DROP rule for $mapped4 counted no packet: $(iptables -L ufw-user-input -n -v -x)"
[ "${drops6:-0}" -gt 0 ] || fail "ufw's IPv6 DROP rule for $banned6 counted no packet: $(ip6tables -L ufw6-user-input -n -v -x)"

release_host
wait_for 20 "the lifts" waited 2
expect_text "lift results" "lift $banned4 lifted
lift $respelled6 lifted
lift $mapped lifted" "$(without_times "$work/out" | grep '^lift ')"
expect_text "deny rules after lift" "" "$(deny_rules)"
expect_text "the addresses on file after lift" "" "$(cut -d- -f1 "$work/bans.db")"
for pair in "$banned4 $here4" "$mapped4 $here4" "$banned6 $here6"; do
    # shellcheck disable=SC2086  # a pair is the source and the destination
    expect_connection $pair passed "after lift, the manager still running"
done

release_host
wait_for 20 "the second bans" waited 3
expect_banned_dropped "banned again"
release_host
wait "$host_pid" || fail "the host program ended with status $?: $(cat "$work/out")"
expect_text "deny rules after the lift" "" "$(deny_rules)"
for pair in "$banned4 $here4" "$mapped4 $here4" "$banned6 $here6"; do
    # shellcheck disable=SC2086  # a pair is the source and the destination
    expect_connection $pair passed "after the lift"
done
figures "packets: new connections passed $passed, dropped $dropped;" \
    "a connection open before the ban carried data after it;" \
    "packets stopped by the DROP rules: IPv4 $drops4, mapped $drops_mapped, IPv6 $drops6"
