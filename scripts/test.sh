#!/usr/bin/env bash
# Builds the project and runs every test, installing what a Debian machine
# lacks. Each skipped test is named with its reason, and one line at the end
# gives the totals of both CTest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_test_packages
build=$(preset_dir test)

# Adds the figures of one CTest summary to passed, failed and skipped.
ctest_totals()
{
    local n f s
    read -r n f < <(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' "$1") || true
    s=$(grep -c '(Skipped)$' "$1" || true)
    passed=$((passed + ${n:-0} - ${f:-0} - s))
    failed=$((failed + ${f:-0}))
    skipped=$((skipped + s))
}

# Prints why each test that the summary lists as skipped was skipped: the
# text after a GoogleTest "Skipped" line, or the test's "SKIPPED: " line,
# from CTest's log of the run.
skip_reasons()
{
    local summary=$1 log=$2
    sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$summary" |
        awk '
            NR == FNR { wanted[$0] = 1; next }
            /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = ""; on = 0; next }
            !(name in wanted) { next }
            /^\[  SKIPPED \]/ { on = 0; next }
            / Skipped$/ { on = 1; next }
            /^SKIPPED: / { sub(/^SKIPPED: /, ""); why = why (why == "" ? "" : " ") $0; next }
            on { why = why (why == "" ? "" : " ") $0; next }
            /^<end of output>$/ {
                printf "Skipped %s: %s\n", name, why == "" ? "no reason given" : why
                delete wanted[name]
            }' - "$log"
}
build_preset test
# Most tests wait on child processes, so run more than one per core. The
# tests on an accelerated clock run apart from the rest (test presets
# test-unclocked, then test-clock), which would load the cores and stretch
# the seconds they measure.
jobs=$(( $(nproc) * 2 ))
passed=0 failed=0 skipped=0 status=0
for part in unclocked clock; do
    run_test_preset "$build/ctest-part.log" "test-$part" -j "$jobs" || status=1
    ctest_totals "$build/ctest-part.log"
    skip_reasons "$build/ctest-part.log" "$build/Testing/Temporary/LastTest.log"
done
echo "Tests: $passed passed, $failed failed, $skipped skipped."
exit "$status"
