# The Debian packages (cmake/packaging.cmake) as an operator installs them,
# and the agent run as their unit runs it: as the package's system user,
# through the package's sudoers entry, on the real ufw. Every other test
# runs the agent as root.
#
# A build of the sources for /usr and cpack in it make both packages, as
# the README says, of the project's version, which the installed program
# says too; lintian finds nothing to say of them at the levels error and
# warning; apt would install them on this machine (simulated). dpkg installs them into a scratch root
# (--root, with the maintainer scripts run outside a chroot, DPKG_ROOT set),
# whose /etc starts as a copy of this machine's user and group files: the
# postinst makes the system user there with systemd-sysusers. The installed
# unit passes systemd-analyze verify and holds no option that stops sudo,
# and so does the nftables path's, which has CAP_NET_ADMIN and no more;
# the sudoers entry is commented out, parses with visudo, and turned on is
# docs/operating.md's entry for the unit's user: it admits the agent's two
# command lines and refuses the others that docs/operating.md warns of.
#
# Then, inside this sandbox only, the scratch root's user and group files
# and a sudoers.d holding that entry, turned on, are bind-mounted over
# /etc's: the agent of the scratch root runs as the unit says (its user,
# PATH, umask, ExecStartPre and ExecStart) against a message server on the
# loopback device, bans an address (the rule is in ufw's list and in
# force), lifts it (gone), bans two more and stops on SIGTERM, which lifts
# them: no rule is left and the ban file is empty.
# shellcheck source=tests/integration/test-lib.sh
. "$(dirname "$0")/test-lib.sh"
# shellcheck source=scripts/fleet-lib.sh
. "$tavro_top/scripts/fleet-lib.sh"

# The bind mounts below must never reach this machine's /etc: only in the
# sandbox, whose /run is a tmpfs of its own.
[ "$(findmnt -n -o SOURCE /run)" = tavro-sandbox ] || fail "not in a firewall sandbox (scripts/sandbox.sh)"
new_workdir
chmod 0755 "$work"
# The files that the packages are made of and installed from are read by
# others (lintian's user, the agent's): the usual umask.
umask 022

# The packages, made as the README says: a build of the sources for /usr
# (two compilers at the lowest priority, beside the other tests), then
# cpack in it.
build=$work/build
started=$EPOCHREALTIME
{ nice -n 19 cmake -S "$tavro_top" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DTAVRO_BUILD_TESTS=OFF &&
    nice -n 19 cmake --build "$build" --parallel 2 &&
    (cd "$build" && cpack -B "$work/packages"); } >"$work/cpack.log" 2>&1 ||
    fail "the build or cpack failed: $(tail -n 20 "$work/cpack.log")"
build_seconds=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
core=$work/packages/tavro_${version}_$(dpkg --print-architecture).deb
fleet_deb=$work/packages/tavro-fleet_${version}_$(dpkg --print-architecture).deb
[ -f "$core" ] && [ -f "$fleet_deb" ] ||
    fail "cpack made no tavro and tavro-fleet of version $version: $(ls "$work/packages")"
for deb in "$core" "$fleet_deb"; do
    echo "== dpkg -c $(basename "$deb")"
    dpkg -c "$deb"
done
expect_text "the fleet package's dependency on the core" "tavro (= $version)" \
    "$(dpkg-deb -f "$fleet_deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep '^tavro ')"
expect_text "the fleet package's conffiles" /etc/sudoers.d/tavro-fleet \
    "$(dpkg-deb --ctrl-tarfile "$fleet_deb" | tar -xOf - ./conffiles)"

# lintian, as a user of its own: its errors and warnings fail the test, and
# whatever it says down to its pedantic notes is printed.
echo "== lintian --info --pedantic"
# From /, since the test's own directory may be one that this user cannot
# enter (a checkout under a mode 0700 directory), and lintian goes back to it.
(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/nonexistent \
    lintian --info --pedantic --fail-on error,warning "$core" "$fleet_deb") ||
    fail "lintian has errors or warnings"

# apt would install both here: every dependency is met on this machine.
apt-get --simulate -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    install "$core" "$fleet_deb" >"$work/apt.log" 2>&1 ||
    fail "apt cannot install the packages here: $(tail -n 20 "$work/apt.log")"

