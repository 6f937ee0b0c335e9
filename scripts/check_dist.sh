#!/usr/bin/env bash
# Checks what ships: `cmake --install` with DESTDIR and a prefix; both kinds of
# systemd unit (systemd-analyze verify, and the exposure score of the packaged
# one); the man page (mandoc lint); and the Debian package, built twice from a
# copy of the tree with dpkg-buildpackage: lintian, the same bytes from both
# builds, its contents, and what its maintainer scripts do for each dpkg action.
# Everything it makes stays in BUILD_DIR/check_dist; the package is left there.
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
unpacked_systemd
systemd_analyze=${SYSTEMD_ANALYZE:-systemd-analyze}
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
# umask, as a rebuilder's would.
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
(umask 0002 && TZ=Asia/Kathmandu LC_ALL=C.UTF-8 build_package "$second/kelvo-ntpdate" "$work/second.log" -b)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$first/kelvo-ntpdate_${version}_$arch.deb
dbgsym=$first/kelvo-ntpdate-dbgsym_${version}_$arch.deb
for f in "$deb" "$dbgsym" "$first/kelvo-ntpdate_$version.dsc"; do [ -f "$f" ] || fail "not built: $f"; done
for f in "$deb" "$dbgsym"; do
    name=$(basename "$f")
    a=$(sha256sum <"$f") b=$(sha256sum <"$second/$name")
    [ "$a" = "$b" ] || fail "$name differs between two builds: not reproducible"
    echo "ok: reproducible: $name ${a%% *}"
done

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
    usr/share/doc/kelvo-ntpdate/changelog.gz usr/lib/systemd/ntp-units.d/50-kelvo-ntpdate.list; do
    grep -qx "./$f" <<<"$contents" || fail "package lacks /$f"
