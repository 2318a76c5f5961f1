# The fleet's network in miniature, shared by scripts/fleet-demo.sh and the
# fleet's end-to-end test: three hosts, each in a network namespace of its own
# with a firewall of its own (private_firewall of lib.sh: the real ufw over
# private copies of its files), a namespace for the message server and one
# for a peer that connects to the hosts, each joined by a veth link to a
# bridge in a switch namespace. Every address is on the link of the test
# network (198.18.0.0/24), so no packet leaves the namespaces.
#
# Meant for a firewall sandbox (scripts/sandbox.sh), as root: the namespaces'
# names live in the sandbox's private /run/netns, and the namespaces, their
# links and every process started here vanish with the sandbox. The hosts
# share the sandbox's /dev/shm, so the callers keep the files that hosts and
# server share there (configuration, ban files, sockets), and the processes
# of an accelerated clock (fleet_clock) can share its state there.
#
# Sourced, it only defines things; run as "bash fleet-lib.sh host", it is the
# start of a host (see fleet_hosts_up).
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The hosts' numbers, the namespaces and the addresses of the test network.
fleet_hosts=(1 2 3)
fleet_server_address=198.18.0.10
fleet_peer_address=198.18.0.100
# A second address of the peer: a ban of the first one leaves it alone.
fleet_peer_other_address=198.18.0.101
fleet_nats_port=4222
fleet_host_address()
{
    echo "198.18.0.$1"
}
fleet_host_ns()
{
    echo "tavro-host$1"
}

# Polls CMD... every 50 ms until it succeeds. Fails, with WHAT and the
# content of LOG on standard error, when the process PID ends first or after
# 30 seconds.
fleet_await()
{
    local pid=$1 what=$2 log=$3 deadline=$((SECONDS + 30))
    shift 3
    until "$@"; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            echo "$what: $(cat "$log")" >&2
            return 1
        fi
        sleep 0.05
    done
}

# Makes the namespaces and links: the switch's bridge, and one veth link from
# it to each of the server, the hosts and the peer, whose end there is eth0.
# Every neighbour entry is fixed: a lost ARP request on a new link costs a
# one-second retransmission, which would pass for a dropped connection.
fleet_network_up()
{
    local ns name address mac
    local -A addresses=([tavro-server]="$fleet_server_address"
        [tavro-peer]="$fleet_peer_address $fleet_peer_other_address")
    for name in "${fleet_hosts[@]}"; do
        addresses[$(fleet_host_ns "$name")]=$(fleet_host_address "$name")
    done
    ip netns add tavro-switch
    ip -n tavro-switch link add br0 type bridge
    ip -n tavro-switch link set br0 up
    local -A macs=()
    for ns in "${!addresses[@]}"; do
        ip netns add "$ns"
        ip -n tavro-switch link add "$ns" type veth peer name eth0 netns "$ns"
        ip -n tavro-switch link set "$ns" master br0 up
        for address in ${addresses[$ns]}; do
            ip -n "$ns" addr add "$address/24" dev eth0
        done
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
        mac=$(ip -n "$ns" -o link show dev eth0 | sed -nE 's|.* link/ether ([0-9a-f:]+) .*|\1|p')
        for address in ${addresses[$ns]}; do
            macs[$address]=$mac
        done
    done
    for ns in "${!addresses[@]}"; do
        for address in "${!macs[@]}"; do
            [[ " ${addresses[$ns]} " == *" $address "* ]] ||
                ip -n "$ns" neigh replace "$address" lladdr "${macs[$address]}" dev eth0 nud permanent
        done
    done
}

# The start of a host, run by fleet_hosts_up in the host's namespace (and
# the new mount namespace of `ip netns exec`): a firewall of its own, the line
# "firewall ready", then a process that only holds the namespaces, which
# fleet_in_host enters, until the sandbox ends.
fleet_host_main()
{
    private_firewall fleet_host_refuse
    echo "firewall ready"
    exec sleep infinity
}
fleet_host_refuse()
{
    echo "host: $*" >&2
    exit 125
}

# Starts every host, each with its firewall, its output in DIR/hostN.log,
# and waits until each firewall is ready (fails after 30 s). fleet_host_pid[N]
# is the process that holds host N's namespaces.
declare -A fleet_host_pid=()
fleet_hosts_up()
{
    local dir=$1 n
    for n in "${fleet_hosts[@]}"; do
        ip netns exec "$(fleet_host_ns "$n")" bash "$tavro_top/scripts/fleet-lib.sh" host \
            >"$dir/host$n.log" 2>&1 </dev/null &
        fleet_host_pid[$n]=$!
    done
    for n in "${fleet_hosts[@]}"; do
        fleet_await "${fleet_host_pid[$n]}" "host $n did not get its firewall" "$dir/host$n.log" \
            grep -sqx "firewall ready" "$dir/host$n.log" || return 1
    done
}

