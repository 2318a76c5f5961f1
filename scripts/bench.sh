#!/usr/bin/env bash
# Builds the benchmarks and runs every case, installing what a Debian machine
# lacks: first the cases with the instant fake firewall, then the real ufw
# inside scripts/sandbox.sh (as root, through sudo when you are not; the
# firewall of this machine is never touched). Arguments go to both runs, e.g.
# --benchmark_filter=rewrite.
# Results: the tables on standard output, JSON in $BUILD_DIR/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
install_missing scripts/packages-build
install_missing scripts/packages-bench
install_missing scripts/packages-sandbox

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCHMARKS=ON
cmake --build "$build" --target tavro-bench
bench=$build/bench/tavro-bench
mkdir -p "$build/results"

tmp=${TMPDIR:-/tmp}
echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
    "kernel $(uname -r); files in $tmp on $(df --output=fstype "$tmp" | tail -1)"

"$bench" --benchmark_out="$build/results/fake-firewall.json" --benchmark_out_format=json "$@"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" scripts/sandbox.sh "$bench" --real-ufw="$(readlink /proc/self/ns/net)" \
    --benchmark_out="$build/results/real-ufw.json" --benchmark_out_format=json "$@"
