# Restart: a host process with two bans in force is killed with SIGKILL. The
# rules stay in force and the database file keeps both records; a new manager
# over the same file, on a clock sixty times faster, lifts them once they are
# as old as the ban length (two minutes: so that its first sweep, a minute
# after its start, must pass them over) and no later than one pause and one
# sweep after that, and the firewall is left with no deny rule.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
v4=203.0.113.8
v6=2001:db8::8
minutes=2
length=$((minutes * 60))

start_host "$work/first" "$TAVRO_HOST" "$minutes" "$db" ban "$v4" ban "$v6" sleep 3600
wait_for 20 "the bans" has_line_starting "$work/first" "ban $v6 "
kill -KILL "$host_pid"
wait "$host_pid" 2>/dev/null || true
expect_text "the killed host's results" "constructed
ban $v4 1
ban $v6 1" "$(without_times "$work/first")"
expect_text "deny rules after the kill" "$(printf '%s\n' "$v4" "$v6" | sort)" "$(deny_rules)"
expect_text "database file after the kill" "$v4-T
$v6-T" "$(without_times "$db")"
earliest_start=$(sed -E 's/.*-//' "$db" | sort -n | head -1)
latest_start=$(sed -E 's/.*-//' "$db" | sort -n | tail -1)

# The new manager reports the file once a second of its clock, for ten
# minutes at most; once it has reported the file empty it has nothing left to
# do, and it is stopped.
steps=()
for _ in $(seq 600); do
    steps+=(sleep 1 dump)
done
start_host "$work/second" "${fast_clock[@]}" "$TAVRO_HOST" "$minutes" "$db" "${steps[@]}"
emptied() { grep -s -A1 '^dump ' "$work/second" | grep -qx end; }
wait_for 60 "the reloaded bans to be lifted" emptied
# host_pid is the faketime wrapper; the host is its child.
pkill -KILL -P "$host_pid"
wait "$host_pid" 2>/dev/null || true

# "dump TIME" lines with the number of records that followed each.
awk '/^dump / { if (t != "") print t, n; t = $2; n = 0; next }
     /^end$/ { next }
     /^constructed / { next }
     { n++ }
     END { if (t != "") print t, n }' "$work/second" >"$work/dumps"
constructed=$(awk '/^constructed / { print $2 }' "$work/second")
first_lift=$(awk '$2 < 2 { print $1; exit }' "$work/dumps")
first_empty=$(awk '$2 == 0 { print $1; exit }' "$work/dumps")
grep -q '^\[ERROR\]' "$work/second" && fail "a lift failed: $(grep '^\[ERROR\]' "$work/second")"

# The first record left the file after its ban length...
age_at_first=$((first_lift - earliest_start))
[ "$age_at_first" -ge "$length" ] ||
    fail "a ban was lifted at an age of ${age_at_first}s, before the ban length of ${length}s"
# ...and both were gone at most one pause (60 s) and one sweep (two ufw
# calls, a fraction of a second each on the real clock, so up to a minute or
# two on this one) after it.
age_at_last=$((first_empty - latest_start))
[ "$age_at_last" -le $((length + 60 + 180)) ] ||
    fail "the bans were lifted at an age of ${age_at_last}s, long after the ban length of ${length}s"
expect_text "deny rules after the new manager" "" "$(deny_rules)"
[ ! -s "$db" ] || fail "the database file is not empty: $(cat "$db")"
figures "restart: deny rules seen after SIGKILL 2, left 0; reloaded bans lifted at ages" \
    "${age_at_first}s to ${age_at_last}s for a ban length of ${length}s (accelerated clock," \
    "$((first_empty - constructed))s after the new manager's start)"
