#!/usr/bin/env bash
# Checks what ships: `cmake --install` with DESTDIR and a prefix; both kinds of
# systemd unit (systemd-analyze verify, and the exposure score of the packaged
# one); the man page (mandoc lint); and the Debian package, built twice from a
# copy of the tree with dpkg-buildpackage: lintian, the same bytes from both
# builds, its contents, and what its maintainer scripts do for each dpkg action.
# Everything it makes stays in BUILD_DIR/check_dist; the package is left there,
# with its build's settings file (kelvo_ntpdate_settings.env) beside it.
# Usage: check_dist.sh BUILD_DIR   (configured with -DCMAKE_INSTALL_PREFIX=/usr)
# SYSTEMD_ANALYZE names the systemd-analyze to run, if not the one on PATH.
# Where systemd is not installed, its package is unpacked into the build tree
# for both (unpacked_systemd in scripts/install_missing.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
pid_file=$(cache KELVO_PID_FILE)
work=$build/check_dist
rm -rf "$work"
mkdir -p "$work"
fail() { echo "check_dist: $*" >&2; exit 1; }
has_line() { grep -qx -- "$2" "$1" || fail "$(basename "$1"): no line '$2'"; }
lacks_key() { ! grep -q "^$2=" "$1" || fail "$(basename "$1"): has $2="; }
# A value among those of all the key's lines, each a list of words.
has_value() { # UNIT KEY VALUE
    sed -n "s/^$2=//p" "$1" | tr -s ' ' '\n' | grep -qx -- "$3" || fail "$(basename "$1"): $2= lacks $3"
}
install_log=$work/apt-get.log
. "$root/scripts/install_missing.sh"
# shellcheck source=scripts/ci_count.sh
. "$root/scripts/ci_count.sh"
unpacked_systemd
systemd_analyze=${SYSTEMD_ANALYZE:-systemd-analyze}
# Its generator of units from init scripts, from the same place.
sysv_generator=$work/systemd-sysv-generator
if [ -n "${SYSTEMD_ANALYZE:-}" ] && [ -d "$root/build/ci/systemd/root" ]; then
    generator=$(find "$root/build/ci/systemd/root" -name systemd-sysv-generator -type f | head -n 1)
    libraries=$(dirname "$(find "$root/build/ci/systemd/root" -name 'libsystemd-shared-*.so' | head -n 1)")
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$libraries" "$generator" >"$sysv_generator"
else
    generator=
    for g in /lib/systemd/system-generators/systemd-sysv-generator /usr/lib/systemd/system-generators/systemd-sysv-generator; do
        [ -x "$g" ] && { generator=$g; break; }
    done
    printf '#!/bin/sh\nexec %s "$@"\n' "$generator" >"$sysv_generator"
fi
[ -n "$generator" ] || fail "no systemd-sysv-generator"
chmod +x "$sysv_generator"
# Without root, a user namespace makes the mounts of the maintainer scripts
# possible (below); checked first, before the builds.
user_namespace=()
if [ "$(id -u)" != 0 ]; then
    user_namespace=(--map-root-user)
    # Some systems refuse it to users (a sysctl, a security module, a chroot).
    unshare "${user_namespace[@]}" --mount true 2>/dev/null ||
        fail "the maintainer scripts run in a user namespace, which this system does not give this user (unshare --map-root-user): run it as root"
fi

echo "--- install with DESTDIR (prefix $prefix)"
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
stage=$work/stage$prefix
binary=$stage/sbin/kelvo_ntpdate
unit=$stage/lib/systemd/system/kelvo-ntpdate.service
page=$stage/share/man/man8/kelvo_ntpdate.8
ntp_units=$stage/lib/systemd/ntp-units.d/50-kelvo-ntpdate.list
for f in "$binary" "$unit" "$page" "$ntp_units"; do [ -f "$f" ] || fail "not installed: $f"; done
[ -x "$binary" ] || fail "not executable: $binary"
# A plain install strips (KELVO_INSTALL_STRIP, on by default); the package
# turns that off and leaves it to dh_strip.
if readelf -S "$binary" | grep -qE '\.symtab|\.debug_'; then fail "installed binary is not stripped"; fi
[ "$(cat "$ntp_units")" = kelvo-ntpdate.service ] || fail "$ntp_units does not name kelvo-ntpdate.service"
# Built twice a day apart, the page must read the same: its date is the source's.
[ "$(grep '^\.Dd' "$page")" = "$(grep '^\.Dd' "$root/dist/kelvo_ntpdate.8.in")" ] ||
    fail "the man page's date is not the one in dist/kelvo_ntpdate.8.in"
