#!/bin/sh
# The checks of the daemon's supervision under one init, run where that init
# runs (a guest, or a namespace of the host), as root. One line per check on
# standard output, in the guests' protocol:
#   kelvo-stage: ok ID: detail
#   kelvo-stage: FAILED ID: detail
# POSIX sh, which busybox's sh runs with its applets (cat, sed, grep, kill,
# sleep, id).
#
# The checks, in this order (IDs):
#   boot-before-network  the daemon's exchanges at boot end hard (refused),
#                        and once the server answers the clock is stepped by
#                        its offset within the pause plus 10 s
#   pace                 over that refusal, at most one request per pause,
#                        plus one, as the server saw them
#   cpu                  over it, the daemon and its supervisor use under 1%
#                        of one CPU together
#   least-privilege      the daemon's uid is the user's and its CapEff the
#                        one expected (root where the init runs it as root)
#   second-instance      a second daemon started by hand is refused with
#                        status 255; the running one keeps its PID file
#   kill-9               after a kill -9, a new daemon runs within the pause
#                        plus 10 s, not sooner than the pause, holds the PID
#                        file and exchanges
#   stop                 after the operator's stop no daemon, PID file or
#                        supervisor, for 2 pauses; after start, one daemon
#
# What it needs from the guest, as environment variables:
#   KELVO_START          the operator's start of the service (a command line)
#   KELVO_STOP           the operator's stop
#   KELVO_PAUSE          the pause the init is set to, in seconds
#   KELVO_PID_FILE       the daemon's PID file
#   KELVO_DAEMON_USER    the user the daemon runs as, root where it runs as root
#   KELVO_SUPERVISOR     a command that prints the PIDs of the processes that
#                        supervise the daemon and that the stop ends
#                        (kelvo-supervise, supervise-daemon); it may print
#                        none (runit's runsv stays after sv down: not one)
#   KELVO_CPU_PIDS       a command that prints the PIDs whose CPU time, with
#                        that of their reaped children, is charged with the
#                        daemon's (default: KELVO_SUPERVISOR; runit: runsv)
#   KELVO_HAND_START     a command that starts another daemon by hand, in the
#                        foreground, as root (default: /usr/sbin/kelvo_ntpdate)
#   KELVO_SERVER_LOG     the test server's standard output
#   KELVO_SERVER_OFFSET  how far ahead the server's time is (default 3600 s)
#   KELVO_CLOCK_NOW      a command that prints the clock as the daemon sets
#                        it, in Unix seconds (default: date +%s)
#   KELVO_EXPECT_CAPEFF  the daemon's CapEff as /proc shows it (default
#                        0000000002000000, CAP_SYS_TIME alone)
#   KELVO_CHECKS         the IDs to run, in the order above (default: all)
# For each init, as the README installs it (the pause shortened in its place):
#   sysvinit  KELVO_START='/etc/init.d/kelvo-ntpdate start'
#             KELVO_STOP='/etc/init.d/kelvo-ntpdate stop'
#             KELVO_SUPERVISOR='cat /run/kelvo-ntpdate-supervise/supervisor.pid'
#             KELVO_DAEMON_USER=_kelvo-ntpdate   (RESTART_PAUSE in /etc/default)
#   busybox   KELVO_START='sed -i "s|^#::respawn:/sbin/kelvo-supervise|::respawn:/sbin/kelvo-supervise|" /etc/inittab && kill -HUP 1'
#             KELVO_STOP='sed -i "s|^::respawn:/sbin/kelvo-supervise|#&|" /etc/inittab && kill -HUP 1 &&
#                 kill -TERM -$(cat /var/run/kelvo-supervise/supervisor.pid)'
#             KELVO_SUPERVISOR='cat /var/run/kelvo-supervise/supervisor.pid 2>/dev/null'
#             KELVO_DAEMON_USER=root KELVO_HAND_START=/sbin/kelvo_ntpdate   (-p in the line)
#   OpenRC    KELVO_START='rc-service kelvo-ntpdate start'
#             KELVO_STOP='rc-service kelvo-ntpdate stop'
#             KELVO_SUPERVISOR='cat /run/kelvo-ntpdate-supervise.pid 2>/dev/null'
#             KELVO_DAEMON_USER=_kelvo-ntpdate   (respawn_delay in /etc/conf.d)
#   runit     KELVO_START='sv up kelvo-ntpdate'  KELVO_STOP='sv down kelvo-ntpdate'
#             KELVO_SUPERVISOR=true  KELVO_CPU_PIDS='pidof runsv'
#             KELVO_DAEMON_USER=_kelvo-ntpdate   (KELVO_PAUSE in the folder's conf)
# The test server (tests/test_ntp_server.cpp), started before the init starts
# the daemon, on the daemon's server address and port:
#   test_ntp_server --port PORT --listen ADDRESS --offset 3600 --from-start \
#       --refuse-for R >"$KELVO_SERVER_LOG"
# with R at least 5 pauses, and this program started within the first pause
# of R (at boot): the first three checks read that refusal. Each later wait
# is bounded by the pause plus 10 s, the stop's by 2 pauses plus 20 s.
set -u
pause=${KELVO_PAUSE:?}
pid_file=${KELVO_PID_FILE:?}
user=${KELVO_DAEMON_USER:?}
server_log=${KELVO_SERVER_LOG:?}
offset=${KELVO_SERVER_OFFSET:-3600}
checks=${KELVO_CHECKS:-boot-before-network pace cpu least-privilege second-instance kill-9 stop}
clk_tck=100 # USER_HZ of /proc/PID/stat, 100 on every Linux architecture we build for

