#!/usr/bin/env bash
# Builds the project twice more and runs its tests under AddressSanitizer
# with UndefinedBehaviorSanitizer (preset asan), then under ThreadSanitizer
# (preset tsan). Any report fails the run, also one from a child process
# whose exit status a test does not look at: every report goes to a file of
# its own, and there must be none.
#
#   .ci/sanitizers.sh [asan|tsan ...]     (default both)
#
# The whole suite runs, the integration tests in the firewall sandbox too:
# the sandbox keeps the environment and the file system, so the reports of
# the sanitized hosts that run there land in the same directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_test_packages

[ $# -gt 0 ] || set -- asan tsan
failed=0

for preset in "$@"; do
    case $preset in
    asan|tsan) ;;
    *) echo "sanitizers: unknown preset $preset (asan or tsan)" >&2; exit 2 ;;
    esac
    started=$(date +%s)
    build_preset "$preset"
    build=$(preset_dir "$preset")
    # The reports' directory is outside the checkout, writable by everyone
    # and sticky: the fleet's nftables test runs its agents as nobody, and
    # ThreadSanitizer opens its log at the start, which fails in a checkout
    # that user cannot enter.
    reports=$(mktemp -d /tmp/tavro-sanitizer-reports.XXXXXX)
    chmod 1777 "$reports"
    # ThreadSanitizer's suppressions beside them, for the same reason.
    suppressions=$(mktemp /tmp/tavro-tsan-supp.XXXXXX)
    cp .ci/tsan.supp "$suppressions"
    chmod 644 "$suppressions"

    status=0
    # libfaketime is preloaded ahead of the sanitizer runtime, hence
    # verify_asan_link_order=0; its stat() wrapper aborts LeakSanitizer's
    # report in a process under the faketime wrapper, hence NO_FAKE_STAT.
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$suppressions"
    export NO_FAKE_STAT=1
    # As in scripts/test.sh the clock tests, which time a host to the
    # accelerated second, run apart from the rest; so do the integration
    # tests, which keep both cores busy with ufw (test presets PRESET-PART).
    : >"$build/ctest.log"
    # ThreadSanitizer loses track of libnats's mutexes in a process that
    # preloads libfaketime: it reports accesses that libnats makes with one
    # mutex held on both sides as races, and its recursive mutex as locked
    # twice, all inside libnats. (libfaketime's pthread_cond_* wrappers call
    # glibc's own functions, past TSan's interceptors.) So the fleet's tests
    # whose agents run on a faked clock stay out of the TSan run: the expiry
    # test, the lift tests on the accelerated clock, the clocks far off, the
    # repeated ban's rule kept to its end, the end-to-end test, the repeated
    # ban with the real ufw and the fleet demonstration's run.
    # Every other fleet test runs the same agents under it on the real clock.
    exclude=()
    [ "$preset" != tsan ] || exclude=(-E '^(FleetClock[.]|LiftOnTheFastClock[.]|Skew[.]|Fleet[.]ABanOfAnAddressInForceKeepsTheRuleForItsWholeLength$|integration[.]fleet_(e2e|demo|repeat_ban)$)')
    # The sanitizers slow every thread several times over, and the fleet's
    # tests that time an agent stopped with SIGSTOP, or an outage and a
    # restart, then miss their marks now and then: a test that fails is run
    # once more, and a report from either run still fails the gate.
    for part in unclocked-local clock integration; do
        run_test_preset "$build/ctest-part.log" "$preset-$part" "${exclude[@]}" \
            --repeat until-pass:2 -j "$(( $(nproc) * 2 ))" ||
            status=1
        cat "$build/ctest-part.log" >>"$build/ctest.log"
    done
    unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS NO_FAKE_STAT

    found=$(find "$reports" -type f | wc -l)
    if [ "$found" -gt 0 ]; then
        for f in "$reports"/*; do
            echo "== $f"
            cat "$f"
        done
        status=1
    fi
    rm -rf "$reports" "$suppressions"
    ran=$(awk '/tests failed out of/ { n += $NF } END { print n + 0 }' "$build/ctest.log")
    echo "sanitizers $preset: ${ran:-0} tests, $found reports, $(( $(date +%s) - started )) s"
    [ "$status" -eq 0 ] || failed=1
done
exit "$failed"
