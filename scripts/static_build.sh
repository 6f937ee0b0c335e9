#!/usr/bin/env bash
# static_build.sh ARCH OUTDIR [-DKELVO_NAME=value ...]
# The daemon for a box without glibc: OUTDIR/kelvo_ntpdate, fully static
# against musl and stripped, for ARCH i686 or x86_64, with the build-time
# settings given (those of cmake/kelvo_settings.cmake, as for the normal
# build). musl comes from Debian's musl-dev, unpacked into the build tree, not
# installed: musl-dev:i386 would bring in a cross compiler that conflicts with
# g++-multilib. The build is plain CMake with cmake/musl-static.cmake; its
# tree is OUTDIR/build, where the unstripped binary stays for nm.
# Beside the daemon it writes what busybox init runs it with: OUTDIR/inittab,
# the line for /etc/inittab (made for the build's PID file, with the pause
# KELVO_RESTART_PAUSE, 60 s by default), and OUTDIR/kelvo-supervise, the
# supervisor that line names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
install_log=$root/build/ci/install.log
fail() { echo "static_build.sh: $*" >&2; exit 1; }
. "$root/scripts/install_missing.sh"

[ $# -ge 2 ] || fail "usage: static_build.sh i686|x86_64 OUTDIR [-DKELVO_NAME=value ...]"
arch=$1
out=$2
shift 2
case $arch in
i686) debian_arch=i386 ;;
x86_64) debian_arch=amd64 ;;
*) fail "ARCH must be i686 or x86_64, not '$arch'" ;;
esac
pause=${KELVO_RESTART_PAUSE:-60}
[[ $pause =~ ^[0-9]+$ ]] || fail "KELVO_RESTART_PAUSE must be whole seconds, not '$pause'"
for setting in "$@"; do
    [[ $setting == -DKELVO_* ]] || fail "'$setting' is not a setting (-DKELVO_NAME=value)"
done
[ "$arch" = x86_64 ] || install_missing g++-multilib

musl=$root/build/ci/musl-$arch
# Stages side by side build at once (busybox's, the supervision guests'): one
# unpacks musl while the others wait, then finds it unpacked.
mkdir -p "${musl%/*}"
exec 9>"$musl.lock"
flock 9
if [ "$(dpkg --print-architecture)" = "$debian_arch" ]; then
    unpack_packages "$musl" musl-dev musl
else
    unpack_packages "$musl" --arch "$debian_arch" musl-dev musl
fi
flock -u 9
exec 9>&-

mkdir -p "$out"
# shellcheck source=scripts/ci_count.sh
. "$root/scripts/ci_count.sh"
ci_count cmake-trees
# MinSizeRel: the box is small, and what it runs is the smallest build.
cmake -S "$root" -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/musl-static.cmake" \
    -DKELVO_MUSL_ARCH="$arch" -DKELVO_MUSL_ROOT="$musl/root" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DBUILD_TESTING=OFF -DKELVO_WERROR=ON "$@" >"$out/build.log" ||
    { cat "$out/build.log" >&2; fail "cmake failed (see above)"; }
cmake --build "$out/build" --target kelvo_ntpdate -- --no-print-directory >>"$out/build.log" 2>&1 ||
    { tail -n 30 "$out/build.log" >&2; fail "the build failed (see above)"; }
# The box is small: every object of the daemon is built for size. A build
# type or a toolchain flag that puts -O2 or -O3 in its place (some 14% more
# bytes) is caught here, where the flags are, not by a size bound far above.
for flags in "$out"/build/CMakeFiles/*/flags.make; do
    line=$(grep '^CXX_FLAGS = ' "$flags") || continue
    [[ " $line " == *" -Os "* && " $line " != *" -O"[0-3g]" "* ]] ||
        fail "not built for size (-Os alone) in $flags: $line"
done
strip -o "$out/kelvo_ntpdate" "$out/build/kelvo_ntpdate"
readelf -l "$out/kelvo_ntpdate" | grep -qE "INTERP|DYNAMIC" && fail "$out/kelvo_ntpdate is not static"
echo "$out/kelvo_ntpdate: $(stat -c %s "$out/kelvo_ntpdate") bytes, static against musl, stripped, $arch"

# For busybox init: the supervisor piece and its inittab line, busybox's sh
# and applets alone. /sbin on the box for both (the README says so).
pid_file=$(sed -n 's/^KELVO_PID_FILE=//p' "$out/build/kelvo_ntpdate_settings.env")
[ -n "$pid_file" ] || fail "no KELVO_PID_FILE in $out/build/kelvo_ntpdate_settings.env"
install -m 0755 "$root/dist/kelvo-supervise" "$out/kelvo-supervise"
cat >"$out/inittab" <<INITTAB
# kelvo_ntpdate: started again $pause s after any end but a stop, a stale PID
# file removed first; /sbin/kelvo_ntpdate and /sbin/kelvo-supervise on the box.
::respawn:/sbin/kelvo-supervise run -p $pause -f $pid_file -s /var/run/kelvo-supervise -- /sbin/kelvo_ntpdate
INITTAB
echo "$out/inittab and $out/kelvo-supervise: busybox init's line, a pause of $pause s"
