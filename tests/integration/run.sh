#!/usr/bin/env bash
# Runs one integration test script: in a firewall sandbox of its own
# ("sandbox"), or on this machine ("machine", for the tests of the sandbox
# itself, which start sandboxes of their own).
#
#   run.sh sandbox|machine SCRIPT
#
# Where the sandbox cannot be had (not root, a tool missing, no namespaces)
# the test is skipped with the reason (status 77), except in CI (CI=true),
# where these tests must run and so fail instead.
set -euo pipefail
where=$1
script=$2

unavailable()
{
    if [ "${CI-}" = true ]; then
        echo "FAILED: the integration tests must run in CI, but $*."
        exit 1
    fi
    echo "SKIPPED: $*; the integration tests need root, the packages of scripts/packages-sandbox and scripts/packages-faketime, and namespaces."
    exit 77
}

[ "$(id -u)" -eq 0 ] || unavailable "this is not running as root"
for tool in ufw sudo iptables ip unshare setpriv faketime; do
    command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done
if ! err=$(unshare --net --mount --pid --fork true 2>&1); then
    unavailable "no private network and mount namespace can be made here (${err:-unshare failed})"
fi

case $where in
machine) exec bash "$script" ;;
sandbox) exec "$TAVRO_SANDBOX" bash "$script" ;;
*) echo "run.sh: unknown place $where" >&2; exit 2 ;;
esac
