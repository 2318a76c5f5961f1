#!/usr/bin/env bash
# Builds the benchmarks and runs every case, installing what a Debian machine
# lacks: first the cases with the instant fake firewall, then the real ufw
# inside scripts/sandbox.sh (as root, through sudo when you are not; the
# firewall of this machine is never touched), then the figures that follow
# from the real cases and the plot docs/benchmarks-rules.svg. Arguments go to
# both runs, e.g. --benchmark_filter=ban.
# Results: the tables on standard output, JSON and the plot's data in
# build/bench/results/ (preset bench).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_missing scripts/packages-build scripts/packages-bench scripts/packages-faketime \
    scripts/packages-sandbox

build=$(preset_dir bench)
build_preset bench --target tavro-bench
bench=$build/bench/tavro-bench
results=$build/results
mkdir -p "$results"

tmp=${TMPDIR:-/tmp}
echo "Commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git diff --quiet HEAD -- 2>/dev/null || echo ', with changes')"
echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
    "kernel $(uname -r); files in $tmp on $(df --output=fstype "$tmp" | tail -1)"

"$bench" --benchmark_out="$results/fake-firewall.json" --benchmark_out_format=json "$@"
as_root scripts/sandbox.sh "$bench" \
    --real-ufw="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)" \
    --benchmark_out="$results/real-ufw.json" --benchmark_out_format=json "$@"

# Per rules in force: the medians of each kind of call, in ms.
jq -r '.benchmarks[] | select(.name | startswith("real/rules/")) | select(.error_occurred | not)
    | [.rules, .ban_ms, .exec_ms, .bare_ms, .lift_ms, .delete_ms, .own_ms] | @tsv' \
    "$results/real-ufw.json" >"$results/rules.tsv"
jq -r '.benchmarks[] | select(.name | startswith("real/system/")) | select(.error_occurred | not)
    | [(.name | split("/")[2] | split("/")[0]), .bans_s, .destroy_s, .sweep_lift_ms] | @tsv' \
    "$results/real-ufw.json" >"$results/system.tsv"
if [ "$(wc -l <"$results/rules.tsv")" -lt 2 ]; then
    echo "Fewer than two real/rules results: no fit, no plot."
    exit 0
fi

# Least-squares lines a + b * rules for the ban and the lift, and the sums
# they give, next to the measured ones.
awk -v sysfile="$results/system.tsv" '
    function fit(col, name,   i, sx, sy, sxx, sxy, n) {
        for (i = 1; i <= rows; i++) { sx += x[i]; sy += v[i, col]; sxx += x[i] * x[i]; sxy += x[i] * v[i, col] }
        n = rows; b[name] = (n * sxy - sx * sy) / (n * sxx - sx * sx); a[name] = (sy - b[name] * sx) / n
        printf "%-12s %7.1f ms + %6.1f us per rule in force\n", name, a[name], 1e3 * b[name]
    }
    # Seconds for k calls one after another from `from` rules in force,
    # each adding (+1) or removing (-1) one.
    function calls(name, k, from, step) {
        return (k * a[name] + b[name] * (k * from + step * k * (k - 1) / 2)) / 1e3
    }
    { rows++; x[rows] = $1; for (c = 2; c <= NF; c++) v[rows, c] = $c }
    END {
        print "Growth of the cost per call (fit over " rows " sizes):"
        fit(2, "ban"); fit(4, "bare deny"); fit(5, "lift"); fit(6, "bare delete")
        printf "One ban takes a second at %.0f rules in force.\n", (1000 - a["ban"]) / b["ban"]
        while ((getline line < sysfile) > 0) {
            split(line, m, "\t"); k = m[1]
            printf "%d bans from no rule: measured %.1f s, worked out %.1f s\n", k, m[2], calls("ban", k, 0, 1)
            printf "Destroying a manager with %d bans: measured %.1f s, worked out 1 s + %.1f s\n", k, m[3], calls("lift", k, k, -1)
            printf "A sweep of %d expired: measured %.1f s, worked out %.1f s\n", k, m[4] * k / 1e3, calls("lift", k, k, -1)
        }
        for (k = 1000; k <= 10000; k *= 10) {
            printf "%d bans from no rule: %.0f x %.1f ms + %.4f ms x %d x %d / 2 = %.0f s\n",
                k, k, a["ban"], b["ban"], k, k - 1, calls("ban", k, 0, 1)
            printf "Stopping with %d bans and no other rule: 1 s + %d x %.1f ms + %.4f ms x %d x %d / 2 = %.0f s\n",
                k, k, a["lift"], b["lift"], k, k + 1, 1 + calls("lift", k, k, -1)
        }
        # The most bans a 90-second stop lifts: 1 s + lifts from k down.
        for (k = 1; 1 + calls("lift", k, k, -1) <= 90; k++) {}
        printf "A 90 s stop timeout (systemd default) lifts all of at most %d bans.\n", k - 1
    }' "$results/rules.tsv" | tee "$results/figures.txt"

gnuplot <<PLOT
set terminal svg size 760,460 dynamic font "sans,13"
set output "docs/benchmarks-rules.svg"
set title "One call against rules in force, real ufw in the sandbox"
set xlabel "rules in force"
set ylabel "ms per call (median)"
set logscale y
set yrange [0.1:5000]
set format y "%g"
set key right center box opaque
set grid ytics
plot "$results/rules.tsv" using 1:2 with linespoints lw 2 pt 7 title "ban", \\
     "" using 1:4 with linespoints lw 2 dt 2 pt 6 title "bare sudo ufw deny", \\
     "" using 1:5 with linespoints lw 2 pt 5 title "lift", \\
     "" using 1:6 with linespoints lw 2 dt 2 pt 4 title "bare delete", \\
     "" using 1:7 with linespoints lw 2 pt 9 title "own work of a ban", \\
     1000 with lines dt 3 lc "gray" title "one second"
PLOT
echo "Plot: docs/benchmarks-rules.svg"
