#!/usr/bin/env bash
# Boots a real systemd in a container (systemd-nspawn, a minimal root of this
# machine's Debian release) that has no CAP_SYS_TIME, installs the Debian
# package in it and proves what only such a container shows, against a fake
# NTP server on the container's own loopback: the service skipped where the
# clock cannot be set; the step refused by the missing capability, not by the
# system-call filter, and the exchange under strace; stop, kill, SIGHUP, hard
# failure and refused start, restarted fast; install, upgrade and purge of
# the amd64 package. Readiness, time-sync.target and the clock itself are the
# i386 guest's (scripts/vm_stage.sh), the exposure score check_dist's. The
# machine it runs on is left as it was: checked at the end, failed or not.
#
# Usage: sudo bash scripts/systemd_stage.sh [PACKAGE.deb [SETTINGS.env]]
# SETTINGS.env is the settings file of the package's build
# (kelvo_ntpdate_settings.env, one KELVO_NAME=value line each); by default
# the one beside PACKAGE.deb, where scripts/check_dist.sh leaves it. Without
# PACKAGE.deb it builds one from the tree's source package.
# KELVO_STAGE_DIR (default build/systemd-stage) holds the work and a cache of
# the container's root and of systemd-nspawn.
set -euo pipefail
deb=${1:+$(realpath -- "$1")}
settings=${2:+$(realpath -- "$2")}
cd "$(dirname "$0")/.."
src=$PWD
out=${KELVO_STAGE_DIR:-$src/build/systemd-stage}

# What the package's service is built for (its server, port and PID file) is
# read from its settings file, below; the server's name is mapped to the
# container's loopback.
unit=kelvo-ntpdate.service
clock_refused="kelvo_ntpdate: cannot set the clock: Operation not permitted"
# What a call refused by the filter reports, with the drop-in's EDOM.
filter_refused="Numerical argument out of domain"
# An hour ahead, so that every exchange tries a step.
server_shift_s=3600
# The drop-in's RestartSec, short for the stage's time.
restart_sec=3
container_packages=systemd,systemd-sysv,dbus,strace

. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
arch=$(dpkg --print-architecture)
name=kelvo-stage-$$
run=$out/run
logs=$run
croot=$run/root
server_log=$croot/var/log/stage-ntp-server.log
# For install_missing.sh: the libraries of what it unpacks may be missing.
root=$src
install_log=$out/apt-get.log
. "$src/scripts/install_missing.sh"
. "$src/scripts/nspawn_container.sh"

# --- helpers: failure and success
fail() {
    trap - ERR
    echo "systemd stage: FAILED: $*" >&2
    if [ -n "${leader:-}" ] && kill -0 "$leader" 2>/dev/null; then
        echo "--- what the container shows" >&2
        inside systemctl status --no-pager --full "$unit" >&2 || true
        inside journalctl --no-pager -o short-monotonic -n 80 -u "$unit" >&2 || true
        inside systemctl --failed --no-pager >&2 || true
    fi
    [ -f "${croot:-/nonexistent}/var/log/stage-ntp-server.log" ] &&
        sed 's/^/server: /' "$croot/var/log/stage-ntp-server.log" | tail -n 20 >&2
    exit 1
}
ok() { echo "ok: $*"; }
# setting KELVO_NAME: its value in the package's settings file.
setting() { sed -n "s/^$1=//p" "$settings"; }

# --- phases and their times
# shellcheck source=scripts/phases.sh
. "$src/scripts/phases.sh"

# On every way out: the container and the jobs ended, the machine compared
# with what it was, and the phases' times.
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local status=$? job
    trap - EXIT INT TERM HUP ERR
    set +e
    allow_service_starts
    stop_container
    for job in "${bg_jobs[@]}"; do kill "$job" 2>/dev/null; wait "$job" 2>/dev/null; done
    phase ""
    printf '\n--- the machine after the stage\n'
    if host_unchanged; then
        ok "no mount, cgroup, process, enabled service or clock step left; no package removed"
    else
        echo "systemd stage: FAILED: the machine is not as it was" >&2
        status=1
    fi
    phase_times
    [ "$status" = 0 ] && echo "systemd stage: all checks passed"
    exit "$status"
}

