#!/bin/bash
# sshguard backend: bans through the fleet agent of this host, so that a
# block reaches every host of the fleet. Name it as BACKEND in
# /etc/sshguard/sshguard.conf; sshguard then adds no firewall rule of its
# own, since the agent's ufw holds every rule.
#
# It reads sshguard's lines on standard input, one command each, and writes
# one line for each to standard output (sshguard's log):
#   block ADDR 4 32, block ADDR 6 128
#       tavro-fleet ban ADDR: a ban of the fleet's length on every host.
#   block ADDR TYPE PREFIX, any other prefix
#       refused: a ban holds one address, and a block of a whole prefix is
#       never narrowed to it or widened. Set IPV4_SUBNET=32 and
#       IPV6_SUBNET=128 in sshguard.conf.
#   release ADDR TYPE PREFIX
#       nothing: the ban stays for the fleet's length. sshguard releases on a
#       timer of its own (BLOCK_TIME, growing for repeat offenders), never on
#       an operator's word; the fleet's length is the same on every host, and
#       a lift here would also cut short the bans of the address that other
#       hosts made. Lift an address early with tavro-fleet lift. sshguard is
#       not told: it counts the address blocked until its own release, and
#       blocks it again only for attacks after that (BLOCK_TIME, 120 s
#       unless set, after a first block). It has no command that forgets one
#       block; its restart forgets them all, and the bans stay (flush below).
#   flush, flushonexit (sent at sshguard's start)
#       nothing: the bans run their length whatever becomes of sshguard. The
#       agent's ban file keeps them across a restart of either.
# Any other line is refused and never acted on. The address passes as one
# argument to tavro-fleet, which checks it again, and only once it is made of
# hex digits, dots and colons; no text of a line is ever evaluated.
#
# The environment may set TAVRO_FLEET (the program, tavro-fleet on PATH
# unless set) and TAVRO_FLEET_CONFIG (/etc/tavro/fleet.conf unless set);
# sshguard.conf is a shell file that sshguard sources, so an export there
# reaches this backend. It ends with status 0 at the end of its input.
set -uo pipefail

fleet=${TAVRO_FLEET:-tavro-fleet}
config=${TAVRO_FLEET_CONFIG:-/etc/tavro/fleet.conf}

say()
{
    printf 'tavro-fleet sshguard backend: %s\n' "$*"
}

# TEXT in quotes, as tavro-fleet shows a text that it refuses: its first 64
# bytes, each byte that is not printable ASCII (and ", \\) as \\xHH.
shown()
{
    local LC_ALL=C
    local text=${1:0:64} out='' c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $c == [[:print:]] && $c != '"' && $c != "\\" ]]; then
            out+=$c
        else
            printf -v c '\\x%02x' "'$c"
            out+=$c
        fi
    done
    printf '"%s"' "$out"
    [ "${#1}" -le 64 ] || printf '...'
}

# Runs tavro-fleet and says each of its lines, and its status when it is
# not 0 (1 refused or failed, 2 bad configuration, 3 no agent answered: the
# ban waits in the spool).
fleet_says()
{
    local out status=0 line
    out=$("$fleet" "$@" --config "$config" 2>&1) || status=$?
    while IFS= read -r line; do
        say "$line"
    done <<<"$out"
    [ "$status" -eq 0 ] || say "tavro-fleet $1 exited $status"
}

while IFS= read -r line; do
    read -r verb address type prefix extra <<<"$line"
    case $verb in
    block | release)
        if [ -n "${extra-}" ] || [[ ! ${address-} =~ ^[0-9A-Fa-f.:]+$ ]] ||
            [[ ! ${type-} =~ ^[46]$ ]] || [[ ! ${prefix-} =~ ^[0-9]+$ ]]; then
            say "refused: $(shown "$line") is not a $verb line (ADDR 4|6 PREFIX)"
        elif [ "$verb" = release ]; then
            say "kept: $address/$prefix stays banned for the fleet's ban length (sshguard's release is its own timer)"
        elif [ "$type/$prefix" = 4/32 ] || [ "$type/$prefix" = 6/128 ]; then
            fleet_says ban "$address"
        else
            say "refused: block of $address/$prefix: the fleet bans single addresses, never a prefix (set IPV4_SUBNET=32 and IPV6_SUBNET=128 in sshguard.conf)"
        fi
        ;;
    flush | flushonexit)
        if [ "$line" = "$verb" ]; then
            say "kept: $verb lifts nothing; the bans run the fleet's ban length"
        else
            say "refused: $(shown "$line") is not a $verb line"
        fi
        ;;
    *)
        say "refused: $(shown "$line") is no line of sshguard's (block, release, flush, flushonexit)"
        ;;
    esac
done
say "the end of sshguard's lines; the bans run the fleet's ban length"
exit 0
