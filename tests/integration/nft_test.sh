# The nftables path (nft_set.h) against the kernel, in the sandbox's own
# network namespace, through the host program tests/nft_host.cpp (one batch
# a run, each run opening the table as the library does):
# - while no packet flows (only the loopback is up): the library's table is
#   made on first use, with its two sets and its chain; a text that is no
#   address is refused; bans are added, listed and removed in batches, a
#   removal of an address not in force among them (done, as no rule of it
#   is in force); and the rest of the ruleset, ufw's tables and a dummy
#   table with sets and a chain named as the library's, stays byte for
#   byte as it was, counters too;
# - over a veth pair to a second namespace: new TCP connections from banned
#   IPv4, IPv6 and IPv4-mapped addresses are dropped, those of other
#   addresses of the same host pass, a connection opened before the ban is
#   cut by it, and after the removals all pass again;
# - an element's timeout ends its ban with no process running; a second add
#   of an element sets its timeout anew, so a repeated ban outlasts the first;
# - a batch of 1,000 adds is one transaction (one new ruleset generation
#   beside the one of opening the table), timed; so is a batch of removals;
# - a table removed behind the library's back is put back by the next batch;
#   a batch that the kernel refuses in part gets one result per address;
# - at the end the rest of the ruleset is as it was but for its counters.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
host=$TAVRO_NFT_HOST
port=8080
drop_ms=1000
pass_ms=5000
here4=203.0.113.1 banned4=203.0.113.2 other4=203.0.113.3 mapped4=203.0.113.4
here6=2001:db8::1 banned6=2001:db8::2 other6=2001:db8::3

# The ruleset without the library's table; more arguments go to nft
# (-s: without counters).
others()
{
    # nft warns on standard error that iptables-nft manages ufw's tables.
    nft "$@" list ruleset 2>/dev/null | awk '/^table inet tavro \{$/ { skip = 1; next }
                                 skip && /^\}$/ { skip = 0; next }
                                 !skip'
}

# The elements in force, "ADDRESS TIMEOUT_MS EXPIRES_MS" a line.
elements() { "$host" list; }
# Whether ADDRESS is in force.
in_force() { elements | awk -v a="$1" '$1 == a { found = 1 } END { exit !found }'; }
not_in_force() { ! in_force "$1"; }
# The EXPIRES_MS of ADDRESS, empty when it is not in force.
expires_of() { elements | awk -v a="$1" '$1 == a { print $3 }'; }

# Runs the host program and expects its lines but "took" to be EXPECTED.
expect_host()
{
    local label=$1 expected=$2 out
    shift 2
    out=$("$host" "$@" 2>&1) || true
    expect_text "$label" "$expected" "$(grep -v '^took ' <<<"$out")"
}

! nft list tables | grep -qx 'table inet tavro' || fail "the sandbox has a table inet tavro already"

# A table of another program, with sets and a chain of the library's names,
# elements and a rule that no packet of this test meets.
nft -f - <<'EOF' || fail "cannot make the dummy table"
table inet other {
	set ban4 { type ipv4_addr; elements = { 198.51.100.7 } }
	set ban6 { type ipv6_addr; flags timeout; }
	chain input {
		type filter hook input priority 5; policy accept;
		ip saddr @ban4 counter drop
	}
}
EOF

# No interface but the loopback yet, so no packet flows (the kernel's own
# IPv6 chatter on a new link would move ufw's counters): the rest of the
# ruleset, counters and all, must come out of the library's runs as it went
# in. A table made, a text refused, bans added, listed and removed.
exact_before=$(others)
stateless_before=$(others -s)
expect_host "a text that is no address" \
    "192.0.2.1 }; flush ruleset refused: not an address literal" \
    add 60000 "192.0.2.1 }; flush ruleset"
