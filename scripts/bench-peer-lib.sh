# The benchmark's peer on the fleet's test network (scripts/fleet-lib.sh):
# CrowdSec from Debian (scripts/packages-bench-peer), its local API in the
# server's namespace and its nftables bouncer on each host, each with a
# private configuration, database and logs in a directory of the caller's.
# The packages' own configuration in /etc/crowdsec is never read, and their
# services never run: everything here runs inside a firewall sandbox
# (scripts/sandbox.sh), where each bouncer's table is in its host's network
# namespace. The local API listens on the server's test address, the only
# one that the hosts' namespaces reach; nothing talks to the online API.
#
# Sourced, it only defines things; it sources fleet-lib.sh.
# shellcheck source=scripts/fleet-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet-lib.sh"

# The local API's port in the server's namespace (the engine has 4222).
peer_api_port=8080

# Installs the peer's packages when they are missing. Debian's crowdsec
# registers with the online API when it configures, unless its credentials
# file exists and is not empty: a file with only a comment says there is
# none. Where systemd runs, the two services are masked first, lest the
# bouncer start on this machine's own firewall.
peer_install()
{
    local top=$1 unit
    if ! dpkg-query -W -f='${Status}' crowdsec crowdsec-firewall-bouncer 2>/dev/null |
        grep -c 'ok installed' | grep -qx 2; then
        as_root mkdir -p /etc/crowdsec
        [ -s /etc/crowdsec/online_api_credentials.yaml ] ||
            echo "# No online API: the benchmark's peer runs offline." |
            as_root tee /etc/crowdsec/online_api_credentials.yaml >/dev/null
        if [ -d /run/systemd/system ]; then
            for unit in crowdsec.service crowdsec-firewall-bouncer.service; do
                as_root systemctl mask "$unit" >/dev/null
            done
        fi
    fi
    install_missing "$top/scripts/packages-bench-peer"
}

# The local API's configuration in DIR: no agent (it is started with
# -no-cs), no online API, no metrics' listener, its log on standard output.
peer_config()
{
    local dir=$1
    mkdir -p "$dir/data" "$dir/hub"
    cp /etc/crowdsec/profiles.yaml "$dir/profiles.yaml"
    echo "simulation: off" >"$dir/simulation.yaml"
    cat >"$dir/config.yaml" <<CONFIG
common:
  daemonize: false
  log_media: stdout
  log_level: warning
  working_dir: .
config_paths:
  config_dir: $dir/
  data_dir: $dir/data/
  simulation_path: $dir/simulation.yaml
  hub_dir: $dir/hub/
  index_path: $dir/hub/.index.json
  notification_dir: $dir/notifications/
  plugin_dir: /usr/lib/crowdsec/plugins/
cscli:
  output: human
db_config:
  log_level: warning
  type: sqlite
  db_path: $dir/data/crowdsec.db
  use_wal: true
  flush:
    max_items: 50000
    max_age: 7d
api:
  client:
    insecure_skip_verify: false
    credentials_path: $dir/local_api_credentials.yaml
  server:
    log_level: warning
    listen_uri: $fleet_server_address:$peer_api_port
    profiles_path: $dir/profiles.yaml
    trusted_ips:
      - 127.0.0.1
prometheus:
  enabled: false
CONFIG
}

# Runs cscli with the configuration of DIR, in the namespace of host N (or,
# for N = 0, here).
peer_cscli()
{
    local dir=$1 n=$2
    shift 2
    if [ "$n" -eq 0 ]; then
        cscli -c "$dir/config.yaml" "$@"
    else
        fleet_in_host "$n" cscli -c "$dir/config.yaml" "$@"
    fi
}

