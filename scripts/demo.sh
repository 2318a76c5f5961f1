#!/usr/bin/env bash
# Builds the demonstration and runs it in the current directory, where it
# writes tavro.db. It bans ten addresses for about five minutes.
#
#   scripts/demo.sh [--fast] [--host-firewall]
#
# By default it runs in the firewall sandbox (scripts/sandbox.sh) with the
# real sudo, ufw and iptables, shows the sandbox's deny rules as they change
# during the run and the whole firewall at its end; this machine's own
# firewall is not touched. The sandbox needs root: it is started with sudo
# when you are not root. A tavro.db that an interrupted run left is set
# aside (demo-watch.sh), since its rules went with that run's sandbox.
#
# --fast           runs the demonstration on a clock sixty times faster
#                  (libfaketime): about ten seconds instead of five minutes.
# --host-firewall  runs it on this machine's own firewall instead, which needs
#                  ufw enabled and changes its rules while the run lasts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"

fast=false
sandbox=true
for arg in "$@"; do
    case $arg in
    --fast) fast=true ;;
    --host-firewall) sandbox=false ;;
    *)
        sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
        exit 2
        ;;
    esac
done

install_missing "$top/scripts/packages-build"
if $sandbox; then
    install_missing "$top/scripts/packages-sandbox"
fi
if $fast; then
    install_missing "$top/scripts/packages-faketime"
fi
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF
cmake --build "$top/build" --target tavro-demo
demo=$top/build/tavro-demo

if ! $sandbox; then
    echo "Running the demonstration on this machine's own firewall."
    if [ -s tavro.db ]; then
        echo "tavro.db lists $(wc -l <tavro.db) bans that an earlier run left in force here;" \
             "the manager lifts them at its first sweep once their minute is up."
    fi
    if $fast; then
        exec faketime -m -f '+0 x60' "$demo"
    fi
    exec "$demo"
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
watch=("$top/scripts/demo-watch.sh")
if $fast; then
    watch+=(--fast)
fi
echo "Running the demonstration in the firewall sandbox, in $(pwd)."
exec "${as_root[@]}" "$top/scripts/sandbox.sh" "${watch[@]}" "$demo"
