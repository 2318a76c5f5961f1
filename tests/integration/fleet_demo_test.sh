# The fleet demonstration's run, as scripts/fleet-demo.sh --fast starts it in
# the sandbox: the ban's answer on host 1, then each host's deny rules as
# they change: none on every host, the address on each, none again on each,
# in that order; and at the end no rule listed by any host's ufw and no
# record in any ban file.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
new_workdir
address=203.0.113.7
started=$SECONDS
bash "$tavro_top/scripts/fleet-demo.sh" --in-sandbox true "$TAVRO_FLEET" >"$work/out" 2>&1 ||
    fail "the demonstration ended with status $?: $(cat "$work/out")"
elapsed=$((SECONDS - started))
has_line "$work/out" "    [   0.0s] host1: deny rules in force: none" ||
    fail "no first look at host 1: $(cat "$work/out")"
grep -qE "^    \[ *[0-9.]+s\] host1: tavro-fleet ban $address: banned $address$" "$work/out" ||
    fail "no answer of the ban on host 1: $(cat "$work/out")"
for n in 1 2 3; do
    expect_text "host $n's changes" "none
$address
none" "$(sed -nE "s/^    \[ *[0-9.]+s\] host$n: deny rules in force: //p" "$work/out")"
    has_line "$work/out" "host$n at the end: 0 deny rules listed by ufw, ban file: 0 records" ||
        fail "host $n's end: $(cat "$work/out")"
done
figures "fleet demo: the ban on all three hosts and lifted on all three, in ${elapsed}s on the accelerated clock"
