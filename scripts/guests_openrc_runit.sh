# shellcheck shell=bash
# Sourced by the guest stage: the OpenRC guest and the runit guest. Each is a
# minimal bookworm i386 root with Debian's 686 kernel, booted in
# qemu-system-i386 under TCG with no network device, where the static daemon
# (scripts/static_build.sh) runs under that init's supervision, installed from
# dist/ as the README tells a user to, against the test server on the guest's
# loopback. scripts/supervision_checks.sh judges it there, given the init's
# own start and stop commands, and prints one line a check on the serial
# console.
#
# The OpenRC guest boots as Debian boots OpenRC: sysvinit-core's /sbin/init
# is PID 1, and its inittab runs /etc/init.d/rcS and /etc/init.d/rc, which
# the openrc package makes wrappers of `openrc sysinit` and `openrc default`
# in place of sysv-rc's. The runit guest boots runit-init: /sbin/init is
# runit, whose stage 2 runs runsvdir on /etc/service.
#
# The daemon is the static build, not the package: the package's init script
# is /etc/init.d/kelvo-ntpdate, the very path of the OpenRC script, and
# OpenRC on Debian runs every script there, LSB ones too (update-rc.d adds
# them to its runlevels); runit's stage 2 runs the rc2.d links of every
# script without a folder in /etc/sv. A box that runs OpenRC or runit
# (Alpine, Void) is the box the static build is for.
#
# The roots are build roots only: no service starts in them (policy-rc.d),
# nothing run there has CAP_SYS_TIME, and their mounts live in a mount
# namespace of their own (in_root_at). Both come from one cached minbase
# root; each init's packages are fetched from its mirror once and cached
# beside it.
#
# The sourcing script defines fail, ok, src (the checkout), run (the stage's
# work folder), and sources
# scripts/stage_host.sh (bootstrap_root, in_root_at) and scripts/guest_harness.sh.

supervision_suite=bookworm
supervision_arch=i386
# What both guests boot: the kernel, with the initramfs tools it brings.
supervision_base_packages=linux-image-686
# Each init, from Debian's packages, and ifupdown, whose networking script
# brings loopback up at boot.
openrc_packages=(sysvinit-core openrc ifupdown)
runit_packages=(runit-init ifupdown)
# The daemon as the guests run it: the server on loopback, a short interval,
# the PID file in a folder of its own right under /run.
supervision_server=127.0.0.1
supervision_interval_s=4
supervision_pid_file=/run/kelvo-ntpdate/kelvo_ntpdate.pid
# The pause before a restart, shortened from the 60 s default in each init's
# own place for it: OpenRC's conf.d file, runit's service folder. Long enough
# that the supervisor's and the daemon's CPU over a pause, under emulation,
# stays a small share of it.
supervision_pause_s=8
# How long the test server refuses the port from its start at boot: five
# pauses and some, so that the checks see at least four whole ones.
supervision_refusal_s=$((5 * supervision_pause_s + 4))
supervision_guest_memory_mb=256
supervision_boot_timeout_s=420
supervision_guests=(openrc runit)

# supervision_base CACHE: the minimal root both guests start from, bootstrapped
# once (bootstrap_root). Sets supervision_tar.
supervision_base() {
    local cache=$1
    bootstrap_root "$cache" "$supervision_suite" "$supervision_base_packages" "$supervision_arch"
    # shellcheck disable=SC2154 # set by bootstrap_root
    supervision_tar=$rootfs_tar
    # A root of other packages is not used again, nor the packages fetched for it.
    find "$cache" -maxdepth 1 -name "rootfs-$supervision_suite-$supervision_arch-*.tar" ! -path "$supervision_tar" -delete
    find "$cache" -mindepth 1 -maxdepth 1 -name 'debs-*' ! -name "debs-*-$(basename "$supervision_tar" .tar)" \
        -exec rm -rf {} +
}

# supervision_packages GUEST: the packages GUEST adds to the base root.
supervision_packages() {
    case $1 in
    openrc) echo "${openrc_packages[@]}" ;;
    runit) echo "${runit_packages[@]}" ;;
    *) fail "no guest '$1'" ;;
    esac
}

