#!/usr/bin/env bash
# Runs the demonstration driver in the working directory and shows the deny
# rules in force (the DROP rules that ufw put in iptables) each time they
# change during the run, then the whole firewall and the ban database file as
# they stand at its end. Meant for the firewall sandbox, where every rule is
# the demonstration's: demo.sh runs it there. A tavro.db that an interrupted
# run left is set aside first (its rules went with that run's sandbox).
#
#   scripts/demo-watch.sh [--fast] DEMO
#
# --fast runs the driver on a clock sixty times faster (libfaketime), so the
# five-minute run takes some ten seconds; the firewall commands are real.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

clock=()
speed=""
if [ "${1-}" = --fast ]; then
    clock=("${fast_clock[@]}")
    speed=" (the demonstration's clock runs sixty times faster)"
    shift
fi
if [ $# -ne 1 ]; then
    usage >&2
    exit 2
fi
demo=$1

# Records left in tavro.db by an interrupted run name rules of a sandbox that
# went with it: this one starts with none, and lifting them would only fail.
# They are set aside, not deleted, and the run starts with a fresh file.
if [ -s tavro.db ]; then
    aside=tavro.db.interrupted-$(date +%Y%m%d-%H%M%S)
    mv tavro.db "$aside"
    echo "tavro.db held $(wc -l <"$aside") records of an earlier run that was interrupted;" \
         "their rules went with its sandbox. Set aside as $aside; this run starts with a fresh file."
fi

echo "The deny rules in force are shown as they change, with the seconds since the start$speed."
echo "The sweeper lifts bans once a minute, so a one-minute ban lasts one to two minutes."
started=$EPOCHREALTIME
"${clock[@]}" "$demo" &
pid=$!

declare -A seen=()
shown=""
# Prints the rules in force when they differ from those shown last.
show_change()
{
    local now rules elapsed address
    mapfile -t now < <(rules_in_force)
    rules=${now[*]}
    [ "$rules" != "$shown" ] || return 0
    elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", b - a }')
    echo "    [${elapsed}s] deny rules in force: ${#now[@]}${rules:+: $rules}"
    for address in "${now[@]}"; do
        seen[$address]=1
    done
    shown=$rules
}
while kill -0 "$pid" 2>/dev/null; do
    show_change
    # Rules last a minute or more on the demonstration's clock.
    if [ ${#clock[@]} -gt 0 ]; then sleep 0.05; else sleep 0.5; fi
done
status=0
wait "$pid" || status=$?
# The lifts of the manager's destructor come last, after the latest look.
show_change

listed=$(deny_rules | wc -l)
mapfile -t in_force < <(rules_in_force)
echo
echo "The firewall at the end of the run (ufw status verbose):"
ufw status verbose | sed 's/^/    /'
echo "Deny rules in force at the end (ufw's DROP rules in iptables): ${in_force[*]:-none}"
if [ ! -e tavro.db ]; then
    echo "tavro.db: missing"
elif [ -s tavro.db ]; then
    echo "tavro.db: $(wc -l <tavro.db) records left:"
    sed 's/^/    /' tavro.db
else
    echo "tavro.db: empty"
fi
echo "Deny rules seen during the run: ${#seen[@]}; left at the end: $listed listed by ufw, ${#in_force[@]} in force."
exit "$status"
