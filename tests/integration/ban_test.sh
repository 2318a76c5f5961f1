# An IPv4 and an IPv6 ban through the manager: both rules in the firewall and
# both records in the database file while the manager lives; no rule and an
# empty file once it is destroyed.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
v4=203.0.113.7
v6=2001:db8::7

[ -z "$(deny_rules)" ] || fail "the sandbox starts with deny rules: $(deny_rules)"
start_host "$work/out" "$TAVRO_HOST" 60 "$db" ban "$v4" ban "$v6" wait
wait_for 20 "the bans" has_line_starting "$work/out" "waiting "

expect_text "ban results" "constructed
ban $v4 1
ban $v6 1
waiting" "$(without_times "$work/out")"
expect_text "deny rules while the bans are in force" "$(printf '%s\n' "$v4" "$v6" | sort)" \
    "$(deny_rules)"
expect_text "database file while the bans are in force" "$v4-T
$v6-T" "$(without_times "$db")"
iptables -S ufw-user-input | grep -qxF -- "-A ufw-user-input -s $v4/32 -j DROP" ||
    fail "no IPv4 DROP rule for $v4: $(iptables -S ufw-user-input)"
ip6tables -S ufw6-user-input | grep -qxF -- "-A ufw6-user-input -s $v6/128 -j DROP" ||
    fail "no IPv6 DROP rule for $v6: $(ip6tables -S ufw6-user-input)"
seen=$(deny_rules | wc -l)

release_host
wait "$host_pid" || fail "the host program ended with status $?: $(cat "$work/out")"
has_line_starting "$work/out" "destroyed " || fail "the host program did not finish: $(cat "$work/out")"
expect_text "deny rules after destruction" "" "$(deny_rules)"
[ -f "$db" ] && [ ! -s "$db" ] || fail "the database file is not empty after destruction: $(cat "$db")"
figures "ban: deny rules seen while in force $seen, after destruction 0"
