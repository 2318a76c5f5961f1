#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (preset fuzz), and runs each for a bounded time, both at once,
# on a copy of its seed corpus. A crash, leak, timeout or sanitizer report
# fails the run; the input that caused it is printed in hex and kept in the
# build directory, to become a regular test. A progress line comes every ten
# seconds.
#
#   .ci/fuzz.sh [SECONDS]     (default 60 per target)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_ci_packages

seconds=${1:-60}
build=$(preset_dir fuzz)
targets=(address db_reader)
build_preset fuzz --target "${targets[@]/#/fuzz_}"

# One figure of the final statistics that libFuzzer wrote to LOG.
final_stat()
{
    sed -n "s/^stat::$2: *//p" "$1"
}

declare -A pid
for t in "${targets[@]}"; do
    work=$build/fuzz-run/$t
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$t"/* "$work/corpus/"
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=2048 -timeout=30 \
        -rss_limit_mb=2048 -dict="fuzz/$t.dict" -artifact_prefix="$work/artifacts/" \
        -print_final_stats=1 -close_fd_mask=1 "$work/corpus" >"$work/log" 2>&1 &
    pid[$t]=$!
done

# A progress line every ten seconds while they run: the count of inputs of
# each target's latest status line (libFuzzer writes one at each new finding
# and at each power of two).
elapsed=0
while [ -n "$(jobs -rp)" ]; do
    sleep 1
    elapsed=$((elapsed + 1))
    if [ $((elapsed % 10)) -eq 0 ] && [ -n "$(jobs -rp)" ]; then
        line="fuzzing: ${elapsed} s of $seconds"
        for t in "${targets[@]}"; do
            runs=$(grep -ao '^#[0-9]*' "$build/fuzz-run/$t/log" | tail -n 1 || true)
            runs=${runs#\#}
            line+=", $t ${runs:-0} runs"
        done
        echo "$line so far"
    fi
done

status=0
for t in "${targets[@]}"; do
    work=$build/fuzz-run/$t
    if ! wait "${pid[$t]}"; then
        status=1
        tail -n 60 "$work/log"
        for f in "$work"/artifacts/*; do
            [ -e "$f" ] || continue
            echo "== $f"
            od -A d -t x1z "$f" | head -n 40
        done
    fi
    found=$(find "$work/artifacts" -type f | wc -l)
    echo "fuzz $t: $(final_stat "$work/log" number_of_executed_units) runs in $seconds s" \
         "($(final_stat "$work/log" average_exec_per_sec)/s)," \
         "corpus $(find "$work/corpus" -type f | wc -l) inputs" \
         "($(final_stat "$work/log" new_units_added) new), $found crashes"
done
exit "$status"
