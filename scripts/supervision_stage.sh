#!/usr/bin/env bash
# The daemon under the supervision of the inits beyond systemd, sysvinit and
# busybox: an OpenRC guest and a runit guest (scripts/guests_openrc_runit.sh),
# booted side by side with Debian's 686 kernel in qemu-system-i386 under TCG
# emulation, with no network device. In each the static daemon runs under
# that init's own supervision against a test server on the guest's loopback
# that refuses the port at boot, and scripts/supervision_checks.sh judges it;
# the guest's own clock is set, the host's never.
#
# Usage: sudo bash scripts/supervision_stage.sh
# KELVO_SUPERVISION_STAGE_DIR (default build/supervision-stage) holds the
# work, the consoles and a cache of the minimal i386 root.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
root=$src
out=${KELVO_SUPERVISION_STAGE_DIR:-$src/build/supervision-stage}
run=$out/run
install_log=$out/install.log

fail() {
    trap - ERR
    echo "supervision stage: FAILED: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

# shellcheck source=scripts/install_missing.sh
. "$src/scripts/install_missing.sh"
# shellcheck source=scripts/phases.sh
. "$src/scripts/phases.sh"
# shellcheck source=scripts/stage_host.sh
. "$src/scripts/stage_host.sh"
# shellcheck source=scripts/guest_harness.sh
. "$src/scripts/guest_harness.sh"
# shellcheck source=scripts/guests_openrc_runit.sh
. "$src/scripts/guests_openrc_runit.sh"

supervision_plans

# shellcheck disable=SC2317 # a trap
cleanup() {
    local status=$? guest
    trap - EXIT INT TERM HUP ERR
    set +e
    guest_end_all
    for guest in "${supervision_guests[@]}"; do
        rm -rf "$run/root-$guest" "$run/$guest.img"
    done
    phase ""
    printf '\n--- the machine after the stage\n'
    if host_unchanged; then
        ok "no mount, process, enabled service or clock step left; no package removed"
    else
        echo "supervision stage: FAILED: the machine is not as it was" >&2
        status=1
    fi
    phase_times
    [ "$status" != 0 ] || echo "supervision stage: all checks passed"
    exit "$status"
}

main() {
    [ "$(id -u)" = 0 ] || { echo "supervision stage: needs root (it installs in a chroot)" >&2; exit 1; }
    local tool guest
    for tool in debootstrap unshare setpriv chroot timeout mke2fs qemu-system-i386 readelf; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test.sh installs it)"
    done
    host_record
    trap cleanup EXIT
    set -E
    trap 'fail "line ${BASH_LINENO[0]}: $BASH_COMMAND"' ERR
    trap 'echo "supervision stage: interrupted" >&2; exit 130' INT TERM HUP
    rm -rf "$run"
    mkdir -p "$run/tmp" "$out/cache"

    phase "minimal i386 root ($supervision_suite, $supervision_base_packages)"
    supervision_base "$out/cache"
    phase "the static daemon (musl) and the guests' tools"
    supervision_tools "$out"
    for guest in "${supervision_guests[@]}"; do
        host_roots+=("$run/root-$guest")
        phase "the $guest guest: its root, the daemon's service files, its disk"
        supervision_guest "$guest" "$run/$guest.img"
    done
    phase "${#supervision_guests[@]} boots of qemu-system-i386 (TCG, -icount, -nic none), side by side"
    for guest in "${supervision_guests[@]}"; do
        supervision_boot "$guest" "$run/$guest.img"
    done
    guest_judge_all || fail "a check failed (consoles and check lines: $run/console-*.log, $run/checks-*.log)"
}

# On one line: bash reads no further, even if this file changes meanwhile.
main "$@"; exit
