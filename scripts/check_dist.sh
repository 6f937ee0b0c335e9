#!/usr/bin/env bash
# Checks what ships: `cmake --install` with DESTDIR and a prefix, the systemd
# unit (systemd-analyze verify), the man page (mandoc lint) and the Debian
# package (cpack, then dpkg-deb).
# Usage: check_dist.sh BUILD_DIR   (configured with -DCMAKE_INSTALL_PREFIX=/usr)
# SYSTEMD_ANALYZE names the systemd-analyze to run, if not the one on PATH.
set -euo pipefail
build=$1
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_dist: $*" >&2; exit 1; }

echo "--- install with DESTDIR (prefix $prefix)"
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
stage=$work/stage$prefix
binary=$stage/sbin/kelvo_ntpdate
unit=$stage/lib/systemd/system/kelvo-ntpdate.service
page=$stage/share/man/man8/kelvo_ntpdate.8
for f in "$binary" "$unit" "$page"; do [ -f "$f" ] || fail "not installed: $f"; done
[ -x "$binary" ] || fail "not executable: $binary"
if readelf -S "$binary" | grep -qE '\.symtab|\.debug_'; then fail "installed binary is not stripped"; fi
echo "ok: sbin/kelvo_ntpdate ($(stat -c %s "$binary") bytes, stripped), man page, unit"

echo "--- systemd unit"
grep -qx "ExecStart=$prefix/sbin/kelvo_ntpdate" "$unit" || fail "ExecStart does not name $prefix/sbin/kelvo_ntpdate"
# verify wants the binary where the unit says; point a copy at the staged one.
mkdir "$work/unit"
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$work/unit/kelvo-ntpdate.service"
# It warns about directives it ignores and still exits 0: any output fails.
report=$("${SYSTEMD_ANALYZE:-systemd-analyze}" verify --man=no "$work/unit/kelvo-ntpdate.service" 2>&1) ||
    fail "systemd-analyze verify failed: $report"
[ -z "$report" ] || fail "systemd-analyze verify: $report"
echo "ok: systemd-analyze verify"

echo "--- man page"
mandoc -Tlint -Wwarning "$page" || fail "mandoc -Tlint found faults"
echo "ok: mandoc -Tlint"

echo "--- Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kelvo-ntpdate_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ *\(Package\|Version\|Architecture\|Depends\|Section\):/&/p'
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"
[[ $depends != *libstdc++* && $depends != *libgcc* ]] || fail "Depends on the C++ runtime: $depends"
[ -n "$(dpkg-deb --field "$deb" Description)" ] || fail "no Description"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for f in "$prefix/sbin/kelvo_ntpdate" "$prefix/lib/systemd/system/kelvo-ntpdate.service" \
    "$prefix/share/man/man8/kelvo_ntpdate.8"; do
    grep -qx ".$f" <<<"$contents" || fail "package lacks $f"
done
echo "ok: $(basename "$deb")"
