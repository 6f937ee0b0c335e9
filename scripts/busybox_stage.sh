#!/usr/bin/env bash
# The daemon on a box with no glibc and no systemd: the static i686 build
# (scripts/static_build.sh) booted with Debian's 686 kernel in
# qemu-system-i386 under TCG emulation, with no network device, from an
# initramfs holding busybox (busybox-static:i386) as init and shell, the
# daemon started by the inittab line the README gives, and the project's test
# NTP server on the guest's loopback. The guest's own clock is set; the
# host's is never touched. Two boots side by side: one with the RTC at the
# host's time (the boot step, the kernel told, the PID file, a later exchange,
# the USS, a SIGTERM and init's restart), one just before 2038-01-19 03:14:08
# UTC (the step across it, and an exchange after).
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
        echo "FAIL: the $name build links the resolver (getaddrinfo)"
        size_failed=1
    elif [ "$size" -le "$limit" ]; then
        ok "the $name build is $size bytes stripped (at most $limit)"
    else
        echo "FAIL: the $name build is $size bytes stripped, over $limit"
        size_failed=1
    fi
}

build_all() {
    size_failed=0
    bash "$root/scripts/static_build.sh" i686 "$out/daemon" -DKELVO_NTP_SERVER=127.0.0.1 \
        -DKELVO_POLL_INTERVAL=$poll_interval_s
    bash "$root/scripts/static_build.sh" i686 "$out/daemon-named" -DKELVO_NTP_SERVER=ntp.example.org
    size_check numeric "$out/daemon" $numeric_limit
    size_check "host-name" "$out/daemon-named" $named_limit
    [ "$size_failed" = 0 ] || fail "a static build is over its size"
    # The test server and the judge: glibc, static, with a 64-bit time_t; from
    # the i686 build tree that KELVO_I686_TREE names, built there beforehand
    # (scripts/test.sh builds them before the stages that share the tree
    # start), else from a tree of the stage's own.
    if [ -n "${KELVO_I686_TREE:-}" ]; then
        tools=$KELVO_I686_TREE
    else
        tools=$out/tools
        if [ ! -f "$tools/CMakeCache.txt" ]; then
            ci_count cmake-trees
            cmake -S "$root" -B "$tools" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-linux-gnu.cmake" \
                -DBUILD_TESTING=OFF -DKELVO_WERROR=ON -DKELVO_GUEST_PROBE_STATIC=ON >"$out/tools.log" 2>&1 ||
                { tail -n 20 "$out/tools.log" >&2; fail "cannot configure the guest's tools"; }
        fi
        cmake --build "$tools" --target test_ntp_server_static guest_probe -- --no-print-directory \
            >>"$out/tools.log" 2>&1 || { tail -n 20 "$out/tools.log" >&2; fail "cannot build the guest's tools"; }
    fi
    for tool in test_ntp_server_static guest_probe; do
        [ -x "$tools/tests/$tool" ] ||
            fail "no $tools/tests/$tool: build it first (cmake --build TREE --target test_ntp_server_static guest_probe, configured with -DKELVO_GUEST_PROBE_STATIC=ON)"
        ! readelf -l "$tools/tests/$tool" | grep -q INTERP || fail "$tools/tests/$tool is not static"
    done
}

# The initramfs: a folder, owned by root in the archive whoever made it.
make_initramfs() {
    local dir=$run/initramfs applet
    rm -rf "$dir"
    mkdir -p "$dir"/{bin,sbin,etc,dev,proc,sys,run,stage}
    cp "$busybox" "$dir/bin/busybox"
    for applet in sh mount mkdir ip sed cp chmod cat pidof awk seq sleep kill printf echo; do
        ln -s busybox "$dir/bin/$applet"
    done
    ln -s bin/busybox "$dir/init"
    cp "$out/daemon/kelvo_ntpdate" "$dir/sbin/kelvo_ntpdate"
    cp "$tools/tests/test_ntp_server_static" "$dir/stage/test_ntp_server"
    cp "$tools/tests/guest_probe" "$dir/stage/"
    cp "$root/scripts/busybox_guest.sh" "$dir/stage/busybox_guest.sh"
    chmod +x "$dir/stage/busybox_guest.sh"
    # The daemon's line is the one the README gives.
    cat >"$dir/etc/inittab" <<INITTAB
::sysinit:/stage/busybox_guest.sh sysinit
$(sed -n 's/^    \(::respawn:.*kelvo_ntpdate\)$/\1/p' "$root/README.md")
::once:/run/checks
INITTAB
    grep -q '^::respawn:/sbin/kelvo_ntpdate$' "$dir/etc/inittab" || fail "README.md gives no '::respawn:/sbin/kelvo_ntpdate' line"
    mknod "$dir/dev/console" c 5 1
    mknod "$dir/dev/null" c 1 3
    # The check lines' own port, which nothing else in the guest writes.
    mknod "$dir/dev/ttyS1" c 4 65
    (cd "$dir" && find . | LC_ALL=C sort | cpio -o -H newc --owner 0:0 --quiet) >"$run/initramfs.cpio"
    rm -rf "$dir"
    ok "initramfs of $(($(stat -c %s "$run/initramfs.cpio") / 1024)) KiB (cpio of a folder)"
}