# Installed into the scratch root, whose user and group files start as this
# machine's. The root's package database is empty, so the dependencies,
# checked above, are not checked again.
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
cp -p /etc/passwd /etc/group /etc/shadow /etc/gshadow "$root/etc/"
dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends \
    -i "$core" "$fleet_deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.out")"

# The program says the packages' version, the project's one.
expect_text "the installed program's version" "tavro-fleet $version" "$("$root/usr/bin/tavro-fleet" --version)"
# Every path under /usr that the manual pages name is in the package.
while read -r named; do
    compgen -G "$root$named" >/dev/null || fail "the manual pages name $named, which the packages lack"
done < <(zcat "$root"/usr/share/man/man*/tavro-fleet*.gz | grep -o '/usr/[^ ]*' | sort -u)
# Every configuration example of fleet/ is among the package's examples.
for example in "$tavro_top"/fleet/*.example "$tavro_top"/fleet/conf/*.example; do
    [ -e "$example" ] || continue
    cmp -s "$example" "$root/usr/share/doc/tavro-fleet/examples/${example##*/}" ||
        fail "the package's examples lack ${example#"$tavro_top"/}"
done

unit=$root/lib/systemd/system/tavro-fleet.service
unit_value()
{
    sed -n "s/^$1=//p" "$unit"
}
user=$(unit_value User)
group=$(unit_value Group)
[ -n "$user" ] && [ "$user" != root ] || fail "the unit runs as '$user', not a user of its own"
IFS=: read -r _ _ uid gid _ home shell < <(grep "^$user:" "$root/etc/passwd") ||
    fail "the postinst made no user $user: $(cat "$work/dpkg.out")"
((uid > 0 && uid < 1000)) || fail "$user's uid $uid is no system user's"
expect_text "the group of $user" "$group" "$(awk -F: -v g="$gid" '$3 == g { print $1 }' "$root/etc/group")"
expect_text "$user's home" "/var/lib/$(unit_value StateDirectory)" "$home"
[[ $shell == */nologin ]] || fail "$user's shell is $shell"
! grep -q "^$user:" /etc/passwd || fail "the postinst made $user on this machine"

# systemd-analyze verify, in the root with this machine's units beside it
# (the unit's dependencies) and the package's manual pages: it passes
# with nothing to say.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" /lib/systemd/system/tavro-fleet.service 2>&1) ||
    fail "systemd-analyze verify failed: $out"
expect_text "what systemd-analyze verify says of the unit" "" "$out"
# sudo must gain root and ufw must write /etc/ufw (docs/operating.md):
# neither NoNewPrivileges= nor an option that implies it (systemd.exec(5)),
# nor a ProtectSystem= that makes /etc read-only.
! grep -nE '^(NoNewPrivileges|DynamicUser|LockPersonality|MemoryDenyWriteExecute|PrivateDevices|ProtectClock|ProtectHostname|ProtectKernelLogs|ProtectKernelModules|ProtectKernelTunables|RestrictAddressFamilies|RestrictNamespaces|RestrictRealtime|RestrictSUIDSGID|SystemCallArchitectures|SystemCallFilter|SystemCallLog)=|^ProtectSystem=(full|strict)|^(ReadOnlyPaths|InaccessiblePaths)=.*/etc' "$unit" ||
    fail "the unit stops sudo or ufw"
expect_text "the unit's Restart=" on-failure "$(unit_value Restart)"

# The nftables path's unit: the same user, with CAP_NET_ADMIN and nothing
# more (no sudo: NoNewPrivileges= and the hardening the ufw path cannot
# have), verified as the other.
nft_unit=$root/lib/systemd/system/tavro-fleet-nftables.service
out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" /lib/systemd/system/tavro-fleet-nftables.service 2>&1) ||
    fail "systemd-analyze verify failed for the nftables path's unit: $out"
expect_text "what systemd-analyze verify says of the nftables path's unit" "" "$out"
for setting in User=$user Group=$group AmbientCapabilities=CAP_NET_ADMIN \
    CapabilityBoundingSet=CAP_NET_ADMIN NoNewPrivileges=yes ProtectSystem=strict \
    ProtectKernelModules=yes RestrictSUIDSGID=yes Conflicts=tavro-fleet.service; do
    grep -qx "$setting" "$nft_unit" || fail "the nftables path's unit lacks $setting"
done

