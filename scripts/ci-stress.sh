#!/usr/bin/env bash
# The kill test with several hundred kills and the load test, on the build of
# scripts/test.sh, each printing its figures. (The test suite runs both too,
# with 40 kills.)
#
#   scripts/ci-stress.sh [KILLS]     (default 400)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -x "$build/tests/stress_tests" ] || bash scripts/test.sh >/dev/null
cmake --build "$build" --target stress_tests
TAVRO_KILLS=${1:-400} "$build/tests/stress_tests"