# Runs a command on host N: in its network namespace and with its files of
# ufw, so that ufw and sudo there are the host's own.
fleet_in_host()
{
    local n=$1
    shift
    nsenter --target "${fleet_host_pid[$n]}" --mount --net -- "$@"
}

# Runs a function of lib.sh on host N, such as deny_rules or rules_in_force.
fleet_host_call()
{
    local n=$1
    shift
    # shellcheck disable=SC2016  # expanded by the host's shell
    fleet_in_host "$n" bash -c '. "$0" && "$@"' "$tavro_top/scripts/lib.sh" "$@"
}

# Runs a command in the peer's namespace.
fleet_in_peer()
{
    ip netns exec tavro-peer "$@"
}

# Starts the message server in its namespace with the given configuration
# file, listening on the test network only; its output goes to LOG and
# fleet_server_pid is its process. Waits until it is ready (fails after 30 s).
fleet_server_start()
{
    local config=$1 log=$2
    ip netns exec tavro-server nats-server -c "$config" -a "$fleet_server_address" \
        >"$log" 2>&1 </dev/null &
    fleet_server_pid=$!
    fleet_await "$fleet_server_pid" "the message server did not start" "$log" \
        grep -sq "Server is ready" "$log"
}

# The server's URL for the hosts' configuration.
fleet_server_url()
{
    echo "nats://$fleet_server_address:$fleet_nats_port"
}

# One accelerated clock for every host, as if their clocks were set by the
# same time server: fleet_clock_start starts a keeper on fast_clock (lib.sh)
# and sets fleet_clock to a command prefix that puts a command on the
# keeper's clock, which begins at its start and runs sixty times faster.
# Its state is in /dev/shm, which the hosts share; the keeper lasts until the
# sandbox ends.
fleet_clock_start()
{
    local file=$1 keeper
    # shellcheck disable=SC2016  # expanded by the keeper's shell
    "${fast_clock[@]}" bash -c 'printf "%s\n" "$LD_PRELOAD" "$FAKETIME" "$FAKETIME_SHARED" >"$1.new" &&
        mv "$1.new" "$1" && exec sleep 1000000000' _ "$file" &
    keeper=$!
    fleet_await "$keeper" "the clock did not start" /dev/null test -s "$file" || return 1
    local preload faketime shared
    { read -r preload; read -r faketime; read -r shared; } <"$file"
    # shellcheck disable=SC2034  # for the callers
    fleet_clock=(env "LD_PRELOAD=$preload" "FAKETIME=$faketime" "FAKETIME_SHARED=$shared")
}

# The fleet's files in DIR, for a ban length of MINUTES: a password file for
# the admin and for each host (each readable by its owner only), the server's
# configuration, and for host N hostN/agent.conf (its agent) and
# hostN/setup.conf (its setup, with the admin's credentials), and
# hostN/operator.conf (the operator's lifts, with the operator's); the ban file
# and the socket of host N are hostN/bans.db and hostN/socket.
fleet_prepare()
{
    local dir=$1 minutes=$2 n user
    mkdir -p "$dir/store"
    for user in admin operator "${fleet_hosts[@]/#/host}"; do
        (umask 077 && head -c 24 /dev/urandom | base64 >"$dir/$user.password")
    done
    (umask 077 && fleet_server_config "$dir" >"$dir/server.conf")
    for n in "${fleet_hosts[@]}"; do
        mkdir -p "$dir/host$n"
        fleet_agent_config "$dir" "$n" "$minutes" "host$n" >"$dir/host$n/agent.conf"
        fleet_agent_config "$dir" "$n" "$minutes" admin >"$dir/host$n/setup.conf"
        fleet_agent_config "$dir" "$n" "$minutes" operator >"$dir/host$n/operator.conf"
    done
}

# The configuration of host N's agent, with the credentials of USER.
fleet_agent_config()
{
    local dir=$1 n=$2 minutes=$3 user=$4
    cat <<CONFIG
# host$n of the fleet's test network
host = host$n
servers = $(fleet_server_url)
user = $user
password_file = $dir/$user.password
minutes = $minutes
database = $dir/host$n/bans.db
socket = $dir/host$n/socket
CONFIG
}

