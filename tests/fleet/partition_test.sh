#!/usr/bin/env bash
# A fleet member cut off from the engine: a nats-server and members a and b
# in the sandbox's network namespace, member c in a namespace of its own
# behind a veth link. c's link is dropped with iptables inside c's namespace
# for CUT seconds (TAVRO_PARTITION_SECONDS, 5 unless set); meanwhile c bans
# locally at once and a's bans wait for it; once the link is back, c gets
# a's bans and a and b get c's, each once. Prints one line of figures.
#
# Runs inside a firewall sandbox (tests/integration/run.sh sandbox), as
# root; the members use the fake sudo, so no ufw is touched. TAVRO_FLEET_BIN
# and TAVRO_FAKE_SUDO come from CTest or scripts/fleet-bench.sh.
set -euo pipefail
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../integration/test-lib.sh"

cut=${TAVRO_PARTITION_SECONDS:-5}
fleet=$TAVRO_FLEET_BIN
conf_dir=$(dirname "${BASH_SOURCE[0]}")/../../fleet/conf
new_workdir
port=4222
engine=10.99.0.1

# c's namespace and its link to the engine's.
ip netns add tavro-c
ip link add veth-e type veth peer name veth-c netns tavro-c
ip addr add "$engine/24" dev veth-e
ip link set veth-e up
ip -n tavro-c addr add 10.99.0.2/24 dev veth-c
ip -n tavro-c link set veth-c up
ip -n tavro-c link set lo up

# The server's configuration from the examples, with plain passwords (the
# server takes them as well as bcrypt hashes).
hosts=""
for h in a b c; do
    block=$(sed -e "s/@HOST@/$h/g; s/@STREAM@/TAVRO_BANS/g; s/@HOST_HASH@/pw-$h/" \
        "$conf_dir/nats-server-host.conf.example")
    hosts+="$block"$'\n'
done
sed -e "s|127.0.0.1:@PORT@|$engine:$port|; s|@STORE@|$work/store|; s|@ADMIN_HASH@|pw-admin|" \
    "$conf_dir/nats-server.conf.example" |
    awk -v hosts="$hosts" '/@HOSTS@/ { printf "%s", hosts; next } { print }' >"$work/nats.conf"
nats-server -c "$work/nats.conf" >"$work/nats.out" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT

for h in a b c; do
    mkdir -p "$work/$h/bin" "$work/$h/bin/rules"
    cp "$(dirname "${BASH_SOURCE[0]}")/../fake_sudo.sh" "$work/$h/bin/sudo"
    chmod +x "$work/$h/bin/sudo"
    for who in "$h" admin; do
        printf 'pw-%s\n' "$who" >"$work/$h/$who.password"
        chmod 600 "$work/$h/$who.password"
        cat >"$work/$h/$who.conf" <<EOF
host = $h
servers = nats://$engine:$port
user = $who
password_file = $work/$h/$who.password
minutes = 10
database = $work/$h/bans.db
socket = $work/$h/agent.sock
reconcile = 0
EOF
    done
done
wait_for 10 "the server" bash -c "exec 3<>/dev/tcp/$engine/$port"
for h in a b c; do
    PATH="$work/$h/bin:$PATH" "$fleet" setup --config "$work/$h/admin.conf" >"$work/$h/setup.out" 2>&1 ||
        fail "setup $h: $(cat "$work/$h/setup.out")"
done

declare -A agent_pid
start_member()
{
    local h=$1
    shift
    PATH="$work/$h/bin:$PATH" "$@" "$fleet" run --config "$work/$h/$h.conf" >"$work/$h/agent.out" 2>&1 &
    agent_pid[$h]=$!
}
start_member a
start_member b
start_member c ip netns exec tavro-c
stop_all()
{
    for h in a b c; do kill "${agent_pid[$h]}" 2>/dev/null || true; done
    kill "$server_pid" 2>/dev/null || true
}
trap stop_all EXIT
for h in a b c; do
    wait_for 10 "$h fetching" grep -q "consumer $h on stream TAVRO_BANS: fetching" "$work/$h/agent.out"
done

ban()
{
    local h=$1 addr=$2 answer
    answer=$(PATH="$work/$h/bin:$PATH" "$fleet" ban "$addr" --config "$work/$h/$h.conf") ||
        fail "ban $addr on $h: $answer"
}
denies()
{
    local n
    n=$(grep -c -xF "ufw deny from $2 to any" "$work/$1/bin/log" 2>/dev/null) || true
    echo "${n:-0}"
}
has_deny() { [ "$(denies "$1" "$2")" -ge 1 ]; }

ban a 192.0.2.80
wait_for 10 "192.0.2.80 on c" has_deny c 192.0.2.80

# The cut: c's namespace drops every packet to and from the engine.
ip netns exec tavro-c iptables -A OUTPUT -d "$engine" -j DROP
ip netns exec tavro-c iptables -A INPUT -s "$engine" -j DROP
cut_at=$SECONDS
local_start=$(date +%s%N)
ban c 198.51.100.80
local_ns=$(($(date +%s%N) - local_start))
has_deny c 198.51.100.80 || fail "c's local ban did not run at once"
for i in 1 2 3; do ban a "192.0.2.8$i"; done
ban b 2001:db8::80
while [ $((SECONDS - cut_at)) -lt "$cut" ]; do sleep 0.2; done
for addr in 192.0.2.81 192.0.2.82 192.0.2.83 2001:db8::80; do
    has_deny c "$addr" && fail "$addr reached c through a dropped link"
done

ip netns exec tavro-c iptables -D OUTPUT -d "$engine" -j DROP
ip netns exec tavro-c iptables -D INPUT -s "$engine" -j DROP
back=$(date +%s%N)
for addr in 192.0.2.81 192.0.2.82 192.0.2.83 2001:db8::80; do
    wait_for 60 "$addr on c after the cut" has_deny c "$addr"
done
for h in a b; do wait_for 60 "198.51.100.80 on $h" has_deny "$h" 198.51.100.80; done
caught_up_ms=$((($(date +%s%N) - back) / 1000000))
sleep 1
for h in a b c; do
    for addr in 192.0.2.80 192.0.2.81 192.0.2.82 192.0.2.83 2001:db8::80 198.51.100.80; do
        n=$(denies "$h" "$addr")
        [ "$n" -eq 1 ] || fail "$h denied $addr $n times: $(cat "$work/$h/agent.out")"
    done
done
# A cut that outlasts the client's two missed pings (10 s) ends with a new
# connection: what waited for c over it is no live clock sample, and each
# ban starts on c where it started on its origin. (A shorter cut, which the
# old connection outlives, delivers what waited as if it were new, an error
# of at most that cut.)
if [ "$cut" -ge 20 ]; then
    for waited in a/192.0.2.81 a/192.0.2.82 a/192.0.2.83 b/2001:db8::80; do
        from=${waited%%/*} addr=${waited#*/}
        origin=$(grep -F "$addr-" "$work/$from/bans.db" | cut -d- -f2)
        here=$(grep -F "$addr-" "$work/c/bans.db" | cut -d- -f2)
        [ "${here:-0}" -ge $((origin - 1)) ] && [ "${here:-0}" -le $((origin + 1)) ] ||
            fail "$addr started at $origin on $from and at ${here:-none} on c: $(cat "$work/c/agent.out")"
    done
fi
figures "fleet partition: cut for ${cut} s; c's local ban took $((local_ns / 1000000)) ms during it;" \
    "caught up ${caught_up_ms} ms after the link came back; every ban on every host once"
