# The manager on the nftables path (tests/host.cpp --nftables) against the
# kernel, in the sandbox's own network namespace:
# - a batch of bans, hostile texts among them, gets one result per text and
#   one rewrite of the ban file; the banned addresses are elements with the
#   ban length (and less than a second more) as their timeouts; while no
#   packet flows, the rest of the ruleset (ufw's tables, a dummy table with
#   sets and a chain named as the library's) stays byte for byte as it was;
# - over a veth pair to a second namespace: new TCP connections from the
#   banned IPv4, IPv6 and IPv4-mapped addresses are dropped, those of other
#   addresses pass; a batch of lifts (one rewrite) lets them through again;
#   the destructor takes the rest out of force and empties the file;
# - an element's timeout ends a ban with no manager running (a ban made
#   elsewhere 57 s ago, of 1 minute), while the file still lists it for the
#   next manager, which lifts it;
# - a repeated ban extends the element, an earlier one never shortens it,
#   and a lift of the later ban puts the element back with the earlier
#   ban's time;
# - a file reloaded after the table was removed puts its elements back, in
#   one transaction;
# - a batch of 1,000 bans is one transaction and one rewrite, and so is the
#   stop that lifts them.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
nft_host=$TAVRO_NFT_HOST
port=8080
drop_ms=1000
pass_ms=5000
here4=203.0.113.1 banned4=203.0.113.2 other4=203.0.113.3 mapped4=203.0.113.4
here6=2001:db8::1 banned6=2001:db8::2 other6=2001:db8::3

# The ruleset without the library's table; more arguments go to nft.
others()
{
    nft "$@" list ruleset 2>/dev/null | awk '/^table inet tavro \{$/ { skip = 1; next }
                                 skip && /^\}$/ { skip = 0; next }
                                 !skip'
}
# The elements in force, "ADDRESS TIMEOUT_MS EXPIRES_MS" a line.
elements() { "$nft_host" list; }
in_force() { elements | awk -v a="$1" '$1 == a { found = 1 } END { exit !found }'; }
not_in_force() { ! in_force "$1"; }
expires_of() { elements | awk -v a="$1" '$1 == a { print $3 }'; }
# Fails unless ADDRESS has between LOW and HIGH ms left.
expect_left()
{
    local address=$1 low=$2 high=$3 label=$4 left
    left=$(expires_of "$address")
    [ -n "$left" ] && [ "$left" -ge "$low" ] && [ "$left" -le "$high" ] ||
        fail "$label: $address has '$left' ms left, not $low to $high"
}
# Runs the manager's host on the nftables path with a ban length of 1
# minute over $db; its lines without their times go to standard output.
manager()
{
    local out
    out=$("$TAVRO_HOST" --nftables 1 "$db" "$@" 2>&1) || fail "the host failed: $out"
    sed -E 's/ [0-9]+$//' <<<"$out"
}

! nft list tables | grep -qx 'table inet tavro' || fail "the sandbox has a table inet tavro already"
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
exact_before=$(others)
stateless_before=$(others -s)

# A batch with hostile texts among the bans, while no packet flows.
# shellcheck disable=SC2016  # a command substitution that must not expand
start_host "$work/first" "$TAVRO_HOST" --nftables 1 "$db" bans 9 "$banned4" \
    "203.0.113.50; nft flush ruleset" "$banned6" '$(touch /run/PWNED)' "::ffff:$mapped4" \
    "203.0.113.0/24" "2001:db8::9%lo" "" "$banned4" rewrites wait liftall 3 "$banned4" \
    "2001:DB8:0::2" 192.0.2.99 rewrites wait
wait_for 10 "the first batch" has_line_starting "$work/first" waiting
expect_text "one result per text of the batch, one rewrite" "constructed
ban $banned4 1
ban 203.0.113.50; nft flush ruleset 0
ban $banned6 1
ban \$(touch /run/PWNED) 0
ban ::ffff:$mapped4 1
ban 203.0.113.0/24 0
ban 2001:db8::9%lo 0
ban  0
ban $banned4 1
rewrites 1
waiting" "$(sed -E 's/ [0-9]+$//' "$work/first")"
[ ! -e /run/PWNED ] || fail "a hostile text ran a command"
expect_text "the file lists the bans" "$banned4-T
$banned6-T
$mapped4-T
$banned4-T" "$(without_times "$db")"
expect_text "the elements in force, each for a minute and less than a second more" \
    "$(printf '%s\n' "$banned4" "$mapped4" "$banned6")" \
    "$(elements | awk '$2 > 59000 && $2 <= 61000 && $3 > 55000 { print $1 }')"
expect_text "the rest of the ruleset, byte for byte" "$exact_before" "$(others)"

test_host_up "$port"
expect_connection "$banned4" "$here4" dropped "banned"
expect_connection "$mapped4" "$here4" dropped "banned as a mapped address"
expect_connection "$banned6" "$here6" dropped "banned"
expect_connection "$other4" "$here4" passed "never banned"
expect_connection "$other6" "$here6" passed "never banned"

