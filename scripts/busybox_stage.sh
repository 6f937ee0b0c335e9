#!/usr/bin/env bash
# The daemon on a box with no glibc and no systemd: the static i686 build
# (scripts/static_build.sh) booted with Debian's 686 kernel in
# qemu-system-i386 under TCG emulation, with no network device, from an
# initramfs holding busybox (busybox-static:i386) as init and shell, the
# daemon started by the inittab lines the static build writes beside it, and
# the project's test NTP server on the guest's loopback. The guest's own clock is set; the
# host's is never touched. Three boots side by side: one with the RTC at the
# host's time (the boot step, the kernel told, the PID file, a later exchange,
# the USS, a SIGTERM and init's restart), one just before 2038-01-19 03:14:08
# UTC (the step across it, and an exchange after), and one whose server
# refuses the port at boot, for the supervision checks of every init
# (scripts/supervision_checks.sh) under the inittab line's supervisor.
#
# Nothing is installed but plain tools: the kernel and busybox are unpacked
# from their i386 packages into the build tree, and the initramfs is a cpio
# of a folder (no mount, no loop device). The stage needs root only for the
# two device nodes of that folder.
#
# Usage: sudo bash scripts/busybox_stage.sh
# KELVO_BUSYBOX_STAGE_DIR (default build/busybox-stage) holds the work and the consoles.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${KELVO_BUSYBOX_STAGE_DIR:-$root/build/busybox-stage}
run=$out/run
install_log=$out/install.log
y2038=2147483648       # 2038-01-19 03:14:08 UTC, 2^31 Unix seconds
# The 2038 boot's RTC starts this long before it: time to boot up to the
# daemon's first exchange, even under a loaded emulation (well under the
# server's offset of an hour, so that the step still crosses it).
rtc_lead_s=300
boot_timeout_s=300
guest_memory_mb=48
poll_interval_s=4
# The pause of the inittab line, shortened from its 60 s default by
# KELVO_RESTART_PAUSE, as the README says; and how long the supervision
# boot's server refuses the port from its start: five pauses and some, so
# that the checks see at least four whole ones.
pause_s=8
refusal_s=$((5 * pause_s + 4))
numeric_limit=65536
named_limit=98304

