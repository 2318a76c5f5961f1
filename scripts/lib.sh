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
    (cd "$tavro_top" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "$@")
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