# --- helpers on what the container shows
journal() { inside journalctl --no-pager -o cat -u "$unit"; }
journal_count() { journal | grep -cxF -- "$1" || true; }
server_count() { awk -v kind="$1" '$1 == kind' "$server_log" | wc -l; }
journal_has_prefix() { journal | grep -qF -- "$1"; }
journal_has() { [ "$(journal_count "$1")" -ge "$2" ]; }
server_has() { [ "$(server_count "$1")" -ge "$2" ]; }
is_pid() { [[ $1 =~ ^[1-9][0-9]*$ ]] || fail "no main PID: '$1'"; }
is_state() { [ "$(prop "$unit" ActiveState)" = "$1" ]; }
main_pid_is_new() { local p; p=$(prop "$unit" MainPID); [ "$p" != 0 ] && [ "$p" != "$1" ] && is_state active; }
in_auto_restart() { [ "$(prop "$unit" SubState)" = auto-restart ]; }
refused_start_ended() { is_state failed || in_auto_restart; }
# shellcheck disable=SC2016 # awk's fields, not the shell's
traced() { inside awk '/^TracerPid:/ { exit !($2 != 0) }' "/proc/$1/status"; }

# --- the phases, in the order main runs them

check_prerequisites() {
    [ "$(id -u)" = 0 ] || { echo "systemd stage: needs root (it boots a container)" >&2; exit 1; }
    for tool in debootstrap unshare nsenter setpriv timeout cmake g++ apt-get dpkg-deb dpkg-query dpkg-source strings; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test.sh installs it)"
    done
}

# The machine as the stage finds it, compared on every way out.
record_the_machine() {
    stage_t0=$(date +%s%N)
    bg_jobs=()
    host_record
    trap cleanup EXIT
    set -E
    trap 'fail "line ${BASH_LINENO[0]}: $BASH_COMMAND"' ERR
    trap 'echo "systemd stage: interrupted" >&2; exit 130' INT TERM HUP
}

fetch_systemd_nspawn() {
    phase "systemd-nspawn"
    mkdir -p "$out/cache"
    fetch_nspawn "$out/cache/systemd-container"
}

bootstrap_container_root() {
    phase "container root ($suite, $arch)"
    bootstrap_root "$out/cache" "$suite" "$container_packages"
}

build_package_and_server() {
    phase "the package and the fake server"
    rm -rf "$run"
    mkdir -p "$run"
    if [ -z "$deb" ]; then
        [ -d "$src/debian" ] || fail "no debian/ in the tree: pass a PACKAGE.deb"
        # As a build daemon would: the source package, unpacked and built in here
        # (dpkg-buildpackage writes beside the source folder).
        unpacked_systemd
        mkdir -p "$run/pkg"
        ci_count package-builds
        # shellcheck disable=SC2086 # none, or one option
        (cd "$run/pkg" && dpkg-source --build "$src" && dpkg-source --extract kelvo-ntpdate_*.dsc src &&
            cd src && dpkg-buildpackage -us -uc ${KELVO_DPKG_BUILDPACKAGE_ARGS:-} -b) >"$run/pkg/build.log" 2>&1 ||
            { tail -n 30 "$run/pkg/build.log" >&2; fail "building the package failed (log: $run/pkg/build.log)"; }
        deb=$(ls "$run"/pkg/kelvo-ntpdate_*_"$arch".deb)
        settings=$(ls "$run"/pkg/src/obj-*/kelvo_ntpdate_settings.env)
    fi
    [ -f "$deb" ] || fail "no package: $deb"
    deb=$(realpath "$deb")
    echo "package: $(basename "$deb"), sha256 $(sha256sum "$deb" | cut -d' ' -f1)"
    settings=${settings:-$(dirname "$deb")/kelvo_ntpdate_settings.env}
    [ -f "$settings" ] || fail "no settings file of the package's build: $settings (pass it after PACKAGE.deb)"
    server_name=$(setting KELVO_NTP_SERVER)
    port=$(setting KELVO_NTP_PORT)
    pid_file=$(setting KELVO_PID_FILE)
    pid_dir=$(dirname "$pid_file")
    [[ $server_name =~ ^[A-Za-z0-9.-]+$ ]] || fail "no server name in $settings: '$server_name'"
    [[ $port =~ ^[1-9][0-9]*$ ]] || fail "no port in $settings: '$port'"
    [[ $pid_file =~ ^/run/[^/]+/[^/]+$ ]] || fail "the PID file in $settings is not in a folder of its own under /run: '$pid_file'"
    # The settings of this package's build, not of another one.
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/kelvo_ntpdate | strings | grep -qxF -- "$server_name" ||
        fail "the package's binary does not name $server_name of $settings"
    echo "server: $server_name, port $port; PID file $pid_file (from $settings)"
    # Linked statically: the container's root need not hold this build's
    # libraries. From the build tree KELVO_NATIVE_TREE names (scripts/test.sh's),
    # else from one of the stage's own.
    server_tree=${KELVO_NATIVE_TREE:-$run/server}
    if [ ! -f "$server_tree/CMakeCache.txt" ]; then
        ci_count cmake-trees
        cmake -S "$src" -B "$server_tree" -DBUILD_TESTING=OFF -DKELVO_WERROR=ON >"$run/server.log" 2>&1 ||
            { tail -n 30 "$run/server.log" >&2; fail "configuring the test server failed (log: $run/server.log)"; }
    fi
    cmake --build "$server_tree" --target test_ntp_server_static >>"$run/server.log" 2>&1 ||
        { tail -n 30 "$run/server.log" >&2; fail "building the test server failed (log: $run/server.log)"; }
}

