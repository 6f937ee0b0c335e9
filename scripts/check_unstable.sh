#!/usr/bin/env bash
# Builds the Debian package in a minimal root of unstable, the suite its
# changelog targets, from the tree's source package and with nothing but its
# Build-Depends installed there, and lints it with unstable's lintian
# (--pedantic). The root is a debootstrap minbase of unstable from the mirror
# apt is set up with, kept as a tar file in the cache, and so is the same
# root with the Build-Depends added; each run unpacks a copy of its own.
#
# Nothing in the root can set the clock (no CAP_SYS_TIME in any process) or
# start a service (a policy-rc.d that denies every start). Its /proc is
# mounted in a mount namespace of its own, with the root's processes in a PID
# namespace of their own, so that neither outlives the run; the build itself
# runs without a network.
#
# Usage: sudo bash scripts/check_unstable.sh
# KELVO_UNSTABLE_DIR (default build/unstable) holds the work and the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${KELVO_UNSTABLE_DIR:-$src/build/unstable}
suite=sid

fail() { echo "check_unstable: FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

[ "$(id -u)" = 0 ] || { echo "check_unstable: needs root (it bootstraps and enters a root)" >&2; exit 1; }
for tool in debootstrap unshare setpriv chroot dpkg-source dpkg-parsechangelog; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test.sh installs it)"
done
. "$src/scripts/stage_host.sh"

# in_root [--net] COMMAND: COMMAND in the root, as root without CAP_SYS_TIME,
# in mount and PID namespaces of its own; without --net, in a network
# namespace with nothing in it.
in_root() {
    local net=--net
    [ "$1" = --net ] && { net=; shift; }
    unshare --mount --propagation private --pid --fork --mount-proc="$croot/proc" $net -- \
        setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        chroot "$croot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        HOME=/root DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
}

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
distribution=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Distribution)
[ "$distribution" = unstable ] || fail "debian/changelog targets $distribution, not unstable"

echo "--- the root ($suite)"
mkdir -p "$out/cache"
bootstrap_root "$out/cache" "$suite" build-essential,lintian,perl-openssl-defaults
base_tar=$rootfs_tar
run=$out/run
croot=$run/root
rm -rf "$run"
mkdir -p "$croot"
trap 'rm -rf "$run"' EXIT

# The source package as the archive gets it.
mkdir "$run/source"
(cd "$run/source" && dpkg-source --build "$src") >"$run/source.log" 2>&1 ||
    { cat "$run/source.log" >&2; fail "dpkg-source --build failed"; }

# The root with the Build-Depends of this debian/control, made once.
key=$( (basename "$base_tar"; sed -n '/^Build-Depends/,/^[A-Z]/p' "$src/debian/control") | sha256sum | cut -c1-16)
deps_tar=$out/cache/build-deps-$suite-$key.tar
if [ -f "$deps_tar" ]; then
    echo "cached: $(basename "$deps_tar")"
    tar -C "$croot" -xf "$deps_tar"
