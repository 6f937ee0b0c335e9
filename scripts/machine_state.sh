#!/usr/bin/env bash
# What a test run must leave as it found it: the installed packages that
# provide time-daemon, the enabled units, the mount points, processes running
# programs of this checkout, and the real-time clock's offset from boot time.
#
# Usage: machine_state.sh record DIR    records each part of the state DIR lacks
#        machine_state.sh compare DIR   compares the state now with DIR's;
#                                       prints what changed and exits 1 if any
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)

# A step of the real-time clock moves this offset by the size of the step;
# nothing else does, since slewing (NTP frequency or adjtime) runs both clocks
# alike. So the tolerance only has to cover the two reads being apart, which
# even a loaded machine keeps far below it, while any step of half a second
# or more shows (the daemon itself steps only by more than a second).
offset_tolerance_s=0.5

time_daemons() {
    dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Provides}\n' 2>/dev/null |
        awk '$1 == "installed" && /[ ,]time-daemon([ ,(]|$)/ { print $2 }' | sort
}

enabled_units() {
    if [ -d /run/systemd/system ]; then
        systemctl list-unit-files --state=enabled --no-legend --no-pager | awk '{ print $1 }'
    else
        find /etc/systemd/system -type l -printf '%P -> %l\n' 2>/dev/null || true
    fi | sort
}

mount_points() { awk '{ print $5 }' /proc/self/mountinfo | sort; }

checkout_processes() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        exe=$(readlink "$exe" 2>/dev/null) || continue
        if [[ $exe == "$checkout"/* ]]; then echo "$exe"; fi
    done | sort
}

# clock_offset: the real-time clock minus the boot-time clock, in seconds.
# /proc/uptime reads CLOCK_BOOTTIME to the hundredth of a second, which is
# CLOCK_MONOTONIC plus the time spent suspended: a suspend during the run
# would show as a step, never hide one. The two reads are one process apart.
clock_offset() {
    local real boot
    real=$(date +%s.%N)
    read -r boot _ </proc/uptime
    awk -v r="$real" -v b="$boot" 'BEGIN { printf "%.6f\n", r - b }'
}

parts=(time_daemons enabled_units mount_points checkout_processes)
# A stage that runs beside others (scripts/test.sh) sees their processes:
# the run compares those once all have ended.
[ -z "${KELVO_SIDE_BY_SIDE:-}" ] || parts=(time_daemons enabled_units mount_points)

# record DIR: every part DIR lacks.
record() {
    local part
    mkdir -p "$1"
    for part in "${parts[@]}"; do
        [ -e "$1/$part" ] || "$part" >"$1/$part"
    done
    [ -s "$1/offset" ] || clock_offset >"$1/offset"
}

compare() {
    local before=$1 now=$1/now part changed=0 summary=()
    rm -rf "$now"
    mkdir "$now"
    record "$now"
    for part in "${parts[@]}"; do
        if ! cmp -s "$before/$part" "$now/$part"; then
            changed=1
            echo "machine state: $part changed (- before, + after):"
            diff "$before/$part" "$now/$part" | sed -n 's/^</  -/p; s/^>/  +/p' || true
        fi
    done
    summary+=("time daemons: $(paste -sd' ' "$now/time_daemons" | sed 's/^$/none/')")
    summary+=("$(wc -l <"$now/enabled_units") enabled units")
    summary+=("$(wc -l <"$now/mount_points") mount points")
    if [ -f "$now/checkout_processes" ]; then
        summary+=("$(wc -l <"$now/checkout_processes") processes of this checkout")
    else
        summary+=("processes of this checkout left to the run, beside other stages")
    fi
    local moved
    moved=$(awk -v a="$(cat "$before/offset")" -v b="$(cat "$now/offset")" \
        'BEGIN { printf "%+.6f", b - a }')
    if awk -v m="$moved" -v t="$offset_tolerance_s" 'BEGIN { exit !(m > t || -m > t) }'; then
        changed=1
        echo "machine state: the real-time clock was stepped by ${moved} s" \
            "(its offset from boot time moved more than ${offset_tolerance_s} s)"
    fi
    summary+=("clock offset from boot time moved ${moved} s")
    [ "$changed" = 0 ] && echo "machine state unchanged: $(printf '%s; ' "${summary[@]}" | sed 's/; $//')"
    return "$changed"
}

case ${1:-} in
record) record "$2" ;;
compare) compare "$2" ;;
*) echo "usage: $0 record|compare DIR" >&2; exit 2 ;;
esac
