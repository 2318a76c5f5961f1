#!/usr/bin/env bash
# Builds the project and runs every test, installing what a Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
install_missing scripts/packages-build
install_missing scripts/packages-test

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=ON
cmake --build "$build"
# Most tests wait on child processes, so run more than one per core. The
# tests on an accelerated clock run apart from the rest, which would load the
# cores and stretch the seconds they measure.
jobs=$(( $(nproc) * 2 ))
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE clock
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L clock