# A batch of lifts: the two records of banned4 and banned6 (spelled
# otherwise), and an address not held.
release_host
waited_twice() { [ "$(grep -c '^waiting ' "$work/first")" -ge 2 ]; }
wait_for 10 "the batch of lifts" waited_twice
expect_text "one outcome per address, one rewrite" "lift $banned4 lifted
lift 2001:DB8:0::2 lifted
lift 192.0.2.99 not_held
rewrites 1" "$(sed -E 's/ [0-9]+$//' "$work/first" | sed -n '/^lift /,/^rewrites/p' | tail -4)"
expect_text "the elements after the lifts" "$mapped4" "$(elements | awk '{ print $1 }')"
expect_connection "$banned4" "$here4" passed "lifted"
expect_connection "$banned6" "$here6" passed "lifted"
expect_connection "$mapped4" "$here4" dropped "still banned"
release_host
wait "$host_pid" || fail "the first host ended with status $?: $(cat "$work/first")"
expect_text "the elements after the destructor" "" "$(elements)"
[ -f "$db" ] && [ ! -s "$db" ] || fail "the file is not empty after the destructor: $(cat "$db")"
expect_connection "$mapped4" "$here4" passed "after the destructor"

# A ban made elsewhere 57 s ago, of 1 minute: its element ends it some 4 s
# from now, no manager running; the file still lists it.
started=$(date +%s%N)
expect_text "a ban made elsewhere" "ban $banned4 1" \
    "$(manager since "$banned4" $(($(date +%s) - 57)) exit | grep -v '^constructed')"
expect_left "$banned4" 2000 4000 "a ban of 1 minute made 57 s ago"
expect_connection "$banned4" "$here4" dropped "within a ban that began elsewhere"
wait_for 10 "the element's end" not_in_force "$banned4"
ended=$((($(date +%s%N) - started) / 1000000))
expect_connection "$banned4" "$here4" passed "after the element's timeout, no manager running"
expect_text "the file after the element's end" "$banned4-T" "$(without_times "$db")"
# The next manager reloads it expired: nothing to put back; its destructor
# lifts it (the element is gone, which is no rule in force).
manager destroy >/dev/null
expect_text "the elements after the next manager" "" "$(elements)"
[ ! -s "$db" ] || fail "the next manager left the expired record: $(cat "$db")"

# A repeated ban extends the element, an earlier ban never shortens it, and
# a lift of the later ban puts the element back with the earlier one's time.
now=$(date +%s)
manager since "$banned6" $((now - 57)) rewrites exit >"$work/repeat"
expect_left "$banned6" 2000 4000 "a ban made 57 s ago"
manager ban "$banned6" since "$banned6" $((now - 50)) exit >>"$work/repeat"
expect_left "$banned6" 55000 61000 "repeated now, then with one made 50 s ago"
manager lift-after "$banned6" $((now - 20)) exit >>"$work/repeat"
expect_left "$banned6" 5000 11000 "after the lift of the ban made now, with one made 50 s ago left"
expect_text "the repeated bans and the lift" "constructed
ban $banned6 1
rewrites 1
constructed
ban $banned6 1
ban $banned6 1
constructed
lift $banned6 lifted" "$(cat "$work/repeat")"
expect_text "the records left" "$banned6-T
$banned6-T" "$(without_times "$db")"
manager destroy >/dev/null
expect_text "the elements after the repeated bans" "" "$(elements)"

# A reload after the table was removed puts the elements back, in one
# transaction beside the one that makes the table.
manager bans 3 "$banned4" "$banned6" "$other4" exit >/dev/null
nft delete table inet tavro
stdbuf -oL nft monitor >"$work/monitor" 2>&1 &
monitor_pid=$!
sleep 0.5
manager wait exit </dev/null >/dev/null
expect_text "the reloaded elements, each for up to a minute and a second" \
    "$(printf '%s\n' "$banned4" "$other4" "$banned6")" \
    "$(elements | awk '$2 > 55000 && $2 <= 61000 { print $1 }')"
manager destroy >/dev/null

# A batch of 1,000 and the stop that lifts them: one transaction and one
# rewrite each.
manager time many 1000 0 rewrites time destroy rewrites >"$work/many"
sleep 0.5
kill "$monitor_pid"
wait "$monitor_pid" || true
generations=$(sed -nE 's/^# new generation [0-9]+ by process ([0-9]+) \(tavro-test-host\)$/\1/p' \
    "$work/monitor" | uniq -c | awk '{ print $1 }' | paste -sd' ')
# The first host opens the table and reloads; the second opens, reloads and
# stops; the third opens, bans the batch and stops (its file is empty).
expect_text "the generations of each host" "2 3 3" "$generations"
expect_text "the batch of 1,000 and its stop" "many 1000
rewrites 1
destroying
destroyed
rewrites 1" "$(grep -Ev '^(constructed|took)' "$work/many")"
expect_text "the elements at the end" "" "$(elements)"
many_s=$(sed -n 's/^took //p' "$work/many" | head -1)
stop_s=$(sed -n 's/^took //p' "$work/many" | tail -1)

nft delete table inet tavro
expect_text "the rest of the ruleset after it all, without counters" "$stateless_before" "$(others -s)"
figures "nft manager: new connections passed $passed, dropped $dropped; a ban ended by its" \
    "timeout ${ended} ms after it was applied, no manager running; a batch of 1,000 bans" \
    "${many_s}s, its stop ${stop_s}s"
