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
# fail2ban on host 1 again, as on a stock Debian 12: its own configuration
# with Debian's defaults, the shipped jail and action unchanged, and sshd's
# lines in host 1's journal alone (a systemd-journald of its own, which
# sshd's lines reach as sshd's syslog calls do). The jail starts, and five
# failures ban on all three hosts; fail2ban-client unban lifts on all three
# and ends fail2ban's ban, so that five more ban again on all three.
#
# sshguard on host 2, fed the same lines in a file given to it (its own
# parser), blocks the peer through the shipped backend on all three hosts;
# its release and its stop leave the ban in force; after its release and a
# lift, three more failures block again on all three. Run again with a /24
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

# Sends the lines of standard input to host 1's journal as sshd does (syslog
# calls, from a program named sshd: see fail2ban's part on the journal), from
# one process.
sshd_to_journal()
{
    fleet_in_host 1 "$work/bin/sshd" --socket /run/systemd/journal/dev-log \
        --socket-errors=on -t sshd -i -p auth.info
}

# Appends COUNT of sshd's lines of a failed password from ADDRESS to the log
# FILE at once, or with FILE "journal", sends them to host 1's journal.
failed_logins()
{
    local file=$1 address=$2 count=$3 i
    if [ "$file" = journal ]; then
        for ((i = 0; i < count; i++)); do
            echo "Failed password for root from $address port $((RANDOM + 30000)) ssh2"
        done | sshd_to_journal
        return
    fi
    for ((i = 0; i < count; i++)); do
        printf '%s web sshd[%d]: Failed password for root from %s port %d ssh2\n' \
            "$(date '+%b %e %H:%M:%S')" "$((RANDOM + 1000))" "$address" "$((RANDOM + 30000))"
    done >>"$file"
}

