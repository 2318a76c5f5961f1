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

# The test host: a network namespace "testhost" joined to the sandbox by the
# veth pair tavro0 (here4, here6) and tavro1 (banned4, other4, mapped4,
# banned6, other6: the caller's variables), with fixed neighbour entries (a
# multicast neighbour solicitation lost on a new veth link costs a
# one-second retransmission, which would pass for a drop), and the probe's
# listener on PORT in the sandbox.
# shellcheck disable=SC2154 # the addresses are the caller's, named above
test_host_up()
{
    local port=$1 address here_mac host_mac
    ip netns add testhost
    ip link add tavro0 type veth peer name tavro1 netns testhost
    ip addr add "$here4/24" dev tavro0
    ip -6 addr add "$here6/64" dev tavro0 nodad
    ip link set tavro0 up
    ip -n testhost link set lo up
    for address in "$banned4" "$other4" "$mapped4"; do
        ip -n testhost addr add "$address/24" dev tavro1
    done
    for address in "$banned6" "$other6"; do
        ip -n testhost -6 addr add "$address/64" dev tavro1 nodad
    done
    ip -n testhost link set tavro1 up
    here_mac=$(ip -o link show dev tavro0 | sed -nE 's|.* link/ether ([0-9a-f:]+) .*|\1|p')
    host_mac=$(ip -n testhost -o link show dev tavro1 | sed -nE 's|.* link/ether ([0-9a-f:]+) .*|\1|p')
    for address in "$banned4" "$other4" "$mapped4" "$banned6" "$other6"; do
        ip neigh replace "$address" lladdr "$host_mac" dev tavro0 nud permanent
    done
    for address in "$here4" "$here6"; do
        ip -n testhost neigh replace "$address" lladdr "$here_mac" dev tavro1 nud permanent
    done
    "$TAVRO_PROBE" listen "$port" >"$work/listener" 2>&1 &
    wait_for 10 "the listener" has_line "$work/listener" listening
}

# Connects from SOURCE on the test host to TARGET on the caller's `port` and
# expects RESULT (passed or dropped) within pass_ms or drop_ms, counting
# each in `passed` and `dropped`.
passed=0 dropped=0
# shellcheck disable=SC2154 # pass_ms and drop_ms are the caller's
expect_connection()
{
    local source=$1 target=$2 expected=$3 when=$4 result timeout=$pass_ms
    [ "$expected" = passed ] || timeout=$drop_ms
    result=$(ip netns exec testhost "$TAVRO_PROBE" connect --from "$source" "$target" "$port" \
        "$timeout") || true
    [ "$result" = "$expected" ] ||
        fail "$when: a new connection from $source to $target: $result, expected $expected"
    case $result in
    passed) passed=$((passed + 1)) ;;
    dropped) dropped=$((dropped + 1)) ;;
    esac
}
