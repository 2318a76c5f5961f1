# The demonstration run whole in the sandbox, through demo-watch.sh as
# scripts/demo.sh runs it, on a clock sixty times faster: ten bans, each
# confirmed by ufw (the database file lists an address only after that), the
# sweeper's lifts and the destructor's; afterwards no deny rule remains and
# tavro.db, in the working directory, is empty. The run starts over the file
# that an interrupted run leaves (its first three bans, whose rules went with
# its sandbox): the file is set aside, and the run is as clean as a first one.
# The timeline ends with the destructor's last lift.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
cd "$work"
now=$(date +%s)
interrupted=$(printf '%s\n' "115.105.198.103-$((now - 6))" "236.74.255.81-$((now - 4))" \
    "171.186.205.41-$((now - 2))")
printf '%s\n' "$interrupted" >tavro.db
started=$SECONDS
"$TAVRO_DEMO_WATCH" --fast "$TAVRO_DEMO" >"$work/out" 2>&1 &
demo_pid=$!
# Every address that the file listed while the run went on.
: >"$work/confirmed"
while kill -0 "$demo_pid" 2>/dev/null; do
    if [ -s tavro.db ]; then
        sed 's/-.*//' tavro.db >>"$work/confirmed" || true
    fi
    sleep 0.02
done
status=0
wait "$demo_pid" || status=$?
elapsed=$((SECONDS - started))
[ "$status" -eq 0 ] || fail "the demonstration ended with status $status: $(cat "$work/out")"

bans=$(sed -n 's/^Ban //p' "$work/out")
[ "$(printf '%s\n' "$bans" | wc -l)" -eq 10 ] || fail "not ten bans: $(cat "$work/out")"
missing=$(comm -23 <(printf '%s\n' "$bans" | sort -u) <(sort -u "$work/confirmed"))
[ -z "$missing" ] || fail "never confirmed by ufw: $missing"
! grep '^\[ERROR\]' "$work/out" || fail "error lines in the run: $(cat "$work/out")"
expect_text "deny rules after the run" "" "$(deny_rules)"
left=$(iptables -S ufw-user-input | grep -c -- '-j DROP' || true)
[ "$left" -eq 0 ] || fail "DROP rules left in iptables: $(iptables -S ufw-user-input)"
[ -f tavro.db ] && [ ! -s tavro.db ] || fail "tavro.db is not empty after the run: $(cat tavro.db)"
aside=(tavro.db.interrupted-*)
[ -f "${aside[0]}" ] || fail "the interrupted run's file was not set aside: $(ls)"
expect_text "the file set aside" "$interrupted" "$(cat "${aside[0]}")"
grep -q "^tavro.db held 3 records of an earlier run that was interrupted; .* Set aside as ${aside[0]}; " \
    "$work/out" || fail "no line says the file was set aside: $(cat "$work/out")"
expect_text "the line under the heading" \
    "The sweeper lifts bans once a minute, so a one-minute ban lasts one to two minutes." \
    "$(sed -n '/^The deny rules in force are shown/{n;p}' "$work/out")"
expect_text "the timeline's last change" "deny rules in force: 0" \
    "$(grep '^    \[ *[0-9.]*s\] deny rules in force: ' "$work/out" | tail -n 1 | sed 's/^.*s\] //')"
summary=$(grep '^Deny rules seen during the run: ' "$work/out") || fail "no summary: $(cat "$work/out")"
expect_text "the watcher's count at the end" "left at the end: 0 listed by ufw, 0 in force." \
    "${summary##*; }"
seen=${summary#Deny rules seen during the run: }
figures "demo: bans 10, each confirmed by ufw; deny rules seen in force ${seen%%;*}, left 0;" \
    "error lines 0; run ${elapsed}s on the accelerated clock"