# The sudoers entry: shipped commented out, as the package left it.
sudoers=$root/etc/sudoers.d/tavro-fleet
expect_text "the sudoers file's owner and mode" "root root 440" "$(stat -c '%U %G %a' "$sudoers")"
visudo -cf "$sudoers" >/dev/null || fail "visudo -cf refuses the shipped file: $(visudo -cf "$sudoers" 2>&1)"
expect_text "the shipped sudoers file's lines that are not comments" "" "$(grep -v '^#' "$sudoers" | grep -v '^[[:space:]]*$' || true)"
# Turned on as its comment says, it is docs/operating.md's entry for the
# unit's user.
mkdir -m 0755 "$work/sudoers.d"
sed -E 's/^# ([^ ]+ ALL=| +\/usr\/sbin\/ufw )/\1/' "$sudoers" >"$work/sudoers.d/tavro-fleet"
chmod 0440 "$work/sudoers.d/tavro-fleet"
visudo -cf "$work/sudoers.d/tavro-fleet" >/dev/null ||
    fail "visudo -cf refuses the entry turned on: $(visudo -cf "$work/sudoers.d/tavro-fleet" 2>&1)"
entry()
{
    grep -v '^#' "$1" | tr -s ' \n' ' ' | sed 's/ $//'
}
awk '/^    myserver ALL=/ { on = 1 } on { print; if (!/\\$/) exit }' "$tavro_top/docs/operating.md" |
    sed "s/^ *myserver /$user /" >"$work/docs.entry"
docs_entry=$(entry "$work/docs.entry")
[ -n "$docs_entry" ] || fail "docs/operating.md gives no sudoers entry for myserver"
expect_text "the sudoers entry turned on, against docs/operating.md's" "$docs_entry" \
    "$(entry "$work/sudoers.d/tavro-fleet")"

# This sandbox's users and sudoers: the scratch root's.
for f in passwd group shadow gshadow; do
    mount --bind "$root/etc/$f" "/etc/$f" || fail "cannot bind-mount the root's $f"
done
mount --bind "$work/sudoers.d" /etc/sudoers.d || fail "cannot bind-mount the private sudoers.d"

# Runs a command as the unit runs its programs: its user, group and PATH, a
# clean environment and its umask.
path=$(unit_value Environment | sed -n 's/^PATH=//p')
[ -n "$path" ] || fail "the unit sets no PATH"
unit_umask=$(unit_value UMask)
as_unit()
(
    umask "${unit_umask:-0022}"
    exec setpriv --reuid="$user" --regid="$group" --init-groups -- \
        env -i "PATH=$path" "HOME=$home" "USER=$user" "LOGNAME=$user" "$@"
)
# The entry admits the agent's two command lines, and nothing else.
sudo_list()
{
    local words
    read -ra words <<<"$1"
    as_unit sudo -n -l /usr/sbin/ufw "${words[@]}"
}
for line in "deny from 192.0.2.1 to any" "delete deny from 2001:db8::1 to any"; do
    expect_text "sudo -n -l of the agent's 'ufw $line'" "/usr/sbin/ufw $line" "$(sudo_list "$line" 2>&1)"
done
for line in "deny from any to any" "deny from 0.0.0.0/0 to any" "delete deny from 10.0.0.0/8 to any" \
    "deny from 192.0.2.1 to any port 22" "allow from 192.0.2.1 to any" "disable"; do
    ! out=$(sudo_list "$line" 2>&1) || fail "the entry admits 'ufw $line': $out"
done

# The agent's files where the unit keeps them: the state directory (the
# ban file) and the socket's, its user's; the password file its alone. A
# message server on the loopback device, with the fleet's stream.
fleet_hosts=(1)
fleet_server_address=127.0.0.1
fleet_prepare "$work" 10
conf=$work/host1/agent.conf
chown "$user:$group" "$work/host1" "$work/host1.password"
chmod 0700 "$work/host1"
chmod 0644 "$conf"
nats-server -c "$work/server.conf" -a "$fleet_server_address" >"$work/server.log" 2>&1 </dev/null &
server=$!
fleet_await "$server" "the message server did not start" "$work/server.log" grep -sq "Server is ready" "$work/server.log"
"$root/usr/bin/tavro-fleet" setup --config "$work/host1/setup.conf" >"$work/setup.log" 2>&1 ||
    fail "setup failed: $(cat "$work/setup.log")"

