#!/usr/bin/env bash
# Firewall sandbox: runs a command as root with the real sudo, ufw and iptables
# in a private network, mount and process namespace, so that nothing it does
# reaches this machine's own firewall.
#
#   scripts/sandbox.sh CMD [ARGS...]
#
# Inside, before CMD starts:
# - a network namespace of its own, with only the loopback device, up;
# - /etc/ufw, /etc/default/ufw and /lib/ufw bind-mounted from private copies,
#   with no user rules, IPv6 on and logging off; ufw's default incoming policy
#   is allow (so that a deny rule is what stops a packet) and ufw is enabled;
#   the sysctl settings that ufw applies are those of the new namespace;
# - private tmpfs mounts on /run (ufw's lock file, sudo's state, `ip netns`)
#   and /dev/shm, so that sandboxes run side by side without sharing a lock
#   (the firewall's part is private_firewall of lib.sh, which the fleet's
#   test hosts share);
# - a process namespace of its own: when CMD ends, or the sandbox is killed
#   or interrupted, every process left inside is killed and the namespaces,
#   their devices and the copies vanish with them. Nothing is left on disk
#   but what ufw has not yet removed of its short-lived files in /tmp.
# The rest of the file system is this machine's, so CMD can read and write
# files anywhere as usual, such as the working directory. INT, TERM or HUP
# sent to the sandbox end it and everything inside at once; inside, INT and
# QUIT are ignored, as for any command started in the background.
#
# Exit status: that of CMD; 125 when the sandbox cannot be made (not root, a
# tool missing, no namespace to be had, ufw would not start inside). In that
# case CMD is not run and the firewall of this machine is never touched.
set -euo pipefail

readonly refused=125

refuse()
{
    echo "sandbox: $*; refusing to run without a private firewall." >&2
    exit "$refused"
}

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || refuse "cannot read lib.sh beside this script"

# Sets up the namespace and runs the command; started by unshare below as
# process 1 of the new process namespace.
inside()
{
    # Make sure that this really is a new network and mount namespace before
    # anything is mounted or ufw runs, whatever unshare did.
    local host_ns=${TAVRO_SANDBOX_HOST_NS-}
    unset TAVRO_SANDBOX_HOST_NS
    local own_ns
    own_ns="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
    local net mnt
    read -r net mnt <<<"$own_ns"
    if [ -z "$host_ns" ] || [ "$$" -ne 1 ] || [[ $host_ns == *"$net"* ]] ||
        [[ $host_ns == *"$mnt"* ]]; then
        refuse "not in a new network, mount and process namespace (here: $own_ns, machine: ${host_ns:-unknown})"
    fi

    mount -t tmpfs -o mode=1777,nosuid,nodev tavro-sandbox /dev/shm ||
        refuse "cannot mount a private /dev/shm"
    private_firewall refuse

    local status=0
    "$@" || status=$?
    exit "$status"
}

if [ "${1-}" = --inside ]; then
    shift
    inside "$@"
fi

if [ $# -eq 0 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
    usage
    [ $# -eq 0 ] && exit 2
    exit 0
fi

[ "$(id -u)" -eq 0 ] || refuse "needs root (try: sudo $0 $*)"
for tool in unshare setpriv mount ip ufw iptables ip6tables sudo; do
    command -v "$tool" >/dev/null || refuse "$tool is not installed"
done
[ -d /etc/ufw ] && [ -f /etc/default/ufw ] || refuse "ufw's configuration (/etc/ufw, /etc/default/ufw) is missing"
if ! err=$(unshare --net --mount --pid --fork true 2>&1); then
    refuse "cannot create a private network and mount namespace (${err:-unshare failed})"
fi

# setpriv ties unshare to this shell, and unshare ties the namespace's first
# process to itself: however this shell ends, the namespace goes with it.
# unshare ignores TERM and INT, so they are passed on as KILL.
TAVRO_SANDBOX_HOST_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
export TAVRO_SANDBOX_HOST_NS
setpriv --pdeathsig KILL -- \
    unshare --net --mount --pid --kill-child --mount-proc --propagation private -- \
    bash "$(readlink -f "${BASH_SOURCE[0]}")" --inside "$@" <&0 &
child=$!
unset TAVRO_SANDBOX_HOST_NS
# shellcheck disable=SC2317  # called by the traps below
on_signal()
{
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    exit $((128 + $1))
}
trap 'on_signal 1' HUP
trap 'on_signal 2' INT
trap 'on_signal 15' TERM
status=0
wait "$child" || status=$?
exit "$status"
