# Unexpected answers from the real ufw: banning an address that is already
# banned ("Skipping adding existing rule", with " (v6)" for IPv6), and lifting
# a rule that someone deleted behind the manager's back ("Could not delete
# non-existent rule"). A ban that ufw does not confirm gives false and keeps
# its record, which is on file before the command runs. ufw keeps one rule
# for the twice-banned address, so it is deleted once, with the address's
# last record; the earlier record leaves without a command. A lift that ufw
# does not confirm drops its record, leaves the file alone and makes the
# sweeper print its error line.
#
# The first host bans on the real clock and ends without destroying its
# manager; the second reloads the file with a ban length of 0 on a fast clock,
# so its first sweep, a (fast) minute after its start, lifts every record.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
twice4=203.0.113.10 twice6=2001:db8::10
gone4=203.0.113.11 gone6=2001:db8::11
error_line='[ERROR] Unban is not done properly! '

start_host "$work/first" "$TAVRO_HOST" 60 "$db" \
    ban "$twice4" ban "$twice4" dump ban "$twice6" ban "$twice6" ban "$gone4" ban "$gone6" exit
wait "$host_pid" || fail "the first host ended with status $?: $(cat "$work/first")"
# Each ban is on file before its command runs, the unconfirmed second ban of
# twice4 too.
expect_text "results of the first host" "constructed
ban $twice4 1
ban $twice4 0
dump
$twice4-T
$twice4-T
end
ban $twice6 1
ban $twice6 0
ban $gone4 1
ban $gone6 1" "$(without_times "$work/first")"
expect_text "database file of the first host" "$twice4-T
$twice4-T
$twice6-T
$twice6-T
$gone4-T
$gone6-T" "$(without_times "$db")"
records=$(cat "$db")

ufw delete deny from "$gone4" to any >/dev/null
ufw delete deny from "$gone6" to any >/dev/null
expect_text "deny rules before the restart" "$(printf '%s\n' "$twice4" "$twice6" | sort)" \
    "$(deny_rules)"

start_host "$work/second" "${fast_clock[@]}" "$TAVRO_HOST" 0 "$db" wait dump
# One good lift for each twice-banned address, and a failed lift for each
# rule that was deleted behind the manager's back.
wait_for 60 "the two failed lifts" has_line "$work/second" "$error_line" 2
expect_text "deny rules after the sweep" "" "$(deny_rules)"
release_host
wait "$host_pid" || fail "the second host ended with status $?: $(cat "$work/second")"
# Failed lifts leave the file as the last good one wrote it: after the lift
# of twice6, the list held gone4 and gone6. The destructor, with an empty
# list, runs no command and empties it.
stale=$(printf '%s\n' "$records" | sed -n '5,6p')
expect_text "output of the second host" "constructed
waiting
$error_line
$error_line
dump
$stale
end
destroying
destroyed" "$(sed -E 's/^(constructed|waiting|dump|destroying|destroyed) [0-9]+$/\1/' "$work/second")"
[ -f "$db" ] && [ ! -s "$db" ] || fail "the database file is not empty at the end: $(cat "$db")"
figures "unexpected answers: bans refused 2, lifts refused 2, error lines 2, deny rules left 0"