echo "ok: sbin/kelvo_ntpdate ($(stat -c %s "$binary") bytes, stripped), man page, unit, ntp-units.d entry"

echo "--- man page"
mandoc -Tlint -Wwarning "$page" || fail "mandoc -Tlint found faults"
echo "ok: mandoc -Tlint"

echo "--- Debian package: two builds from copies of the tree"
# dpkg-buildpackage writes beside the source folder, so each build gets a copy
# of its own in here. The second one differs in path, time zone, locale and
# umask, as a rebuilder's would, and skips the tests (DEB_BUILD_OPTIONS=nocheck
# and the nocheck profile): the same bytes from both say it is reproducible
# and that the tests change nothing in it.
copy_tree() {
    mkdir -p "$1"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -e "$root/$f" ] && printf '%s\0' "$f"; done |
            tar -C "$root" --null -T - -cf - | tar -C "$1" -xf -
    else
        tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
    fi
}
build_package() { # DIR LOG dpkg-buildpackage-ARGS...
    local dir=$1 log=$2
    shift 2
    ci_count package-builds
    # shellcheck disable=SC2086 # none, or one option
    (cd "$dir" && dpkg-buildpackage -us -uc ${KELVO_DPKG_BUILDPACKAGE_ARGS:-} "$@") >"$log" 2>&1 ||
        { tail -n 40 "$log" >&2; fail "dpkg-buildpackage $* failed (log: $log)"; }
}
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
# dpkg-deb clamps file times to the changelog's date (SOURCE_DATE_EPOCH), which
# makes them the same in every build only when that date is past.
[ "$(dpkg-parsechangelog -l "$root/debian/changelog" -S Timestamp)" -le "$(date +%s)" ] ||
    fail "the date of debian/changelog's last entry is in the future"
first=$work/first
second=$work/second-build/elsewhere
copy_tree "$first/kelvo-ntpdate"
copy_tree "$second/kelvo-ntpdate"
# The first build makes the source package too, which lintian checks.
build_package "$first/kelvo-ntpdate" "$work/first.log"
(umask 0002 && export TZ=Asia/Kathmandu LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=nocheck &&
    build_package "$second/kelvo-ntpdate" "$work/second.log" -b -Pnocheck)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$first/kelvo-ntpdate_${version}_$arch.deb
dbgsym=$first/kelvo-ntpdate-dbgsym_${version}_$arch.deb
for f in "$deb" "$dbgsym" "$first/kelvo-ntpdate_$version.dsc"; do [ -f "$f" ] || fail "not built: $f"; done
for f in "$deb" "$dbgsym"; do
    name=$(basename "$f")
    a=$(sha256sum <"$f") b=$(sha256sum <"$second/$name")
    [ "$a" = "$b" ] || fail "$name differs between two builds: not reproducible, or changed by the tests"
    echo "ok: reproducible, with the tests or without: $name ${a%% *}"
done
grep -qx 'BUILD_TESTING:BOOL=OFF' "$second"/kelvo-ntpdate/obj-*/CMakeCache.txt ||
    fail "nocheck: the build has BUILD_TESTING on"
! grep -qE 'Test +#[0-9]+:|ntp_packet_test' "$work/second.log" || fail "nocheck: tests were built or run"
echo "ok: DEB_BUILD_OPTIONS=nocheck and the nocheck profile: no test built or run"

echo "--- lintian --pedantic ($(lintian --print-version))"
# Every tag that is not overridden fails, but the experimental ones (X:);
# an override in debian/ says why its tag stays. The Standards-Version is
# the one unstable's lintian calls current (scripts/check_unstable.sh lints
# there): an older lintian, as bookworm's, warns that it is newer than it
# knows, on the source package, and that one warning is expected.
standards=$(sed -n 's/^Standards-Version: *//p' "$root/debian/control")
report=$(lintian --pedantic --display-info --display-experimental --show-overrides \
    "$first/kelvo-ntpdate_${version}_$arch.changes" 2>&1 | grep -v '^running with root privileges')