report() { # ID STATUS DETAIL
    if [ "$2" = 0 ]; then echo "kelvo-stage: ok $1: $3"; else echo "kelvo-stage: FAILED $1: $3"; fi
}

uptime_s() {
    read -r up _ </proc/uptime
    echo "${up%.*}"
}

clock_now() { eval "${KELVO_CLOCK_NOW:-date +%s}"; }

# The daemons running: the processes called kelvo_ntpdate.
daemon_pids() {
    for comm in /proc/[0-9]*/comm; do
        name=
        { read -r name <"$comm"; } 2>/dev/null || continue
        if [ "$name" = kelvo_ntpdate ]; then
            pid=${comm#/proc/}
            echo "${pid%/comm}"
        fi
    done
}

# shellcheck disable=SC2086 # split into words on purpose
count_words() { set -- $1; echo $#; }

pid_file_pid() {
    held=
    [ -f "$pid_file" ] && read -r held <"$pid_file" 2>/dev/null
    echo "$held"
}

live() { # PIDS: those alive
    for p in $1; do
        [ -d "/proc/$p" ] && echo "$p"
    done
}

# grep -c prints 0 itself when no line matches (and fails): one number always.
log_count() {
    count=$(grep -c "^$1 " "$server_log" 2>/dev/null)
    echo "${count:-0}"
}

# CPU ticks of PIDS and of the daemons, with their reaped children's.
cpu_ticks() {
    total=0
    for p in $(eval "${KELVO_CPU_PIDS:-$KELVO_SUPERVISOR}") $(daemon_pids); do
        stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
        # Past the name in parentheses: field 3 (state) is $1, utime $12.
        # shellcheck disable=SC2086 # split into fields on purpose
        set -- ${stat##*) }
        total=$((total + ${12} + ${13} + ${14} + ${15}))
    done
    echo "$total"
}

# wait_until SECONDS COMMAND: true once COMMAND is, polled each second.
wait_until() {
    limit=$(($(uptime_s) + $1))
    shift
    until eval "$*"; do
        [ "$(uptime_s)" -lt "$limit" ] || return 1
        sleep 1
    done
}

# --- the refusal at boot: boot-before-network, pace, cpu
refusal_seconds() { sed -n 's/^refusing .* for \([0-9]*\) s$/\1/p' "$server_log" | head -n 1; }
answered() { grep -q '^answering ' "$server_log"; }
stepped() { [ $(($(clock_now) - $(uptime_s) - skew)) -ge $((offset - 2)) ]; }

watch_refusal() {
    refusal=$(refusal_seconds)
    skew=$(($(clock_now) - $(uptime_s)))
    cpu_start=$(cpu_ticks) cpu_from=$(uptime_s)
    early=0
    if [ -z "$refusal" ]; then
        early=1 why="the server's log $server_log shows no refusal"
    elif answered; then
        early=1 why="the server answered before the checks began: they start within its refusal"
    elif ! wait_until $((refusal + 10)) answered; then
        early=1 why="the server never said it answers"
    fi
    answered_at=$(uptime_s)
    cpu_used=$(($(cpu_ticks) - cpu_start)) cpu_span=$((answered_at - cpu_from))
    refused=$(log_count refused)
    step_after=-1
    if [ "$early" = 0 ] && wait_until $((pause + 10)) stepped; then
        step_after=$(($(uptime_s) - answered_at))
    fi
}

check_boot_before_network() {
    status=1
    if [ "$early" = 1 ]; then
        detail=$why
    else
        [ "$refused" -ge 2 ] && [ "$step_after" -ge 0 ] && status=0
        if [ "$step_after" -ge 0 ]; then
            detail="stepped by +$offset s $step_after s after the server answered (at most $((pause + 10)))"
        else
            detail="not stepped by +$offset s within $((pause + 10)) s of the server's answer"
        fi
        detail="$refused requests refused in $refusal s (at least 2: started again after a hard end); $detail"
    fi
    report boot-before-network "$status" "$detail"
}

check_pace() {
    status=1
    if [ "$early" = 1 ]; then
        detail=$why
    elif [ "$refusal" -lt $((4 * pause)) ]; then
        detail="a refusal of $refusal s is shorter than 4 pauses of $pause s"
    else
        bound=$((refusal / pause + 1))
        [ "$refused" -le "$bound" ] && status=0
        detail="$refused requests in $refusal s of refusal, at most $bound (one per $pause s pause, plus one)"
    fi
    report pace "$status" "$detail"
}

check_cpu() {
    status=1
    if [ "$early" = 1 ]; then
        detail=$why
    elif [ "$cpu_span" -lt $((2 * pause)) ]; then
        detail="watched for $cpu_span s only, less than 2 pauses"
    else
        # Under 1%: ticks / (clk_tck * span) < 1/100.
        [ $((cpu_used * 100)) -lt $((clk_tck * cpu_span)) ] && status=0
        detail="$cpu_used ticks of $clk_tck a second in $cpu_span s of refusal (under 1%: less than $((clk_tck * cpu_span / 100)))"
    fi
    report cpu "$status" "$detail"
}

# --- the running daemon
one_daemon() {
    running=$(daemon_pids)
    [ "$(count_words "$running")" = 1 ] && [ "$(pid_file_pid)" = "$running" ]
}

status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }

check_least_privilege() {
    status=1
    if ! wait_until 10 one_daemon; then
        report least-privilege 1 "not one daemon holding $pid_file: '$(daemon_pids)'"
        return
    fi
    pid=$running
    uids=$(status_field "$pid" Uid | tr -s '\t ' '  ')
    capeff=$(status_field "$pid" CapEff)
    want_uid=$(id -u "$user" 2>/dev/null)
    expected=${KELVO_EXPECT_CAPEFF:-0000000002000000}
    if [ "$user" = root ]; then
        [ "$uids" = "0 0 0 0" ] && status=0
        detail="the daemon runs as root, as init starts it: Uid $uids, CapEff $capeff"
    else
        [ -n "$want_uid" ] && [ "$want_uid" != 0 ] && [ "$uids" = "$want_uid $want_uid $want_uid $want_uid" ] &&
            [ "$capeff" = "$expected" ] && status=0
        detail="Uid $uids ($user is ${want_uid:-unknown}), CapEff $capeff (expected $expected), CapBnd $(status_field "$pid" CapBnd), NoNewPrivs $(status_field "$pid" NoNewPrivs)"
    fi
    report least-privilege "$status" "$detail"
}

check_second_instance() {
    status=1
    if ! wait_until 10 one_daemon; then
        report second-instance 1 "not one daemon holding $pid_file: '$(daemon_pids)'"
        return
    fi
    pid=$running
    eval "${KELVO_HAND_START:-/usr/sbin/kelvo_ntpdate}" >/dev/null 2>&1 &
    hand=$!
    wait_until 10 "! kill -0 $hand 2>/dev/null"
    kill -9 "$hand" 2>/dev/null
    hand_status=0
    wait "$hand" || hand_status=$?
    # A second daemon that runs on (the shell's child may be a subshell, not
    # the daemon the kill reached) would spoil the later checks.
    for p in $(daemon_pids); do
        [ "$p" = "$pid" ] || kill -9 "$p"
    done
    [ "$hand_status" = 255 ] && [ "$(pid_file_pid)" = "$pid" ] && [ -d "/proc/$pid" ] && status=0
    report second-instance "$status" "a second start by hand ended with status $hand_status (255 expected); $pid_file holds '$(pid_file_pid)', the running daemon was $pid"
}

new_daemon() {
    running=$(daemon_pids)
    [ -n "$running" ] && [ "$running" != "$old" ] && [ "$(count_words "$running")" = 1 ]
}

holds_and_exchanges() {
    [ "$(pid_file_pid)" = "$running" ] && [ "$(log_count request)" -gt "$requests" ]
}

check_kill_9() {
    status=1
    if ! wait_until 10 one_daemon; then
        report kill-9 1 "not one daemon holding $pid_file: '$(daemon_pids)'"
        return
    fi
    old=$running requests=$(log_count request)
    kill -9 "$old"
    killed_at=$(uptime_s)
    if wait_until $((pause + 10)) new_daemon; then
        after=$(($(uptime_s) - killed_at))
        if wait_until $((pause + 10 - after)) holds_and_exchanges && [ "$after" -ge $((pause - 1)) ]; then
            status=0
        fi
        detail="a new daemon $running ran $after s after the kill -9 of $old (the pause is $pause s, at most $((pause + 10))); $pid_file holds '$(pid_file_pid)'; $(($(log_count request) - requests)) requests since"
    else
        detail="no new daemon within $((pause + 10)) s of the kill -9 of $old: '$(daemon_pids)'"
    fi
    report kill-9 "$status" "$detail"
}

nothing_left() {
    [ -z "$(daemon_pids)" ] && [ ! -e "$pid_file" ] && [ -z "$(live "$(eval "$KELVO_SUPERVISOR")")" ]
}

check_stop() {
    status=1 stop_status=0
    eval "$KELVO_STOP" >/dev/null 2>&1 || stop_status=$?
    if [ "$stop_status" != 0 ]; then
        detail="the stop failed with status $stop_status"
    elif ! wait_until 10 nothing_left; then
        detail="after the stop: daemons '$(daemon_pids)', PID file $([ -e "$pid_file" ] && echo there || echo gone), supervisors '$(live "$(eval "$KELVO_SUPERVISOR")")'"
    else
        stopped_at=$(uptime_s)
        while nothing_left && [ $(($(uptime_s) - stopped_at)) -lt $((2 * pause)) ]; do
            sleep 1
        done
        if ! nothing_left; then
            detail="$(($(uptime_s) - stopped_at)) s after the stop: daemons '$(daemon_pids)', PID file $([ -e "$pid_file" ] && echo there || echo gone)"
        else
            eval "$KELVO_START" >/dev/null 2>&1
            if wait_until 10 one_daemon && sleep 2 && one_daemon; then
                status=0
                detail="nothing for $((2 * pause)) s after the stop; after start one daemon, $running, holding $pid_file"
            else
                detail="nothing for $((2 * pause)) s after the stop; after start daemons '$(daemon_pids)', $pid_file holds '$(pid_file_pid)'"
            fi
        fi
    fi
    report stop "$status" "$detail"
}

case " $checks " in
*" boot-before-network "* | *" pace "* | *" cpu "*) watch_refusal ;;
esac
for id in $checks; do
    case $id in
    boot-before-network) check_boot_before_network ;;
    pace) check_pace ;;
    cpu) check_cpu ;;
    least-privilege) check_least_privilege ;;
    second-instance) check_second_instance ;;
    kill-9) check_kill_9 ;;
    stop) check_stop ;;
    *) report "$id" 1 "no such check" ;;
    esac
done
