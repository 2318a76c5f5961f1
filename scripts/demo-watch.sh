#!/usr/bin/env bash
# Runs the demonstration driver in the working directory and shows the
# firewall's deny rules each time they change during the run, then the whole
# firewall and the ban database file as they stand at its end. Meant for the
# firewall sandbox, where every rule is the demonstration's: demo.sh runs it
# there.
#
#   scripts/demo-watch.sh [--fast] DEMO
#
# --fast runs the driver on a clock sixty times faster (libfaketime), so the
# five-minute run takes some ten seconds; the firewall commands are real.
set -euo pipefail

clock=()
speed=""
if [ "${1-}" = --fast ]; then
    clock=(faketime -m -f '+0 x60')
    speed=" (the demonstration's clock runs sixty times faster)"
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 [--fast] DEMO" >&2
    exit 2
fi
demo=$1

deny_rules()
{
    ufw status | awk '/ DENY / { print $NF }'
}

echo "Deny rules are shown as they change, with the seconds since the start$speed."
started=$EPOCHREALTIME
"${clock[@]}" "$demo" &
pid=$!

declare -A seen=()
shown=""
while kill -0 "$pid" 2>/dev/null; do
    mapfile -t now < <(deny_rules)
    rules=${now[*]}
    if [ "$rules" != "$shown" ]; then
        elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", b - a }')
        echo "    [${elapsed}s] deny rules in force: ${#now[@]}${rules:+: $rules}"
        for address in "${now[@]}"; do
            seen[$address]=1
        done
        shown=$rules
    fi
    # `ufw status` itself takes a quarter of a second; on the real clock a
    # second between looks is enough for rules that last a minute or more.
    [ ${#clock[@]} -gt 0 ] || sleep 1
done
status=0
wait "$pid" || status=$?

left=$(deny_rules | wc -l)
echo
echo "The firewall at the end of the run (ufw status verbose):"
ufw status verbose | sed 's/^/    /'
if [ ! -e tavro.db ]; then
    echo "tavro.db: missing"
elif [ -s tavro.db ]; then
    echo "tavro.db: $(wc -l <tavro.db) records left:"
    sed 's/^/    /' tavro.db
else
    echo "tavro.db: empty"
fi
echo "Deny rules seen during the run: ${#seen[@]}; left at the end: $left."
exit "$status"
