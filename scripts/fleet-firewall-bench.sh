#!/usr/bin/env bash
# The fleet's bans on both firewall paths, side by side in one run with
# CrowdSec and its nftables bouncer from Debian (scripts/bench-peer-lib.sh),
# on the three hosts of the fleet's test network, each case in a firewall
# sandbox of its own (scripts/fleet-firewall-case.sh; as root, through sudo
# when you are not; this machine's firewall is never touched):
#
#   scripts/fleet-firewall-bench.sh [ROUNDS]      (default 2)
#   scripts/fleet-firewall-bench.sh --calls       (the cost per call again)
#   scripts/fleet-firewall-bench.sh --tables      (the tables again)
#
# The systems: the fleet on ufw (ufw), the fleet on nftables sets (nft),
# and CrowdSec with its bouncers polling every 1 s (cs1) and every 10 s
# (cs10). Each round runs every case of every system, the systems' order
# turned by one each round:
# - one ban at a time, request on host 1 to drop on hosts 2 and 3: 60 bans a
#   round (15 for cs10, whose bans wait for a poll);
# - 1,000 bans in one call, to every host dropping all; 10,000 too, but not
#   on ufw, which takes over an hour for them (worked out from 1,000);
# - the catch-up of 200 bans made while host 3 was down, from its start;
# - a host's stop with 30 bans in force, and with 1,000 (not on ufw: about
#   seven minutes);
# - the agents' memory, and at 10,000 bans the time of a new connection from
#   an address not banned, against the same host with no firewall.
# Then the time of a ban against its command on the ufw path, this tree's
# build against the build of BASE (TAVRO_BASE, default main), interleaved.
# Results: the rows of every case in build/bench/results/fleet-firewall.tsv,
# the tables on standard output and in fleet-firewall.txt. A run of two
# rounds takes about half an hour, two thirds of it the ufw path's.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-peer-lib.sh
. scripts/bench-peer-lib.sh
step=all rounds=2
case ${1-} in
--calls) step=calls ;;
--tables) step=tables ;;
'') ;;
*) rounds=$1 ;;
esac
base=${TAVRO_BASE:-main}
install_missing scripts/packages-build scripts/packages-bench scripts/packages-fleet \
    scripts/packages-sandbox
peer_install "$PWD"

build=$(preset_dir bench)
build_preset bench --target tavro-fleet --target tavro-drop-probe --target tavro-nft-bench \
    --target tavro-bench
results=$build/results
mkdir -p "$results"
tsv=$results/fleet-firewall.tsv
text=$results/fleet-firewall.txt
{
    echo "Commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(
        git diff --quiet HEAD -- 2>/dev/null || echo ', with changes')"
    echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "kernel $(uname -r); $(nats-server --version); ufw $(ufw version | awk 'NR == 1 { print $2 }');" \
        "nft $(nft --version | awk '{ print $2 }'); crowdsec $(dpkg-query -W -f='${Version}' crowdsec);" \
        "crowdsec-firewall-bouncer $(dpkg-query -W -f='${Version}' crowdsec-firewall-bouncer)"
} | tee "$text"

# One case in a sandbox of its own; its rows go to the results, anything
# else to standard error.
run_case()
{
    local out status=0
    echo "$(date +%T) $*" >&2
    out=$(as_root env TAVRO_FLEET_BIN="$build/fleet/tavro-fleet" \
        TAVRO_PROBE_BIN="$build/bench/tavro-drop-probe" \
        TAVRO_NFT_BENCH_BIN="$build/bench/tavro-nft-bench" \
        scripts/sandbox.sh bash scripts/fleet-firewall-case.sh "$@" 2>&1) || status=$?
    grep '^row' <<<"$out" >>"$tsv" || true
    grep -v '^row' <<<"$out" >&2 || true
    [ "$status" -eq 0 ] || printf 'row\t%s\t%s\t%s\tfailed\t%s\n' "$1" "$2" "$3" "$status" >>"$tsv"
}

# The cases of SYSTEM for one round.
system_round()
{
    local system=$1
    case $system in
    cs10) run_case cs10 one 15 ;;
    *) run_case "$system" one 30 && run_case "$system" one 30 ;;
    esac
    run_case "$system" many 1000
    [ "$system" = ufw ] || [ "$system" = cs10 ] || run_case "$system" many 10000
    run_case "$system" catchup 200
    [ "$system" = cs10 ] || run_case "$system" stop 30
    [ "$system" = ufw ] || [ "$system" = cs10 ] || run_case "$system" stop 1000
}

