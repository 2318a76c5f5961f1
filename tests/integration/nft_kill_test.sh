# Kills on the nftables path: hosts (tests/kill_host.cpp, nftables, a ban
# length of 1 minute) ban fresh addresses as fast as the kernel answers, every
# other one also banning twice and lifting, and each is killed with SIGKILL at
# a random moment, over one ban file: in a ban's rewrite or its transaction,
# in a lift's, in the reload of the host before. After every kill:
# - every element in force is listed by the file (a ban's record is on file
#   before its element is added, and leaves it only after its element is
#   gone), and none has a timeout beyond the ban length and a second;
# - every ban that a host which never lifts saw confirmed is still listed,
#   and in force: the next host's reload put it back, or its own timeout
#   still runs.
# TAVRO_KILLS sets the number of kills (default 30), TAVRO_KILL_SEED the
# random moments.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
db=$work/bans.db
confirmed=$work/confirmed
kills=${TAVRO_KILLS:-30}
seed=${TAVRO_KILL_SEED:-$RANDOM}
RANDOM=$seed

elements() { "$TAVRO_NFT_HOST" list; }

: >"$confirmed"
orphans=0 lost=0 bounded=0 in_file_most=0
for kill_no in $(seq 1 "$kills"); do
    mode=()
    [ $((kill_no % 2)) -eq 1 ] || mode=(lift)
    "$TAVRO_KILL_HOST" "$db" "$confirmed" "$kill_no" "${mode[@]}" nftables &
    host=$!
    sleep "0.$(printf '%03d' $((RANDOM % 400)))"
    kill -KILL "$host"
    wait "$host" 2>/dev/null && fail "host $kill_no ended by itself"

    listed=$(sed 's/-[0-9]*$//' "$db" 2>/dev/null | sort -u)
    records=$(grep -c . "$db" 2>/dev/null || true)
    [ "${records:-0}" -le "$in_file_most" ] || in_file_most=$records
    now=$(elements) || fail "after kill $kill_no: cannot list the elements"
    unlisted=$(comm -23 <(awk '{ print $1 }' <<<"$now" | sort -u) <(printf '%s\n' "$listed"))
    if [ -n "$unlisted" ]; then
        orphans=$((orphans + $(wc -l <<<"$unlisted")))
        fail "after kill $kill_no: elements in force that the file does not list: $unlisted"
    fi
    long=$(awk '$2 > 61000' <<<"$now")
    [ -z "$long" ] || fail "after kill $kill_no: elements beyond the ban length and a second: $long"
    bounded=$((bounded + $(grep -c . <<<"$now" || true)))
    # The bans of the hosts that never lift (odd numbers: 2001:db8:TAG::N
    # with an odd TAG).
    kept=$(grep -E '^2001:db8:[0-9a-f]*[13579bdf]::' "$confirmed" | sort -u || true)
    missing=$(comm -23 <(printf '%s\n' "$kept" | grep .) <(printf '%s\n' "$listed") || true)
    if [ -n "$missing" ]; then
        lost=$((lost + $(wc -l <<<"$missing")))
        fail "after kill $kill_no: confirmed bans that the file lost: $missing"
    fi
    absent=$(comm -23 <(printf '%s\n' "$kept" | grep .) <(awk '{ print $1 }' <<<"$now" | sort -u) || true)
    [ -z "$absent" ] || fail "after kill $kill_no: confirmed bans not in force: $absent"
done
confirmed_count=$(grep -vc '^constructed$' "$confirmed" || true)
[ "$confirmed_count" -gt "$kills" ] || fail "the hosts hardly banned anything ($confirmed_count bans)"
figures "nft kill: $kills kills, $confirmed_count bans confirmed, up to $in_file_most records in the" \
    "file, $bounded elements checked against it, $orphans unlisted, $lost lost; seed $seed"