else
    tar -C "$croot" -xf "$base_tar"
    # The mirror's unstable may carry a Release file past its Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' >"$croot/etc/apt/apt.conf.d/50kelvo-check-valid-until"
    printf '#!/bin/sh\nexit 101\n' >"$croot/usr/sbin/policy-rc.d"
    chmod +x "$croot/usr/sbin/policy-rc.d"
    mkdir -p "$croot/build"
    cp "$run"/source/*.dsc "$croot/build/"
    # Names resolve only while apt fetches; the copy kept has no resolver.
    cp -L /etc/resolv.conf "$croot/etc/resolv.conf"
    in_root --net 'apt-get update -q && apt-get build-dep -y -q --no-install-recommends ./build/kelvo-ntpdate_*.dsc && apt-get clean' \
        >"$run/build-deps.log" 2>&1 ||
        { tail -n 30 "$run/build-deps.log" >&2; fail "installing the Build-Depends in the $suite root failed"; }
    : >"$croot/etc/resolv.conf"
    rm -rf "$croot/build" "$croot"/var/lib/apt/lists/*_Packages "$croot"/var/lib/apt/lists/*_Translation-*
    tar -C "$croot" -cf "$deps_tar.part" . && mv "$deps_tar.part" "$deps_tar"
    echo "made: $(basename "$deps_tar")"
fi
[ -x "$croot/usr/sbin/policy-rc.d" ] || fail "the root has no policy-rc.d"
ok "lintian $(in_root 'lintian --print-version'), debhelper $(in_root "dpkg-query -W -f '\${Version}' debhelper"), systemd unit folder $(in_root 'pkg-config --variable=systemdsystemunitdir systemd')"

echo "--- build (no network, no CAP_SYS_TIME)"
mkdir -p "$croot/build"
cp "$run"/source/kelvo-ntpdate_"$version"* "$croot/build/"
ci_count package-builds
in_root 'cd /build && dpkg-source -x kelvo-ntpdate_*.dsc src && cd src && dpkg-buildpackage -us -uc' \
    >"$run/build.log" 2>&1 ||
    { tail -n 40 "$run/build.log" >&2; cp "$run/build.log" "$out/build.log"; fail "dpkg-buildpackage in the $suite root failed (log: $out/build.log)"; }
cp "$run/build.log" "$out/build.log"
arch=$(in_root 'dpkg --print-architecture')
changes=/build/kelvo-ntpdate_${version}_$arch.changes
# The packages stay in the work folder; the root goes.
rm -rf "$out/packages"
mkdir "$out/packages"
cp "$croot"/build/*.deb "$croot"/build/*.dsc "$croot"/build/*.changes "$croot"/build/*.buildinfo "$out/packages/"
ok "built $(find "$out/packages" -name '*.deb' -printf '%f ')in $out/packages"

echo "--- package"
deb=$out/packages/kelvo-ntpdate_${version}_$arch.deb
unit_dir=$(in_root 'pkg-config --variable=systemdsystemunitdir systemd')
dpkg-deb --contents "$deb" | awk '{print $6}' | grep -qx ".$unit_dir/kelvo-ntpdate.service" ||
    fail "the package has no $unit_dir/kelvo-ntpdate.service"
mkdir "$run/control"
dpkg-deb -e "$deb" "$run/control"
for script in postinst prerm postrm; do
    grep -q 'kelvo-ntpdate.service' "$run/control/$script" 2>/dev/null ||
        fail "dh_installsystemd wrote no $script for kelvo-ntpdate.service"
done
if ! grep -q "deb-systemd-helper enable 'kelvo-ntpdate.service'" "$run/control/postinst" ||
    ! grep -q "deb-systemd-invoke \$_dh_action 'kelvo-ntpdate.service'" "$run/control/postinst"; then
    fail "the postinst does not enable and start kelvo-ntpdate.service: $(cat "$run/control/postinst")"
fi
ok "unit in $unit_dir; postinst enables and starts it, prerm and postrm from dh_installsystemd"

echo "--- lintian --pedantic ($suite)"
# Every tag fails but the experimental ones (X:) and three pedantic ones the
# package keeps so that the same debian/ builds and lints on bookworm too:
# Priority: optional and Rules-Requires-Root: no are the defaults of
# unstable's dpkg, but without them bookworm's lintian warns
# (recommended-field) and its dpkg-buildpackage needs root or fakeroot; and
# debhelper compat 14 is only a beta in bookworm's debhelper.
report=$(in_root "lintian --pedantic --display-info --display-experimental --show-overrides $changes" 2>&1 |
    grep -v '^running with root privileges' || true)
[ -n "$report" ] && printf '%s\n' "$report"
expected='^P: kelvo-ntpdate source: ((redundant-priority-optional-field|redundant-rules-requires-root-no-field) \[debian/control:[0-9]+\]|package-uses-old-debhelper-compat-version 13)$'
if grep -vE "$expected" <<<"$report" | grep -qE '^[EWIP]: '; then fail "lintian reports the tags above"; fi
ok "lintian: 0 errors, 0 warnings, $(grep -cE "$expected" <<<"$report" || true) pedantic expected"