# The unit's command KEY (ExecStart, ExecStartPre) as command_words: its
# program from the root, with this test's configuration.
unit_command()
{
    local words word
    read -ra words <<<"$(unit_value "$1")"
    [ "${words[0]-}" = /usr/bin/tavro-fleet ] && [ -x "$root${words[0]}" ] ||
        fail "the unit's $1 runs ${words[0]-nothing}, which the package does not install"
    [[ " ${words[*]} " == *" --config /etc/tavro/fleet.conf "* ]] ||
        fail "the unit's $1 reads no /etc/tavro/fleet.conf: ${words[*]}"
    command_words=("$root${words[0]}")
    for word in "${words[@]:1}"; do
        [ "$word" != /etc/tavro/fleet.conf ] || word=$conf
        command_words+=("$word")
    done
}
unit_command ExecStartPre
check=("${command_words[@]}")
unit_command ExecStart
run=("${command_words[@]}")
as_unit "${check[@]}" >"$work/check.log" 2>&1 || fail "the unit's ExecStartPre failed: $(cat "$work/check.log")"
as_unit "${run[@]}" >"$work/agent.log" 2>&1 </dev/null &
shell=$!
fleet_await "$shell" "the agent does not serve its socket" "$work/agent.log" test -S "$work/host1/socket"
# The agent itself, wherever the shell forked: the process of the program.
agent=$(pgrep -x -P "$shell" tavro-fleet || echo "$shell")
expect_text "the agent's program" "$root/usr/bin/tavro-fleet" "$(readlink "/proc/$agent/exe")"
expect_text "the agent's user" "$uid" "$(awk '/^Uid:/ { print $2 }' "/proc/$agent/status")"
fleet=("$root/usr/bin/tavro-fleet")

# A ban, a lift, and a stop that lifts the rest, each on the real ufw.
out=$(as_unit "${fleet[@]}" ban 192.0.2.7 --config "$conf" 2>&1) || fail "the ban failed: $out; agent: $(cat "$work/agent.log")"
expect_text "the ban's answer" "banned 192.0.2.7" "$out"
expect_text "the deny rules after the ban" 192.0.2.7 "$(deny_rules)"
expect_text "the rules in force after the ban" 192.0.2.7 "$(rules_in_force)"
expect_text "the ban file's owner and mode" "$user 600" "$(stat -c '%U %a' "$work/host1/bans.db")"
out=$(as_unit "${fleet[@]}" lift 192.0.2.7 --config "$conf" 2>&1) || fail "the lift failed: $out; agent: $(cat "$work/agent.log")"
expect_text "the deny rules after the lift" "" "$(deny_rules)"
expect_text "the rules in force after the lift" "" "$(rules_in_force)"
out=$(as_unit "${fleet[@]}" ban 192.0.2.8 2001:db8::8 --config "$conf" 2>&1) || fail "the bans failed: $out"
expect_text "the rules in force before the stop" "$(printf '%s\n' 192.0.2.8 2001:db8::8)" "$(rules_in_force)"
kill -TERM "$agent"
wait "$shell" || fail "the agent stopped with status $?: $(tail -n 5 "$work/agent.log")"
expect_text "the deny rules after the stop" "" "$(deny_rules)"
expect_text "the rules in force after the stop" "" "$(rules_in_force)"
[ ! -s "$work/host1/bans.db" ] || fail "the ban file is not empty after the stop: $(cat "$work/host1/bans.db")"
! grep -E '^([0-9T:.-]+Z )?\[ERROR\]' "$work/agent.log" || fail "error lines from the agent"
kill -TERM "$server" && wait "$server" || true

# A purge takes the package's files with it, the sudoers entry too.
dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --purge tavro-fleet tavro \
    >"$work/purge.out" 2>&1 || fail "dpkg --purge failed: $(cat "$work/purge.out")"
for f in etc/sudoers.d/tavro-fleet lib/systemd/system/tavro-fleet.service \
    lib/systemd/system/tavro-fleet-nftables.service usr/bin/tavro-fleet \
    usr/lib/sysusers.d/tavro-fleet.conf; do
    [ ! -e "$root/$f" ] || fail "the purge left /$f"
done

figures "fleet packages: built and packed tavro and tavro-fleet $version in $build_seconds s;" \
    "the agent ran as $user (uid $uid) through the package's sudoers entry"
