# shellcheck shell=bash
# Sourced by scripts/test.sh, scripts/demo.sh, scripts/check_dist.sh,
# scripts/vm_stage.sh (for apt_lock alone), scripts/busybox_stage.sh and
# scripts/static_build.sh: what they need from Debian, installed as root with
# apt-get where it is missing, with no service started and no time daemon
# brought in; and what must not be installed, unpacked into the build tree.
# The sourcing script defines fail, root (the checkout) and install_log (where
# apt-get's output goes).

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# apt_lock, apt_unlock: what changes the machine's packages runs one at a
# time among the scripts of this checkout, since stages side by side may each
# install or update, and apt's own locks refuse a second one at once rather
# than wait. The policy-rc.d below is made and removed inside it too.
apt_lock_fd=
apt_lock() {
    mkdir -p "${root:?}/build"
    exec {apt_lock_fd}>"$root/build/apt.lock"
    flock -w 1200 "$apt_lock_fd" || fail "apt is held by another script of this checkout for 20 minutes"
}
apt_unlock() {
    [ -n "$apt_lock_fd" ] || return 0
    exec {apt_lock_fd}>&-
    apt_lock_fd=
}

apt_updated=
apt_update_once() {
    if [ -z "$apt_updated" ]; then
        echo "updating the package lists (apt-get update)"
        apt_lock
        apt-get update -qq || { apt_unlock; return 1; }
        apt_unlock
    fi
    apt_updated=1
}

enabled_links() { find /etc/systemd/system -type l -printf '%P\n' 2>/dev/null | sort; }

# While apt-get installs, no service starts (policy-rc.d, which
# deb-systemd-invoke and invoke-rc.d obey); the one made here is removed on
# every way out.
policy=/usr/sbin/policy-rc.d
made_policy=
block_service_starts() {
    [ -e "$policy" ] && return 0
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
}
allow_service_starts() {
    [ -z "$made_policy" ] || rm -f "$policy"
    made_policy=
}

# install_missing PACKAGE...: installs those not installed yet, after checking
# the plan: it may neither remove a package nor bring in a time daemon. None
# of the listed packages has a service, but some bring in one where it was
# missing (debhelper needs man-db, whose timer its postinst enables): what
# the install enables is disabled again, and nothing is started.
install_missing() {
    local missing=() p plan
    for p in "$@"; do installed "$p" || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" = 0 ] || fail "missing packages: ${missing[*]} (run as root to install them)"
    apt_update_once
    plan=$(apt-get -s install --no-install-recommends "${missing[@]}") ||
        fail "cannot install ${missing[*]}"
    if grep -q '^Remv ' <<<"$plan"; then
        fail "refusing to install ${missing[*]}: it would remove $(awk '/^Remv / { print $2 }' <<<"$plan" | paste -sd' ')"
    fi
    local new records daemons
    new=$(awk '/^Inst / { print $2 }' <<<"$plan")
    records=$(xargs -r apt-cache show --no-all-versions <<<"$new")
    daemons=$(awk '/^Package:/ { p = $2 } /^Provides:/ && /[ ,]time-daemon([ ,(]|$)/ { print p }' <<<"$records")
    [ -z "$daemons" ] || fail "refusing to install ${missing[*]}: it brings in the time daemon $daemons"
    echo "installing ${missing[*]}"
    awk -v n="$(wc -w <<<"$new")" '/^Size:/ { s += $2 } /^Installed-Size:/ { i += $2 }
        END { printf "with what they need: %d packages, %.0f MB to download, %.0f MB on disk:\n", n, s / 1e6, i * 1024 / 1e6 }' \
        <<<"$records"
    paste -sd' ' <<<"$new" | fold -s -w 76 | sed 's/^/    /'
    local before link apt_log=${install_log:?}
    apt_lock
    before=$(enabled_links)
    block_service_starts
    mkdir -p "$(dirname "$apt_log")"
    echo "downloading them (apt-get's output: ${apt_log#"$root/"})"
    apt-get install -y -q --no-install-recommends --download-only "${missing[@]}" >>"$apt_log" 2>&1 ||
        { tail -n 20 "$apt_log"; fail "cannot download ${missing[*]}"; }
    echo "unpacking and setting them up"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}" >>"$apt_log" 2>&1 ||
        { tail -n 20 "$apt_log"; fail "cannot install ${missing[*]}"; }
    allow_service_starts
    # As systemctl disable does; deb-systemd-helper then takes the unit as
    # disabled by the admin, and keeps it so on upgrades.
    for link in $(comm -13 <(echo "$before") <(enabled_links)); do
        echo "${0##*/}: disabling ${link##*/}, which the install enabled"
        rm -f "/etc/systemd/system/$link"
    done
    apt_unlock
}

