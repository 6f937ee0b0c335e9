#!/usr/bin/env bash
# The daemon on its real target: a Debian package built natively in an i386
# bookworm root, installed there with apt, and booted with Debian's 32-bit
# kernel in qemu-system-i386 under TCG emulation, with no network device. In
# the guest the packaged service sets the guest's own clock against a test
# server on the guest's loopback; the host's clock is never touched. Each
# check is one line: the target, the boot step, the service and
# time-sync.target, the kernel's and the RTC's view, the next exchange, a
# server in step and one an hour behind, and the NTP era change of 2036 and
# 2038-01-19 03:14:08 UTC, crossed in a running guest and at boot from an RTC
# set just before them. A fourth guest boots the same root with sysvinit as
# PID 1 in place of systemd (sysvinit-core for systemd-sysv): the package's
# init script starts the daemon at boot, as a user of its own with
# CAP_SYS_TIME alone, and its actions and the purge are checked there.
# Another boots the systemd root with CAP_SYS_TIME dropped from PID 1's
# bounding set: the service skipped, the step refused by the missing
# capability and not by the system call filter, the exchange under strace,
# each kind of end and the restart rules, the upgrade and the purge.
#
# The i386 root is a build root only: no service starts in it (policy-rc.d),
# nothing run there has CAP_SYS_TIME, and its mounts live in a mount
# namespace of its own. The guest's disk is made from it with mke2fs -d (no
# loop device). Nothing is left behind: no mount, loop device or process, and
# the machine's state is compared at the end, failed or not.
#
# Usage: sudo bash scripts/vm_stage.sh
# KELVO_VM_STAGE_DIR (default build/vm-stage) holds the work, the consoles and
# a cache of the i386 root.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${KELVO_VM_STAGE_DIR:-$src/build/vm-stage}
run=$out/run
croot=$run/root
sroot=$run/root-sysvinit

suite=bookworm
arch=i386
# What the guest boots and what timedatectl needs, what the package
# recommends, and strace for the exchange in the boot without CAP_SYS_TIME;
# the build tools come with the package's Build-Depends.
boot_packages=linux-image-686,systemd,systemd-sysv,dbus,libnss-systemd,strace
# What the sysvinit guest has in place of systemd-sysv, and ifupdown, which
# brings loopback up there ($network); fetched once with apt and cached.
sysv_packages=(sysvinit-core ifupdown)
build_packages=build-essential,cmake,debhelper
# The package as the stage builds it, as debian/README.Debian tells a user to:
# the server is a name on the guest's loopback, the interval short.
server_name=ntp.kelvo-stage.test
# The test server's address in the guests, which the name is given.
server_address=127.0.0.1
sysv_server_address=::1
poll_interval_s=15
era_2036=2085978496  # 2036-02-07 06:28:16 UTC, NTP second 2^32
y2038=2147483648     # 2038-01-19 03:14:08 UTC, 2^31 Unix seconds
# The RTC boots start this long before the moment: time to boot up to the
# daemon's first exchange, even under a loaded emulation.
rtc_lead_s=600
boot_timeout_s=600
guest_memory_mb=512
cap_sys_time=25

