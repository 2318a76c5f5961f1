#!/usr/bin/env bash
# Builds the demonstration and runs it in the current directory. It bans ten
# addresses in the firewall of this machine for about five minutes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
install_missing "$top/scripts/packages-build"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF
cmake --build "$top/build" --target tavro-demo
exec "$top/build/tavro-demo"