# Starts the local API of DIR in the server's namespace (peer_api_pid), its
# output in DIR/api.log, registers the machine that adds the decisions and a
# bouncer for each host, and waits until the API answers (fails after 30 s).
peer_api_start()
{
    local dir=$1 n
    peer_cscli "$dir" 0 machines add bench --password "$(head -c 18 /dev/urandom | base64)" \
        -f "$dir/local_api_credentials.yaml" --force >/dev/null 2>&1 ||
        { echo "cscli machines add failed" >&2; return 1; }
    for n in "${fleet_hosts[@]}"; do
        head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/bouncer$n.key"
        peer_cscli "$dir" 0 bouncers add "host$n" -k "$(cat "$dir/bouncer$n.key")" >/dev/null 2>&1 ||
            { echo "cscli bouncers add host$n failed" >&2; return 1; }
    done
    ip netns exec tavro-server crowdsec -c "$dir/config.yaml" -no-cs -no-capi \
        >"$dir/api.log" 2>&1 </dev/null &
    peer_api_pid=$!
    fleet_await "$peer_api_pid" "the local API did not start" "$dir/api.log" \
        ip netns exec tavro-server bash -c "exec 3<>/dev/tcp/$fleet_server_address/$peer_api_port" \
        2>/dev/null
}

# The configuration of host N's bouncer in DIR, polling every POLL: the
# nftables mode, IPv4 only, in the table "crowdsec" of the host's namespace.
peer_bouncer_config()
{
    local dir=$1 n=$2 poll=$3
    cat <<CONFIG
mode: nftables
update_frequency: $poll
daemonize: false
log_mode: stdout
log_level: warning
api_url: http://$fleet_server_address:$peer_api_port/
api_key: $(cat "$dir/bouncer$n.key")
insecure_skip_verify: false
disable_ipv6: true
deny_action: DROP
deny_log: false
supported_decisions_types:
  - ban
nftables:
  ipv4:
    enabled: true
    set-only: false
    table: crowdsec
    chain: crowdsec-chain
  ipv6:
    enabled: false
    set-only: false
    table: crowdsec6
    chain: crowdsec6-chain
prometheus:
  enabled: false
  listen_addr: 127.0.0.1
  listen_port: 60601
CONFIG
}

# Starts host N's bouncer (peer_bouncer_pid[N]), polling every POLL, its
# output in DIR/bouncerN.log, and waits until its table is there (fails
# after 30 s).
declare -A peer_bouncer_pid=()
peer_bouncer_start()
{
    local dir=$1 n=$2 poll=$3
    peer_bouncer_config "$dir" "$n" "$poll" >"$dir/bouncer$n.yaml"
    nsenter --target "${fleet_host_pid[$n]}" --mount --net -- \
        crowdsec-firewall-bouncer -c "$dir/bouncer$n.yaml" >"$dir/bouncer$n.log" 2>&1 </dev/null &
    peer_bouncer_pid[$n]=$!
    fleet_await "${peer_bouncer_pid[$n]}" "the bouncer of host$n did not make its table" \
        "$dir/bouncer$n.log" fleet_in_host "$n" nft list set ip crowdsec crowdsec-blacklists \
        >/dev/null 2>&1
}

# The addresses in the bouncer's set on host N, one a line.
peer_in_set()
{
    local n=$1
    fleet_in_host "$n" nft -j list set ip crowdsec crowdsec-blacklists 2>/dev/null |
        jq -r '.nftables[] | select(.set) | .set.elem // [] | .[] |
            if type == "object" then .elem.val else . end'
}

# Bans ADDRESS for MINUTES through the local API, from host N, as an
# operator would (cscli decisions add).
peer_ban()
{
    local dir=$1 n=$2 address=$3 minutes=$4
    peer_cscli "$dir" "$n" decisions add --ip "$address" --duration "${minutes}m" \
        --reason bench >/dev/null 2>&1
}

# Bans every address of the file LIST (one a line) for MINUTES, in one
# import (cscli decisions import), from host N.
peer_ban_list()
{
    local dir=$1 n=$2 list=$3 minutes=$4
    { echo "duration,scope,value,reason,type"; sed "s/^/${minutes}m,ip,/; s/\$/,bench,ban/" "$list"; } \
        >"$list.csv"
    peer_cscli "$dir" "$n" decisions import -i "$list.csv" >/dev/null 2>&1
}
