# shellcheck shell=bash
# Sourced by the stages that bootstrap a root or boot a guest
# (scripts/vm_stage.sh, scripts/check_unstable.sh): the machine recorded
# before a stage and compared after it, and the bootstrap of a minimal root.
# The sourcing script defines fail.

# shellcheck source=scripts/ci_count.sh
. "$(dirname "${BASH_SOURCE[0]}")/ci_count.sh"

# --- the machine: what scripts/machine_state.sh compares, no package removed,
# and no process left in a root the stage made
installed_packages() {
    dpkg-query -W -f '${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 ~ /^.i/ {print $2}' | sort
}

# The roots a stage made, in which no process may be left; and further
# checks of what a stage must not leave, each a function that tells on
# standard error what is left and fails if anything is.
host_roots=() host_left_checks=()

# The record and the comparison wait for an install of another stage side by
# side to end (apt_lock, where the stage sourced scripts/install_missing.sh),
# which enables for a moment what it then disables.
host_apt_lock() { if declare -F apt_lock >/dev/null; then apt_lock; fi; }
host_apt_unlock() { if declare -F apt_unlock >/dev/null; then apt_unlock; fi; }

host_record() {
    host_state_dir=$(mktemp -d)
    host_apt_lock
    bash "$(dirname "${BASH_SOURCE[0]}")/machine_state.sh" record "$host_state_dir"
    packages_before=$(installed_packages)
    host_apt_unlock
}
# host_unchanged: tells on standard error what changed since host_record,
# and any process still running in one of host_roots; fails if anything did.
host_unchanged() {
    local changed=0 removed p made check
    host_apt_lock
    bash "$(dirname "${BASH_SOURCE[0]}")/machine_state.sh" compare "$host_state_dir" >&2 || changed=1
    rm -rf "$host_state_dir"
    removed=$(comm -23 <(echo "$packages_before") <(installed_packages))
    host_apt_unlock
    [ -z "$removed" ] || { echo "packages removed: $removed" >&2; changed=1; }
    for made in "${host_roots[@]}"; do
        for p in /proc/[0-9]*; do
            [[ "$(readlink "$p/root" 2>/dev/null)" == "$made"* ]] &&
                { echo "process left in $made: ${p#/proc/}" >&2; changed=1; }
        done
    done
    for check in "${host_left_checks[@]}"; do "$check" || changed=1; done
    return $changed
}

# --- the root

# bootstrap_root CACHE SUITE PACKAGES [ARCH]: a minimal root of SUITE with
# PACKAGES, for ARCH (default this machine's), bootstrapped once from the
# mirror apt is set up with and kept in CACHE as a tar file named after what
# it holds, nothing of this machine's. Sets rootfs_tar.
bootstrap_root() {
    local cache=$1 suite=$2 packages=$3 arch=${4:-} key mirror work
    arch=${arch:-$(dpkg --print-architecture)}
    key=$(echo "$suite $arch minbase $packages" | sha256sum | cut -c1-16)
    rootfs_tar=$cache/rootfs-$suite-$arch-$key.tar
    if [ -f "$rootfs_tar" ]; then
        echo "cached: $(basename "$rootfs_tar")"
        return 0
    fi
    # shellcheck disable=SC2016 # apt's format, not the shell's
    mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT) $(TARGET_OF)' 'Identifier: Packages' |
        awk -v suite="$suite" '$2 == suite && $3 == "main" && $4 == "deb" {print $1; exit}')
    # A suite apt here has no source for (unstable, for the build root) comes
    # from the mirror of this machine's own release.
    # shellcheck disable=SC2016 # apt's format, not the shell's
    [ -n "$mirror" ] || mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT) $(TARGET_OF)' 'Identifier: Packages' |
        awk -v suite="$(. /etc/os-release && echo "$VERSION_CODENAME")" '$2 == suite && $3 == "main" && $4 == "deb" {print $1; exit}')
    [ -n "$mirror" ] || fail "no apt source for $suite main (see /etc/apt/sources.list*)"
    echo "debootstrap $suite from $mirror"
    ci_count roots
    work=$cache/bootstrap
    rm -rf "$work"
    # Its own mount namespace: the mounts it makes die with it, even half-way.
    # Nor can anything its maintainer scripts run set this machine's clock.
    unshare --mount --propagation private -- setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        debootstrap --arch="$arch" --variant=minbase \
        --include="$packages" "$suite" "$work" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
    # What it copied from this machine goes: the root resolves names from its
    # hosts file alone, and names itself.
    : >"$work/etc/resolv.conf"
    echo kelvo-stage >"$work/etc/hostname"
    rm -f "$work"/var/cache/apt/archives/*.deb
    tar -C "$work" -cf "$rootfs_tar.part" . && mv "$rootfs_tar.part" "$rootfs_tar"
    rm -rf "$work"
}

# in_root_at ROOT COMMAND...: COMMAND in the i386 root ROOT, without
# CAP_SYS_TIME, with a /proc of a mount namespace that ends with it.
in_root_at() {
    # shellcheck disable=SC2016 # the inner shell expands these
    unshare --mount --propagation private -- sh -c '
        root=$1
        shift
        mount -t proc stage-proc "$root/proc" || exit 1
        exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time chroot "$root" "$@"
    ' in_root "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "${@:2}"
}
