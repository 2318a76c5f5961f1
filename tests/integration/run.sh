#!/usr/bin/env bash
# Runs one integration test script: in a firewall sandbox of its own
# ("sandbox"), or on this machine ("machine", for the tests of the sandbox
# itself, which start sandboxes of their own).
#
#   run.sh sandbox|machine SCRIPT
#
# Where no sandbox can be had (scripts/sandbox.sh refuses and says why: not
# root, a tool missing, no namespaces), faketime is missing or a program that
# the test names in TAVRO_NEEDS (blank-separated) is, the test is skipped
# with the reason (status 77), except in CI (CI=true), where these tests must
# run and so fail instead.
set -euo pipefail
where=$1
script=$2

unavailable()
{
    if [ "${CI-}" = true ]; then
        echo "FAILED: the integration tests must run in CI, but $*."
        exit 1
    fi
    echo "SKIPPED: $*; the integration tests need root, the packages of scripts/packages-sandbox and scripts/packages-faketime (the fleet's also scripts/packages-fleet), and namespaces."
    exit 77
}

for tool in faketime ${TAVRO_NEEDS-}; do
    command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done
# A sandbox that runs nothing: sandbox.sh makes every check, and refuses with
# status 125 and the reason where it cannot make one.
status=0
why=$("$TAVRO_SANDBOX" true 2>&1) || status=$?
if [ "$status" -eq 125 ]; then
    why=${why#sandbox: }
    unavailable "the firewall sandbox cannot be made: ${why%; refusing to run without a private firewall.}"
elif [ "$status" -ne 0 ]; then
    echo "FAILED: an empty sandbox ended with status $status: $why"
    exit 1
fi

case $where in
machine) exec bash "$script" ;;
sandbox) exec "$TAVRO_SANDBOX" bash "$script" ;;
*) echo "run.sh: unknown place $where" >&2; exit 2 ;;
esac