# supervision_root GUEST ROOT: ROOT unpacked from the base root, with GUEST's
# init installed by apt from the packages fetched once for it.
supervision_root() {
    local guest=$1 root=$2 debs packages=()
    read -ra packages <<<"$(supervision_packages "$guest")"
    debs=$(dirname "$supervision_tar")/debs-$guest-$(basename "$supervision_tar" .tar)
    rm -rf "$root"
    mkdir -p "$root"
    tar -C "$root" -xf "$supervision_tar"
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    if [ ! -d "$debs" ]; then
        # Names resolve only while apt fetches.
        cp -L /etc/resolv.conf "$root/etc/resolv.conf"
        # shellcheck disable=SC2154 # run is set by the sourcing script
        in_root_at "$root" apt-get install -y -q --download-only --no-install-recommends "${packages[@]}" \
            >"$run/fetch-$guest.log" 2>&1 ||
            { tail -n 20 "$run/fetch-$guest.log" >&2; fail "apt-get --download-only ${packages[*]} failed"; }
        : >"$root/etc/resolv.conf"
        rm -rf "$debs.part"
        mkdir "$debs.part"
        mv "$root"/var/cache/apt/archives/*.deb "$debs.part/"
        mv "$debs.part" "$debs"
        ok "fetched for the $guest guest: $(find "$debs" -name '*.deb' -printf '%f\n' | sed 's/_.*//' | sort | paste -sd' ')"
    fi
    mkdir "$root/debs"
    cp "$debs"/*.deb "$root/debs/"
    in_root_at "$root" sh -c 'apt-get install -y -q --no-install-recommends /debs/*.deb' \
        >"$run/install-$guest.log" 2>&1 ||
        { tail -n 20 "$run/install-$guest.log" >&2; fail "apt-get install in the $guest root failed (log: $run/install-$guest.log)"; }
    rm -rf "$root/debs"
    # shellcheck disable=SC2016 # dpkg-query's own fields
    ok "$guest root: $(in_root_at "$root" dpkg-query -W -f '${Package} ${Version}\n' "${packages[@]}" | paste -sd' ' | sed 's/ \([a-z]\)/, \1/g'), /sbin/init of $(in_root_at "$root" dpkg-query -S /sbin/init | cut -d: -f1)"
}

# supervision_tools OUT: the static daemon with the guests' settings in
# OUT/daemon, and the test server and the judge (guest_tools). Sets
# supervision_daemon and supervision_tools_dir.
supervision_tools() {
    local out=$1
    # shellcheck disable=SC2154 # src is set by the sourcing script
    bash "$src/scripts/static_build.sh" i686 "$out/daemon" -DKELVO_NTP_SERVER="$supervision_server" \
        -DKELVO_POLL_INTERVAL="$supervision_interval_s" -DKELVO_PID_FILE="$supervision_pid_file" ||
        fail "the static daemon did not build"
    supervision_daemon=$out/daemon/kelvo_ntpdate
    guest_tools "$src" "$out"
    # shellcheck disable=SC2154 # set by guest_tools, of the harness the sourcing script sources
    supervision_tools_dir=$guest_tools_dir
}

# supervision_install GUEST ROOT: the daemon and GUEST's service files in
# ROOT where the README tells a user to put them, and the system user it
# runs as; the pause shortened in that init's own place for it.
supervision_install() {
    local guest=$1 root=$2
    install -D -m 755 "$supervision_daemon" "$root/usr/sbin/kelvo_ntpdate"
    install -D -m 755 "$src/dist/kelvo-supervise" "$root/usr/libexec/kelvo-ntpdate/kelvo-supervise"
    in_root_at "$root" useradd -r -M -s /sbin/nologin _kelvo-ntpdate
    case $guest in
    openrc)
        install -m 755 "$src/dist/openrc/kelvo-ntpdate" "$root/etc/init.d/kelvo-ntpdate"
        # Debian ships no /etc/conf.d.
        install -D -m 644 "$src/dist/openrc/kelvo-ntpdate.confd" "$root/etc/conf.d/kelvo-ntpdate"
        # What the operator provides on Debian: ifupdown's networking script
        # is the network, but provides no OpenRC `net`.
        echo 'rc_provide="net"' >>"$root/etc/conf.d/networking"
        in_root_at "$root" rc-update add kelvo-ntpdate default >"$run/rc-update.log" 2>&1 ||
            { cat "$run/rc-update.log" >&2; fail "rc-update add kelvo-ntpdate default failed"; }
        grep -qx 'respawn_delay=60' "$root/etc/conf.d/kelvo-ntpdate" ||
            fail "dist/openrc/kelvo-ntpdate.confd sets no respawn_delay=60"
        sed -i "s/^respawn_delay=.*/respawn_delay=$supervision_pause_s/" "$root/etc/conf.d/kelvo-ntpdate"
        ;;
    runit)
        cp -R "$src/dist/runit/kelvo-ntpdate" "$root/etc/sv/kelvo-ntpdate"
        # The README's ln -s into /etc/service, which is runsvdir/current, a
        # link that stage 2 points at the default folder at boot: in a root
        # that never booted, that folder itself.
        ln -s /etc/sv/kelvo-ntpdate "$root/etc/runit/runsvdir/default/kelvo-ntpdate"
        grep -qx 'KELVO_PAUSE=60' "$root/etc/sv/kelvo-ntpdate/conf" ||
            fail "dist/runit/kelvo-ntpdate/conf sets no KELVO_PAUSE=60"
        sed -i "s/^KELVO_PAUSE=.*/KELVO_PAUSE=$supervision_pause_s/" "$root/etc/sv/kelvo-ntpdate/conf"
        ;;
    esac
}