# Writes the COUNT (3 unless given) failed logins of ADDRESS that make a
# watcher of LOG act (fail2ban's maxretry: 3 for the log file here, 5 in the
# shipped jail; sshguard's threshold of 30 at 10 a line), at once, and waits
# until each host has the address's rule in force (the watcher's own output
# is in OUT). Sets line_at (the moment of the lines) and deny_after[N], the
# seconds from it to the rule on host N.
declare -A deny_after=()
line_at=
ban_through()
{
    local log=$1 address=$2 out=$3 count=${4:-3} n at watchers=() journal=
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
    failed_logins "$log" "$address" "$count"
    # fail2ban's journal reader may miss lines that the journal takes while
    # it reads, until the journal's next line: while host 1 has no rule,
    # sshd says something that no filter counts, once a second.
    if [ "$log" = journal ]; then
        for _ in 1 2 3 4 5; do
            sleep 1
            [ ! -s "$work/deny1" ] || break
            echo "Server listening on :: port 22." | sshd_to_journal
        done
    fi
    wait "${watchers[@]}" || true
    [ "$log" != journal ] ||
        journal="; host 1's journal: $(fleet_in_host 1 journalctl -o short-precise --no-pager 2>&1 | tail -n 20)"
    for n in "${fleet_hosts[@]}"; do
        [ -s "$work/deny$n" ] ||
            fail "host $n has no rule for $address 20 s after the line; host $n: $(tail -n 5 "$work/host$n/log");" \
                "the calls: $(cat "$work/calls"); the watcher: $(grep -v DEBUG "$out" | tail -n 20)$journal"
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
# COMMAND ADDRESS, the first one after the first SKIP calls (0 unless given).
call_after()
{
    local at
    at=$(awk -v c="$1 $2" -v skip="${3:-0}" 'NR > skip && index($0, c) { print $1; exit }' "$work/calls")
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

# --- fail2ban on host 1 as on a stock Debian 12, where sshd logs to the
# journal alone. Host 1's journal: a systemd-journald in a mount namespace
# of its own, volatile in host 1's private /run, with /var/log a private
# tmpfs there (so that nothing reaches the machine's journal) and a cgroup
# file system, which journald needs and host 1's fresh /sys lacks. Its sshd
# is logger under that name: the journal takes a sender's _COMM, which the
# sshd filter's journalmatch names, from the program. (A burst's lines come
# from one process at once: fail2ban 1.0.2 may miss a line that the journal
# takes while fail2ban reads, until the journal's next line.)
journald=/lib/systemd/systemd-journald
[ -x "$journald" ] || fail "no $journald (Debian's systemd; scripts/packages-watchers)"
# fail2ban's own Python, that of its first line.
f2b_python=$(head -n 1 "$(command -v fail2ban-server)")
"${f2b_python#\#!}" -c 'import systemd.journal' 2>/dev/null ||
    fail "no python3-systemd, which fail2ban's journal backend needs (scripts/packages-watchers)"
mkdir -p "$work/bin" "$work/journald"
cp "$(command -v logger)" "$work/bin/sshd"
cat >"$work/journald/journald.conf" <<CONF
[Journal]
Storage=volatile
ReadKMsg=no
ForwardToSyslog=no
ForwardToWall=no
ForwardToConsole=no
RateLimitBurst=0
CONF
# shellcheck disable=SC2016  # expanded by the namespace's shell
fleet_in_host 1 unshare --mount --propagation private bash -c \
    'mount -t tmpfs tavro-test /var/log && mount -t cgroup2 tavro-test /sys/fs/cgroup && mount --bind "$0" /etc/systemd/journald.conf && exec "$1"' \
    "$work/journald/journald.conf" "$journald" >"$work/journald/out" 2>&1 </dev/null &
journald_pid=$!
fleet_await "$journald_pid" "systemd-journald did not start" "$work/journald/out" \
    fleet_in_host 1 test -S /run/systemd/journal/dev-log

# Debian's configuration with its jail.d/defaults-debian.conf, the shipped
# jail and action as they are, and this test's paths.
f2bj=$work/fail2ban-journal
cp -a /etc/fail2ban "$f2bj"
find "$f2bj" -name '*.local' -delete
find "$f2bj/jail.d" -type f ! -name defaults-debian.conf -delete
cp "$adapters/fail2ban-action.conf" "$f2bj/action.d/tavro-fleet.conf"
cp "$adapters/fail2ban-jail.local" "$f2bj/jail.d/tavro-fleet.local"
cp "$f2b/action.d/tavro-fleet.local" "$f2bj/action.d/tavro-fleet.local"
sed "s|$work/fail2ban\.|$f2bj.|" "$f2b/fail2ban.local" >"$f2bj/fail2ban.local"
f2bj_client()
{
    fleet_in_host 1 fail2ban-client -c "$f2bj" "$@"
}
expect_text "fail2ban-client -t of Debian's configuration with the shipped jail" \
    "OK: configuration test is successful" "$(f2bj_client -t 2>&1 | tail -n 1)"
# shellcheck disable=SC2016  # expanded by the namespace's shell
fleet_in_host 1 unshare --mount --propagation private bash -c \
    'mount -t tmpfs tavro-test /var/log && exec fail2ban-server -c "$0" -f -x' "$f2bj" \
    >"$f2bj.out" 2>&1 </dev/null &
f2bj_pid=$!
fleet_await "$f2bj_pid" "fail2ban did not start its jail on the journal" "$f2bj.log" \
    grep -sq "Jail 'sshd' started" "$f2bj.log"
f2bj_client status sshd | grep -qF 'Journal matches:' ||
    fail "fail2ban's sshd jail does not read the journal: $(f2bj_client status sshd)"

calls=$(wc -l <"$work/calls")
ban_through journal "$banned" "$f2bj.log" 5
f2bj_call=$(call_after ban "$banned" "$calls")
f2bj_deny=$(deny_figures)
expect_dropped_everywhere "$banned" "banned by fail2ban from the journal"
for n in "${fleet_hosts[@]}"; do
    expect_only_fleet_rules "$n" "while fail2ban bans $banned from the journal" "$banned" "$other"
done
# fail2ban-client unban ends fail2ban's ban, and its action lifts on every
# host; five more failures ban again on every host.
expect_text "fail2ban's answer to unban" 1 "$(f2bj_client unban "$banned")"
wait_for 10 "the lift of $banned on every host after fail2ban-client unban" lifted_everywhere "$banned"
for n in "${fleet_hosts[@]}"; do
    expect_connection "$banned" "$n" passed "after fail2ban-client unban"
done
ban_through journal "$banned" "$f2bj.log" 5
expect_dropped_everywhere "$banned" "banned again by fail2ban after its unban"
! grep -F "already banned" "$f2bj.log" || fail "fail2ban took $banned for banned after its unban"
# Lifted again in the same way, for sshguard's part.
expect_text "fail2ban's answer to the second unban" 1 "$(f2bj_client unban "$banned")"
wait_for 10 "the second lift of $banned on every host" lifted_everywhere "$banned"
f2bj_client stop >/dev/null
wait "$f2bj_pid" || fail "fail2ban on the journal ended with status $?: $(cat "$f2bj.out")"
kill -TERM "$journald_pid"
wait "$journald_pid" || true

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
# A lift after the release: three more failures block again on every host.
fleet_in_host 2 "$work/tavro-fleet" lift "$banned" --config "$work/host2/agent.conf" >/dev/null ||
    fail "the lift of $banned on host 2 failed"
wait_for 10 "the lift of $banned on every host after sshguard's release" lifted_everywhere "$banned"
ban_through "$work/sshguard32/auth.log" "$banned" "$work/sshguard32/out"
expect_dropped_everywhere "$banned" "blocked again by sshguard after its release and a lift"
sshguard_stop
expect_dropped_everywhere "$banned" "after sshguard's stop"

# A block of a /24 is refused, never narrowed to the address.
sshguard_start 24
failed_logins "$work/sshguard24/auth.log" "$prefixed" 3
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
    "fail2ban on host 1's journal $f2bj_deny (its call after $f2bj_call s);" \
    "sshguard on host 2 $sg_deny (its call after $sg_call s)"
