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
# the accelerated clock and the fleet's engine and client.
install_test_packages()
{
    install_missing "$tavro_top"/scripts/packages-{build,test,sandbox,faketime,fleet}
}

# What the CI gates add to the test suite's packages.
install_ci_packages()
{
    install_test_packages
    install_missing "$tavro_top/.ci/packages"
}