# --- the boots
qemu_pids=()
boot_guest() {
    local boot=$1 rtc=$2
    timeout --kill-after=5 "$boot_timeout_s" \
        qemu-system-i386 -machine pc,accel=tcg -smp 1 -m "$guest_memory_mb" \
        -nodefaults -nic none -display none -monitor none -no-reboot \
        -serial "file:$run/console-$boot.log" -serial "file:$run/checks-$boot.log" \
        -rtc "base=$rtc,clock=host" \
        -pidfile "$run/qemu-$boot.pid" -kernel "$kernel" -initrd "$run/initramfs.cpio" \
        -append "console=ttyS0 quiet loglevel=1 panic=-1 kelvo.stage=$boot" \
        >"$run/qemu-$boot.log" 2>&1 &
    qemu_pids+=($!)
}

expected_checks() {
    case $1 in
    main) echo boot-step kernel-sync pid-file next-exchange uss respawn respawn-exchange ;;
    rtc-2038) echo 2038-boot 2038-boot-next ;;
    *) fail "no plan '$1'" ;;
    esac
}

# verdict BOOT: the check lines the boot wrote on its second serial port,
# and whether all came and passed, and no other failed. The ports' files may
# hold NUL bytes: grep -a, and tr before sed.
verdict() {
    local boot=$1 console=$run/console-$1.log lines id failed=0 said
    lines=$(tr -d '\r\0' <"$run/checks-$boot.log" | sed -n 's/^kelvo-stage: //p')
    printf '%s\n' "$lines" | sed -n 's/^ok /ok: /p; s/^FAILED /FAIL: /p; s/^plan /info: plan /p'
    ! grep -q '^FAILED ' <<<"$lines" || failed=1
    for id in $(expected_checks "$boot"); do
        if ! grep -q "^ok $id: " <<<"$lines"; then
            grep -q "^FAILED $id: " <<<"$lines" || echo "FAIL: $id: no line from the guest"
            failed=1
        fi
    done
    # The daemon's standard output and error are init's console, where a
    # line of it may land anywhere in a line of the kernel's or init's.
    said=$(grep -a -c -e 'kelvo_ntpdate: ' -e 'Already running' "$console" || true)
    if [ "$said" = 0 ]; then
        ok "quiet: the daemon printed nothing on the console"
    else
        echo "FAIL: quiet: the daemon printed $said line(s):"
        grep -a -e 'kelvo_ntpdate: ' -e 'Already running' "$console" | tr -d '\0' | head -n 5
        failed=1
    fi
    return $failed
}

boot_all() {
    local boots=(main rtc-2038) rtcs i status failed=0 t0
    rtcs=(utc "$(date -u -d "@$((y2038 - rtc_lead_s))" +%Y-%m-%dT%H:%M:%S)")
    t0=$(date +%s)
    for i in "${!boots[@]}"; do
        echo "boot ${boots[i]}: RTC ${rtcs[i]}"
        boot_guest "${boots[i]}" "${rtcs[i]}"
    done
    for i in "${!boots[@]}"; do
        status=0
        wait "${qemu_pids[i]}" || status=$?
        [ "$status" = 0 ] || { echo "FAIL: boot ${boots[i]}: qemu ended with status $status (124: timed out)"; failed=1; }
    done
    qemu_pids=()
    echo "both guests powered off after $(($(date +%s) - t0)) s"
    for i in "${!boots[@]}"; do
        printf '\n--- boot %s (RTC %s): the checks, from its serial console\n' "${boots[i]}" "${rtcs[i]}"
        verdict "${boots[i]}" || failed=1
    done
    [ "$failed" = 0 ] || fail "a check failed (consoles: $run/console-*.log)"
}

# shellcheck disable=SC2317 # a trap
cleanup() {
    local status=$? f pid
    trap - EXIT INT TERM HUP ERR
    set +e
    for f in "$run"/qemu-*.pid; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        # Only the emulator this stage started, by its PID.
        if grep -qF "$run/" "/proc/$pid/cmdline" 2>/dev/null; then
            echo "qemu ($pid) still runs; killing it" >&2
            kill -KILL "$pid" 2>/dev/null
        fi
    done
    for pid in "${qemu_pids[@]}"; do wait "$pid" 2>/dev/null; done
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
    phase "two boots of qemu-system-i386 (TCG, -nic none, -m $guest_memory_mb), side by side"
    boot_all
}

# On one line: bash reads no further, even if this file changes meanwhile.
main "$@"; exit