cases()
{
    local systems=(ufw nft cs1 cs10) round i
    for ((round = 0; round < rounds; round++)); do
        for ((i = 0; i < ${#systems[@]}; i++)); do
            system_round "${systems[(i + round) % ${#systems[@]}]}"
        done
    done
}

# The ufw path's cost per call: `ban` against its command line through
# exec, instant fake firewall, this tree against BASE, two runs each, in
# turn. Replaces the rows of an earlier such step.
calls()
{
    local base_tree run tree name
    base_tree=$(mktemp -d)
    # shellcheck disable=SC2064  # the directory of this call
    trap "rm -rf '$base_tree'" EXIT
    git archive "$base" | tar -x -C "$base_tree"
    (cd "$base_tree" && cmake --preset bench >/dev/null &&
        cmake --build --preset bench --target tavro-bench) | progress_filter "build $base"
    awk -F'\t' '$2 != "ufw-call"' "$tsv" >"$tsv.new" && mv "$tsv.new" "$tsv"
    for run in 1 2; do
        for tree in "$base_tree" "$PWD"; do
            name=this
            [ "$tree" = "$PWD" ] || name=$base
            "$tree/build/bench/bench/tavro-bench" --benchmark_filter='^ban/' \
                --benchmark_out="$results/ufw-call-$name-$run.json" --benchmark_out_format=json >/dev/null
            jq -r --arg tree "$name" '.benchmarks[] | select(.error_occurred | not) | .name as $n
                | (["ban_ms", "own_ms"][] as $k | ["row", "ufw-call", $tree, $n, $k, .[$k]]) | @tsv' \
                "$results/ufw-call-$name-$run.json" >>"$tsv"
        done
    done
}

case $step in
all)
    : >"$tsv"
    cases
    calls
    ;;
calls) calls ;;
esac

# The tables, from the rows.
awk -F'\t' -v rounds="$rounds" -v base="$base" '
    function sort(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    # The nearest-rank percentile P of the values of key K.
    function pct(k, p,   n, i, v) {
        n = split(vals[k], v, " ")
        if (n == 0) return "-"
        sort(v, n)
        i = int(n * p / 100 + 0.999999); if (i < 1) i = 1
        return v[i]
    }
    # The values of a list, two decimals each.
    function two(l,   v, n, i, out) {
        n = split(l, v, " ")
        for (i = 1; i <= n; i++) out = out (i > 1 ? " " : "") sprintf("%.2f", v[i])
        return out
    }
    function list(k) { return k in vals ? vals[k] : "-" }
    function ms(s) { return s == "-" ? "-" : sprintf("%.1f ms", s * 1000) }
    $1 != "row" { next }
    $2 == "ufw-call" { calls[$3, $4, $5] = calls[$3, $4, $5] " " $6; names[$4] = 1; next }
    {
        # One ban at a time: every run of a system together, whatever its count.
        k = $2 SUBSEP $3 SUBSEP ($3 == "one" ? "*" : $4) SUBSEP $5
        if ($6 == "never" || $5 == "failed") { never[k]++; if ($5 == "failed") failed = failed " " $2 "/" $3 "/" $4; next }
        vals[k] = (k in vals ? vals[k] " " : "") $6
        seen[k]++
    }
    END {
        n_sys = split("ufw nft cs1 cs10", sys, " ")
        printf "\n%-44s", ""
        for (s = 1; s <= n_sys; s++) printf " | %-26s", sys[s]
        print ""
        row("one ban, request to drop on hosts 2 and 3, p50", "one", "*", "drop", 50)
        row("one ban, p99", "one", "*", "drop", 99)
        row("one ban, its call on host 1, p50", "one", "*", "call", 50)
        lst("1,000 bans, until every host drops all, s", "many", 1000, "every host all")
        lst("1,000 bans, the call on host 1, s", "many", 1000, "call")
        lst("10,000 bans, until every host drops all, s", "many", 10000, "every host all")
        lst("catch-up of 200, from the start, s", "catchup", 200, "host3 all")
        lst("a stop with 30 bans, s", "stop", 30, "stop")
        lst("  bans left in force after it", "stop", 30, "left in force")
        lst("a stop with 1,000 bans, s", "stop", 1000, "stop")
        lst("  bans left in force after it", "stop", 1000, "left in force")
        lst("memory at 10,000 bans, host 2, MiB", "many", 10000, "memory host2 after, MiB")
        lst("memory before them, host 2, MiB", "many", 10000, "memory host2 before, MiB")
        lst("memory of the local API at 10,000, MiB", "many", 10000, "memory API after, MiB")
        lst("new connection, no firewall, us", "many", 10000, "connect, no firewall, us")
        lst("new connection, 10,000 bans, us", "many", 10000, "connect, 10000 bans, us")
        lst("error lines", "many", 1000, "error lines")
        if (failed != "") print "\nFailed cases:" failed
        print "\nThe ufw path, `ban` and its own work beside its command line, instant fake firewall,"
        print "median ms of each run, " base " / this tree:"
        for (nm in names) {
            label = nm; sub(/\/iterations.*/, "", label)
            printf "%-24s ban %s / %s, own %s / %s\n", label, two(calls[base, nm, "ban_ms"]),
                two(calls["this", nm, "ban_ms"]), two(calls[base, nm, "own_ms"]), two(calls["this", nm, "own_ms"])
        }
    }
    function row(label, c, n, m, p,   s, k, cell) {
        printf "%-44s", label
        for (s = 1; s <= n_sys; s++) {
            k = sys[s] SUBSEP c SUBSEP n SUBSEP m
            cell = k in vals ? ms(pct(k, p)) " (n=" split(vals[k], tmp, " ") ")" : "-"
            if (never[k]) cell = cell ", " never[k] " never"
            printf " | %-26s", cell
        }
        print ""
    }
    function lst(label, c, n, m,   s, k, cell) {
        printf "%-44s", label
        for (s = 1; s <= n_sys; s++) {
            k = sys[s] SUBSEP c SUBSEP n SUBSEP m
            cell = list(k)
            if (never[k]) cell = cell ", " never[k] " never"
            printf " | %-26s", cell
        }
        print ""
    }' "$tsv" | tee -a "$text"
# The ufw path with 10,000 bans, worked out from its 1,000: each ban costs
# a + b x (rules in force), with the fit of docs/benchmarks.md (a = 198.0
# ms, b = 0.0919 ms), so 10,000 take (10,000 a + b x 10,000 x 9,999 / 2) /
# (1,000 a + b x 1,000 x 999 / 2) = 26.9 times as long as 1,000.
awk -F'\t' '$1 == "row" && $2 == "ufw" && $3 == "many" && $5 == "every host all" && $6 != "never" {
        printf "ufw, 10,000 bans worked out from %s s for 1,000: %.0f s\n", $6, $6 * 26.9 }' "$tsv" |
    tee -a "$text"
