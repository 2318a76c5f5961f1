# The shell library of the project: the scripts of scripts/ and .ci/ and the
# integration tests source it for the pieces they share, one helper per need.
# It only defines things; sourcing it runs nothing.

# The top of the source tree.
tavro_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Runs a command as root: directly when this is root, else through sudo.
as_root()
{
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Prints the comment at the top of the running script, from its second line
# to the line "set -euo pipefail": the script's usage.
usage()
{
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

# The accelerated clock for runs that wait on the sweeper: a minute lasts a
# second. Child processes share the clock; sudo clears it for ufw.
# shellcheck disable=SC2034  # used by the scripts that source this
fast_clock=(faketime -m -f '+0 x60')

# The addresses of the deny rules that `ufw status` lists, sorted, one a line.
deny_rules()
{
    ufw status | awk '/ DENY / { print $NF }' | sort
}

# The addresses that ufw's DROP rules in iptables stop: the rules in force.
# Cheap enough to look often, and never caught halfway through a change.
rules_in_force()
{
    { iptables -S ufw-user-input; ip6tables -S ufw6-user-input; } 2>/dev/null |
        sed -nE 's|^-A ufw6?-user-input -s ([^ /]+)/[0-9]+ -j DROP$|\1|p'
}

# The build directory of a preset of CMakePresets.json, which puts each in
# build/PRESET.
preset_dir()
{
    echo "$tavro_top/build/$1"
}

# Configures and builds a preset of CMakePresets.json; more arguments go to
# the build (e.g. --target NAME).
build_preset()
{
    local preset=$1
    shift
    (cd "$tavro_top" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "$@") |
        progress_filter "build $preset"
}

# Copies standard input to standard output, line by line. After each 10 s
# without a line it prints "WHAT: still running after N s", followed by what
# COMMAND prints when one is given, lest a long step look stuck in a log.
#
#   ... | progress_filter WHAT [COMMAND [ARGS...]]
progress_filter()
{
    local what=$1 line pending='' started=$SECONDS read_status more
    shift
    while :; do
        if IFS= read -r -t 10 line; then
            printf '%s%s\n' "$pending" "$line"
            pending=''
            continue
        else
            read_status=$?
        fi
        if [ "$read_status" -le 128 ]; then  # the end of the input
            [ -z "$pending$line" ] || printf '%s%s' "$pending" "$line"
            return 0
        fi
        pending+=$line  # a timeout keeps the part of a line read so far
        more=''
        [ $# -eq 0 ] || more=$("$@")
        echo "$what: still running after $((SECONDS - started)) s${more:+: $more}"
    done
}

# The tests that have started and not ended, by the "Start N:" and
# "Test #N:" lines of a CTest log.
running_tests()
{
    awk '
        /^ *Start +[0-9]+: / { n = $2; sub(/:$/, "", n); name = $0
                               sub(/^ *Start +[0-9]+: /, "", name); run[n] = name; next }
        / Test +#[0-9]+: / { match($0, /#[0-9]+:/); delete run[substr($0, RSTART + 1, RLENGTH - 2)] }
        END { for (n in run) out = out (out == "" ? "" : ", ") run[n]; print out }' "$1"
}

# Runs the tests of a test preset of CMakePresets.json (more arguments go to
# ctest), its output copied to the file LOG; the status is CTest's. CTest
# prints a test's line only once the test ends, and some run for a minute or
# more: each 10 s without a line, one more names the tests still running.
#
#   run_test_preset LOG PRESET [CTEST-ARGS...]
run_test_preset()
{
    local log=$1 preset=$2
    shift 2
    (cd "$tavro_top" && ctest --preset "$preset" "$@") | tee "$log" |
        progress_filter ctest running_tests "$log"
}

# Installs the Debian packages listed in the given files (one per line, "#"
# starts a comment) that are not installed yet, with one apt-get run for all.
install_missing()
{
    local list to_install=() p
    for list in "$@"; do
        while read -r p; do
            p=${p%%#*}; p=${p//[[:space:]]/}
            [ -n "$p" ] || continue
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || to_install+=("$p")
        done < "$list"
    done
    [ ${#to_install[@]} -eq 0 ] && return 0
    echo "Installing: ${to_install[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${to_install[@]}"
}

# What the test suite needs: the build, GoogleTest, the firewall sandbox,
# the accelerated clock, the fleet's engine and client, the log watchers,
# and the tools that make and check the Debian packages.
install_test_packages()
{
    install_missing "$tavro_top"/scripts/packages-{build,test,sandbox,faketime,fleet,watchers,deb}
}

# What the CI gates add to the test suite's packages.
install_ci_packages()
{
    install_test_packages
    install_missing "$tavro_top/.ci/packages"
}

# Gives this mount and network namespace a firewall of its own: a private
# tmpfs on /run (ufw's and iptables' lock files, sudo's state), private copies
# of /etc/ufw, /etc/default/ufw and /lib/ufw bind-mounted over them, with no
# user rules, IPv6 on and logging off, the loopback device up, ufw's default
# incoming policy allow (so that a deny rule is what stops a packet) and ufw
# enabled. Call as root in a new mount and network namespace, never in this
# machine's own. On a failure calls FAIL with the reason; FAIL must not
# return.
private_firewall()
{
    local fail=$1 private=/run/tavro-sandbox f out
    mount -t tmpfs -o mode=0755,nosuid,nodev tavro-sandbox /run &&
        mkdir -m 1777 /run/lock && mkdir -m 0700 "$private" ||
        "$fail" "cannot mount a private /run"
    cp -a /etc/ufw "$private/ufw" && cp -a /etc/default/ufw "$private/default-ufw" ||
        "$fail" "cannot copy ufw's configuration"
    # ufw 0.36 only reads /lib/ufw (ufw-init), but it is ufw's state
    # directory, where other versions keep lock or rule files.
    if [ -d /lib/ufw ]; then
        cp -a /lib/ufw "$private/lib-ufw" || "$fail" "cannot copy /lib/ufw"
    fi
    # Start with no user rules: the package's templates are the empty sets.
    for f in user.rules user6.rules; do
        if [ -f "/usr/share/ufw/iptables/$f" ]; then
            cp "/usr/share/ufw/iptables/$f" "$private/ufw/$f"
        fi
    done
    sed -i 's/^IPV6=.*/IPV6=yes/' "$private/default-ufw"
    sed -i 's/^LOGLEVEL=.*/LOGLEVEL=off/' "$private/ufw/ufw.conf"
    mount --bind "$private/ufw" /etc/ufw &&
        mount --bind "$private/default-ufw" /etc/default/ufw ||
        "$fail" "cannot mount the private copies of ufw's configuration"
    if [ -d "$private/lib-ufw" ]; then
        mount --bind "$private/lib-ufw" /lib/ufw || "$fail" "cannot mount the private /lib/ufw"
    fi

    ip link set lo up || "$fail" "cannot bring up the loopback device"
    out=$(ufw default allow incoming 2>&1) || "$fail" "ufw default allow incoming failed: $out"
    out=$(ufw --force enable 2>&1) || "$fail" "ufw --force enable failed: $out"
    out=$(ufw status 2>&1)
    [[ $out == "Status: active"* ]] || "$fail" "ufw is not active inside: $out"
}
