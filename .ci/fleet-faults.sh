#!/usr/bin/env bash
# The fleet through a cluster's faults, on the test build (preset test):
# three clustered nats-servers, 200 bans from three agents, the stream's
# leader killed and started again, another server too, then the whole
# cluster restarted. Prints its count line; green only with 0 lost and
# 0 doubled.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_test_packages
build_preset test --target fleet_faults
# The run waits up to a minute and a half at its end for the last
# deliveries and passes, without a line: the filter says it still runs.
"$(preset_dir test)/tests/fleet/fleet_faults" 2>&1 | progress_filter "fleet faults"