# unpack_packages DIR [--arch ARCH] PACKAGE...: the packages' files under
# DIR/root, without installing them, so none of their maintainer scripts runs:
# nothing is enabled, started or replaced. They are downloaded and unpacked
# once (DIR/unpacked marks it done). The libraries they depend on, beyond each
# other, are installed as what they are, packages of plain libraries. With
# --arch, the packages are those of another Debian architecture (i386 on an
# amd64 machine): its package lists are fetched into DIR/apt, apart from the
# machine's, whose architectures stay as they are, and nothing is installed.
unpack_packages() {
    local dir=$1 file libraries=() apt_options=()
    shift
    if [ "$1" = --arch ]; then
        apt_options=(-o "APT::Architecture=$2" -o "APT::Architectures::=$2"
            -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache")
        shift 2
    fi
    apt_options+=(-o APT::Sandbox::User=root)
    if [ ! -e "$dir/unpacked" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/deb" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
        if [ ${#apt_options[@]} -gt 2 ]; then
            apt-get "${apt_options[@]}" update -qq || fail "cannot fetch the package lists for $*"
        fi
        # The download needs no root; the lists may need an update first.
        if ! (cd "$dir/deb" && apt-get download -qq "${apt_options[@]}" "$@" 2>/dev/null); then
            [ "$(id -u)" = 0 ] || fail "cannot download $* (run as root to update the package lists)"
            apt_update_once
            (cd "$dir/deb" && apt-get download -qq "${apt_options[@]}" "$@") ||
                fail "cannot download $*"
        fi
        for file in "$dir"/deb/*.deb; do dpkg-deb -x "$file" "$dir/root"; done
        touch "$dir/unpacked"
    fi
    [ ${#apt_options[@]} -gt 2 ] && return 0
    # Of each dependency, its first alternative.
    mapfile -t libraries < <(for file in "$dir"/deb/*.deb; do dpkg-deb -f "$file" Depends | tr ',' '\n'; done |
        sed 's/|.*//; s/(.*//; s/ //g' | grep '^lib' | grep -vxF -f <(printf '%s\n' "$@") | sort -u)
    install_missing "${libraries[@]}"
}

# unpacked_systemd: where systemd is not installed, its package unpacked into
# the build tree (build/ci/systemd) for what the checks and the package's
# builds ask of it. Exports SYSTEMD_ANALYZE, a systemd-analyze that runs from
# there, and PKG_CONFIG_PATH to its systemd.pc, which tells the package's
# build where units go. The Build-Depends on systemd then cannot be met by
# what is installed, so dpkg-buildpackage is to skip its check
# (KELVO_DPKG_BUILDPACKAGE_ARGS); the other Build-Depends are checked here
# instead, and the unstable stage builds with all of them installed. Where
# systemd is installed it does nothing, and it does nothing twice.
unpacked_systemd() {
    command -v systemd-analyze >/dev/null && return 0
    local dir=${root:?}/build/ci/systemd deps
    unpack_packages "$dir" systemd
    local systemd_root=$dir/root libraries
    libraries=$(dirname "$(find "$systemd_root" -name 'libsystemd-core-*.so' | head -n 1)")
    export SYSTEMD_ANALYZE=$dir/systemd-analyze
    cat >"$SYSTEMD_ANALYZE" <<SH
#!/bin/sh
LD_LIBRARY_PATH=$libraries SYSTEMD_UNIT_PATH=$systemd_root/lib/systemd/system: \\
    exec $systemd_root/usr/bin/systemd-analyze "\$@"
SH
    chmod +x "$SYSTEMD_ANALYZE"
    "$SYSTEMD_ANALYZE" --version >/dev/null || fail "the unpacked systemd-analyze does not run"
    export PKG_CONFIG_PATH=$systemd_root/usr/share/pkgconfig
    export KELVO_DPKG_BUILDPACKAGE_ARGS=--no-check-builddeps
    # shellcheck disable=SC2016 # perl's variables, not the shell's
    deps=$(perl -MDpkg::Control::Info -e 'print Dpkg::Control::Info->new($ARGV[0])->get_source->{"Build-Depends"}' \
        "$root/debian/control" | tr '\n,' ' \n' | grep -vw systemd | paste -sd,) ||
        fail "cannot read the Build-Depends of debian/control"
    dpkg-checkbuilddeps -d "$deps" "$root/debian/control" ||
        fail "the package's build needs what is missing above"
}