fill_container_root() {
    local timer
    phase "the container's root"
    mkdir "$croot"
    tar -C "$croot" -xf "$rootfs_tar"
    mkdir -p "$croot/opt/kelvo-stage"
    cp "$deb" "$croot/opt/kelvo-stage/"
    cp "$server_tree/tests/test_ntp_server_static" "$croot/opt/kelvo-stage/test_ntp_server"
    cdeb=/opt/kelvo-stage/$(basename "$deb")
    # Two addresses: the resolver sorts several (over netlink) before the daemon
    # takes the first. Both are on the container's loopback.
    cat >"$croot/etc/hosts" <<EOF
127.0.0.1 localhost
127.0.0.1 $server_name
127.0.0.2 $server_name
EOF
    cat >"$croot/etc/systemd/system/stage-ntp-server.service" <<EOF
[Unit]
Description=Fake NTP server of the systemd stage, on loopback
Before=$unit

[Service]
# It forks once its sockets are bound: what is ordered after it finds them.
Type=forking
ExecStart=/opt/kelvo-stage/test_ntp_server --port $port --offset $server_shift_s --listen 127.0.0.1 --listen 127.0.0.2 --fork
StandardOutput=append:/var/log/stage-ntp-server.log

[Install]
WantedBy=multi-user.target
EOF
    # Timers that could take dpkg's lock in the middle of the stage stay off.
    for timer in apt-daily.timer apt-daily-upgrade.timer; do
        ln -sf /dev/null "$croot/etc/systemd/system/$timer"
    done
}

boot() {
    phase "boot"
    start_container
}

install_skipped_without_cap_sys_time() {
    local condition
    phase "install: enabled, and skipped without CAP_SYS_TIME"
    inside apt-get install -y -q --no-install-recommends "$cdeb" >"$run/install.log" 2>&1 ||
        { tail -n 20 "$run/install.log" >&2; fail "apt-get install $cdeb failed"; }
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    ok "installed $(inside dpkg-query -W -f '${Package} ${Version}' kelvo-ntpdate)"
    [ "$(inside systemctl is-enabled "$unit")" = enabled ] || fail "$unit is not enabled after install"
    ok "$unit is enabled after install"
    [ "$(prop "$unit" ConditionTimestampMonotonic)" -gt 0 ] || fail "the package did not start $unit"
    inside systemctl start "$unit" || fail "systemctl start of the skipped $unit failed"
    [ "$(prop "$unit" ConditionResult)" = no ] || fail "ConditionResult is not 'no'"
    is_state inactive || fail "$unit is $(prop "$unit" ActiveState), not inactive"
    [ "$(prop "$unit" Result)" = success ] || fail "a skipped start is not a success: $(prop "$unit" Result)"
    [ "$(prop "$unit" ExecMainStartTimestampMonotonic)" = 0 ] || fail "the daemon ran though the condition failed"
    condition=$(inside systemctl status --no-pager "$unit" | grep -A1 'Condition:' || true)
    grep -q 'ConditionCapability=CAP_SYS_TIME was not met' <<<"$condition" ||
        fail "systemctl status does not tell the failed condition: $condition"
    ok "skipped, not failed, the daemon never ran:"
    # shellcheck disable=SC2001 # each line of it, which ${//} cannot anchor
    sed 's/^ */    /' <<<"$condition"
}