done
root_fs=$work/package
dpkg-deb -x "$deb" "$root_fs"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
packaged=$root_fs/usr/sbin/kelvo_ntpdate
if readelf -S "$packaged" | grep -qE '\.symtab|\.debug_'; then fail "packaged binary is not stripped"; fi
build_id=$(readelf -n "$packaged" | sed -n 's/^ *Build ID: //p')
[ -f "$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] ||
    fail "the -dbgsym package lacks the symbols of build ID $build_id"
# hardening=+all: PIE, full RELRO, stack protector, fortified calls.
readelf -h "$packaged" | grep -q 'Type: *DYN' || fail "packaged binary is not PIE"
readelf -d "$packaged" | grep -q 'BIND_NOW' || fail "packaged binary lacks BIND_NOW"
readelf -lW "$packaged" | grep -q 'GNU_RELRO' || fail "packaged binary lacks RELRO"
nm -D "$packaged" | grep -q '__stack_chk_fail' || fail "packaged binary has no stack protector"
nm -D "$packaged" | grep -q '_chk@' || fail "packaged binary has no fortified calls"
echo "ok: binary (PIE, BIND_NOW, RELRO, stack protector, fortify; symbols in -dbgsym), unit in $unit_dir, man page, copyright, changelog, ntp-units.d entry"
# The package's own server, set by debian/rules, in the binary and its page.
server=$(packaged_cache KELVO_NTP_SERVER)
[[ $server == *.debian.pool.ntp.org ]] || fail "the package's server $server is not in Debian's zone of the NTP Pool"
strings "$packaged" | grep -qxF "$server" || fail "the packaged binary does not name $server"
zcat "$root_fs/usr/share/man/man8/kelvo_ntpdate.8.gz" | grep -qxF ".Sy $server ," ||
    fail "the packaged man page does not name $server"
[ "$(field Recommends)" = libnss-systemd ] || fail "Recommends is not libnss-systemd: $(field Recommends)"
echo "ok: server $server (binary and man page); Recommends: libnss-systemd"

echo "--- build-time tests"
# The package's build runs the pure core's tests, and no other.
ran=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([A-Za-z0-9_]*\) .*Passed.*/\1/p' "$work/first.log" | sort -u)
pure=$(sed -n 's/^kelvo_test(\([A-Za-z0-9_]*\) PURE .*/\1/p' "$root/tests/CMakeLists.txt" | sort -u)
[ -n "$pure" ] || fail "no test is labelled PURE in tests/CMakeLists.txt"
[ "$ran" = "$pure" ] ||
    fail "the package's build ran the tests [${ran//$'\n'/ }], not the pure ones [${pure//$'\n'/ }]"
grep -q '100% tests passed' "$work/first.log" || fail "the package's build did not pass its tests"
echo "ok: dh_auto_test ran the pure tests alone (${pure//$'\n'/, })"

echo "--- DEB_BUILD_OPTIONS=nostrip"
nostrip=$work/nostrip
copy_tree "$nostrip/kelvo-ntpdate"
DEB_BUILD_OPTIONS=nostrip build_package "$nostrip/kelvo-ntpdate" "$work/nostrip.log" -b
dpkg-deb -x "$nostrip/kelvo-ntpdate_${version}_$arch.deb" "$nostrip/root"
readelf -S "$nostrip/root/usr/sbin/kelvo_ntpdate" | grep -q '\.debug_info' ||
    fail "DEB_BUILD_OPTIONS=nostrip: the packaged binary lost its debugging symbols"
echo "ok: the binary keeps its debugging symbols"

echo "--- nocheck: no tests built or run, the same package"
nocheck=$work/nocheck
copy_tree "$nocheck/kelvo-ntpdate"
DEB_BUILD_OPTIONS=nocheck build_package "$nocheck/kelvo-ntpdate" "$work/nocheck.log" -b -Pnocheck
grep -qx 'BUILD_TESTING:BOOL=OFF' "$nocheck"/kelvo-ntpdate/obj-*/CMakeCache.txt ||
    fail "nocheck: the build has BUILD_TESTING on"
! grep -qE 'Test +#[0-9]+:|ntp_packet_test' "$work/nocheck.log" || fail "nocheck: tests were built or run"
[ "$(sha256sum <"$nocheck/$(basename "$deb")")" = "$(sha256sum <"$deb")" ] ||
    fail "nocheck: $(basename "$deb") differs from the one built with the tests"
echo "ok: DEB_BUILD_OPTIONS=nocheck and the nocheck profile: no test built, the same $(basename "$deb")"

echo "--- systemd units"
# The unit of this build and the packaged one; each is of the kind its PID
# file path makes: in a folder of its own under /run, a dynamic user and
# RuntimeDirectory; anywhere else, root with ReadWritePaths and ExecStopPost.
# Sets $exposure to the unit's score.
check_unit() { # LABEL UNIT PID_FILE BINARY
    local label=$1 unit=$2 pid=$3 binary=$4 copy
    grep -qx 'ExecStart=/.*/sbin/kelvo_ntpdate' "$unit" || fail "$label unit: ExecStart is not a kelvo_ntpdate in sbin"
    # Before=: time-sync.target waits for the first exchange (Type=notify).
    for line in Type=notify Before=time-sync.target RestartPreventExitStatus=255 ConditionCapability=CAP_SYS_TIME \
        SuccessExitStatus=1 Restart=on-failure RestartSec=60 CapabilityBoundingSet=CAP_SYS_TIME \
        'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK'; do
        has_line "$unit" "$line"
    done
    lacks_key "$unit" ProtectClock
    lacks_key "$unit" PrivateUsers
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
        lacks_key "$unit" ReadWritePaths
        lacks_key "$unit" ExecStopPost
        kind="dynamic user, RuntimeDirectory=${BASH_REMATCH[1]}"
    else
        has_line "$unit" "ReadWritePaths=$(dirname "$pid")"
        grep -q "^ExecStopPost=.*\"$pid\"" "$unit" || fail "$unit: ExecStopPost does not name $pid"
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
packaged_pid=$(packaged_cache KELVO_PID_FILE)
[[ $packaged_pid =~ ^/run/[^/]+/[^/]+$ ]] || fail "the package's PID file $packaged_pid is not in a folder of its own under /run"
check_unit packaged "$root_fs$unit_dir/kelvo-ntpdate.service" "$packaged_pid" "$packaged"
# systemd-timesyncd's is 2.1 on systemd 252; the packaged service stays below.
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "exposure $exposure of the packaged unit is above 2.0"

echo "--- maintainer scripts, for each dpkg action"
# The scripts run with stand-ins for deb-systemd-helper, deb-systemd-invoke and
# systemctl that only record their arguments (PATH holds nothing else), in a
# mount namespace whose /run is a fresh tmpfs with /run/systemd/system in it,
# so they take the path they take under a running systemd. Nothing on this
# machine is enabled, started or reloaded. Real systemd is the nspawn stage's.
ctl=$work/control
dpkg-deb -e "$deb" "$ctl"
mkdir "$work/stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    # shellcheck disable=SC2016 # the stand-in's own text, expanded when it runs
    printf '#!/bin/sh\necho "${0##*/} $*" >>"$STUB_LOG"\n' >"$work/stubs/$tool"
    chmod +x "$work/stubs/$tool"
done
run_script() { # SCRIPT ARGS... -> the calls it made, one a line
    : >"$work/calls"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare "${user_namespace[@]}" --mount --propagation private -- /bin/sh -c '
        mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system || exit 1
        script=$1; shift
        exec env -i PATH="$STUBS" STUB_LOG="$LOG" /bin/sh "$script" "$@"
    ' run "$ctl/$1" "${@:2}" >/dev/null 2>&1 || fail "$* failed"
    grep -v -e ' unmask ' -e ' was-enabled ' "$work/calls" || true
}
expect_calls() { # WHAT EXPECTED-CALLS SCRIPT ARGS...
    local got
    got=$(run_script "${@:3}")
    [ "$got" = "$2" ] || fail "$1: expected calls [$2], got [$got]"
    got=${2:-no call}
    echo "ok: $1: ${got//$'\n'/; }"
}
export STUBS=$work/stubs LOG=$work/calls
service=kelvo-ntpdate.service
expect_calls "install: enabled and started" "deb-systemd-helper enable $service
systemctl --system daemon-reload
deb-systemd-invoke start $service" postinst configure ''
expect_calls "upgrade: not stopped first" "" prerm upgrade "$version"
expect_calls "upgrade: restarted" "deb-systemd-helper enable $service
systemctl --system daemon-reload
deb-systemd-invoke restart $service" postinst configure "$version"
expect_calls "remove: stopped" "deb-systemd-invoke stop $service" prerm remove
expect_calls "remove: reloaded" "systemctl --system daemon-reload" postrm remove
expect_calls "purge: its enablement cleaned up" "deb-systemd-helper purge $service" postrm purge
[ ! -e "$ctl/preinst" ] || fail "unexpected preinst"

echo "ok: what ships is in $work (package: $(basename "$deb"))"
