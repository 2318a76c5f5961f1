# Bans from two threads at once, as the header allows: ten bans, each
# confirmed, must give ten deny rules in ufw's list and ten DROP rules in
# iptables, and destruction must leave neither. ufw reads its rule files
# before it takes its lock, so two ufw commands at once lose or bring back
# rules unless the manager runs them one at a time.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db

start_host "$work/out" "$TAVRO_HOST" 60 "$db" threads 2 5 wait
wait_for 60 "the bans" has_line_starting "$work/out" "waiting "
expected=$(for t in 100 101; do for k in 1 2 3 4 5; do echo "198.51.$t.$k"; done; done | sort)
expect_text "confirmed bans" "$expected" \
    "$(awk '$1 == "ban" && $3 == 1 { print $2 }' "$work/out" | sort)"
expect_text "deny rules while the bans are in force" "$expected" "$(deny_rules)"
expect_text "iptables DROP rules while the bans are in force" "$expected" \
    "$(iptables -S ufw-user-input | sed -nE 's|^-A ufw-user-input -s ([0-9.]+)/32 -j DROP$|\1|p' | sort)"
release_host
wait "$host_pid" || fail "the host ended with status $?: $(cat "$work/out")"
expect_text "deny rules after destruction" "" "$(deny_rules)"
expect_text "iptables DROP rules after destruction" "" \
    "$(iptables -S ufw-user-input | grep -- '-j DROP' || true)"
figures "concurrent bans: 2 threads, 10 bans confirmed, 10 deny rules seen, 0 left"
