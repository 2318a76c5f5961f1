# The log watchers' adapters (fleet/adapters/) with the real programs, on the
# fleet's test network (scripts/fleet-lib.sh): three hosts, each with its
# agent and a ufw of its own, and a peer that opens new TCP connections to
# each.
#
# fail2ban on host 1 watches a log file that this test writes, with its own
# sshd filter, the shipped jail and the shipped action. After maxretry
# "Failed password" lines from the peer, the peer's new connections to all
# three hosts are dropped. fail2ban's unbanip lifts it on all three; a
# second ban stays on all three through fail2ban's stop (its flush).
#
# sshguard on host 2, fed the same lines in a file given to it (its own
# parser), blocks the peer through the shipped backend on all three hosts;
# its release and its stop leave the ban in force. Run again with a /24
# block size, it asks for a prefix, which the backend refuses: no host gets
# a rule.
#
# Neither program adds a firewall rule of its own: each host's iptables and
# ip6tables rules differ from those before the watchers only by ufw's rules of
# the fleet's bans. Both run with private configuration, state and sockets
# in this test's directory, and sshguard's fixed /etc/sshguard is a private
# bind mount. The delay from the triggering line to the rule in force on
# each host is printed, beside the watcher's own part: from the line to its
# call of tavro-fleet.
# shellcheck source=tests/integration/fleet-test-lib.sh
. "$(dirname "$0")/fleet-test-lib.sh"
work=$(mktemp -d /dev/shm/tavro-fleet-test.XXXXXX)
adapters=$tavro_top/fleet/adapters
# No ban ends on its own during the test.
minutes=10
banned=$fleet_peer_address
other=$fleet_peer_other_address
# An address that the sshguard of a /24 block size asks a prefix for.
prefixed=198.18.0.102

fleet_network_up
fleet_prepare "$work" "$minutes"
fleet_hosts_up "$work"
fleet_start "$work" "$TAVRO_FLEET"
listeners_up "$work"

# tavro-fleet as the watchers call it, each call's moment and arguments
# written to $work/calls first.
cat >"$work/tavro-fleet" <<SCRIPT
#!/bin/bash
echo "\$EPOCHREALTIME \$*" >>"$work/calls"
exec "$TAVRO_FLEET" "\$@"
SCRIPT
chmod +x "$work/tavro-fleet"
touch "$work/calls"

# Host N's firewall rules, without counters: iptables' and ip6tables', and
# nftables' list of tables where nft is installed (a table of its own is
# where a program that uses nftables directly puts its rules).
firewall()
{
    # shellcheck disable=SC2016  # expanded by the host's shell
    fleet_in_host "$1" bash -c 'iptables -S && ip6tables -S &&
        if command -v nft >/dev/null; then nft list tables; fi'
}
for n in "${fleet_hosts[@]}"; do
    firewall "$n" >"$work/firewall$n.before"
done
# Fails unless host N's rules differ from those before the watchers only in
# ufw's own chains (ufw fills in some of its IPv6 chains at its first
# delete), its DROP rules in force are those of the ADDRESSES, and ufw
# lists them alone.
expect_only_fleet_rules()
{
    local n=$1 when=$2 expected
    shift 2
    expected=$(printf '%s\n' "$@" | sort)
    expect_text "host $n's firewall $when: rules outside ufw's chains, against those before the watchers" "" \
        "$(diff "$work/firewall$n.before" <(firewall "$n") | grep '^[<>]' | grep -vE '^[<>] -A ufw6?-[a-z-]+ ')"
    expect_text "host $n's rules in force $when" "$expected" "$(fleet_host_call "$n" rules_in_force | sort)"
    expect_text "host $n's deny rules $when" "$expected" "$(fleet_host_call "$n" deny_rules)"
}

# Appends sshd's line of a failed password from ADDRESS to the log FILE.
failed_login()
{
    local file=$1 address=$2
    printf '%s web sshd[%d]: Failed password for root from %s port %d ssh2\n' \
        "$(date '+%b %e %H:%M:%S')" "$((RANDOM + 1000))" "$address" "$((RANDOM + 30000))" >>"$file"
}