expect_text "the table as made" "table inet tavro {
	set ban4 {
		type ipv4_addr
		flags timeout
	}

	set ban6 {
		type ipv6_addr
		flags timeout
	}

	chain input {
		type filter hook input priority filter - 10; policy accept;
		ip saddr @ban4 counter drop
		ip6 saddr @ban6 counter drop
	}
}" "$(nft -s list table inet tavro)"
expect_host "the bans" "$banned4 done
$banned6 done
::ffff:$mapped4 done" add 60000 "$banned4" "$banned6" "::ffff:$mapped4"
expect_text "the elements in force" "$(printf '%s\n' "$banned4" "$mapped4" "$banned6")" \
    "$(elements | awk '$2 == 60000 && $3 > 50000 && $3 <= 60000 { print $1 }')"
expect_host "removals, one of an address not in force" "$banned4 done
192.0.2.77 done
$banned6 done
::ffff:$mapped4 done" remove "$banned4" 192.0.2.77 "$banned6" "::ffff:$mapped4"
expect_text "the elements in force after the removals" "" "$(elements)"
expect_text "the rest of the ruleset, byte for byte" "$exact_before" "$(others)"

test_host_up "$port"
# The banned addresses' connections (DROPPED: passed or dropped), and the
# others' (always passed).
expect_connections()
{
    local expected=$1 when=$2
    expect_connection "$banned4" "$here4" "$expected" "$when"
    expect_connection "$mapped4" "$here4" "$expected" "$when"
    expect_connection "$banned6" "$here6" "$expected" "$when"
    expect_connection "$other4" "$here4" passed "$when"
    expect_connection "$other6" "$here6" passed "$when"
}
expect_connections passed "before the ban"

# A connection from the address about to be banned, open across the ban.
mkfifo "$work/hold-input"
exec {hold_input}<>"$work/hold-input"
ip netns exec testhost "$TAVRO_PROBE" hold --from "$banned4" "$here4" "$port" "$drop_ms" \
    <&"$hold_input" >"$work/hold" 2>&1 &
hold_pid=$!
wait_for 10 "the open connection" has_line "$work/hold" connected

expect_host "the bans" "$banned4 done
$banned6 done
::ffff:$mapped4 done" add 60000 "$banned4" "$banned6" "::ffff:$mapped4"
expect_connections dropped "while banned"
echo >&"$hold_input"
wait "$hold_pid" || true
expect_text "the connection open before the ban, after it" "connected
dropped" "$(cat "$work/hold")"
counted=$(nft list chain inet tavro input |
    sed -nE 's/.* saddr @ban[46] counter packets ([0-9]+) .*/\1/p' | paste -sd' ')
[[ $counted =~ ^[1-9][0-9]*\ [1-9][0-9]*$ ]] ||
    fail "the drop rules counted no packet (IPv4 and IPv6): $counted"

expect_host "the removals" "$banned4 done
$banned6 done
::ffff:$mapped4 done" remove "$banned4" "$banned6" "::ffff:$mapped4"
expect_text "the elements in force after the removals" "" "$(elements)"
expect_connections passed "after the removals"

# An element's timeout ends its ban, no process running.
started=$(date +%s%N)
expect_host "a ban of 3 s" "$banned4 done" add 3000 "$banned4"
expect_connection "$banned4" "$here4" dropped "within a ban of 3 s"
wait_for 10 "the 3 s ban's end" not_in_force "$banned4"
ended=$((($(date +%s%N) - started) / 1000000))
[ "$ended" -ge 3000 ] || fail "a ban of 3 s ended after $ended ms"
expect_connection "$banned4" "$here4" passed "after a ban of 3 s ended by its timeout"

# A repeated ban: 3 s, then 2 s later 4 s more, which outlasts the first.
expect_host "the first ban" "$banned6 done" add 3000 "$banned6"
sleep 2
expect_host "the repeated ban" "$banned6 done" add 4000 "$banned6"
sleep 2  # the first ban would have ended a second ago
left=$(expires_of "$banned6")
[ -n "$left" ] && [ "$left" -gt 1000 ] && [ "$left" -le 2000 ] ||
    fail "4 s after the first ban of 3 s, the repeated one of 4 s has '$left' ms left"