# The server's configuration for the files of DIR: the example configuration
# of the fleet (fleet/conf/nats-server.conf.example, with a user block of
# fleet/conf/nats-server-host.conf.example per host) for the stream TAVRO_BANS,
# with DIR's store and passwords (plain text, which the server takes as well
# as a hash; base64, so they hold no character special to sed's "s|||").
fleet_server_config()
{
    local dir=$1 n hosts=""
    for n in "${fleet_hosts[@]}"; do
        hosts+=$(sed -e "s|@HOST@|host$n|g; s|@STREAM@|TAVRO_BANS|g" \
            -e "s|@HOST_HASH@|$(cat "$dir/host$n.password")|g" \
            "$tavro_top/fleet/conf/nats-server-host.conf.example")$'\n'
    done
    local line
    while IFS= read -r line; do
        if [ "$line" = "@HOSTS@" ]; then
            printf '%s' "$hosts"
        else
            line=${line//@PORT@/$fleet_nats_port}
            line=${line//@STORE@/$dir/store}
            line=${line//@OPERATOR_HASH@/$(cat "$dir/operator.password")}
            printf '%s\n' "${line//@ADMIN_HASH@/$(cat "$dir/admin.password")}"
        fi
    done <"$tavro_top/fleet/conf/nats-server.conf.example"
}

# Starts the server with the configuration of DIR, creates the stream and
# each host's consumer with `AGENT setup`, run on each host, and starts the
# agent of each host (fleet_agent_pid[N]) with its output in DIR/hostN/log,
# each under CLOCK... (a command prefix such as fleet_clock, or none). Waits
# until every agent serves its socket (fails after 30 s). The hosts must be
# up (fleet_hosts_up).
declare -A fleet_agent_pid=()
fleet_start()
{
    local dir=$1 agent=$2 n
    shift 2
    fleet_server_start "$dir/server.conf" "$dir/server.log" || return 1
    for n in "${fleet_hosts[@]}"; do
        fleet_in_host "$n" "$agent" setup --config "$dir/host$n/setup.conf" \
            >"$dir/host$n/setup.log" 2>&1 ||
            { echo "the setup of host$n failed: $(cat "$dir/host$n/setup.log")" >&2; return 1; }
    done
    for n in "${fleet_hosts[@]}"; do
        # nsenter runs the agent in its own place, so this is the agent's process.
        nsenter --target "${fleet_host_pid[$n]}" --mount --net -- \
            "$@" "$agent" run --config "$dir/host$n/agent.conf" >"$dir/host$n/log" 2>&1 </dev/null &
        fleet_agent_pid[$n]=$!
    done
    for n in "${fleet_hosts[@]}"; do
        fleet_await "${fleet_agent_pid[$n]}" "the agent of host$n does not serve its socket" \
            "$dir/host$n/log" test -S "$dir/host$n/socket" || return 1
    done
}

# Bans ADDRESS on host N through its agent (`AGENT ban`), printing the
# agent's answer; the status is that of the command.
fleet_ban()
{
    local dir=$1 agent=$2 n=$3 address=$4
    fleet_in_host "$n" "$agent" ban "$address" --config "$dir/host$n/agent.conf"
}

# Lifts ADDRESS on host N through its agent (`AGENT lift`), printing the
# agent's answer; the status is that of the command.
fleet_lift()
{
    local dir=$1 agent=$2 n=$3 address=$4
    fleet_in_host "$n" "$agent" lift "$address" --config "$dir/host$n/agent.conf"
}

# Stops every agent (TERM, by its process) and then the server; fails when
# an agent did not end with status 0. The hosts stay up, with their rules.
fleet_stop()
{
    local n status=0
    for n in "${!fleet_agent_pid[@]}"; do
        kill -TERM "${fleet_agent_pid[$n]}" 2>/dev/null || true
    done
    for n in "${!fleet_agent_pid[@]}"; do
        wait "${fleet_agent_pid[$n]}" || { echo "the agent of host$n ended with status $?" >&2; status=1; }
    done
    fleet_agent_pid=()
    if [ -n "${fleet_server_pid-}" ]; then
        kill -TERM "$fleet_server_pid" 2>/dev/null || true
        wait "$fleet_server_pid" || true
        fleet_server_pid=
    fi
    return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1-}" = host ]; then
    fleet_host_main
fi
