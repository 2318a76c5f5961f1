#!/usr/bin/env bash
# The nftables path's costs beside ufw's rules, in one run inside the
# firewall sandbox (scripts/sandbox.sh; this machine's firewall is never
# touched): one add (one transaction), a batch of 1,000 adds (one
# transaction), and the time of a new TCP connection over a veth pair from
# a second namespace with
#   - no firewall: ufw disabled, no table of the library;
#   - the library's table with 10,000 elements (ufw disabled);
#   - ufw with no rule, and with 10,000 deny rules in its user chain, as
#     ufw keeps them ("-A ufw-user-input -s ADDR -j DROP"), loaded with
#     iptables-restore.
# The connecting address is in none of them, so every new connection meets
# all 10,000: the difference to the first row is the cost of the rules for
# a new connection (its SYN; the set is also looked up for its other
# packets, ufw's chain only for the first).
#
#   bench/nft-bench.sh [BUILD]    BUILD: a build tree with tavro-nft-bench
#                                 (default build/bench, built with the bench
#                                 preset when it is the default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

if [ "${1-}" != --inside ]; then
    build=${1:-}
    if [ -z "$build" ]; then
        install_missing "$top"/scripts/packages-{build,bench,sandbox}
        build=$(preset_dir bench)
        build_preset bench --target tavro-nft-bench
    fi
    bench=$(find "$build" -name tavro-nft-bench -type f -perm -u+x | head -n 1)
    [ -n "$bench" ] || { echo "no tavro-nft-bench in $build" >&2; exit 1; }
    echo "Commit: $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown);" \
        "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "kernel $(uname -r), nft $(nft --version | awk '{ print $2 }')"
    as_root env TAVRO_NFT_BENCH="$bench" "$top/scripts/sandbox.sh" bash "$0" --inside
    exit
fi

bench=$TAVRO_NFT_BENCH
here=203.0.113.1 client=203.0.113.3 port=8080 count=3000
ip netns add client
ip link add tavro0 type veth peer name tavro1 netns client
ip addr add "$here/24" dev tavro0
ip link set tavro0 up
ip -n client link set lo up
ip -n client addr add "$client/24" dev tavro1
ip -n client link set tavro1 up
mac_of() { "$@" | sed -nE 's|.* link/ether ([0-9a-f:]+) .*|\1|p'; }
ip neigh replace "$client" lladdr "$(mac_of ip -n client -o link show dev tavro1)" dev tavro0 nud permanent
ip -n client neigh replace "$here" lladdr "$(mac_of ip -o link show dev tavro0)" dev tavro1 nud permanent

# The Nth of 10,000 addresses in 198.18.0.0/16, from 1.
preload_address() { echo "198.18.$(( ($1 - 1) / 254 )).$(( ($1 - 1) % 254 + 1 ))"; }
connect_row()
{
    local label=$1 median p90 mean
    read -r _ median p90 mean < <("$bench" connect client "$client" "$here" "$port" "$count")
    printf '%-44s %10s %10s %10s\n' "$label" "$median" "$p90" "$mean"
}

ufw disable >/dev/null
printf '\nOne new TCP connection, %d in a row (us):\n' "$count"
printf '%-44s %10s %10s %10s\n' "" median p90 mean
connect_row "no firewall"
"$bench" add 1 >/dev/null  # makes the library's table
# The 10,000 elements, in one transaction of nft's own.
elements=$(for n in $(seq 1 10000); do preload_address "$n"; done)
nft -f - <<EOF
add element inet tavro ban4 { $(paste -sd, <<<"$elements" | sed 's/,/ timeout 1h, /g') timeout 1h }
EOF
connect_row "library's set, 10,000 elements"
read -r _ add_median add_p90 < <("$bench" add 200)
read -r _ batch_median batch_p90 < <("$bench" batch 1000 20)
nft delete table inet tavro

ufw --force enable >/dev/null
connect_row "ufw, no rule"
{
    echo '*filter'
    while read -r a; do echo "-A ufw-user-input -s $a -j DROP"; done <<<"$elements"
    echo COMMIT
} | iptables-restore --noflush
rules=$(iptables -S ufw-user-input | grep -c ' -j DROP$')
connect_row "ufw, $rules deny rules"

printf '\nThe library'"'"'s set at 10,000 elements (ms):\n'
printf '%-44s %10s %10s\n' "" median p90
printf '%-44s %10s %10s\n' "one add, one transaction (200 calls)" "$add_median" "$add_p90"
printf '%-44s %10s %10s\n' "1,000 adds, one transaction (20 calls)" "$batch_median" "$batch_p90"