step_refused_by_capability() {
    local set value uid
    phase "service without the condition: the step refused by the missing capability"
    mkdir -p "$croot/etc/systemd/system/$unit.d"
    cat >"$croot/etc/systemd/system/$unit.d/stage.conf" <<EOF
# The stage's container has no CAP_SYS_TIME, on purpose, and nothing here
# grants it: the daemon runs and meets the refusal at the clock call.
[Unit]
ConditionCapability=

[Service]
# AmbientCapabilities=CAP_SYS_TIME stays: systemd leaves out of it what the
# bounding set lacks, and the daemon starts with no capability at all.
# A call refused by the filter fails with EDOM, which tells it apart from the
# EPERM that the missing capability gives.
SystemCallErrorNumber=EDOM
RestartSec=$restart_sec
EOF
    inside systemctl daemon-reload
    [ -n "$(prop "$unit" DropInPaths)" ] || fail "the drop-in is not loaded"
    inside systemctl start stage-ntp-server.service
    wait_until 10 "fake server listening" grep -q '^listening 127.0.0.2' "$server_log"
    inside systemctl start --no-block "$unit"
    wait_until 30 "$unit active" is_state active
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    inside cat "/proc/$main_pid/status" >"$run/daemon-status.txt"
    for set in CapPrm CapEff CapBnd CapAmb; do
        value=$(awk -v set="$set:" '$1 == set {print $2}' "$run/daemon-status.txt")
        [[ $value =~ ^[0-9a-f]{16}$ ]] || fail "no $set in the daemon's status: '$value'"
        (((16#$value >> cap_sys_time) & 1)) && fail "the daemon has CAP_SYS_TIME in $set ($value)"
    done
    uid=$(awk '$1 == "Uid:" {print $2}' "$run/daemon-status.txt")
    [[ $uid =~ ^[1-9][0-9]*$ ]] || fail "the daemon runs as uid '$uid'"
    ok "the daemon (PID $main_pid) runs as uid $uid, with CAP_SYS_TIME in none of its capability sets"
    wait_until 10 "failed step in the journal" journal_has_prefix "${clock_refused%:*}: "
    ! journal | grep -qF "$filter_refused" || fail "the system-call filter refused a call: $(journal | grep -F "$filter_refused")"
    journal_has "$clock_refused" 1 || fail "the step failed otherwise: $(journal | grep -F "${clock_refused%:*}")"
    ok "the step was tried and refused by the missing capability: \"$clock_refused\""
}

second_exchange_under_strace() {
    phase "a second exchange, woken by SIGUSR1, under strace"
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    # glibc's settimeofday is the clock_settime system call.
    (
        trap - ERR
        # shellcheck disable=SC2016 # the container's shell expands it
        inside sh -c 'echo $$ >/run/stage-strace.pid
            exec strace -f -qq -o /run/stage-strace.log -e trace=socket,connect,settimeofday,clock_settime -p "$1"' \
            strace "$main_pid" || true
    ) &
    bg_jobs+=($!)
    wait_until 10 "strace attached" traced "$main_pid"
    inside systemctl kill --kill-whom=main --signal=SIGUSR1 "$unit"
    wait_until 15 "second reply" server_has reply 2
    wait_until 10 "second refused step in the journal" journal_has "$clock_refused" 2
    # shellcheck disable=SC2016 # the container's shell expands it
    inside sh -c 'kill -INT "$(cat /run/stage-strace.pid)"'
    wait "${bg_jobs[-1]}" || true
    unset 'bg_jobs[-1]'
    inside cat /run/stage-strace.log >"$run/strace.log"
    sed 's/^/    /' "$run/strace.log"
    grep -qE '^[0-9]+ +(settimeofday|clock_settime)\(.*\) = -1 EPERM' "$run/strace.log" ||
        fail "strace shows no clock call refused with EPERM"
    grep -qE '^[0-9]+ +socket\(AF_NETLINK, .*\) = [0-9]+$' "$run/strace.log" ||
        fail "strace shows no netlink socket for the resolver"
    grep -qE "connect\([0-9]+, \{sa_family=AF_INET, sin_port=htons\($port\), sin_addr=inet_addr\(\"127\.0\.0\.1\"\)\}, 16\) = 0" "$run/strace.log" ||
        fail "strace shows no connect to 127.0.0.1:$port"
    { [ "$(prop "$unit" MainPID)" = "$main_pid" ] && is_state active; } || fail "$unit did not go on after the exchange"
    ok "the server saw the first and the second request; the clock call failed with EPERM; the resolver had its netlink socket"
}

stop_removes_pid_file() {
    phase "stop: a success, the PID file gone"
    [ "$(inside cat "$pid_file")" = "$main_pid" ] || fail "$pid_file does not hold the main PID $main_pid"
    inside systemctl stop "$unit" || fail "systemctl stop failed"
    is_state inactive || fail "$unit is $(prop "$unit" ActiveState) after stop"
    [ "$(prop "$unit" Result)" = success ] || fail "stop result: $(prop "$unit" Result)"
    [ "$(prop "$unit" ExecMainStatus)" = 1 ] || fail "status after stop: $(prop "$unit" ExecMainStatus)"
    ! inside test -e "$pid_file" || fail "$pid_file is left after stop"
    # Kept (RuntimeDirectoryPreserve=yes): what the refused start below needs.
    if inside test -e "$pid_dir"; then
        inside ls -ld "$pid_dir" "$pid_dir/" | sed 's/^/    /'
    else
        echo "    $pid_dir is gone"
    fi
    ok "stopped with status 1, result success; the PID file is gone"
}

# pid_file_holds_main_pid: the running daemon's claim, not a stale file.
pid_file_holds_main_pid() { [ "$(inside cat "$pid_file" 2>/dev/null)" = "$(prop "$unit" MainPID)" ]; }

kill_restarts_after_restart_sec() {
    local exit_us gap_us
    phase "kill -9: restarted after RestartSec"
    inside systemctl start "$unit" || fail "systemctl start failed"
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    # shellcheck disable=SC2016 # the container's shell expands it
    inside sh -c 'kill -KILL "$1"' kill "$main_pid"
    wait_until 10 "auto-restart after kill -9" in_auto_restart
    [ "$(prop "$unit" Result)" = signal ] || fail "result after kill -9: $(prop "$unit" Result)"
    exit_us=$(prop "$unit" ExecMainExitTimestampMonotonic)
    [ "$exit_us" -gt 0 ]
    wait_until 30 "restart after kill -9" main_pid_is_new "$main_pid"
    gap_us=$(($(prop "$unit" ExecMainStartTimestampMonotonic) - exit_us))
    ((gap_us >= restart_sec * 1000000)) || fail "restarted ${gap_us} us after the kill, before RestartSec=$restart_sec"
    [ "$(prop "$unit" NRestarts)" = 1 ] || fail "NRestarts is $(prop "$unit" NRestarts), not 1"
    # The killed daemon's PID file went (ExecStopPost): the restart claimed its own.
    wait_until 10 "the new daemon's PID file" pid_file_holds_main_pid
    ok "killed, restarted $((gap_us / 1000)) ms later (RestartSec=$restart_sec) as PID $(prop "$unit" MainPID), which $pid_file holds"
}

sighup_restarts() {
    phase "SIGHUP: restarted"
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    # shellcheck disable=SC2016 # the container's shell expands it
    inside sh -c 'kill -HUP "$1"' kill "$main_pid"
    wait_until 10 "auto-restart after SIGHUP" in_auto_restart
    { [ "$(prop "$unit" ExecMainCode)" = 2 ] && [ "$(prop "$unit" ExecMainStatus)" = 1 ]; } ||
        fail "not ended by SIGHUP: code $(prop "$unit" ExecMainCode), status $(prop "$unit" ExecMainStatus)"
    wait_until 30 "restart after SIGHUP" main_pid_is_new "$main_pid"
    [ "$(prop "$unit" NRestarts)" = 2 ] || fail "NRestarts is $(prop "$unit" NRestarts), not 2"
    wait_until 10 "the new daemon's PID file" pid_file_holds_main_pid
    ok "ended by SIGHUP (a clean end to systemd), restarted as PID $(prop "$unit" MainPID), which $pid_file holds"
}

hard_failure_restarts() {
    local failure
    phase "hard failure (status 2): restarted"
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    inside systemctl stop stage-ntp-server.service
    inside systemctl kill --kill-whom=main --signal=SIGUSR1 "$unit"
    wait_until 15 "auto-restart after a hard failure" in_auto_restart
    [ "$(prop "$unit" ExecMainStatus)" = 2 ] || fail "status after the refused exchange: $(prop "$unit" ExecMainStatus)"
    failure=$(journal | grep -F 'Connection refused' | tail -n 1)
    [ -n "$failure" ] || fail "no 'Connection refused' in the journal"
    inside systemctl start stage-ntp-server.service
    wait_until 30 "restart after the hard failure" main_pid_is_new "$main_pid"
    ok "\"$failure\", status 2, restarted as PID $(prop "$unit" MainPID)"
}

refused_start_not_retried() {
    local refused_start try
    phase "refused start (status 255): not retried, the running instance's PID file kept"
    inside systemctl stop "$unit"
    # The PID file of an instance started outside the unit, as README.Debian
    # tells: the folder made by hand (or kept from the last stop).
    inside sh -c "mkdir -p $pid_dir && echo 1 >$pid_file"
    # Refused each time: the file outlives every refused start.
    for try in 1 2; do
        inside systemctl start --no-block "$unit"
        wait_until 30 "end of refused start $try" refused_start_ended
        in_auto_restart && fail "the refused start (status $(prop "$unit" ExecMainStatus)) is retried"
        is_state failed || fail "refused start $try left $unit $(prop "$unit" ActiveState)"
        [ "$(prop "$unit" ExecMainStatus)" = 255 ] || fail "status of refused start $try: $(prop "$unit" ExecMainStatus)"
        [ "$(inside cat "$pid_file" 2>/dev/null)" = 1 ] || fail "refused start $try removed the running instance's $pid_file"
        [ "$try" = 2 ] || inside systemctl reset-failed "$unit"
    done
    refused_start=$(prop "$unit" ExecMainStartTimestampMonotonic)
    [ "$refused_start" -gt 0 ]
    sleep $((restart_sec + 3))
    { is_state failed && [ "$(prop "$unit" ExecMainStartTimestampMonotonic)" = "$refused_start" ]; } ||
        fail "the refused start was retried"
    [ "$(inside cat "$pid_file" 2>/dev/null)" = 1 ] || fail "$pid_file is gone after the refused start"
    ok "status 255 twice with another instance's PID file in $pid_dir; not retried in $((restart_sec + 3)) s; the file is kept"
    inside rm -f "$pid_file"
    inside systemctl reset-failed "$unit"
}

upgrade_restarts() {
    phase "upgrade: the service is restarted"
    inside systemctl start "$unit" || fail "systemctl start failed"
    main_pid=$(prop "$unit" MainPID)
    is_pid "$main_pid"
    inside apt-get install -y -q --reinstall "$cdeb" >"$run/reinstall.log" 2>&1 ||
        { tail -n 20 "$run/reinstall.log" >&2; fail "apt-get install --reinstall failed"; }
    wait_until 30 "restart on upgrade" main_pid_is_new "$main_pid"
    [ "$(inside systemctl is-enabled "$unit")" = enabled ] || fail "$unit is not enabled after the upgrade"
    ok "reinstalled: restarted as PID $(prop "$unit" MainPID), still enabled"
}

purge_leaves_nothing() {
    local left
    phase "purge: nothing left"
    rm -rf "$croot/etc/systemd/system/$unit.d"
    inside systemctl daemon-reload
    inside apt-get purge -y -q kelvo-ntpdate >"$run/purge.log" 2>&1 ||
        { tail -n 20 "$run/purge.log" >&2; fail "apt-get purge failed"; }
    [ "$(prop "$unit" LoadState)" = not-found ] || fail "$unit is still $(prop "$unit" LoadState)"
    ! inside systemctl is-enabled --quiet "$unit" 2>/dev/null || fail "$unit is still enabled"
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    inside dpkg-query -W -f '${db:Status-Abbrev}' kelvo-ntpdate 2>/dev/null | grep -q '^.i' && fail "still installed"
    left=$(find "$croot" -xdev -name '*kelvo*' -not -path "$croot/opt/kelvo-stage*"; inside find /run /var/tmp -name '*kelvo*')
    [ -z "$left" ] || fail "left after purge: $left"
    ok "purged: no unit, not enabled, no file named *kelvo* left"
}

power_off() {
    phase "power off"
    stop_container || fail "the container's power-off ended with status $?"
    rm -rf "$croot"
}

main() {
    check_prerequisites
    record_the_machine
    fetch_systemd_nspawn
    bootstrap_container_root
    build_package_and_server
    fill_container_root
    boot
    install_skipped_without_cap_sys_time
    step_refused_by_capability
    second_exchange_under_strace
    stop_removes_pid_file
    kill_restarts_after_restart_sec
    sighup_restarts
    hard_failure_restarts
    refused_start_not_retried
    upgrade_restarts
    purge_leaves_nothing
    power_off
}
main
