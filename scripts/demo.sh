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
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

fast=false
sandbox=true
for arg in "$@"; do
    case $arg in
    --fast) fast=true ;;
    --host-firewall) sandbox=false ;;
    *)
        usage >&2
        exit 2
        ;;
    esac
done

lists=("$tavro_top/scripts/packages-build")
if $sandbox; then
    lists+=("$tavro_top/scripts/packages-sandbox")
fi
if $fast; then
    lists+=("$tavro_top/scripts/packages-faketime")
fi
install_missing "${lists[@]}"
build_preset lib --target tavro-demo
demo=$(preset_dir lib)/tavro-demo

if ! $sandbox; then
    echo "Running the demonstration on this machine's own firewall."
    if [ -s tavro.db ]; then
        echo "tavro.db lists $(wc -l <tavro.db) bans that an earlier run left in force here;" \
             "the manager lifts them at its first sweep once their minute is up."
    fi
    if $fast; then
        exec "${fast_clock[@]}" "$demo"
    fi
    exec "$demo"
fi

watch=("$tavro_top/scripts/demo-watch.sh")
if $fast; then
    watch+=(--fast)
fi
echo "Running the demonstration in the firewall sandbox, in $(pwd)."
as_root "$tavro_top/scripts/sandbox.sh" "${watch[@]}" "$demo"
