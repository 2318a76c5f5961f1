# Shared by the integration test scripts. Those named *_test.sh run inside a
# firewall sandbox of their own (run.sh starts it), as root, with the real
# sudo, ufw and iptables; /run is private there, so their scratch files live
# in it and vanish with the sandbox.
#
# The programs come from the environment that CTest sets: TAVRO_HOST (the
# scriptable host program, tests/host.cpp), TAVRO_PROBE, TAVRO_DEMO,
# TAVRO_DEMO_WATCH and TAVRO_SANDBOX.
#
# The pieces that the project's scripts share too (fast_clock, deny_rules)
# come from scripts/lib.sh.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

fail()
{
    echo "FAIL: $*"
    exit 1
}

# Compares two texts; on a difference shows it and fails with the label.
expect_text()
{
    local label=$1 expected=$2 actual=$3
    if [ "$expected" != "$actual" ]; then
        echo "FAIL: $label"
        diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | tail -n +3 || true
        exit 1
    fi
}

# Polls a command every 50 ms until it succeeds; fails after SECONDS.
wait_for()
{
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
        sleep 0.05
    done
}

# A scratch directory of this test's own, on the sandbox's private /run.
new_workdir()
{
    work=$(mktemp -d /run/tavro-test.XXXXXX)
}

# Starts a command in the background with its output in FILE and its standard
# input on a FIFO that this shell keeps open; `release_host` writes a line to
# it (the host program's "wait" step goes on). Sets host_pid.
start_host()
{
    local out=$1
    shift
    rm -f "$work/control"
    mkfifo "$work/control"
    exec {host_control}<>"$work/control"
    "$@" <&"$host_control" >"$out" 2>&1 &
    # shellcheck disable=SC2034  # for the test scripts, which wait on it
    host_pid=$!
}

release_host()
{
    echo >&"$host_control"
}

# The host program's report lines without their times, and database lines
# ADDRESS-START as ADDRESS-T, for comparison with an expected text.
without_times()
{
    sed -E 's/ [0-9]+$//; s/^([^ ]+)-[0-9]+$/\1-T/' "$1"
}

# Succeeds once FILE holds a line that is exactly TEXT, COUNT times (1).
has_line()
{
    local file=$1 text=$2 count=${3:-1} found
    found=$(grep -scxF -- "$text" "$file" || true)
    [ "${found:-0}" -ge "$count" ]
}

# Succeeds once the fleet agent's log FILE holds a line that is exactly TEXT
# after the time that the agent puts before each line.
has_agent_line()
{
    local file=$1 text=$2
    [ -f "$file" ] && awk -v t="$text" '{ sub(/^[0-9T:.-]+Z /, "") } $0 == t { found = 1 } END { exit !found }' "$file"
}

# Succeeds once FILE holds a line that begins with the fixed text PREFIX.
has_line_starting()
{
    local file=$1 prefix=$2
    [ -f "$file" ] && awk -v p="$prefix" 'index($0, p) == 1 { found = 1 } END { exit !found }' "$file"
}

# Prints one line of figures for the test log.
figures()
{
    echo "figures: $*"
}