fail() {
    trap - ERR
    echo "vm stage: FAILED: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

# The apt lock, under which the package lists are read (build_depends).
root=$src
. "$src/scripts/install_missing.sh"

# --- phases and their times
# shellcheck source=scripts/phases.sh
. "$src/scripts/phases.sh"

# shellcheck source=scripts/stage_host.sh
. "$src/scripts/stage_host.sh"
# shellcheck source=scripts/guest_harness.sh
. "$src/scripts/guest_harness.sh"
guest_timeout_s=$boot_timeout_s
host_roots=("$croot" "$sroot")

# The plans (scripts/vm_guest.sh) and the checks each boot of one must show.
guest_plan main target boot-step service kernel-sync rtc timedatectl next-exchange server-in-step \
    server-behind 2036-running 2036-running-next 2038-running 2038-running-next
guest_plan no-sys-time pid1-bounding skipped no-capability refused-step strace stop kill-9 sighup hard-failure \
    refused-start upgrade purge
guest_plan rtc-2036 2036-boot 2036-boot-next
guest_plan rtc-2038 2038-boot 2038-boot-next
guest_plan sysvinit pid1 boot-step server-address boot-start boot-rc kernel-sync status privileges stop start \
    start-again restart stale-status kill-9 purge
# The same root, its server refusing the port at boot: the supervision checks
# of every init (scripts/supervision_checks.sh), RESTART_PAUSE shortened.
guest_plan sysvinit-supervision boot-before-network pace cpu least-privilege second-instance kill-9 stop

# --- the i386 root

# build_depends: the package's Build-Depends as debootstrap takes them, one
# package each: for alternatives, the first the package lists know; virtual
# ones (debhelper-compat) left to the packages that provide them. apt-cache
# reads the lists while no script of this checkout changes them, and an
# entry that none of the lists knows fails the stage, rather than leave a
# package out of the root.
build_depends() {
    local entry alternative record found
    awk '/^Build-Depends:/ { f = 1; sub(/^Build-Depends:/, ""); print; next }
         f && /^[ \t]/ { print; next } { f = 0 }' "$src/debian/control" |
        tr '\n' ' ' | tr ',' '\n' | sed 's/<[^>]*>//g; s/([^)]*)//g; s/\[[^]]*\]//g' |
        while read -r entry || [ -n "$entry" ]; do
            [ -n "$entry" ] || continue
            found=
            for alternative in ${entry//|/ }; do
                if record=$(apt-cache show --no-all-versions "$alternative" 2>&1); then
                    found=1
                    # A virtual package shows no record of its own.
                    if grep -q '^Package:' <<<"$record"; then echo "$alternative"; fi
                    break
                fi
                grep -q 'No packages found' <<<"$record" || fail "apt-cache show $alternative: $record"
            done
            [ -n "$found" ] || fail "the package lists know no package of the Build-Depends '$entry'"
        done
}

# in_root COMMAND...: the same in the systemd guests' root.
in_root() { in_root_at "$croot" "$@"; }

make_root() {
    local packages bounding depends
    apt_lock
    depends=$(build_depends) || fail "cannot read the Build-Depends from the package lists"
    apt_unlock
    packages=$boot_packages,$build_packages,$(sort -u <<<"$depends" | paste -sd,)
    bootstrap_root "$out/cache" "$suite" "${packages%,}" "$arch"
    # A root of other packages is not used again.
    find "$out/cache" -maxdepth 1 -name "rootfs-$suite-$arch-*.tar" ! -path "$rootfs_tar" -delete
    sysv_debs=$out/cache/sysvinit-$(basename "$rootfs_tar" .tar)
    find "$out/cache" -mindepth 1 -maxdepth 1 -name 'sysvinit-*' ! -path "$sysv_debs" -exec rm -rf {} +
    rm -rf "$run"
    mkdir -p "$run/tmp"
    mkdir "$croot"
    tar -C "$croot" -xf "$rootfs_tar"
    # shellcheck disable=SC2016 # awk's own field
    bounding=$(in_root awk '/^CapBnd:/ { print $2 }' /proc/self/status)
    [[ $bounding =~ ^[0-9a-f]{16}$ ]] || fail "no bounding set in the i386 root: '$bounding'"
    (((16#$bounding >> cap_sys_time) & 1)) && fail "the i386 root has CAP_SYS_TIME ($bounding)"
    # Nothing that apt installs here starts a service.
    printf '#!/bin/sh\nexit 101\n' >"$croot/usr/sbin/policy-rc.d"
    chmod 755 "$croot/usr/sbin/policy-rc.d"
    ok "i386 root of $suite ($(in_root dpkg --print-architecture)), without CAP_SYS_TIME (CapBnd $bounding), services denied by policy-rc.d"
    fetch_sysv_debs
}

# The packages of the sysvinit guest, downloaded from the root's mirror once
# and kept beside the root they were resolved for.
fetch_sysv_debs() {
    if [ -d "$sysv_debs" ]; then
        echo "cached: $(basename "$sysv_debs") ($(find "$sysv_debs" -name '*.deb' | wc -l) packages)"
        return 0
    fi
    # Names resolve only while apt fetches.
    cp -L /etc/resolv.conf "$croot/etc/resolv.conf"
    in_root apt-get install -y -q --download-only --no-install-recommends "${sysv_packages[@]}" \
        >"$run/sysv-fetch.log" 2>&1 ||
        { tail -n 20 "$run/sysv-fetch.log" >&2; fail "apt-get --download-only ${sysv_packages[*]} failed"; }
    : >"$croot/etc/resolv.conf"
    rm -rf "$sysv_debs.part"
    mkdir "$sysv_debs.part"
    mv "$croot"/var/cache/apt/archives/*.deb "$sysv_debs.part/"
    mv "$sysv_debs.part" "$sysv_debs"
    ok "fetched for the sysvinit guest: $(find "$sysv_debs" -name '*.deb' -printf '%f\n' | sed 's/_.*//' | sort | paste -sd' ')"
}

build_package() {
    local deb
    mkdir "$croot/build"
    # The source package, unpacked and built in the root as a build daemon would.
    (cd "$croot/build" && dpkg-source --build "$src") >"$run/source.log" 2>&1 ||
        { tail -n 20 "$run/source.log" >&2; fail "dpkg-source --build failed"; }
    ci_count package-builds
    # shellcheck disable=SC2016 # the inner shell expands these
    in_root sh -c 'cd /build && dpkg-source --extract kelvo-ntpdate_*.dsc src && cd src &&
        DEB_CMAKE_EXTRA_FLAGS="$1" dpkg-buildpackage -us -uc -b' build \
        "-DKELVO_NTP_SERVER=$server_name -DKELVO_POLL_INTERVAL=$poll_interval_s" \
        >"$run/build.log" 2>&1 ||
        { tail -n 30 "$run/build.log" >&2; fail "dpkg-buildpackage in the i386 root failed (log: $run/build.log)"; }
    deb=$(cd "$croot/build" && ls kelvo-ntpdate_*_i386.deb)
    ok "dpkg-buildpackage -us -uc -b, natively in the i386 root: $deb"
    # The test server and the judge, for i386: from the i686 build tree that
    # KELVO_I686_TREE names, built there beforehand (scripts/test.sh builds
    # them before the stages that share the tree start), else built by the
    # project's CMake in the root.
    mkdir -p "$run/tools"
    if [ -n "${KELVO_I686_TREE:-}" ]; then
        local tool
        for tool in test_ntp_server_static guest_probe; do
            [ -x "$KELVO_I686_TREE/tests/$tool" ] ||
                fail "no $KELVO_I686_TREE/tests/$tool: build it first (cmake --build TREE --target test_ntp_server_static guest_probe, configured with -DKELVO_GUEST_PROBE_STATIC=ON)"
            ! readelf -l "$KELVO_I686_TREE/tests/$tool" | grep -q INTERP || fail "$KELVO_I686_TREE/tests/$tool is not static"
        done
        cp "$KELVO_I686_TREE/tests/test_ntp_server_static" "$run/tools/test_ntp_server"
        cp "$KELVO_I686_TREE/tests/guest_probe" "$run/tools/"
    else
        ci_count cmake-trees
        in_root sh -c 'cmake -S /build/src -B /build/tools -DBUILD_TESTING=OFF -DKELVO_WERROR=ON &&
            cmake --build /build/tools --target test_ntp_server guest_probe' >"$run/tools.log" 2>&1 ||
            { tail -n 30 "$run/tools.log" >&2; fail "building the test server and the judge failed (log: $run/tools.log)"; }
        cp "$croot/build/tools/tests/test_ntp_server" "$croot/build/tools/tests/guest_probe" "$run/tools/"
    fi
    # The sysvinit guest's root: a copy of this one before the install.
    cp -a --reflink=auto "$croot" "$sroot"
    in_root apt-get install -y -q "/build/$deb" >"$run/install.log" 2>&1 ||
        { tail -n 20 "$run/install.log" >&2; fail "apt-get install /build/$deb failed"; }
    [ -L "$croot/etc/systemd/system/multi-user.target.wants/kelvo-ntpdate.service" ] ||
        fail "the package did not enable kelvo-ntpdate.service"
    # shellcheck disable=SC2016 # dpkg-query's own fields
    ok "installed with apt: $(in_root dpkg-query -W -f '${Package} ${Version} ${Architecture}' kelvo-ntpdate), its service enabled"
    install_sysv "$deb"
}

# install_sysv DEB: in the copy, sysvinit in place of systemd-sysv, then the
# package, both with apt, from the cached files and the build.
install_sysv() {
    local deb=$1 link
    mkdir "$sroot/debs"
    cp "$sysv_debs"/*.deb "$sroot/debs/"
    # shellcheck disable=SC2016 # the inner shell expands these
    in_root_at "$sroot" sh -c 'apt-get install -y -q --no-install-recommends /debs/*.deb && apt-get install -y -q "$1"' \
        install "/build/$deb" >"$run/install-sysv.log" 2>&1 ||
        { tail -n 20 "$run/install-sysv.log" >&2; fail "apt-get install in the sysvinit root failed (log: $run/install-sysv.log)"; }
    rm -rf "$sroot/debs"
    # shellcheck disable=SC2016 # dpkg-query's own fields
    if in_root_at "$sroot" dpkg-query -W -f '${db:Status-Abbrev}' systemd-sysv 2>/dev/null | grep -q '^ii'; then
        fail "systemd-sysv is still installed in the sysvinit root"
    fi
    link=$(find "$sroot/etc/rc2.d" -name 'S*kelvo-ntpdate')
    [ -n "$link" ] || fail "the package made no /etc/rc2.d link to its init script"
    # shellcheck disable=SC2016 # dpkg-query's own fields
    ok "sysvinit root: $(in_root_at "$sroot" dpkg-query -W -f '${Package} ${Version}' sysvinit-core) in place of systemd-sysv; $(in_root_at "$sroot" dpkg-query -W -f '${Package} ${Version}' kelvo-ntpdate) installed with apt, ${link#"$sroot"}"
}

# The guest: the test server and the checks as services before the daemon's,
# the server's name on loopback, nothing else that would wait for a terminal
# or wake up in the middle.
setup_guest() {
    local stage=/opt/kelvo-stage unit
    mkdir -p "$croot$stage" "$croot/etc/kelvo-stage"
    cp "$run/tools/test_ntp_server" "$run/tools/guest_probe" "$croot$stage/"
    install -m 755 "$src/scripts/vm_guest.sh" "$croot$stage/vm_guest.sh"
    # The package's own file, for the upgrade of the boot without CAP_SYS_TIME.
    cp "$croot"/build/kelvo-ntpdate_*_i386.deb "$croot$stage/"
    rm -rf "$croot/build" "$croot/usr/sbin/policy-rc.d"
    printf '127.0.0.1 localhost\n%s %s\n' "$server_address" "$server_name" >"$croot/etc/hosts"
    printf 'SERVER_ADDRESS=%s\nSERVER_OFFSET=3600\n' "$server_address" >"$croot/etc/kelvo-stage/server.env"
    cat >"$croot/etc/systemd/system/stage-check.service" <<EOF
[Unit]
Description=Checks of the i386 stage
Before=stage-ntp-server.service kelvo-ntpdate.service

[Service]
# Started once its plan runs in the background: see vm_guest.sh.
Type=forking
ExecStart=$stage/vm_guest.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS1
TTYReset=no
TTYVHangup=no

[Install]
WantedBy=multi-user.target
EOF
    cat >"$croot/etc/systemd/system/stage-ntp-server.service" <<EOF
[Unit]
Description=Test NTP server of the i386 stage, on loopback
Before=kelvo-ntpdate.service

[Service]
Type=forking
EnvironmentFile=/etc/kelvo-stage/server.env
ExecStart=$stage/test_ntp_server --port 123 --listen \${SERVER_ADDRESS} --offset \${SERVER_OFFSET} --from-start --fork
StandardOutput=append:/var/log/stage-ntp-server.log

[Install]
WantedBy=multi-user.target
EOF
    for unit in stage-check.service stage-ntp-server.service; do
        ln -s "/etc/systemd/system/$unit" "$croot/etc/systemd/system/multi-user.target.wants/$unit"
    done
    for unit in getty@tty1.service serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer \
        dpkg-db-backup.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer man-db.timer; do
        ln -sf /dev/null "$croot/etc/systemd/system/$unit"
    done
}

# The sysvinit guest: the test server and the checks started by an init
# script ordered before the package's, loopback brought up by ifupdown, no
# getty.
setup_sysv_guest() {
    local stage=/opt/kelvo-stage
    mkdir -p "$sroot$stage" "$sroot/etc/kelvo-stage"
    cp "$run/tools/test_ntp_server" "$run/tools/guest_probe" "$sroot$stage/"
    install -m 755 "$src/scripts/vm_guest.sh" "$sroot$stage/vm_guest.sh"
    install -m 755 "$src/scripts/supervision_checks.sh" "$sroot$stage/supervision_checks.sh"
    # This guest reaches the same name over IPv6: the server on ::1 alone.
    printf '127.0.0.1 localhost\n%s %s\n' "$sysv_server_address" "$server_name" >"$sroot/etc/hosts"
    printf 'SERVER_ADDRESS=%s\nSERVER_OFFSET=3600\n' "$sysv_server_address" >"$sroot/etc/kelvo-stage/server.env"
    printf 'auto lo\niface lo inet loopback\n' >"$sroot/etc/network/interfaces"
    sed -i '/^[0-9]*:[0-9]*:respawn:.*getty/d' "$sroot/etc/inittab"
    # shellcheck disable=SC2016 # the script's own text
    {
        echo '#!/bin/sh'
        echo '### BEGIN INIT INFO'
        echo '# Provides:          kelvo-stage'
        echo '# Required-Start:    $local_fs $network'
        echo '# Required-Stop:'
        echo '# X-Start-Before:    kelvo-ntpdate'
        echo '# Default-Start:     2 3 4 5'
        echo '# Default-Stop:'
        echo '# Short-Description: Checks of the i386 stage, and its test NTP server'
        echo '### END INIT INFO'
        echo '# Started once its plan runs in the background: see vm_guest.sh.'
        echo '[ "$1" = start ] || exit 0'
        echo "$stage/vm_guest.sh </dev/null >/dev/ttyS1 2>&1"
    } >"$sroot/etc/init.d/kelvo-stage"
    # Every LSB init script sources /lib/lsb/init-functions, which sources
    # each file of init-functions.d: this one records, once, what the
    # package's script did when init's rc started it at boot (its output and
    # its exit status) for the guest's boot-rc check, since on the console
    # startpar interleaves what the scripts it runs side by side print.
    cat >"$sroot/lib/lsb/init-functions.d/99-kelvo-stage" <<'HOOK'
# The stage's record of the package's init script at boot (vm_guest.sh).
case ${0##*/} in
kelvo-ntpdate | S[0-9][0-9]kelvo-ntpdate)
    if [ "${1:-}" = start ] && [ "${PREVLEVEL:-}" = N ] && mkdir /run/kelvo-stage-boot-rc 2>/dev/null; then
        exec >/run/kelvo-stage-boot-rc/output 2>&1
        trap 'echo $? >/run/kelvo-stage-boot-rc/status' EXIT
    fi
    ;;
esac
HOOK
    chmod 755 "$sroot/etc/init.d/kelvo-stage"
    in_root_at "$sroot" update-rc.d kelvo-stage defaults >"$run/update-rc.d.log" 2>&1 ||
        { cat "$run/update-rc.d.log" >&2; fail "update-rc.d kelvo-stage defaults failed"; }
    rm -rf "$sroot/build" "$sroot/usr/sbin/policy-rc.d"
}

# The kernel all guests boot: the root's.
copy_kernel() {
    local kernel initrd
    kernel=$(find "$croot/boot" -name 'vmlinuz-*' | head -n 1)
    initrd=$(find "$croot/boot" -name 'initrd.img-*' | head -n 1)
    [ -f "$kernel" ] || fail "no kernel in the i386 root's /boot"
    [ -f "$initrd" ] || fail "no initrd in the i386 root's /boot"
    cp "$kernel" "$run/vmlinuz"
    cp "$initrd" "$run/initrd.img"
    ok "kernel $(basename "$kernel")"
}

# make_image ROOT IMAGE: a guest's disk, ext4 with 256-byte inodes, whose
# timestamps go past 2038; ROOT goes.
make_image() {
    local root=$1 image=$2 size_mb
    size_mb=$(($(du -sm "$root" | cut -f1) * 11 / 10 + 128))
    mke2fs -q -F -t ext4 -I 256 -L kelvo-stage -d "$root" "$image" "${size_mb}M" >"$run/mke2fs.log" 2>&1 ||
        { cat "$run/mke2fs.log" >&2; fail "mke2fs -d failed"; }
    rm -rf "$root"
    ok "disk image $(basename "$image"): $size_mb MB from the root (mke2fs -d)"
}

# --- the boots

utc_iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%S; }

# The boots, side by side: NAME PLAN RTC IMAGE (of run/) [KERNEL_ARGS]. The
# last one's PID 1 is systemd started by setpriv, with CAP_SYS_TIME dropped
# from its bounding set, and so from all that runs in that guest (the
# initramfs passes the words after -- on to init).
boots() {
    echo main main utc root.img
    echo rtc-2036 rtc-2036 "$(utc_iso $((era_2036 - rtc_lead_s)))" root.img
    echo rtc-2038 rtc-2038 "$(utc_iso $((y2038 - rtc_lead_s)))" root.img
    echo sysvinit sysvinit utc root-sysvinit.img
    echo sysvinit-supervision sysvinit-supervision utc root-sysvinit.img
    echo no-sys-time no-sys-time utc root.img init=/usr/bin/setpriv -- --bounding-set=-sys_time /usr/lib/systemd/systemd
}

# boot_guest NAME PLAN RTC IMAGE [KERNEL_ARGS]: IMAGE booted unchanged
# (snapshot=on).
boot_guest() {
    local icount=()
    # The supervision checks' cpu check: the CPU counted in instructions, one
    # a nanosecond, so that the share it reads does not grow with the load.
    [ "$2" != sysvinit-supervision ] || icount=(-icount shift=0)
    guest_boot "$1" "$2" "RTC $3${5:+, $5}" \
        "root=/dev/vda rw rootfstype=ext4 rootflags=noatime console=ttyS0 quiet loglevel=1 systemd.show_status=0 systemd.firstboot=off${5:+ $5}" \
        -m "$guest_memory_mb" -rtc "base=$3,clock=host" -kernel "$run/vmlinuz" -initrd "$run/initrd.img" \
        -drive "file=$run/$4,format=raw,if=virtio,snapshot=on" "${icount[@]}"
}

boot_all() {
    local name plan rtc image extra failed=0
    while read -r name plan rtc image extra; do
        boot_guest "$name" "$plan" "$rtc" "$image" "$extra"
    done < <(boots)
    guest_judge_all || failed=1
    cat <<EOF

note: past 2038-01-19 03:14:08 UTC the system around the daemon does not
      survive on bookworm-i386: its systemd, journald and bash have a 32-bit
      time_t (journald aborts in clock_gettime, PID 1 stops answering, bash
      cannot stat a file stamped later). That is not counted as the daemon's
      fault: past 2038 the stage judges the daemon alone, with tools built
      with a 64-bit time_t (guest_probe, test_ntp_server).
EOF
    [ "$failed" = 0 ] || fail "a check failed (consoles and check lines: $run/console-*.log, $run/checks-*.log)"
}

# --- the machine after the stage
loop_devices() { losetup --list --noheadings --output NAME,BACK-FILE 2>/dev/null | sort; }

# shellcheck disable=SC2317 # a trap
cleanup() {
    local status=$? p
    trap - EXIT INT TERM HUP ERR
    set +e
    guest_end_all
    phase ""
    printf '\n--- the machine after the stage\n'
    local left=0
    [ "$(loop_devices)" = "$loops_before" ] || { echo "loop devices changed: $(loop_devices)" >&2; left=1; }
    for p in /proc/[0-9]*; do
        grep -qF "$run/" "$p/cmdline" 2>/dev/null && { echo "process left: ${p#/proc/}" >&2; left=1; }
    done
    host_unchanged || left=1
    if [ "$left" = 0 ]; then
        ok "no mount, loop device, process, enabled service or clock step left; no package removed"
    else
        echo "vm stage: FAILED: the machine is not as it was" >&2
        status=1
    fi
    rm -rf "$croot" "$sroot" "$run/root.img" "$run/root-sysvinit.img" "$run/tmp"
    phase_times
    [ "$status" != 0 ] || echo "vm stage: all checks passed"
    exit "$status"
}

main() {
    [ "$(id -u)" = 0 ] || { echo "vm stage: needs root (it builds in a chroot)" >&2; exit 1; }
    local tool
    for tool in debootstrap unshare setpriv chroot timeout mke2fs qemu-system-i386 dpkg-source apt-cache losetup; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test.sh installs it)"
    done
    loops_before=$(loop_devices)
    host_record
    trap cleanup EXIT
    set -E
    trap 'fail "line ${BASH_LINENO[0]}: $BASH_COMMAND"' ERR
    trap 'echo "vm stage: interrupted" >&2; exit 130' INT TERM HUP

    phase "i386 root ($suite)"
    mkdir -p "$out/cache"
    make_root
    phase "the package, built natively in the i386 root, and installed there with apt"
    build_package
    phase "the guests' disks"
    copy_kernel
    setup_guest
    setup_sysv_guest
    make_image "$croot" "$run/root.img"
    make_image "$sroot" "$run/root-sysvinit.img"
    phase "$(boots | wc -l) boots of qemu-system-i386 (TCG, -nic none), side by side"
    boot_all
}

# On one line: bash reads no further, even if this file changes meanwhile.
main "$@"; exit
