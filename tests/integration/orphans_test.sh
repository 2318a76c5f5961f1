# Orphaned rules: a host bans one address after another while its sweeper
# lifts them (ban length 0, on a clock 120 times faster, so a sweep comes
# every half second), and is killed with SIGKILL at a random moment, again and
# again over the same database file. Only the host is killed: the ufw it
# started goes on and finishes its command, as it would on a real host. Once
# that ufw has ended, every deny rule in force must be listed in the file,
# or no manager would ever lift it. At the end a new manager over the file is
# destroyed, and no deny rule may be left. A record written after the deny
# command instead of before it leaves rules that no record lists. Every
# other host lifts too (tests/kill_host.cpp), so kills come in lifts as well.
#
# TAVRO_ORPHAN_KILLS sets the number of kills (default 30), TAVRO_ORPHAN_SEED
# the random moments.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
kills=${TAVRO_ORPHAN_KILLS:-30}
seed=${TAVRO_ORPHAN_SEED:-$(( $(date +%s%N) % 32768 ))}
RANDOM=$seed

preload=
# The MT build: the host asks the time from two threads.
for f in /usr/lib/*/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1; do
    [ -f "$f" ] && preload=$f && break
done
[ -n "$preload" ] || fail "libfaketime is not installed"

# The addresses that the file lists, sorted.
records() { [ -f "$db" ] && sed -E 's/-[0-9]+$//' "$db" | sort || true; }
ufw_done() { ! pgrep -f 'ufw (delete deny|deny) from' >/dev/null; }

rules_seen=0 records_seen=0 orphans=0 offset=0
for kill_no in $(seq "$kills"); do
    # The host's clock goes on from where the last one stopped, so that the
    # reloaded records are as old as they would be on a real host.
    started=$(date +%s%N)
    mode=()
    [ $((kill_no % 2)) -eq 1 ] || mode=(lift)
    LD_PRELOAD=$preload FAKETIME="+$offset x120" \
        "$TAVRO_KILL_HOST" "$db" "$work/confirmed" "$kill_no" "${mode[@]}" >>"$work/host.log" 2>&1 &
    host=$!
    sleep "$((RANDOM % 2)).$((RANDOM % 10))$((RANDOM % 10))"
    kill -KILL "$host"
    wait "$host" 2>/dev/null || true
    offset=$((offset + ($(date +%s%N) - started) * 120 / 1000000000 + 1))
    # The killed host's ufw finishes its command.
    wait_for 60 "the killed host's ufw to end" ufw_done

    rules=$(deny_rules)
    listed=$(records)
    [ -z "$rules" ] || rules_seen=$((rules_seen + $(wc -l <<<"$rules")))
    [ -z "$listed" ] || records_seen=$((records_seen + $(wc -l <<<"$listed")))
    missing=$(comm -23 <(printf '%s\n' "$rules" | sed '/^$/d') <(printf '%s\n' "$listed" | sed '/^$/d' | sort -u))
    if [ -n "$missing" ]; then
        orphans=$((orphans + $(wc -l <<<"$missing")))
        echo "after kill $kill_no: deny rules that the file does not list: $(tr '\n' ' ' <<<"$missing")"
        # Lift them, so that each orphan is counted once.
        while read -r addr; do ufw delete deny from "$addr" to any >/dev/null; done <<<"$missing"
    fi
done

# A manager over the file, destroyed at once, lifts what the file lists.
"$TAVRO_HOST" 1000 "$db" >"$work/last" 2>&1 || fail "the last manager failed: $(cat "$work/last")"
left=$(deny_rules)
left_count=0
[ -z "$left" ] || left_count=$(wc -l <<<"$left")
figures "orphans: $kills kills, $rules_seen deny rules and $records_seen records seen after kills," \
    "$orphans orphaned rules, $left_count rules left after the last manager" \
    "($(grep -cv "^constructed$" "$work/confirmed") bans confirmed; seed $seed)"
[ "$orphans" -eq 0 ] || fail "$orphans deny rules were in force without a record"
expect_text "deny rules after the last manager" "" "$left"
[ ! -s "$db" ] || fail "the database file is not empty: $(cat "$db")"
