#!/usr/bin/env bash
# The kill test with several hundred kills and the load test, on the test
# build (preset test), each printing its figures. (The test suite runs both
# too, with 40 kills.)
#
#   .ci/stress.sh [KILLS]     (default 400)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_test_packages
build_preset test --target stress_tests
TAVRO_KILLS=${1:-400} "$(preset_dir test)/tests/stress_tests"
