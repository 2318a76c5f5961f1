#!/usr/bin/env bash
# The fleet's benchmarks at scale, printing their figures (not timed tests):
# the delay from a ban's publication to its deny on every other host for 10,
# 50 and 100 agents under a steady 100 bans/s (the load makes one ban at a
# time, so a saturated machine makes fewer: the figures give the rate made),
# on one server and on a cluster of three; the same at 5 bans/s, each ban then
# lifted at that rate, with a lift's delay to the delete on every other host;
# the catch-up of an agent that was down while 10,000 bans were
# made; other origins' delay during a flood of 10,000 bans in 10 s from one
# origin; a member cut off from the engine for two minutes; and, with the
# real ufw on three hosts, one ban at a time, a burst of BURST bans through
# one call and as many calls, in two interleaved rounds (scripts/fleet-burst.sh;
# these in the firewall sandbox, as root). Then the plot
# docs/benchmarks-fleet-delay.svg.
#
#   scripts/fleet-bench.sh [SECONDS] [CUT] [BURST]   (default 60, 120, 200)
#   scripts/fleet-bench.sh --plot                    (redraws the plot only)
#
# Smaller SECONDS (the load's length), CUT (the cut's) and BURST give a
# quick run.
# Results: the figure lines on standard output and in
# build/bench/results/fleet-figures.txt, the delay runs' in fleet-delay.log,
# the plot's data in fleet-delay.tsv. A full run takes about fifty minutes on
# seven cores: twenty of it the cases at 100 bans/s (most of that the 50- and
# 100-agent runs catching up after the load), twenty-five the cases at 5
# bans/s, each waiting for its reconciliation passes, and five the bursts.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_missing scripts/packages-build scripts/packages-bench scripts/packages-fleet \
    scripts/packages-sandbox scripts/packages-faketime
build=$(preset_dir bench)
results=$build/results

# The delay against the number of agents, p50 and p99, for both engines,
# with the bare subscriber's p99 beside them, from the delay runs' data.
plot()
{
    gnuplot <<PLOT
set terminal svg size 900,460 dynamic font "sans,13"
set output "docs/benchmarks-fleet-delay.svg"
set title "Publication to deny on another host, 100 bans/s across the fleet"
set xlabel "agents"
set ylabel "ms (log scale)"
set logscale y
set format y "%g"
set xrange [0:110]
set key outside right top box opaque
set grid ytics
plot "< grep '^one' $results/fleet-delay.tsv" using 2:3 with linespoints lw 2 pt 7 title "one server, p50", \\
     "" using 2:4 with linespoints lw 2 dt 2 pt 6 title "one server, p99", \\
     "< grep '^cluster' $results/fleet-delay.tsv" using 2:3 with linespoints lw 2 pt 5 title "three servers, p50", \\
     "" using 2:4 with linespoints lw 2 dt 2 pt 4 title "three servers, p99", \\
     "< grep '^one' $results/fleet-delay.tsv" using 2:11 with linespoints lw 1 dt 4 pt 1 title "one server, bare subscriber p99", \\
     "< grep '^cluster' $results/fleet-delay.tsv" using 2:11 with linespoints lw 1 dt 4 pt 2 title "three servers, bare subscriber p99", \\
     10 with lines lw 2 dt 3 lc "black" title "10 ms"
PLOT
    echo "Plot: docs/benchmarks-fleet-delay.svg"
}
if [ "${1:-}" = --plot ]; then
    plot
    exit 0
fi
seconds=${1:-60}
cut=${2:-120}
burst=${3:-200}

build_preset bench --target tavro-fleet-scale-bench --target tavro-fleet
bench=$build/bench/tavro-fleet-scale-bench
mkdir -p "$results"
figures=$results/fleet-figures.txt
{
    echo "Commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(
        git diff --quiet HEAD -- 2>/dev/null || echo ', with changes')"
    echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "kernel $(uname -r); $(nats-server --version)"
} | tee "$figures"

: >"$results/fleet-delay.tsv"
: >"$results/fleet-delay.log"
# A run that lost deliveries says so in its figures; the others still run.
for engine in one cluster; do
    for agents in 10 50 100; do
        { "$bench" delay "$agents" "$seconds" 100 "$engine" || true; } | grep -E '^(figures|tsv):' |
            tee -a "$results/fleet-delay.log" |
            sed -n 's/^tsv:\t//p; /^figures:/p' |
            awk -v tsv="$results/fleet-delay.tsv" '/^figures:/ { print; next } { print >> tsv }' |
            tee -a "$figures"
    done
done
# At a rate that real hosts' firewalls can take, each ban then lifted.
for engine in one cluster; do
    for agents in 10 50 100; do
        { "$bench" delay "$agents" "$seconds" 5 "$engine" lift || true; } | grep '^figures:' |
            tee -a "$figures"
    done
done
{ "$bench" catchup 10000 || true; } | grep '^figures:' | tee -a "$figures"
{ "$bench" flood 10000 10 || true; } | grep '^figures:' | tee -a "$figures"
TAVRO_PARTITION_SECONDS=$cut TAVRO_FLEET_BIN="$build/fleet/tavro-fleet" \
    as_root scripts/sandbox.sh bash tests/fleet/partition_test.sh | grep '^figures:' |
    tee -a "$figures"
# The real ufw: each mode in a sandbox of its own, the order turned by one
# each round.
modes=(one burst calls)
for round in 0 1; do
    for i in 0 1 2; do
        mode=${modes[(i + round) % 3]}
        count=$burst
        [ "$mode" != one ] || count=20
        TAVRO_FLEET_BIN="$build/fleet/tavro-fleet" \
            as_root scripts/sandbox.sh bash scripts/fleet-burst.sh "$mode" "$count" |
            grep '^figures:' | tee -a "$figures"
    done
done

plot
