# shellcheck shell=bash
# Sourced by scripts/test.sh and scripts/demo.sh: what they need from Debian,
# installed as root with apt-get where it is missing, with no service started
# and no time daemon brought in. The sourcing script defines fail.

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

apt_updated=
apt_update_once() {
    [ -n "$apt_updated" ] || apt-get update -qq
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
    local daemons
    daemons=$(awk '/^Inst / { print $2 }' <<<"$plan" | xargs -r apt-cache show --no-all-versions |
        awk '/^Package:/ { p = $2 } /^Provides:/ && /[ ,]time-daemon([ ,(]|$)/ { print p }')
    [ -z "$daemons" ] || fail "refusing to install ${missing[*]}: it brings in the time daemon $daemons"
    local before link
    before=$(enabled_links)
    block_service_starts
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
    allow_service_starts
    # As systemctl disable does; deb-systemd-helper then takes the unit as
    # disabled by the admin, and keeps it so on upgrades.
    for link in $(comm -13 <(echo "$before") <(enabled_links)); do
        echo "${0##*/}: disabling ${link##*/}, which the install enabled"
        rm -f "/etc/systemd/system/$link"
    done
}