# Writes the failed logins of ADDRESS that make a watcher of LOG act (three
# lines: fail2ban's maxretry here, and sshguard's threshold of 30 at 10 a
# line), and waits until each host has the address's rule in force (the
# watcher's own output is in OUT). Sets
# line_at (the moment of the third line) and deny_after[N], the seconds
# from it to the rule on host N.
declare -A deny_after=()
line_at=
ban_through()
{
    local log=$1 address=$2 out=$3 n at watchers=()
    failed_login "$log" "$address"
    failed_login "$log" "$address"
    for n in "${fleet_hosts[@]}"; do
        rm -f "$work/deny$n"
        # shellcheck disable=SC2016  # expanded by the host's shell
        fleet_in_host "$n" timeout 20 bash -c 'until iptables -S ufw-user-input 2>/dev/null |
            grep -qxF -- "-A ufw-user-input -s $0/32 -j DROP"; do sleep 0.01; done
            echo "$EPOCHREALTIME" >"$1"' "$address" "$work/deny$n" &
        watchers+=($!)
    done
    sleep 0.3
    line_at=$EPOCHREALTIME
    failed_login "$log" "$address"
    wait "${watchers[@]}" || true
    for n in "${fleet_hosts[@]}"; do
        [ -s "$work/deny$n" ] ||
            fail "host $n has no rule for $address 20 s after the line; host $n: $(tail -n 5 "$work/host$n/log");" \
                "the calls: $(cat "$work/calls"); the watcher: $(grep -v DEBUG "$out" | tail -n 20)"
        at=$(cat "$work/deny$n")
        deny_after[$n]=$(awk -v a="$line_at" -v b="$at" 'BEGIN { printf "%.3f", b - a }')
    done
}

# The figures of deny_after: "S1, S2 and S3 s on hosts 1, 2 and 3".
deny_figures()
{
    echo "${deny_after[1]}, ${deny_after[2]} and ${deny_after[3]} s on hosts 1, 2 and 3"
}

# The seconds from the triggering line to the watcher's call of tavro-fleet
# COMMAND ADDRESS.
call_after()
{
    local at
    at=$(awk -v c="$1 $2" 'index($0, c) { print $1; exit }' "$work/calls")
    [ -n "$at" ] || fail "no call of tavro-fleet $1 $2: $(cat "$work/calls")"
    awk -v a="$line_at" -v b="$at" 'BEGIN { printf "%.3f", b - a }'
}

# Succeeds once no host has a rule of ADDRESS in force.
lifted_everywhere()
{
    local n
    for n in "${fleet_hosts[@]}"; do
        ! fleet_host_call "$n" rules_in_force | grep -qxF -- "$1" || return 1
    done
}

# Fails unless each host drops the peer's new connections from ADDRESS.
expect_dropped_everywhere()
{
    local address=$1 when=$2 n
    for n in "${fleet_hosts[@]}"; do
        expect_connection "$address" "$n" dropped "$when"
    done
}

