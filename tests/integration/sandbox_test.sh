# The sandbox itself, run from this machine: what a command finds inside;
# three sandboxes at once, each with a firewall of its own; that it refuses,
# without running the command, where it cannot make its namespaces (and when
# a namespace it asked for did not come about); that it leaves no process or
# namespace behind, when it ends and when it is killed; and that this
# machine's firewall and ufw's files are the same afterwards.
# shellcheck disable=SC2016  # the bash -c scripts expand their $ inside
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-sandbox-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

machine_state()
{
    ufw status verbose
    iptables -S
    ip6tables -S
    find /etc/ufw /etc/default/ufw -type f -exec md5sum {} + | sort
}
before=$(machine_state)
machine_net=$(readlink /proc/self/ns/net)

# What a command finds inside.
inside=$("$TAVRO_SANDBOX" bash -c '
    tr "\0" " " </proc/1/cmdline | grep -q "sandbox.sh --inside" && echo "process 1 is the sandbox"
    [ "$(readlink /proc/self/ns/net)" != "$1" ] && echo "own network namespace"
    ip -o link show | awk "{ print \$2, \$9 }"
    ufw status verbose | grep -E "^(Status|Default):"
    ufw status | grep -c " DENY " || true
    findmnt -n -o TARGET /etc/ufw
    findmnt -n -o TARGET /etc/default/ufw
    findmnt -n -o TARGET /lib/ufw
    findmnt -n -r -o TARGET,FSTYPE /run
    sudo -n true && echo "sudo works"
' _ "$machine_net")
expect_text "what a command finds in the sandbox" "process 1 is the sandbox
own network namespace
lo: UNKNOWN
Status: active
Default: allow (incoming), allow (outgoing), disabled (routed)
0
/etc/ufw
/etc/default/ufw
/usr/lib/ufw
/run tmpfs
sudo works" "$inside"

# Three at once: each adds a rule for an address of its own, waits until all
# three have, then lists its rules.
for i in 1 2 3; do
    "$TAVRO_SANDBOX" bash -c '
        i=$1 work=$2
        ufw deny from "203.0.113.$i" to any >/dev/null
        readlink /proc/self/ns/net >"$work/net.$i"
        touch "$work/ready.$i"
        for n in 1 2 3; do
            for _ in $(seq 600); do [ -e "$work/ready.$n" ] && break; sleep 0.05; done
        done
        ufw status | awk "/ DENY / { print \$NF }"
        iptables -S ufw-user-input | grep -- "-j DROP"
    ' _ "$i" "$work" >"$work/rules.$i" 2>&1 &
    pids[i]=$!
done
for i in 1 2 3; do
    wait "${pids[$i]}" || fail "sandbox $i ended with status $?: $(cat "$work/rules.$i")"
    expect_text "rules seen in sandbox $i of three at once" "203.0.113.$i
-A ufw-user-input -s 203.0.113.$i/32 -j DROP" "$(cat "$work/rules.$i")"
done
[ "$(sort -u "$work"/net.* | grep -cvxF "$machine_net")" -eq 3 ] ||
    fail "the three sandboxes did not have three network namespaces of their own: $(cat "$work"/net.*)"

# Refusals: status 125, a message, the command never run. The fake tools
# record any call: a sandbox that went on regardless would call them
# instead of the real ones, so even a failure here leaves the machine alone.
mkdir -m 1777 "$work/open"
mkdir "$work/fakes" "$work/no-namespace" "$work/no-new-namespace"
for tool in mount ip ufw iptables ip6tables sudo; do
    printf '#!/bin/sh\necho "%s $*" >>%s/calls\nexit 1\n' "$tool" "$work" >"$work/fakes/$tool"
done
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' \
    >"$work/no-namespace/unshare"
# Runs its command without making any namespace.
cat >"$work/no-new-namespace/unshare" <<'FAKE'
#!/bin/bash
while [ $# -gt 0 ]; do
    case $1 in
    --) shift; break ;;
    --propagation) shift 2 ;;
    -*) shift ;;
    *) break ;;
    esac
done
exec "$@"
FAKE
chmod +x "$work"/fakes/* "$work"/no-namespace/unshare "$work"/no-new-namespace/unshare
refusals=0
expect_refusal()
{
    local label=$1 status=0
    shift
    "$@" touch "$work/open/ran" >"$work/refusal" 2>&1 || status=$?
    [ "$status" -eq 125 ] || fail "$label: status $status, expected 125: $(cat "$work/refusal")"
    grep -q "refusing to run without a private firewall" "$work/refusal" ||
        fail "$label: no refusal message: $(cat "$work/refusal")"
    [ ! -e "$work/open/ran" ] || fail "$label: the command ran"
    [ ! -e "$work/calls" ] || fail "$label: firewall or mount tools were called: $(cat "$work/calls")"
    refusals=$((refusals + 1))
}
# The user without root must reach the script to be refused by it, wherever
# the tree is (a clone in a private mktemp directory, say): it runs a copy in
# the scratch directory, which everyone may enter, with the library it reads.
chmod 0755 "$work"
cp "$TAVRO_SANDBOX" "$(dirname "$TAVRO_SANDBOX")/lib.sh" "$work/"
expect_refusal "not root" setpriv --reuid=65534 --regid=65534 --clear-groups "$work/sandbox.sh"
expect_refusal "no namespaces to be had" \
    env PATH="$work/no-namespace:$work/fakes:$PATH" "$TAVRO_SANDBOX"
expect_refusal "unshare made no new namespace" \
    env PATH="$work/no-new-namespace:$work/fakes:$PATH" "$TAVRO_SANDBOX"

# Cleanup: a process left behind by the command, and everything inside a
# sandbox that is killed (KILL) or stopped (TERM), ends with the sandbox, and
# so does its network namespace.
started()
{
    pgrep -f "^$1" >/dev/null
}
gone()
{
    local marker=$1 net=$2
    ! pgrep -f "^$marker" >/dev/null && ! lsns -t net -n -o NS | grep -qxF "$net"
}
marker=tavro-sandbox-test-$$-left
"$TAVRO_SANDBOX" bash -c '
    readlink /proc/self/ns/net | tr -dc 0-9 >"$2/net.left"
    (exec -a "$1" sleep 600) &
' _ "$marker" "$work"
wait_for 10 "the process left behind to end" gone "$marker" "$(cat "$work/net.left")"
for sig in KILL TERM; do
    marker=tavro-sandbox-test-$$-$sig
    "$TAVRO_SANDBOX" bash -c '
        readlink /proc/self/ns/net | tr -dc 0-9 >"$2/net.$3"
        (exec -a "$1" sleep 600) &
        exec -a "$1" sleep 600
    ' _ "$marker" "$work" "$sig" &
    sandbox=$!
    wait_for 20 "the sandbox to start" started "$marker"
    kill -"$sig" "$sandbox"
    status=0
    wait "$sandbox" 2>/dev/null || status=$?
    [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || fail "a sandbox sent $sig ended with status $status"
    wait_for 10 "what was inside the sandbox sent $sig to end" gone "$marker" "$(cat "$work/net.$sig")"
done

expect_text "this machine's firewall and ufw files after the sandboxes" "$before" "$(machine_state)"
figures "sandbox: 3 at once with 1 rule each, refusals $refusals, cleanups 3;" \
    "machine: $(ufw status | head -1), iptables rules unchanged ($(iptables -S | wc -l) IPv4, $(ip6tables -S | wc -l) IPv6)"