# supervision_setup GUEST ROOT: the test server, started by GUEST's init
# before the daemon's service and refusing the port for a while, as a box
# that boots before its network; then the checks, started beside the
# daemon, their lines on the second serial port. Loopback up, no getty,
# nothing else that wakes up in the middle.
supervision_setup() {
    local guest=$1 root=$2 stage=/opt/kelvo-stage
    mkdir -p "$root$stage"
    cp "$supervision_tools_dir/tests/test_ntp_server_static" "$root$stage/test_ntp_server"
    cp "$supervision_tools_dir/tests/guest_probe" "$root$stage/"
    install -m 755 "$src/scripts/supervision_checks.sh" "$src/scripts/supervision_guest.sh" "$root$stage/"
    printf 'SERVER_ADDRESS=%s\nREFUSE_FOR=%s\n' "$supervision_server" "$supervision_refusal_s" \
        >"$root$stage/server.env"
    printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
    printf 'kelvo-%s\n' "$guest" >"$root/etc/hostname"
    printf '/dev/vda / ext4 rw,noatime 0 1\n' >"$root/etc/fstab"
    printf 'auto lo\niface lo inet loopback\n' >"$root/etc/network/interfaces"
    case $guest in
    openrc)
        sed -i '/^[0-9]*:[0-9]*:respawn:.*getty/d' "$root/etc/inittab"
        cat >"$root/etc/init.d/kelvo-stage" <<SCRIPT
#!/sbin/openrc-run
description="The test server of the OpenRC guest, then its checks"
depend() {
	need net
	before kelvo-ntpdate
}
start() {
	$stage/supervision_guest.sh server
	setsid $stage/supervision_guest.sh openrc </dev/null >/dev/null 2>&1 &
}
SCRIPT
        chmod 755 "$root/etc/init.d/kelvo-stage"
        in_root_at "$root" rc-update add kelvo-stage default >>"$run/rc-update.log" 2>&1 ||
            { cat "$run/rc-update.log" >&2; fail "rc-update add kelvo-stage default failed"; }
        ;;
    runit)
        # Stage 1 runs the rcS.d scripts, before runsvdir starts any service.
        cat >"$root/etc/init.d/kelvo-stage" <<SCRIPT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          kelvo-stage
# Required-Start:    \$local_fs networking
# Required-Stop:
# Default-Start:     S
# Default-Stop:
# Short-Description: The test server of the runit guest
### END INIT INFO
[ "\$1" = start ] || exit 0
$stage/supervision_guest.sh server
SCRIPT
        chmod 755 "$root/etc/init.d/kelvo-stage"
        in_root_at "$root" update-rc.d kelvo-stage defaults >"$run/update-rc.d.log" 2>&1 ||
            { cat "$run/update-rc.d.log" >&2; fail "update-rc.d kelvo-stage defaults failed"; }
        mkdir -p "$root/etc/sv/kelvo-stage"
        cat >"$root/etc/sv/kelvo-stage/run" <<SCRIPT
