#!/bin/sh
# Runs inside the i386 guest of scripts/busybox_stage.sh, under busybox init,
# as busybox sh; its check lines go to the second serial port (/dev/ttyS1),
# which nothing else in the guest writes. The plan is named on the kernel
# command line (kelvo.stage=PLAN):
#   main      the boot step, the kernel told, the PID file, a later exchange,
#             the daemon's USS, and a SIGTERM after which init starts it again
#   rtc-2038  booted just before 2038-01-19 03:14:08 UTC: the boot step across
#             it, and an exchange past it
#   supervision  the server refusing the port at boot, then the checks of
#             scripts/supervision_checks.sh under the inittab line's supervisor
# Each check is one line, "kelvo-stage: ok ID: ..." or "kelvo-stage: FAILED ID: ...".
#
#   busybox_guest.sh sysinit   before the daemon starts (inittab's sysinit)
#   busybox_guest.sh checks    beside the daemon (inittab's once)
#   busybox_guest.sh supervision   the same, for the supervision plan
#   busybox_guest.sh start|stop    the operator's start and stop of the line
#
# busybox-static:i386 has a 32-bit time_t: past 2038 its test -d/-s/-r fail
# with EOVERFLOW. This shell runs only before 2038; what comes after is judged
# by guest_probe alone, built with a 64-bit time_t, which also powers the
# guest off.
stage=/stage
pid_file=/var/run/kelvo_ntpdate.pid
server_log=/run/ntp-server.log
before=/run/clock-before
probe() { "$stage/guest_probe" --log "$server_log" --pid-file "$pid_file" "$@"; }
check() {
    id=$1 status=$2
    shift 2
    if [ "$status" = 0 ]; then echo "kelvo-stage: ok $id: $*"; else echo "kelvo-stage: FAILED $id: $*"; fi
}

sysinit() {
    exec >/dev/ttyS1
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    # What the operator provides: the PID file's folder.
    mkdir -p /run /var/run
    ip link set lo up
    plan=$(sed -n 's/.*kelvo\.stage=\([a-z0-9-]*\).*/\1/p' /proc/cmdline)
    echo "kelvo-stage: info: plan $plan"
    # Before the test server starts: it counts its time from there.
    probe record "$before"
    if [ "$plan" = supervision ]; then
        # shellcheck source=/dev/null # written by busybox_stage.sh
        . "$stage/supervision.env"
        # A box that boots before its network: refused, then answered.
        "$stage/test_ntp_server" --port 123 --listen 127.0.0.1 --offset 3600 --from-start \
            --refuse-for "$refusal" >"$server_log" 2>&1 </dev/null &
    else
        "$stage/test_ntp_server" --port 123 --listen 127.0.0.1 --offset 3600 --from-start --fork \
            >"$server_log" 2>&1 </dev/null
    fi
    case $plan in
    main) cp "$stage/busybox_guest.sh" /run/checks ;;
    supervision) printf '#!/bin/sh\nexec %s/busybox_guest.sh supervision\n' "$stage" >/run/checks ;;
    rtc-2038)
        # guest_probe alone, with no shell after the step.
        printf '%s\n' "exchange 2038-boot 3600 --before $before --moment 2147483648" \
            "exchange 2038-boot-next 0 --moment 2147483648" poweroff >/run/plan
        printf '#!/bin/sh\nexec %s/guest_probe --log %s --pid-file %s run /run/plan >/dev/ttyS1\n' \
            "$stage" "$server_log" "$pid_file" >/run/checks
        ;;
    *) printf '#!/bin/sh\necho "kelvo-stage: FAILED plan: no plan %s" >/dev/ttyS1\nexec %s/guest_probe poweroff\n' \
        "$plan" "$stage" >/run/checks ;;
    esac
    chmod +x /run/checks
}

daemon_pid() { pidof kelvo_ntpdate; }

# The daemon's memory of its own: Private_Clean + Private_Dirty, in kB.
uss_kb() { awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb + 0 }' "/proc/$1/smaps_rollup"; }

checks() {
    exec >/dev/ttyS1
    probe exchange boot-step 3600 --before "$before"
    probe kernel kernel-sync
    pid=$(cat "$pid_file" 2>/dev/null) running=$(daemon_pid)
    status=1
    [ -n "$pid" ] && [ "$pid" = "$running" ] && status=0
    check pid-file $status "$pid_file holds '$pid'; the running daemon is '${running:-none}'"
    probe exchange next-exchange 0
    uss=$(uss_kb "$running")
    status=1
    [ "$uss" -le 100 ] && status=0
    check uss $status "the daemon's USS is $uss kB (at most 100 kB), from /proc/$running/smaps_rollup"
    kill -TERM "$pid"
    # Within 60 s: a loaded host's emulation is slow to start one.
    new=
    for _ in $(seq 600); do
        new=$(cat "$pid_file" 2>/dev/null)
        [ -n "$new" ] && [ "$new" != "$pid" ] && [ "$(daemon_pid)" = "$new" ] && break
        sleep 0.1
    done
    status=1
    [ -n "$new" ] && [ "$new" != "$pid" ] && [ "$(daemon_pid)" = "$new" ] && [ ! -e "/proc/$pid" ] && status=0
    check respawn $status "after SIGTERM to $pid, the supervisor started '$(daemon_pid)', and the PID file holds '$new'"
    probe exchange respawn-exchange 0 --signal
    probe poweroff
}

# The operator's start and stop, as the README gives them.
line='::respawn:/sbin/kelvo-supervise'
start() { sed -i "s|^#$line|$line|" /etc/inittab && kill -HUP 1; }
stop() {
    supervisor=$(cat /var/run/kelvo-supervise/supervisor.pid) || return 1
    # init may end the supervisor itself at the HUP, as a line no longer there.
    sed -i "s|^$line|#&|" /etc/inittab && kill -HUP 1 &&
        { kill -TERM -"$supervisor" || [ ! -d "/proc/$supervisor" ]; }
}

# The checks of every init, with that start and stop.
supervision() {
    exec >/dev/ttyS1 2>&1
    pause='' refusal=''
    # shellcheck source=/dev/null # written by busybox_stage.sh
    . "$stage/supervision.env"
    KELVO_START="$stage/busybox_guest.sh start" KELVO_STOP="$stage/busybox_guest.sh stop"
    KELVO_SUPERVISOR='cat /var/run/kelvo-supervise/supervisor.pid 2>/dev/null'
    KELVO_PAUSE=$pause KELVO_PID_FILE=$pid_file KELVO_DAEMON_USER=root KELVO_HAND_START=/sbin/kelvo_ntpdate
    KELVO_SERVER_LOG=$server_log
    export KELVO_START KELVO_STOP KELVO_SUPERVISOR KELVO_PAUSE KELVO_PID_FILE KELVO_DAEMON_USER KELVO_HAND_START \
        KELVO_SERVER_LOG
    "$stage/supervision_checks.sh"
    probe poweroff
}

case $1 in
sysinit) sysinit ;;
supervision) supervision ;;
start) start ;;
stop) stop ;;
*) checks ;;
esac
