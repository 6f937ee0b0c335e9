#!/bin/sh
# Runs inside the OpenRC and runit guests of scripts/guests_openrc_runit.sh.
# The check lines go to the second serial port, which nothing else writes.
#
#   supervision_guest.sh server          at boot, before the init starts the
#                                        daemon: the test server, refusing the
#                                        port for a while (server.env), then
#                                        answering an hour ahead
#   supervision_guest.sh openrc|runit    beside the daemon: what runs as PID
#                                        1, then scripts/supervision_checks.sh
#                                        with that init's own start and stop
#                                        commands; then the power-off
#   supervision_guest.sh runsv           the PID of the daemon's runsv
set -u
dir=/opt/kelvo-stage
server_log=/run/kelvo-stage-server.log
pid_file=/run/kelvo-ntpdate/kelvo_ntpdate.pid
checks=/dev/ttyS1
check() {
    id=$1 status=$2
    shift 2
    if [ "$status" = 0 ]; then echo "kelvo-stage: ok $id: $*"; else echo "kelvo-stage: FAILED $id: $*"; fi
}

runsv_pid() {
    for p in /proc/[0-9]*; do
        [ "$(tr "\0" " " 2>/dev/null <"$p/cmdline")" = "runsv kelvo-ntpdate " ] && echo "${p#/proc/}"
    done
    return 0
}

# owner FILE: the package dpkg counts FILE as its, by the name dpkg knows.
owner() { dpkg-query -S "$1" 2>/dev/null | cut -d: -f1; }

case ${1:-} in
server)
    # shellcheck source=/dev/null # written by guests_openrc_runit.sh
    . "$dir/server.env"
    setsid "$dir/test_ntp_server" --port 123 --listen "$SERVER_ADDRESS" --offset 3600 --from-start \
        --refuse-for "$REFUSE_FOR" </dev/null >"$server_log" 2>&1 &
    exit 0
    ;;
runsv)
    runsv_pid
    exit 0
    ;;
openrc)
    exec >"$checks" 2>&1
    echo "kelvo-stage: info: plan openrc"
    status=1
    # /usr/sbin/init here is /sbin/init, as dpkg knows it.
    [ "$(readlink -f /proc/1/exe)" = "$(readlink -f /sbin/init)" ] && [ "$(owner /sbin/init)" = sysvinit-core ] &&
        [ "$(owner /etc/init.d/rcS)" = openrc ] && grep -q '^si::sysinit:/etc/init.d/rcS' /etc/inittab &&
        [ -d /run/openrc ] && status=0
    check pid1 $status "PID 1 is $(readlink /proc/1/exe), /sbin/init of $(owner /sbin/init); inittab's sysinit: $(sed -n 's/^si::sysinit://p' /etc/inittab), of $(owner /etc/init.d/rcS); OpenRC's runlevel: $(rc-status --runlevel 2>/dev/null); the daemon's service: $(rc-service kelvo-ntpdate status 2>&1 | tr -s ' \n' '  ')"
    export KELVO_START='rc-service kelvo-ntpdate start' KELVO_STOP='rc-service kelvo-ntpdate stop'
    export KELVO_SUPERVISOR='cat /run/kelvo-ntpdate-supervise.pid 2>/dev/null'
    KELVO_PAUSE=$(sed -n 's/^respawn_delay=//p' /etc/conf.d/kelvo-ntpdate)
    ;;
runit)
    exec >"$checks" 2>&1
    echo "kelvo-stage: info: plan runit"
    status=1
    [ "$(readlink -f /proc/1/exe)" = "$(readlink -f /sbin/runit)" ] && [ "$(owner /sbin/init)" = runit-init ] && [ -n "$(runsv_pid)" ] && status=0
    check pid1 $status "PID 1 is $(readlink /proc/1/exe) ($(cat /proc/1/comm)), which /sbin/init of $(owner /sbin/init) started; runsv kelvo-ntpdate is PID $(runsv_pid); $(sv status kelvo-ntpdate 2>&1)"
    export KELVO_START='sv start kelvo-ntpdate' KELVO_STOP='sv stop kelvo-ntpdate'
    # runsv stays after sv down: it is not the supervisor the stop ends.
    export KELVO_SUPERVISOR=true KELVO_CPU_PIDS="$0 runsv"
    KELVO_PAUSE=$(sed -n 's/^KELVO_PAUSE=//p' /etc/sv/kelvo-ntpdate/conf)
    ;;
*)
    echo "kelvo-stage: FAILED plan: no guest '${1:-}'" >"$checks"
    exec "$dir/guest_probe" poweroff
    ;;
esac
export KELVO_PAUSE KELVO_PID_FILE=$pid_file KELVO_DAEMON_USER=_kelvo-ntpdate KELVO_SERVER_LOG=$server_log
"$dir/supervision_checks.sh"
exec "$dir/guest_probe" poweroff