[ -n "$report" ] && printf '%s\n' "$report"
newer=$(grep -E "^W: kelvo-ntpdate source: newer-standards-version $standards \(current is [0-9.]+\)\$" <<<"$report" || true)
if grep -vxF -- "$newer" <<<"$report" | grep -qE '^[EWIP]: '; then fail "lintian reports the tags above"; fi
echo "ok: lintian: 0 errors, $(grep -c . <<<"$newer" || true) warning expected (newer-standards-version), $(grep -c '^O: ' <<<"$report" || true) overridden"

echo "--- package contents"
dpkg-deb --info "$deb" | sed -n 's/^ *\(Package\|Version\|Architecture\|Depends\|Provides\|Conflicts\|Replaces\):/&/p'
field() { dpkg-deb --field "$deb" "$1"; }
depends=$(field Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"
[[ $depends != *libstdc++* && $depends != *libgcc* ]] || fail "Depends on the C++ runtime: $depends"
for f in Provides Conflicts Replaces; do [ "$(field $f)" = time-daemon ] || fail "$f is not time-daemon"; done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
# The unit goes where this suite's systemd keeps units (its systemd.pc), which
# is where dh_installsystemd looks for them: /lib on bookworm, /usr/lib later.
packaged_cache() { sed -n "s/^$1:[A-Z]*=//p" "$first"/kelvo-ntpdate/obj-*/CMakeCache.txt; }
unit_dir=$(packaged_cache KELVO_SYSTEMD_UNIT_DIR)
[ "$unit_dir" = "$(pkg-config --variable=systemdsystemunitdir systemd)" ] ||
    fail "the package's unit folder $unit_dir is not systemd's own"
for f in usr/sbin/kelvo_ntpdate "${unit_dir#/}/kelvo-ntpdate.service" \
    usr/share/man/man8/kelvo_ntpdate.8.gz usr/share/doc/kelvo-ntpdate/copyright \
    usr/share/doc/kelvo-ntpdate/changelog.gz usr/lib/systemd/ntp-units.d/50-kelvo-ntpdate.list \
    etc/init.d/kelvo-ntpdate etc/insserv.conf.d/kelvo-ntpdate etc/default/kelvo-ntpdate \
    usr/libexec/kelvo-ntpdate/kelvo-supervise; do
    grep -qx "./$f" <<<"$contents" || fail "package lacks /$f"
done
root_fs=$work/package
dpkg-deb -x "$deb" "$root_fs"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
packaged=$root_fs/usr/sbin/kelvo_ntpdate
if readelf -S "$packaged" | grep -qE '\.symtab|\.debug_'; then fail "packaged binary is not stripped"; fi
build_id=$(readelf -n "$packaged" | sed -n 's/^ *Build ID: //p')
# The symbols reach the -dbgsym package only if the build's install left them
# in for dh_strip (KELVO_INSTALL_STRIP=OFF), as DEB_BUILD_OPTIONS=nostrip needs.
[ -f "$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] ||
    fail "the -dbgsym package lacks the symbols of build ID $build_id"
# hardening=+all: PIE, full RELRO, stack protector, fortified calls.
readelf -h "$packaged" | grep -q 'Type: *DYN' || fail "packaged binary is not PIE"
readelf -d "$packaged" | grep -q 'BIND_NOW' || fail "packaged binary lacks BIND_NOW"
readelf -lW "$packaged" | grep -q 'GNU_RELRO' || fail "packaged binary lacks RELRO"
nm -D "$packaged" | grep -q '__stack_chk_fail' || fail "packaged binary has no stack protector"
nm -D "$packaged" | grep -q '_chk@' || fail "packaged binary has no fortified calls"
echo "ok: binary (PIE, BIND_NOW, RELRO, stack protector, fortify; symbols in -dbgsym), unit in $unit_dir, man page, copyright, changelog, ntp-units.d entry"
# The package's own server, set by debian/rules, in the binary and its page,
# as its build's settings file gives it; the file is left beside the package.
cp "$first"/kelvo-ntpdate/obj-*/kelvo_ntpdate_settings.env "$first/"
server=$(sed -n 's/^KELVO_NTP_SERVER=//p' "$first/kelvo_ntpdate_settings.env")
# Debian's zone of the NTP Pool, and of its zones the one with IPv6 addresses
# (README.Debian says why): the one debian/rules sets and README.Debian gives.
zone=2.debian.pool.ntp.org
[ "$(sed -n 's/^NTP_SERVER = //p' "$root/debian/rules")" = "$zone" ] ||
    fail "debian/rules does not set NTP_SERVER = $zone, Debian's zone with IPv6 addresses"
grep -qF "asks $zone," "$root/debian/README.Debian" || fail "README.Debian does not say it asks $zone"
[ "$server" = "$zone" ] || fail "the package's server is $server, not $zone"
strings "$packaged" | grep -qxF "$server" || fail "the packaged binary does not name $server"
# The page as a reader sees it: the server where it says what the daemon asks
# (DESCRIPTION) and in the list of build settings.
shown=$(mandoc -Tascii "$root_fs/usr/share/man/man8/kelvo_ntpdate.8.gz" | sed 's/.\x08//g' | grep -cwF -- "$server" || true)
[ "$shown" -ge 2 ] || fail "the packaged man page shows $server on $shown line(s), not in its description and its settings"
[ "$(field Recommends)" = libnss-systemd ] || fail "Recommends is not libnss-systemd: $(field Recommends)"
echo "ok: server $server (binary and man page); Recommends: libnss-systemd"
# The init script, for sysvinit: the daemon and PID file of this package, the
# clock's facility for the scripts after it, both files kept as conffiles.
init=$root_fs/etc/init.d/kelvo-ntpdate
[ "$(stat -c %a "$init")" = 755 ] || fail "etc/init.d/kelvo-ntpdate is not mode 755"
packaged_pid=$(packaged_cache KELVO_PID_FILE)
# shellcheck disable=SC2016 # the script's own text
script_pid=$(sed -n 's/^PID_DIR=//p' "$init")/$(sed -n 's/^PID_FILE=\$PID_DIR\///p' "$init")
[ "$script_pid" = "$packaged_pid" ] || fail "the init script's PID file $script_pid is not the package's $packaged_pid"
has_line "$init" DAEMON=/usr/sbin/kelvo_ntpdate
has_line "$root_fs/etc/insserv.conf.d/kelvo-ntpdate" "\$time +kelvo-ntpdate"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | LC_ALL=C sort)" = "/etc/default/kelvo-ntpdate
/etc/init.d/kelvo-ntpdate
/etc/insserv.conf.d/kelvo-ntpdate" ] ||
    fail "the conffiles are not the init script, its settings and its insserv.conf.d entry"
[ "$(stat -c %a "$root_fs/usr/libexec/kelvo-ntpdate/kelvo-supervise")" = 755 ] ||
    fail "usr/libexec/kelvo-ntpdate/kelvo-supervise is not mode 755"
grep -qx 'RESTART_PAUSE=60' "$root_fs/etc/default/kelvo-ntpdate" ||
    fail "etc/default/kelvo-ntpdate does not set the pause of 60 s"
# The order systemd's generator gives the script, as under systemd with the
# script alone (a box that runs it where no unit is): after the network, the
# remote file systems and the name service.
sysv=$work/sysv
mkdir -p "$sysv/init.d" "$sysv/rc" "$sysv/units" "$sysv/out"
cp "$init" "$sysv/init.d/kelvo-ntpdate"
SYSTEMD_SYSVINIT_PATH=$sysv/init.d SYSTEMD_SYSVRC_PATH=$sysv/rc SYSTEMD_UNIT_PATH=$sysv/units \
    "$sysv_generator" "$sysv/out" "$sysv/out" "$sysv/out" || fail "systemd-sysv-generator failed"
for target in network-online.target remote-fs.target nss-lookup.target; do
    grep -qx "After=$target" "$sysv/out/kelvo-ntpdate.service" ||
        fail "the init script is not ordered after $target under systemd's generator"
done
[[ $(field Pre-Depends) == *init-system-helpers* ]] || fail "Pre-Depends lacks init-system-helpers (invoke-rc.d --skip-systemd-native)"
[[ $depends == *adduser* ]] || fail "Depends lacks adduser, which the postinst uses"
echo "ok: init script (PID file $script_pid, \$time through insserv.conf.d, after the name service, conffiles, its supervisor); Pre-Depends: $(field Pre-Depends)"

echo "--- build-time tests"
# The package's build runs the pure core's tests, and no other.
ran=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([A-Za-z0-9_]*\) .*Passed.*/\1/p' "$work/first.log" | sort -u)
# The tests labelled pure, as that build's own ctest lists them.
pure=$(ctest --test-dir "$(echo "$first"/kelvo-ntpdate/obj-*)" -N -L pure |
    sed -n 's/^ *Test *#[0-9]*: \([A-Za-z0-9_]*\)$/\1/p' | sort -u)
[ -n "$pure" ] || fail "no test is labelled pure in the package's build"
[ "$ran" = "$pure" ] ||
    fail "the package's build ran the tests [${ran//$'\n'/ }], not the pure ones [${pure//$'\n'/ }]"
grep -q '100% tests passed' "$work/first.log" || fail "the package's build did not pass its tests"
echo "ok: dh_auto_test ran the pure tests alone (${pure//$'\n'/, })"

echo "--- systemd units"
# The unit of this build and the packaged one; each is of the kind its PID
# file path makes: in a folder of its own under /run, a dynamic user and
# RuntimeDirectory, kept at a stop; anywhere else, root with ReadWritePaths.
# Both remove a stale PID file in ExecStopPost (tests/unit_stop_post_test.sh
# runs it after each kind of end).
# Sets $exposure to the unit's score.
check_unit() { # LABEL UNIT PID_FILE BINARY
    local label=$1 unit=$2 pid=$3 binary=$4 copy
    grep -qx 'ExecStart=/.*/sbin/kelvo_ntpdate' "$unit" || fail "$label unit: ExecStart is not a kelvo_ntpdate in sbin"
    # Before=: time-sync.target waits for the first exchange (Type=notify).
    for line in Type=notify Before=time-sync.target RestartPreventExitStatus=255 ConditionCapability=CAP_SYS_TIME \
        SuccessExitStatus=1 Restart=on-failure RestartSec=60 RestartForceExitStatus=SIGHUP CapabilityBoundingSet=CAP_SYS_TIME \
        'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK'; do
        has_line "$unit" "$line"
    done
    lacks_key "$unit" ProtectClock
    lacks_key "$unit" PrivateUsers
    grep -q "^ExecStopPost=.*\"$pid\"" "$unit" || fail "$unit: ExecStopPost does not name $pid"
    # Two daemons would step one clock. And time-sync.target is reached only
    # where some unit pulls it in: with none, nothing after it would wait.
    for other in systemd-timesyncd.service chrony.service ntp.service ntpsec.service openntpd.service; do
        has_value "$unit" Conflicts "$other"
    done
    has_value "$unit" Wants time-sync.target
    if [[ $pid =~ ^/run/([A-Za-z0-9_.-]+)/[^/]+$ ]]; then
        has_line "$unit" DynamicUser=yes
        has_line "$unit" AmbientCapabilities=CAP_SYS_TIME
        has_line "$unit" "RuntimeDirectory=${BASH_REMATCH[1]}"
        has_line "$unit" RuntimeDirectoryPreserve=yes
        lacks_key "$unit" ReadWritePaths
        kind="dynamic user, RuntimeDirectory=${BASH_REMATCH[1]}"
    else
        has_line "$unit" "ReadWritePaths=$(dirname "$pid")"
        lacks_key "$unit" DynamicUser
        lacks_key "$unit" RuntimeDirectory
        kind="root, ReadWritePaths=$(dirname "$pid")"
    fi
    # verify wants the binary where the unit says; point a copy at the one here.
    copy=$work/verify/$label/kelvo-ntpdate.service
    mkdir -p "$(dirname "$copy")"
    sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$copy"
    # It warns about directives it ignores and still exits 0: any output fails.
    report=$("$systemd_analyze" verify --man=no "$copy" 2>&1) || fail "systemd-analyze verify failed: $report"
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
    security=$("$systemd_analyze" security --offline=yes --no-pager "$copy" 2>&1) ||
        fail "systemd-analyze security failed: $security"
    exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$security")
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for $unit"
    # The clock calls are in @privileged, which the filter takes away: as the
    # filter comes out in the end, they must be allowed again, or every step
    # fails with EPERM, as it would without the capability.
    grep -q 'SystemCallFilter=~@clock .* and @clock is included' <<<"$security" ||
        fail "$label unit: the system call filter leaves out the clock calls (systemd-analyze security)"
    echo "ok: $label unit: PID file $pid, so $kind; systemd-analyze verify; exposure $exposure"
}
grep -qx "ExecStart=$prefix/sbin/kelvo_ntpdate" "$unit" || fail "ExecStart does not name $prefix/sbin/kelvo_ntpdate"
check_unit installed "$unit" "$pid_file" "$binary"
[[ $packaged_pid =~ ^/run/[^/]+/[^/]+$ ]] || fail "the package's PID file $packaged_pid is not in a folder of its own under /run"
check_unit packaged "$root_fs$unit_dir/kelvo-ntpdate.service" "$packaged_pid" "$packaged"
# systemd-timesyncd's is 2.1 on systemd 252; the packaged service stays below.
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "exposure $exposure of the packaged unit is above 2.0"

echo "--- maintainer scripts, for each dpkg action"
# The scripts run with stand-ins that only record their arguments (PATH holds
# nothing else): systemd's deb-systemd-helper, deb-systemd-invoke and
# systemctl, sysvinit's update-rc.d and invoke-rc.d, adduser's tools, and rm
# and chmod. getent finds the user. They run in a mount namespace whose /run
# is a fresh tmpfs, with /run/systemd/system in it for a system that runs
# systemd, and whose /etc/init.d holds the packaged script alone, so they take
# the path they take on such a system. Nothing on this machine is enabled,
# started, created or removed. Real systemd and real sysvinit are the VM
# stage's (scripts/vm_stage.sh), with the i386 package.
ctl=$work/control
dpkg-deb -e "$deb" "$ctl"
mkdir "$work/stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl update-rc.d invoke-rc.d \
    adduser deluser delgroup getent rm chmod; do
    # shellcheck disable=SC2016 # the stand-in's own text, expanded when it runs
    printf '#!/bin/sh\necho "${0##*/} $*" >>"$STUB_LOG"\n' >"$work/stubs/$tool"
    chmod +x "$work/stubs/$tool"
done
run_script() { # INIT SCRIPT ARGS... -> the calls it made, one a line; INIT is systemd or sysvinit
    : >"$work/calls"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare "${user_namespace[@]}" --mount --propagation private -- /bin/sh -c '
        init=$1 script=$2
        shift 2
        mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/init.d &&
            cp "$INIT_SCRIPT" /etc/init.d/kelvo-ntpdate || exit 1
        if [ "$init" = systemd ]; then mkdir -p /run/systemd/system || exit 1; fi
        exec env -i PATH="$STUBS" STUB_LOG="$LOG" /bin/sh "$script" "$@"
    ' run "$1" "$ctl/$2" "${@:3}" >/dev/null 2>&1 || fail "$* failed"
    grep -v -e ' unmask ' -e ' was-enabled ' -e '^getent ' "$work/calls" || true
}
expect_calls() { # WHAT EXPECTED-CALLS INIT SCRIPT ARGS...
    local got
    got=$(run_script "${@:3}")
    [ "$got" = "$2" ] || fail "$1: expected calls [$2], got [$got]"
    got=${2:-no call}
    echo "ok: $1: ${got//$'\n'/; }"
}
export STUBS=$work/stubs LOG=$work/calls INIT_SCRIPT=$root_fs/etc/init.d/kelvo-ntpdate
service=kelvo-ntpdate.service
user=_kelvo-ntpdate
add_user="adduser --system --group --quiet --no-create-home --home /nonexistent $user"
purge_files="rm -rf /run/kelvo-ntpdate /run/kelvo-ntpdate-supervise
rm -f /var/log/kelvo-ntpdate.log
deluser --system --quiet $user
delgroup --system --quiet --only-if-empty $user"
# invoke-rc.d leaves a service with a native unit to systemd
# (--skip-systemd-native), which deb-systemd-invoke then starts.
expect_calls "install under systemd: the user made, enabled and started" "$add_user
update-rc.d kelvo-ntpdate defaults
invoke-rc.d --skip-systemd-native kelvo-ntpdate start
deb-systemd-helper enable $service
systemctl --system daemon-reload
deb-systemd-invoke start $service" systemd postinst configure ''
expect_calls "upgrade under systemd: not stopped first" "" systemd prerm upgrade "$version"
expect_calls "upgrade under systemd: restarted" "$add_user
update-rc.d kelvo-ntpdate defaults
invoke-rc.d --skip-systemd-native kelvo-ntpdate restart
deb-systemd-helper enable $service
systemctl --system daemon-reload
deb-systemd-invoke restart $service" systemd postinst configure "$version"
expect_calls "remove under systemd: stopped" "deb-systemd-invoke stop $service
invoke-rc.d --skip-systemd-native kelvo-ntpdate stop" systemd prerm remove
expect_calls "remove under systemd: reloaded" "chmod -x /etc/init.d/kelvo-ntpdate
systemctl --system daemon-reload" systemd postrm remove
expect_calls "purge under systemd: its links, enablement, files and user cleaned up" "update-rc.d kelvo-ntpdate remove
deb-systemd-helper purge $service
$purge_files" systemd postrm purge
expect_calls "install under sysvinit: the user made, its rc?.d links made, started" "$add_user
update-rc.d kelvo-ntpdate defaults
invoke-rc.d --skip-systemd-native kelvo-ntpdate start
deb-systemd-helper enable $service" sysvinit postinst configure ''
expect_calls "upgrade under sysvinit: not stopped first" "" sysvinit prerm upgrade "$version"
expect_calls "upgrade under sysvinit: restarted" "$add_user
update-rc.d kelvo-ntpdate defaults
invoke-rc.d --skip-systemd-native kelvo-ntpdate restart
deb-systemd-helper enable $service" sysvinit postinst configure "$version"
expect_calls "remove under sysvinit: stopped" "invoke-rc.d --skip-systemd-native kelvo-ntpdate stop" sysvinit prerm remove
expect_calls "remove under sysvinit: the script made inert" "chmod -x /etc/init.d/kelvo-ntpdate" sysvinit postrm remove
expect_calls "purge under sysvinit: its links, files and user cleaned up" "update-rc.d kelvo-ntpdate remove
deb-systemd-helper purge $service
$purge_files" sysvinit postrm purge
expect_calls "first install: nothing before unpacking" "" sysvinit preinst install
# After a remove, the script was made inert; a new install brings it back.
expect_calls "install over a removed package: the script made live again" "chmod +x /etc/init.d/kelvo-ntpdate" \
    sysvinit preinst install "$version"
# The same stand-ins but for rm and chmod, which this check needs real.
mkdir "$work/systemd-stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl update-rc.d invoke-rc.d; do
    cp "$STUBS/$tool" "$work/systemd-stubs/"
done
export SYSTEMD_STUBS=$work/systemd-stubs
# The dynamic-user unit keeps its runtime folder at a stop; systemd keeps it in
# /run/private, linked from /run. The package's removal takes it, in either
# form, or one made by hand, but not one that still holds a PID file.
left_after_remove() { # SETUP -> what is left in /run (but systemd's folder)
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare "${user_namespace[@]}" --mount --propagation private -- /bin/sh -c '
        mount -t tmpfs tmpfs /etc/init.d && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
            cd /run && eval "$1" || exit 1
        env -i PATH="$SYSTEMD_STUBS:/usr/bin:/bin" STUB_LOG="$LOG" /bin/sh "$2" remove >/dev/null 2>&1 || exit 1
        find . -mindepth 1 -path ./systemd -prune -o -print | LC_ALL=C sort | paste -sd" " -
    ' run "$1" "$ctl/postrm" || fail "postrm remove failed after: $1"
}
runtime=${packaged_pid#/run/}
runtime=${runtime%%/*}
for setup in "mkdir -p private/$runtime && ln -s private/$runtime $runtime|./private" "mkdir $runtime|" \
    "mkdir -p private/$runtime && ln -s private/$runtime $runtime && echo 1 >$runtime/${packaged_pid##*/}|./$runtime ./private ./private/$runtime ./private/$runtime/${packaged_pid##*/}"; do
    got=$(left_after_remove "${setup%|*}")
    [ "$got" = "${setup#*|}" ] || fail "postrm remove after '${setup%|*}': left [$got], not [${setup#*|}]"
done
echo "ok: remove: the kept runtime folder /run/$runtime goes (linked from /run/private or not), but not with a PID file in it"

echo "ok: what ships is in $work (package: ${deb#"$work"/}, its build's settings beside it)"