# --- fail2ban on host 1: its own configuration directory, the shipped
# action and jail, and test settings after them.
f2b=$work/fail2ban
cp -a /etc/fail2ban "$f2b"
rm -f "$f2b"/jail.d/* "$f2b"/*.local "$f2b"/action.d/*.local
cp "$adapters/fail2ban-action.conf" "$f2b/action.d/tavro-fleet.conf"
cp "$adapters/fail2ban-jail.local" "$f2b/jail.d/tavro-fleet.local"
cat >"$f2b/action.d/tavro-fleet.local" <<CONF
[Init]
tavro_fleet = $work/tavro-fleet
config = $work/host1/agent.conf
CONF
cat >"$f2b/jail.d/test.local" <<CONF
[sshd]
backend = auto
logpath = $work/auth.log
maxretry = 3
bantime = ${minutes}m
CONF
cat >"$f2b/fail2ban.local" <<CONF
[DEFAULT]
logtarget = $work/fail2ban.log
socket = $work/fail2ban.sock
pidfile = $work/fail2ban.pid
dbfile = $work/fail2ban.sqlite3
CONF
touch "$work/auth.log"
f2b_client()
{
    fleet_in_host 1 fail2ban-client -c "$f2b" "$@"
}
fleet_in_host 1 fail2ban-server -c "$f2b" -f -x >"$work/fail2ban.out" 2>&1 </dev/null &
f2b_pid=$!
fleet_await "$f2b_pid" "fail2ban did not start its jail" "$work/fail2ban.out" \
    grep -sq "Jail 'sshd' started" "$work/fail2ban.log"

ban_through "$work/auth.log" "$banned" "$work/fail2ban.log"
f2b_call=$(call_after ban "$banned")
f2b_deny=$(deny_figures)
expect_dropped_everywhere "$banned" "banned by fail2ban"
for n in "${fleet_hosts[@]}"; do
    expect_connection "$other" "$n" passed "while fail2ban bans $banned"
    expect_only_fleet_rules "$n" "while fail2ban bans $banned" "$banned"
done

# unbanip is a lift: host 1 lifts its ban, and hosts 2 and 3 host 1's.
out=$(f2b_client set sshd unbanip "$banned")
expect_text "fail2ban's answer to unbanip" 1 "$out"
wait_for 10 "the lift of $banned on every host after fail2ban's unbanip" lifted_everywhere "$banned"
call_after lift "$banned" >/dev/null
for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" passed "after fail2ban's unbanip"
done

# fail2ban's stop flushes its tickets: the ban stays on every host.
ban_through "$work/auth.log" "$other" "$work/fail2ban.log"
f2b_client stop >/dev/null
wait "$f2b_pid" || fail "fail2ban ended with status $?: $(cat "$work/fail2ban.out")"
expect_dropped_everywhere "$other" "after fail2ban's stop"
! grep -F "lift $other" "$work/calls" || fail "fail2ban's stop lifted $other"

# --- sshguard on host 2: its /etc/sshguard a private bind mount, in a mount
# namespace of its own; the shipped backend reads its lines. BLOCK_SIZE
# (IPV4_SUBNET) is 32 unless given. Sets sshguard_pid, a session leader, so
# that sshguard's own "kill 0" at its end stays within it.
sshguard_start()
{
    local subnet=$1 dir=$work/sshguard$1
    mkdir -p "$dir/etc"
    cat >"$dir/etc/sshguard.conf" <<CONF
BACKEND=$adapters/sshguard-backend.sh
THRESHOLD=30
BLOCK_TIME=1
DETECTION_TIME=1800
IPV4_SUBNET=$subnet
IPV6_SUBNET=128
CONF
    touch "$dir/auth.log"
    # shellcheck disable=SC2016  # expanded by the namespace's shell
    fleet_in_host 2 env TAVRO_FLEET="$work/tavro-fleet" TAVRO_FLEET_CONFIG="$work/host2/agent.conf" \
        setsid unshare --mount --propagation private \
        bash -c 'mount --bind "$0" /etc/sshguard && exec sshguard "$1"' "$dir/etc" "$dir/auth.log" \
        >"$dir/out" 2>&1 </dev/null &
    sshguard_pid=$!
    fleet_await "$sshguard_pid" "sshguard did not start its backend" "$dir/out" \
        has_line_starting "$dir/out" "tavro-fleet sshguard backend: kept: flushonexit"
    # Its log reader starts beside the backend, and reads from the end.
    sleep 1
}
sshguard_stop()
{
    kill -TERM "$sshguard_pid"
    wait "$sshguard_pid" || true
}

sshguard_start 32
ban_through "$work/sshguard32/auth.log" "$banned" "$work/sshguard32/out"
sg_call=$(call_after "ban $banned --config" "$work/host2/agent.conf")
sg_deny=$(deny_figures)
expect_dropped_everywhere "$banned" "blocked by sshguard"
for n in "${fleet_hosts[@]}"; do
    expect_only_fleet_rules "$n" "while sshguard blocks $banned" "$banned" "$other"
done
# Its release (after BLOCK_TIME, 1 s here) and its stop keep the ban.
wait_for 20 "sshguard's release of $banned" has_line_starting "$work/sshguard32/out" \
    "tavro-fleet sshguard backend: kept: $banned/32 stays banned"
expect_dropped_everywhere "$banned" "after sshguard's release"
sshguard_stop
expect_dropped_everywhere "$banned" "after sshguard's stop"

# A block of a /24 is refused, never narrowed to the address.
sshguard_start 24
for _ in 1 2 3; do
    failed_login "$work/sshguard24/auth.log" "$prefixed"
done
wait_for 10 "the backend's refusal of a /24" has_line "$work/sshguard24/out" \
    "tavro-fleet sshguard backend: refused: block of $prefixed/24: the fleet bans single addresses, never a prefix (set IPV4_SUBNET=32 and IPV6_SUBNET=128 in sshguard.conf)"
sshguard_stop
! grep -F "$prefixed" "$work/calls" || fail "the backend passed on a block of a /24"
for n in "${fleet_hosts[@]}"; do
    expect_only_fleet_rules "$n" "after the watchers" "$banned" "$other"
done

fleet_stop_clean "$work"
figures "fleet watchers: from the triggering line to the rule in force:" \
    "fail2ban on host 1 $f2b_deny (its call of tavro-fleet after $f2b_call s);" \
    "sshguard on host 2 $sg_deny (its call after $sg_call s)"