#!/bin/sh
# Once: runsv does not start it again when it ends.
sv once "\$PWD"
exec $stage/supervision_guest.sh runit </dev/null >/dev/null 2>&1
SCRIPT
        chmod 755 "$root/etc/sv/kelvo-stage/run"
        ln -s /etc/sv/kelvo-stage "$root/etc/runit/runsvdir/default/kelvo-stage"
        find "$root/etc/runit/runsvdir/default/" -maxdepth 1 -name 'getty-*' -delete
        ;;
    esac
    rm -f "$root/usr/sbin/policy-rc.d"
}

# supervision_image ROOT IMAGE: the guest's disk, ext4, made from ROOT with
# mke2fs -d (no loop device); ROOT goes. The kernel and the initramfs are
# copied out first, beside IMAGE.
supervision_image() {
    local root=$1 image=$2 size_mb kernel initrd
    kernel=$(find "$root/boot" -name 'vmlinuz-*' | head -n 1)
    initrd=$(find "$root/boot" -name 'initrd.img-*' | head -n 1)
    [ -f "$kernel" ] || fail "no kernel in $root/boot"
    [ -f "$initrd" ] || fail "no initrd in $root/boot"
    cp "$kernel" "${image%.img}.vmlinuz"
    cp "$initrd" "${image%.img}.initrd"
    size_mb=$(($(du -sm "$root" | cut -f1) * 11 / 10 + 64))
    mke2fs -q -F -t ext4 -I 256 -L kelvo-stage -d "$root" "$image" "${size_mb}M" >"$run/mke2fs.log" 2>&1 ||
        { cat "$run/mke2fs.log" >&2; fail "mke2fs -d failed"; }
    rm -rf "$root"
    ok "disk image $(basename "$image"): $size_mb MB from the root (mke2fs -d), kernel $(basename "$kernel")"
}

# supervision_guest GUEST IMAGE: GUEST's root, its daemon and service files,
# its checks, and its disk IMAGE (with IMAGE's .vmlinuz and .initrd beside it).
supervision_guest() {
    local guest=$1 image=$2 root=$run/root-$1
    supervision_root "$guest" "$root"
    supervision_install "$guest" "$root"
    supervision_setup "$guest" "$root"
    supervision_image "$root" "$image"
}

# The kernel command line of the guests' boots, less the plan.
supervision_append() {
    echo "root=/dev/vda rw rootfstype=ext4 rootflags=noatime console=ttyS0 quiet loglevel=1"
}

# supervision_qemu_args GUEST IMAGE: the emulator's arguments of GUEST's boot
# from IMAGE (unchanged: snapshot=on), one a line, beyond what every guest
# has. The CPU is counted in instructions (-icount, one a nanosecond): the
# guest's clock then advances by what it runs, not by how fast this machine
# runs it, so the CPU the cpu check reads is the same on a loaded machine as
# on an idle one, as on a 1 GHz box. Idle, the guest's clock keeps pace with
# the real one.
supervision_qemu_args() {
    local guest=$1 image=$2
    printf '%s\n' -m "$supervision_guest_memory_mb" -icount shift=0 -rtc base=utc,clock=host \
        -kernel "${image%.img}.vmlinuz" -initrd "${image%.img}.initrd" \
        -drive "file=$image,format=raw,if=virtio,snapshot=on"
}

# The check lines each guest's boot must show.
supervision_expected_checks() {
    case $1 in
    openrc | runit) echo pid1 boot-before-network pace cpu least-privilege second-instance kill-9 stop ;;
    *) fail "no guest '$1'" ;;
    esac
}

# For the guest harness: each guest's plan, and its boot.
supervision_plans() {
    local guest
    for guest in "${supervision_guests[@]}"; do
        # shellcheck disable=SC2046 # one ID a word
        guest_plan "$guest" $(supervision_expected_checks "$guest")
    done
}
supervision_title() {
    case $1 in
    openrc) echo "OpenRC: sysvinit-core's init, openrc as its rc, the daemon under supervise-daemon" ;;
    runit) echo "runit-init: runit as PID 1, the daemon under runsv" ;;
    esac
}
# supervision_boot GUEST IMAGE
supervision_boot() {
    local args=()
    mapfile -t args < <(supervision_qemu_args "$1" "$2")
    guest_timeout_s=$supervision_boot_timeout_s guest_boot "$1" "$1" "$(supervision_title "$1")" \
        "$(supervision_append)" "${args[@]}"
}