expect_connection "$banned6" "$here6" dropped "after the first ban's end, within the repeated one"
wait_for 10 "the repeated ban's end" not_in_force "$banned6"
expect_connection "$banned6" "$here6" passed "after the repeated ban"
# An add sets the timeout given, a shorter one too: the caller gives the
# longest of an address's bans.
expect_host "a ban of 60 s" "$banned4 done" add 60000 "$banned4"
expect_host "then 2 s" "$banned4 done" add 2000 "$banned4"
left=$(expires_of "$banned4")
[ -n "$left" ] && [ "$left" -le 2000 ] || fail "an add of 2 s after one of 60 s left $left ms"
wait_for 10 "the 2 s ban's end" not_in_force "$banned4"

# Batches of 1,000: one transaction each, beside the one of opening the
# table. nft monitor prints a line per new generation of the ruleset, with
# the process that made it (its number outside the sandbox's process
# namespace): three runs, each with two.
# Line buffered, lest the kill below lose its last lines.
stdbuf -oL nft monitor >"$work/monitor" 2>&1 &
monitor_pid=$!
sleep 0.5
"$host" many add 1000 600000 >"$work/adds" || fail "a batch of 1,000 adds: $(cat "$work/adds")"
"$host" many add 1000 600000 >"$work/again" || fail "the same 1,000 again: $(cat "$work/again")"
"$host" many remove 1000 0 >"$work/removes" || fail "a batch of 1,000 removals: $(cat "$work/removes")"
sleep 0.5
kill "$monitor_pid"
wait "$monitor_pid" || true
generations=$(sed -nE 's/^# new generation [0-9]+ by process ([0-9]+) \(tavro-nft-host\)$/\1/p' \
    "$work/monitor" | uniq -c | awk '{ print $1 }' | paste -sd' ')
[ "$generations" = "2 2 2" ] ||
    fail "the generations of three runs of a batch of 1,000, by run: '$generations', not 2 each: $(grep '^# new' "$work/monitor")"
# The two runs of adds made each element once with its timeout (and once
# for a second, and deleted it).
count=$(grep -c '^add element inet tavro ban4 { 198\.18\.[0-9.]* timeout 10m expires [0-9ms]* }$' \
    "$work/monitor" || true)
[ "$count" -eq 2000 ] || fail "the batches of adds made $count elements with their timeouts, not 2,000"
expect_text "the elements in force after the removals" "" "$(elements)"
add_s=$(sed -n 's/^took //p' "$work/adds")
again_s=$(sed -n 's/^took //p' "$work/again")
remove_s=$(sed -n 's/^took //p' "$work/removes")

# The table removed behind the library's back (a flush of the ruleset):
# the next batch puts it back and goes through.
nft delete table inet tavro
expect_host "a ban after the table was removed" "$banned4 done" add 60000 "$banned4"
in_force "$banned4" || fail "the ban after the table was removed is not in force"
expect_connection "$banned4" "$here4" dropped "banned after the table was put back"
expect_host "its removal" "$banned4 done" remove "$banned4"

# A table that cannot be put right (its IPv6 set holds IPv4 addresses):
# the batch fails, and each address then gets its own result.
start_host "$work/held" "$host" --hold add 60000 "$banned4" "$banned6" "$other4"
wait_for 10 "the host to open the table" has_line "$work/held" opened
nft -f - <<'EOF'
delete table inet tavro
table inet tavro {
	set ban4 { type ipv4_addr; flags timeout; }
	set ban6 { type ipv4_addr; flags timeout; }
}
EOF
release_host
wait "$host_pid" && fail "a batch with a refused address succeeded: $(cat "$work/held")"
expect_text "one result per address of a refused batch" "opened
$banned4 done
$banned6 failed
$other4 done" "$(grep -v '^took ' "$work/held" | sed -E 's/^([^ ]+ failed): .*/\1/')"
nft delete table inet tavro

expect_text "the rest of the ruleset after it all, without counters" "$stateless_before" "$(others -s)"
figures "nft: new connections passed $passed, dropped $dropped; a connection open before" \
    "the ban was cut; a 3 s ban ended by its timeout, seen ${ended} ms after the call;" \
    "one batch of 1,000 adds ${add_s}s (again ${again_s}s), 1,000 removals ${remove_s}s"