fail() {
    trap - ERR
    echo "busybox stage: FAILED: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

. "$root/scripts/install_missing.sh"
# shellcheck source=scripts/phases.sh
. "$root/scripts/phases.sh"
# shellcheck source=scripts/ci_count.sh
. "$root/scripts/ci_count.sh"
# shellcheck source=scripts/guest_harness.sh
. "$root/scripts/guest_harness.sh"
guest_timeout_s=$boot_timeout_s

# --- what the guest holds
unpack_guest_packages() {
    local meta kernel_package
    unpack_packages "$out/i386" --arch i386 busybox-static linux-image-686
    # linux-image-686 names the kernel's own package.
    meta=$(find "$out/i386/deb" -name 'linux-image-686_*.deb' | head -n 1)
    kernel_package=$(dpkg-deb -f "$meta" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' |
        grep -m 1 '^linux-image-[0-9]')
    [ -n "$kernel_package" ] || fail "linux-image-686 names no kernel package"
    unpack_packages "$out/kernel" --arch i386 "$kernel_package"
    kernel=$(find "$out/kernel/root/boot" -name 'vmlinuz-*' | head -n 1)
    busybox=$out/i386/root/bin/busybox
    [ -f "$kernel" ] || fail "no kernel in $kernel_package"
    [ -x "$busybox" ] || fail "no busybox in busybox-static"
    ok "unpacked $(basename "$kernel") ($kernel_package) and busybox $("$busybox" 2>&1 | sed -n '1s/^BusyBox \(v[^ ]*\).*/\1/p')"
}

# size_check NAME BINARY LIMIT: the stripped size against its bound; the
# numeric build must link no resolver.
size_check() {
    local name=$1 dir=$2 limit=$3 size
    size=$(stat -c %s "$dir/kelvo_ntpdate")
    if [ "$name" = numeric ] && nm "$dir/build/kelvo_ntpdate" | grep -qw getaddrinfo; then
        echo "FAILED: the $name build links the resolver (getaddrinfo)"
        size_failed=1
    elif [ "$size" -le "$limit" ]; then
        ok "the $name build is $size bytes stripped (at most $limit)"
    else
        echo "FAILED: the $name build is $size bytes stripped, over $limit"
        size_failed=1
    fi
}

build_all() {
    size_failed=0
    KELVO_RESTART_PAUSE=$pause_s bash "$root/scripts/static_build.sh" i686 "$out/daemon" \
        -DKELVO_NTP_SERVER=127.0.0.1 -DKELVO_POLL_INTERVAL=$poll_interval_s
    bash "$root/scripts/static_build.sh" i686 "$out/daemon-named" -DKELVO_NTP_SERVER=ntp.example.org
    # The line as shipped: the unit's 60 s.
    grep -q '^::respawn:/sbin/kelvo-supervise run -p 60 ' "$out/daemon-named/inittab" ||
        fail "the inittab line of a build with no KELVO_RESTART_PAUSE has no pause of 60 s: $(grep -v '^#' "$out/daemon-named/inittab")"
    ok "the inittab line as shipped pauses 60 s"
    size_check numeric "$out/daemon" $numeric_limit
    size_check "host-name" "$out/daemon-named" $named_limit
    [ "$size_failed" = 0 ] || fail "a static build is over its size"
    guest_tools "$root" "$out"
    tools=$guest_tools_dir
}

# inittab_lines: the daemon's lines of /etc/inittab, as the static build
# writes them beside the daemon (OUTDIR/inittab).
inittab_lines() {
    [ -f "$out/daemon/inittab" ] || fail "the static build wrote no $out/daemon/inittab"
    grep -v '^[[:space:]]*\(#\|$\)' "$out/daemon/inittab"
}

# The initramfs: a folder, owned by root in the archive whoever made it.
make_initramfs() {
    local dir=$run/initramfs applet
    rm -rf "$dir"
    mkdir -p "$dir"/{bin,sbin,etc,dev,proc,sys,run,stage}
    cp "$busybox" "$dir/bin/busybox"
    # Every applet: the box's whole busybox, which the supervisor piece and
    # the checks may use.
    for applet in $("$busybox" --list); do
        [ -e "$dir/bin/$applet" ] || ln -s busybox "$dir/bin/$applet"
    done
    ln -s bin/busybox "$dir/init"
    # The daemon and the supervisor piece where the README puts them.
    cp "$out/daemon/kelvo_ntpdate" "$out/daemon/kelvo-supervise" "$dir/sbin/"
    cp "$tools/tests/test_ntp_server_static" "$dir/stage/test_ntp_server"
    cp "$tools/tests/guest_probe" "$dir/stage/"
    cp "$root/scripts/busybox_guest.sh" "$root/scripts/supervision_checks.sh" "$dir/stage/"
    chmod +x "$dir/stage/busybox_guest.sh" "$dir/stage/supervision_checks.sh"
    printf 'pause=%s\nrefusal=%s\n' "$pause_s" "$refusal_s" >"$dir/stage/supervision.env"
    {
        echo "::sysinit:/stage/busybox_guest.sh sysinit"
        inittab_lines
        echo "::once:/run/checks"
    } >"$dir/etc/inittab"
    grep -q '^::respawn:.*/sbin/kelvo_ntpdate' "$dir/etc/inittab" ||
        fail "the daemon's inittab lines start no /sbin/kelvo_ntpdate: $(inittab_lines | paste -sd' ')"
    mknod "$dir/dev/console" c 5 1
    mknod "$dir/dev/null" c 1 3
    # The check lines' own port, which nothing else in the guest writes.
    mknod "$dir/dev/ttyS1" c 4 65
    (cd "$dir" && find . | LC_ALL=C sort | cpio -o -H newc --owner 0:0 --quiet) >"$run/initramfs.cpio"
    rm -rf "$dir"
    ok "initramfs of $(($(stat -c %s "$run/initramfs.cpio") / 1024)) KiB (cpio of a folder)"
}

# --- the boots

# The plans (scripts/busybox_guest.sh) and the checks each boot of one must
# show; on the host, that the daemon printed nothing on the console.
guest_plan main --console daemon_quiet boot-step kernel-sync pid-file next-exchange uss respawn respawn-exchange
guest_plan rtc-2038 --console daemon_quiet 2038-boot 2038-boot-next
# The daemon's error lines at the server's refusal go to the console here.
guest_plan supervision boot-before-network pace cpu least-privilege second-instance kill-9 stop

# daemon_quiet CONSOLE: the daemon's standard output and error are init's
# console, where a line of it may land anywhere in a line of the kernel's or
# init's.
# shellcheck disable=SC2317 # called by guest_verdict, as the plans' --console
daemon_quiet() {
    local said
    said=$(grep -a -c -e 'kelvo_ntpdate: ' -e 'Already running' "$1" || true)
    if [ "$said" = 0 ]; then
        echo "ok: quiet: the daemon printed nothing on the console"
    else
        echo "FAILED: quiet: the daemon printed $said line(s):"
        grep -a -e 'kelvo_ntpdate: ' -e 'Already running' "$1" | tr -d '\0' | head -n 5
        return 1
    fi
}

# boot_guest NAME PLAN RTC [QEMU_ARGS...]
boot_guest() {
    guest_boot "$1" "$2" "RTC $3" "console=ttyS0 quiet loglevel=1 panic=-1" \
        -m "$guest_memory_mb" -rtc "base=$3,clock=host" -kernel "$kernel" -initrd "$run/initramfs.cpio" "${@:4}"
}

boot_all() {
    boot_guest main main utc
    boot_guest rtc-2038 rtc-2038 "$(date -u -d "@$((y2038 - rtc_lead_s))" +%Y-%m-%dT%H:%M:%S)"
    # The CPU counted in instructions (one a nanosecond), so that the cpu
    # check reads the same on a loaded machine as on an idle one.
    boot_guest supervision supervision utc -icount shift=0
    guest_judge_all || fail "a check failed (consoles and check lines: $run/console-*.log, $run/checks-*.log)"
}

# shellcheck disable=SC2317 # a trap
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP ERR
    set +e
    guest_end_all
    phase ""
    phase_times
    [ "$status" != 0 ] || echo "busybox stage: all checks passed"
    exit "$status"
}

main() {
    [ "$(id -u)" = 0 ] || { echo "busybox stage: needs root (device nodes in the initramfs)" >&2; exit 1; }
    local tool
    for tool in qemu-system-i386 cpio timeout dpkg-deb nm; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test.sh installs it)"
    done
    trap cleanup EXIT
    set -E
    trap 'fail "line ${BASH_LINENO[0]}: $BASH_COMMAND"' ERR
    trap 'echo "busybox stage: interrupted" >&2; exit 130' INT TERM HUP
    rm -rf "$run"
    mkdir -p "$run"

    phase "the kernel and busybox, unpacked from their i386 packages"
    unpack_guest_packages
    phase "the static daemon (musl), its sizes, and the guest's tools"
    build_all
    phase "the initramfs"
    make_initramfs
    phase "three boots of qemu-system-i386 (TCG, -nic none, -m $guest_memory_mb), side by side"
    boot_all
}

# On one line: bash reads no further, even if this file changes meanwhile.
main "$@"; exit
