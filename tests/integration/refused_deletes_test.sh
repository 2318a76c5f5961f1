# Deletes that the real ufw does not carry out keep their records, and a
# later sweep lifts them. Two refusals that this host's ufw gives:
# - ufw cannot write its rule files (/etc/ufw read-only here): it prints its
#   error on standard error, nothing on standard output, and the rule stays
#   in force. The records stay in the file, every sweep prints the error line
#   and tries again, and the first sweep after /etc/ufw is writable again
#   deletes the rules.
# - ufw is inactive: it answers "Rules updated" and only drops the rule from
#   its files. The record stays until the next sweep's delete, which ufw
#   answers "Could not delete non-existent rule": two error lines for each
#   address, and no more.
# (Another program holding the xtables lock refuses nothing here: iptables on
# nf_tables takes no such lock.)
#
# The first host of each part bans on the real clock and ends without
# destroying its manager; the second reloads the file with a ban length of 0
# on a fast clock, so that it sweeps about once a second, every record
# expired.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
v4=203.0.113.30 v6=2001:db8::30
both=$(printf '%s\n' "$v4" "$v6" | sort)
error_line='[ERROR] Unban is not done properly! '
errors() { grep -scxF -- "$error_line" "$1" || true; }
emptied() { [ -f "$db" ] && [ ! -s "$db" ]; }

start_host "$work/banning" "$TAVRO_HOST" 60 "$db" ban "$v4" ban "$v6" exit
wait "$host_pid" || fail "the banning host ended with status $?: $(cat "$work/banning")"
expect_text "deny rules after the bans" "$both" "$(deny_rules)"
records=$(cat "$db")

mount -o remount,bind,ro /etc/ufw
start_host "$work/refused" "${fast_clock[@]}" "$TAVRO_HOST" 0 "$db" wait
wait_for 60 "the first refused deletes" has_line "$work/refused" "$error_line" 2
expect_text "deny rules while ufw cannot write" "$both" "$(deny_rules)"
expect_text "database file while ufw cannot write" "$records" "$(cat "$db")"
mount -o remount,bind,rw /etc/ufw
wait_for 60 "the deletes once ufw can write" emptied
expect_text "deny rules after the sweep" "" "$(deny_rules)"
refused=$(errors "$work/refused")
release_host
wait "$host_pid" || fail "the refusing host ended with status $?: $(cat "$work/refused")"
[ "$(errors "$work/refused")" -eq "$refused" ] ||
    fail "error lines after the rules were deleted: $(cat "$work/refused")"

start_host "$work/banning2" "$TAVRO_HOST" 60 "$db" ban "$v4" ban "$v6" exit
wait "$host_pid" || fail "the second banning host ended with status $?: $(cat "$work/banning2")"
ufw disable >/dev/null
start_host "$work/inactive" "${fast_clock[@]}" "$TAVRO_HOST" 0 "$db" wait
wait_for 60 "the deletes of the inactive ufw" has_line "$work/inactive" "$error_line" 4
# A few more sweeps: each record was tried twice, and is gone.
sleep 3
[ "$(errors "$work/inactive")" -eq 4 ] ||
    fail "not two tries for each record: $(cat "$work/inactive")"
release_host
wait "$host_pid" || fail "the host of the inactive ufw ended with status $?: $(cat "$work/inactive")"
emptied || fail "the database file is not empty at the end: $(cat "$db")"
ufw enable >/dev/null
expect_text "deny rules once ufw is active again" "" "$(deny_rules)"
figures "refused deletes: ufw unable to write, $refused error lines for 2 records, then" \
    "deleted by the next sweep; an inactive ufw, 4 error lines for 2 records; deny rules left 0"
