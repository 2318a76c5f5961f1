#!/usr/bin/env bash
# Proves the package on every change: installs the project into a staging
# prefix, builds the example host out of tree against it (with CMake and with
# pkg-config) and runs it with a fake sudo that answers as ufw does.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
top=$tavro_top
install_ci_packages

work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# Configured for the default prefix, staged elsewhere: the installed files
# must find each other from where they are, not from where the build was.
cmake -S "$top" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" | progress_filter "build package"
cmake --install "$work/build" --prefix "$work/stage" >/dev/null

stage=$work/stage
lib=$(find "$stage" -name 'libtavro.*' -printf '%h\n' | head -n 1)
lib=${lib#"$stage"/}
for f in include/tavro/tavro.h include/tavro/ban_record.h \
         "$lib/cmake/tavro/tavro-config.cmake" "$lib/cmake/tavro/tavro-config-version.cmake" \
         "$lib/pkgconfig/tavro.pc"; do
    [ -f "$stage/$f" ] || fail "not installed: $f"
done
# The interface is tavro.h and the record it includes: nothing else goes with them.
headers=$(cd "$stage/include" && find . -type f | sort)
[ "$headers" = "$(printf '%s\n' ./tavro/ban_record.h ./tavro/tavro.h)" ] ||
    fail "headers installed beside tavro.h: $headers"
# The demonstration changes the real firewall: no program on PATH, and the
# demonstration only where one asks for it.
[ ! -e "$stage/bin" ] || fail "a plain install put programs on PATH: $(ls "$stage/bin")"
[ ! -e "$stage/libexec/tavro/tavro-demo" ] || fail "a plain install put in the demonstration"
cmake --install "$work/build" --prefix "$work/stage" --component demo >/dev/null
[ -x "$stage/libexec/tavro/tavro-demo" ] || fail "not installed: libexec/tavro/tavro-demo"
[ ! -e "$stage/bin" ] || fail "the demonstration went on PATH: $(ls "$stage/bin")"
# The fleet agent is its own component: the program on PATH, its header,
# library, CMake package and pkg-config file, the manual pages, and the
# fleet's documents with the configuration examples in
# share/doc/tavro-fleet, as in its Debian package.
[ ! -e "$stage/include/tavro/tavro_fleet.h" ] || fail "a plain install put in the fleet"
cmake --install "$work/build" --prefix "$stage" --component fleet >/dev/null
[ "$(ls "$stage/bin")" = tavro-fleet ] || fail "the fleet component's programs: $(ls "$stage/bin")"
[ -x "$stage/bin/tavro-fleet" ] || fail "not installed: bin/tavro-fleet"
for f in include/tavro/tavro_fleet.h "$lib/libtavro-fleet.a" \
         "$lib/cmake/tavro-fleet/tavro-fleet-config.cmake" "$lib/pkgconfig/tavro-fleet.pc" \
         share/doc/tavro-fleet/examples/nats-server.conf.example \
         share/doc/tavro-fleet/examples/nats-server-host.conf.example \
         share/doc/tavro-fleet/examples/nats-server-cluster.conf.example \
         share/doc/tavro-fleet/examples/tavro-fleet.conf.example \
         share/man/man1/tavro-fleet.1 share/man/man5/tavro-fleet.conf.5 \
         share/doc/tavro-fleet/fleet.md share/doc/tavro-fleet/fleet-design.md \
         share/doc/tavro-fleet/fleet-troubleshooting.md share/doc/tavro-fleet/operating.md \
         share/tavro/fail2ban/action.d/tavro-fleet.conf share/tavro/fail2ban/jail.d/tavro-fleet.local; do
    [ -f "$stage/$f" ] || fail "not installed by the fleet component: $f"
done
[ -x "$stage/share/tavro/sshguard/tavro-fleet-backend" ] ||
    fail "not installed by the fleet component: share/tavro/sshguard/tavro-fleet-backend"
# The fleet installed under a fresh root exactly as docs/fleet.md says,
# staged with DESTDIR as a package build does: the programs built below
# against it must find both the fleet and the core there.
install_line=$(awk '/^#+ Building and installing/ { on = 1 }
                    on && /^    cmake --install / { sub(/^    /, ""); print; exit }' \
                   "$top/docs/fleet.md")
[ -n "$install_line" ] || fail "docs/fleet.md gives no install command"
(cd "$work" && export DESTDIR="$work/fresh" && eval "$install_line") >/dev/null ||
    fail "the install of docs/fleet.md failed: $install_line"
fleet_pc=$(find "$work/fresh" -name tavro-fleet.pc)
[ -n "$fleet_pc" ] || fail "docs/fleet.md's install gives no tavro-fleet.pc: $install_line"
fresh=${fleet_pc%/"$lib"/pkgconfig/tavro-fleet.pc}
rm -rf "$work/build"
if grep -rl -e "$top" -e "$work/build" -e /usr/local "$stage/$lib/cmake" "$stage/$lib/pkgconfig"; then
    fail "the installed package names the source, build or configured prefix"
fi

# The example, copied away from the project so that only the staged headers
# and library can serve it.
cp -r "$top/examples" "$work/src"
cmake -S "$work/src" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/example" | progress_filter "build example"
grep -qx "tavro_DIR:PATH=$stage/$lib/cmake/tavro" "$work/example/CMakeCache.txt" ||
    fail "find_package did not take the staged package"
# shellcheck disable=SC2046  # pkg-config prints flags to be split
c++ -std=c++17 -o "$work/ban-once-pc" "$work/src/ban_once.cpp" \
    $(PKG_CONFIG_LIBDIR="$stage/$lib/pkgconfig" pkg-config --cflags --libs tavro)

# The tests' fake sudo logs each command line, gives the confirmation ufw
# gives and, watching the ban file, records what it held during each command
# (so the file can be seen while the ban is in force).
mkdir "$work/bin" "$work/run"
cp "$top/tests/fake_sudo.sh" "$work/bin/sudo"
echo "$work/run/bans.db" >"$work/bin/watch"

cd "$work/run"
before=$(date +%s)
PATH="$work/bin:$PATH" "$work/example/ban-once" 192.0.2.7 bans.db > out ||
    fail "ban-once 192.0.2.7 failed: $(cat out)"
after=$(date +%s)
[ "$(cat out)" = "banned 192.0.2.7" ] || fail "unexpected output: $(cat out)"
printf '%s\n' "ufw deny from 192.0.2.7 to any" "ufw delete deny from 192.0.2.7 to any" |
    diff -u - "$work/bin/log" || fail "wrong firewall commands"
line=$(awk '/^== / { on = /^== ufw delete / ; next } on' "$work/bin/watched")
start=${line#192.0.2.7-}
[[ $line = 192.0.2.7-* && $start =~ ^[0-9]+$ ]] && ((before <= start && start <= after)) ||
    fail "the file did not hold the ban while it was in force: '$line'"
[ -f bans.db ] && [ ! -s bans.db ] || fail "the file left behind is not empty"

# Text that is no address reaches no shell, and the program says it failed.
rm "$work/bin/log"
if PATH="$work/bin:$PATH" "$work/ban-once-pc" '192.0.2.7; touch pwned' bans.db 2> err; then
    fail "a text that is no address was banned"
fi
[ ! -e "$work/bin/log" ] && [ ! -e pwned ] || fail "a text that is no address reached the shell"
[ -f bans.db ] && [ ! -s bans.db ] || fail "the file left behind is not empty"

# A program built against the fleet's fresh install, with CMake and with
# pkg-config, links and runs.
mkdir "$work/fleet-src"
cat >"$work/fleet-src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(fleet-user LANGUAGES CXX)
find_package(tavro-fleet CONFIG REQUIRED)
add_executable(fleet-user main.cpp)
target_link_libraries(fleet-user PRIVATE tavro::fleet)
EOF
cat >"$work/fleet-src/main.cpp" <<'EOF'
#include "wire/fleet_wire.h"
#include <iostream>
int main() { std::cout << quorvel::fleet::subject_of("web-1") << "\n"; }
EOF
cmake -S "$work/fleet-src" -B "$work/fleet-build" -G Ninja -DCMAKE_PREFIX_PATH="$fresh" >/dev/null ||
    fail "find_package(tavro-fleet) fails against the fresh install"
cmake --build "$work/fleet-build" >/dev/null
for package in tavro-fleet tavro; do
    grep -qx "${package}_DIR:PATH=$fresh/$lib/cmake/$package" "$work/fleet-build/CMakeCache.txt" ||
        fail "find_package(tavro-fleet) did not take $package from the fresh install"
done
[ "$("$work/fleet-build/fleet-user")" = tavro.bans.web-1 ] || fail "the fleet package does not work"
export PKG_CONFIG_PATH="$fresh/$lib/pkgconfig"
for package in tavro-fleet tavro; do
    [ "$(pkg-config --variable=pcfiledir "$package")" = "$PKG_CONFIG_PATH" ] ||
        fail "pkg-config does not take $package from the fresh install"
done
flags=$(pkg-config --cflags --libs tavro-fleet) || fail "pkg-config --libs tavro-fleet failed"
# shellcheck disable=SC2086  # pkg-config prints flags to be split
c++ -std=c++17 -o "$work/fleet-user-pc" "$work/fleet-src/main.cpp" $flags
[ "$("$work/fleet-user-pc")" = tavro.bans.web-1 ] || fail "the fleet package does not work with pkg-config"
unset PKG_CONFIG_PATH

# The README shows the example as it is.
awk '/^## Using the manager in a host program/ { on = 1 }
     on && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$top/README.md" | diff -u "$top/examples/ban_once.cpp" - ||
    fail "README.md and examples/ban_once.cpp differ"

echo "package: install, find_package, pkg-config, the example host and the fleet component (both routes) are fine"
