#!/bin/bash
# Runs inside the i386 virtual machine of scripts/vm_stage.sh, as a service
# started before the test server and the daemon, its output on the second
# serial port (/dev/ttyS1), which nothing else in the guest writes. The boot's
# plan is named on the kernel command line (kelvo.stage=PLAN):
#   main      the boot step, the service, the kernel and the RTC, the next
#             exchange, a server in step and one an hour behind, then the NTP
#             era change of 2036 and 2038-01-19 03:14:08 UTC in the running guest
#   rtc-2036  booted with the RTC just before the era change: the boot step
#   rtc-2038  booted with the RTC just before 2038: the boot step
#   no-sys-time  booted with CAP_SYS_TIME dropped from PID 1's bounding set:
#             the service skipped, then run by a drop-in to a refused step and
#             an exchange under strace, each kind of end and the restart
#             rules, the upgrade and the purge
#   sysvinit  booted with sysvinit as PID 1, from an init script ordered
#             before the package's: the test server started here, then the
#             boot step, the init script's start at boot (as the guest's
#             record of it tells) and its actions, the daemon's privileges,
#             and the purge
#   sysvinit-supervision  the same root, the test server refusing the port at
#             boot: the checks of scripts/supervision_checks.sh, the init
#             script's supervisor paused for supervision_pause_s
# Each check is one line, "kelvo-stage: ok ID: ..." or "kelvo-stage: FAILED ID: ...".
#
# This shell, like the guest's systemd and journald, has a 32-bit time_t: it
# runs only before 2038. What comes after is judged by guest_probe alone,
# built with a 64-bit time_t, which also powers the guest off.
set -u
dir=/opt/kelvo-stage
unit=kelvo-ntpdate.service
server_env=/etc/kelvo-stage/server.env
server_log=/var/log/stage-ntp-server.log
before=/run/kelvo-stage-before
plan_file=/run/kelvo-stage-plan
era_2036=2085978496
y2038=2147483648
probe() { "$dir/guest_probe" "$@"; }
check() {
    local id=$1 status=$2
    shift 2
    if [ "$status" = 0 ]; then echo "kelvo-stage: ok $id: $*"; else echo "kelvo-stage: FAILED $id: $*"; fi
}
prop() { systemctl show --property="$2" --value "$1"; }
pid_file=/run/kelvo-ntpdate/kelvo_ntpdate.pid
daemon_user=_kelvo-ntpdate
init_script=/etc/init.d/kelvo-ntpdate

# serve_with OFFSET: the test server restarted, serving the clock as it is
# now plus OFFSET seconds.
serve_with() {
    sed -i "s/^SERVER_OFFSET=.*/SERVER_OFFSET=$1/" "$server_env"
    systemctl restart stage-ntp-server.service
}

check_target() {
    local machine class elf_machine time64 status=0
    machine=$(uname -m)
    # e_ident[EI_CLASS] 1 is ELFCLASS32; e_machine 3 is EM_386.
    class=$(od -An -tu1 -j4 -N1 /usr/sbin/kelvo_ntpdate | tr -d ' ')
    elf_machine=$(od -An -tu2 -j18 -N2 /usr/sbin/kelvo_ntpdate | tr -d ' ')
    time64=$(nm -D --undefined-only /usr/sbin/kelvo_ntpdate | awk '/ __(settimeofday|clock_gettime|time)64/ { print $2 }' |
        sort | paste -sd' ')
    [ "$machine" = i686 ] && [ "$class" = 1 ] && [ "$elf_machine" = 3 ] && [ -n "$time64" ] || status=1
    check target $status "the guest is $machine ($(uname -r)); /usr/sbin/kelvo_ntpdate of $(dpkg-query -W -f '${Package} ${Version} ${Architecture}' kelvo-ntpdate) is ELF class $class (32-bit), machine $elf_machine (EM_386), and calls ${time64:-no 64-bit time function}"
}

check_service() {
    local type state sub restarts start_us active_us sync_us reply_us fragment errors sync_after status=0
    for _ in $(seq 60); do [ "$(prop $unit ActiveState)" = active ] && break; sleep 1; done
    type=$(prop $unit Type) state=$(prop $unit ActiveState) sub=$(prop $unit SubState)
    restarts=$(prop $unit NRestarts) fragment=$(prop $unit FragmentPath)
    start_us=$(prop $unit ExecMainStartTimestampMonotonic)
    active_us=$(prop $unit ActiveEnterTimestampMonotonic)
    sync_us=$(prop time-sync.target ActiveEnterTimestampMonotonic)
    reply_us=$(awk '$1 == "reply" { print $3; exit }' "$server_log")
    errors=$(journalctl --no-pager -o cat -u $unit | grep -c '^kelvo_ntpdate:')
    # systemd's own view of the order: the target waits for the service.
    sync_after=$(prop time-sync.target After)
    [ "$type" = notify ] && [ "$state" = active ] && [ "$sub" = running ] && [ "$restarts" = 0 ] &&
        dpkg -S "$fragment" >/dev/null 2>&1 && [ "$errors" = 0 ] && [[ " $sync_after " == *" $unit "* ]] &&
        [ -n "$reply_us" ] && ((start_us < reply_us && reply_us <= active_us && active_us <= sync_us)) || status=1
    check service $status "$unit ($fragment, from the package) is $state/$sub, Type=$type, restarts $restarts, $errors error line(s), time-sync.target after it: $([[ " $sync_after " == *" $unit "* ]] && echo yes || echo no); from its start: first reply +$(((reply_us - start_us) / 1000)) ms, READY +$(((active_us - start_us) / 1000)) ms, time-sync.target +$(((sync_us - start_us) / 1000)) ms"
}

check_timedatectl() {
    local synced ntp status=0
    synced=$(timedatectl show --property=NTPSynchronized --value 2>&1)
    ntp=$(timedatectl show --property=NTP --value 2>&1)
    [ "$synced" = yes ] || status=1
    check timedatectl $status "timedatectl: System clock synchronized: $synced, NTP service active: $ntp"
}

# set_before MOMENT: the clock set half a minute before MOMENT, and a server
# an hour ahead of it.
set_before() {
    probe set-clock $(($1 - 30)) && serve_with 3600
}

main_plan() {
    check_target
    probe exchange boot-step 3600 --before "$before"
    check_service
    probe kernel kernel-sync
    probe rtc rtc
    check_timedatectl
    probe exchange next-exchange 0
    serve_with 0
    probe exchange server-in-step 0 --signal
    serve_with -3600
    probe exchange server-behind -3600 --signal
    set_before $era_2036
    probe exchange 2036-running 3600 --signal --moment $era_2036
    probe exchange 2036-running-next 0 --moment $era_2036
    set_before $y2038
    write_plan 2038-running --signal $y2038
    exec "$dir/guest_probe" run "$plan_file"
}

# --- the systemd guest without CAP_SYS_TIME
# PID 1, systemd, started by setpriv with CAP_SYS_TIME dropped from its
# bounding set (init= on the kernel command line), so nothing in the guest
# has it: the enabled service must be skipped. With its condition
# reset by a drop-in the daemon runs and meets the refusal at the clock call;
# then each kind of end and the restart rules of the packaged unit, with a
# shorter RestartSec, and the package's upgrade and purge under systemd.

# The drop-in's RestartSec: short, yet long enough to see the wait for the
# restart under a loaded emulation.
restart_sec=10
clock_refused="kelvo_ntpdate: cannot set the clock: Operation not permitted"
# What a call refused by the filter reports, with the drop-in's EDOM.
filter_refused="Numerical argument out of domain"
dropin=/run/systemd/system/$unit.d/stage.conf
strace_log=/run/kelvo-stage-strace.log

lacks_cap_sys_time() { [[ $1 =~ ^[0-9a-f]{16}$ ]] && ! (((16#$1 >> 25) & 1)); }
journal() { journalctl --no-pager -o cat -u $unit; }
journal_count() { journal | grep -cxF -- "$1"; }
# wait_for SECONDS COMMAND...: COMMAND every 0.2 s until it succeeds.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}
is_state() { [ "$(prop $unit ActiveState)" = "$1" ]; }
in_auto_restart() { [ "$(prop $unit SubState)" = auto-restart ]; }
main_pid_is_new() {
    local p
    p=$(prop $unit MainPID)
    [ "$p" != 0 ] && [ "$p" != "$1" ] && is_state active
}
pid_file_holds_main_pid() { [ "$(cat "$pid_file" 2>/dev/null)" = "$(prop $unit MainPID)" ]; }
refused_start_ended() { is_state failed || in_auto_restart; }
more_refused_steps() { [ "$(journal_count "$clock_refused")" -gt "$1" ]; }
traced() { awk '/^TracerPid:/ { exit !($2 != 0) }' "/proc/$1/status" 2>/dev/null; }
# The main PID of the service, started first if it is not running: each check
# below begins from a running daemon, whatever the one before it left.
running_main_pid() {
    if ! is_state active; then
        systemctl reset-failed $unit 2>/dev/null
        timeout 120 systemctl start $unit
    fi
    prop $unit MainPID
}

check_pid1_bounding() {
    local bounding comm status=0
    bounding=$(awk '/^CapBnd:/ { print $2 }' /proc/1/status)
    comm=$(cat /proc/1/comm)
    [ "$comm" = systemd ] && lacks_cap_sys_time "$bounding" || status=1
    check pid1-bounding $status "PID 1 ($comm) has CapBnd $bounding: CAP_SYS_TIME $(lacks_cap_sys_time "$bounding" && echo absent || echo present); kernel command line: $(grep -o 'init=.*' /proc/cmdline || echo 'no init=')"
}

# Enabled, tried at boot, and skipped: not failed, and the daemon never ran;
# a start by hand is skipped the same way, and succeeds.
check_skipped() {
    local enabled tried result state outcome ran condition started=0 status=0
    timeout 300 systemctl is-system-running --wait >/dev/null
    enabled=$(systemctl is-enabled $unit 2>&1)
    timeout 60 systemctl start $unit || started=$?
    tried=$(prop $unit ConditionTimestampMonotonic)
    result=$(prop $unit ConditionResult) state=$(prop $unit ActiveState) outcome=$(prop $unit Result)
    ran=$(prop $unit ExecMainStartTimestampMonotonic)
    condition=$(systemctl status --no-pager $unit | grep -A1 'Condition:' | tr -s ' \n' ' ')
    [ "$enabled" = enabled ] && [ "${tried:-0}" -gt 0 ] && [ "$started" = 0 ] && [ "$result" = no ] && [ "$state" = inactive ] &&
        [ "$outcome" = success ] && [ "$ran" = 0 ] &&
        [[ $condition == *'ConditionCapability=CAP_SYS_TIME was not met'* ]] || status=1
    check skipped $status "$unit is $enabled; tried at boot, then started by hand (status $started), its condition last checked at +${tried:-0} us and met: $result; $state, result $outcome, main process started at ${ran:-?} us; status:${condition:- no condition}"
}

# The drop-in: the condition reset, so that the daemon runs here, where
# nothing grants CAP_SYS_TIME; AmbientCapabilities=CAP_SYS_TIME stays, since
# systemd leaves out of it what the bounding set lacks. A call refused by the
# filter fails with EDOM, which tells it apart from the EPERM that the missing
# capability gives.
start_without_condition() {
    mkdir -p "${dropin%/*}"
    printf '%s\n' '[Unit]' 'ConditionCapability=' '' '[Service]' 'SystemCallErrorNumber=EDOM' \
        "RestartSec=$restart_sec" >"$dropin"
    # A second address for the server's name: the resolver sorts several
    # (over netlink) before the daemon takes the first, 127.0.0.1.
    local name
    name=$(awk '$1 == "127.0.0.1" && $2 != "localhost" { print $2; exit }' /etc/hosts)
    echo "127.0.0.2 $name" >>/etc/hosts
    systemctl daemon-reload
    timeout 120 systemctl start $unit
}

check_no_capability() {
    local pid uid set value sets='' dropins status=0
    pid=$(prop $unit MainPID)
    dropins=$(prop $unit DropInPaths)
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    for set in CapPrm CapEff CapBnd CapAmb; do
        value=$(awk -v set="$set:" '$1 == set { print $2 }' "/proc/$pid/status" 2>/dev/null)
        sets="$sets $set $value"
        lacks_cap_sys_time "$value" || status=1
    done
    [ -n "$dropins" ] && [ "$pid" != 0 ] && [[ $uid =~ ^[1-9][0-9]*$ ]] || status=1
    check no-capability $status "with the drop-in ($dropins), the daemon (PID $pid) runs as uid ${uid:-none},$sets: CAP_SYS_TIME in none"
}

check_refused_step() {
    local refused filtered status=0
    wait_for 30 more_refused_steps 0 || status=1
    refused=$(journal_count "$clock_refused")
    filtered=$(journal | grep -F "$filter_refused" | head -n 1)
    [ "${refused:-0}" -ge 1 ] && [ -z "$filtered" ] || status=1
    check refused-step $status "the step was tried: '$clock_refused' $refused time(s), refused by the missing capability; by the filter (EDOM): ${filtered:-never}"
}

# A second exchange, woken by SIGUSR1, under strace: the clock call refused
# with EPERM (clock_settime64 with the 64-bit time_t of i386), the resolver's
# netlink socket, the connect to the first address.
check_strace() {
    local pid tracer before status=0
    pid=$(prop $unit MainPID)
    strace -f -qq -o "$strace_log" -e trace=socket,connect,settimeofday,clock_settime,clock_settime64 -p "$pid" &
    tracer=$!
    wait_for 20 traced "$pid" || status=1
    before=$(journal_count "$clock_refused")
    systemctl kill --kill-whom=main --signal=SIGUSR1 $unit
    wait_for 60 more_refused_steps "$before" || status=1
    kill -INT "$tracer"
    wait "$tracer"
    sed 's/^/kelvo-stage: info: strace: /' "$strace_log"
    grep -qE '^[0-9]+ +(settimeofday|clock_settime|clock_settime64)\(.*\) = -1 EPERM' "$strace_log" &&
        grep -qE '^[0-9]+ +socket\(AF_NETLINK, .*\) = [0-9]+$' "$strace_log" &&
        grep -qE 'connect\([0-9]+, \{sa_family=AF_INET, sin_port=htons\(123\), sin_addr=inet_addr\("127\.0\.0\.1"\)\}, 16\) = 0' "$strace_log" &&
        [ "$(prop $unit MainPID)" = "$pid" ] && is_state active || status=1
    check strace $status "the exchange of PID $pid under strace: clock call '$(grep -oE '(settimeofday|clock_settime|clock_settime64)\(.*' "$strace_log" | head -n 1)', netlink socket $(grep -qE 'socket\(AF_NETLINK, .*\) = [0-9]+$' "$strace_log" && echo opened || echo 'not opened'), connect to 127.0.0.1:123 $(grep -q 'inet_addr("127.0.0.1")}, 16) = 0' "$strace_log" && echo made || echo 'not made'); the daemon goes on: $(prop $unit ActiveState) as PID $(prop $unit MainPID)"
}

# A stop: a success (status 1), the PID file gone, its folder kept
# (RuntimeDirectoryPreserve=yes), which the refused start below needs.
check_unit_stop() {
    local pid held status=0
    pid=$(running_main_pid)
    held=$(cat "$pid_file" 2>/dev/null)
    systemctl stop $unit || status=1
    [ "$held" = "$pid" ] && is_state inactive && [ "$(prop $unit Result)" = success ] &&
        [ "$(prop $unit ExecMainStatus)" = 1 ] && [ ! -e "$pid_file" ] && [ -d "${pid_file%/*}" ] || status=1
    check stop $status "systemctl stop of PID $pid (its PID file held ${held:-nothing}): $(prop $unit ActiveState), result $(prop $unit Result), status $(prop $unit ExecMainStatus); PID file $([ -e "$pid_file" ] && echo left || echo gone), ${pid_file%/*} $([ -d "${pid_file%/*}" ] && echo kept || echo gone)"
}

# ended_without_pid_file: in the wait for the restart, with no PID file
# left: the unit's ExecStopPost removes it after an end by a signal, the
# daemon itself after a hard failure.
ended_without_pid_file() {
    local status=0
    wait_for 30 in_auto_restart || status=1
    [ ! -e "$pid_file" ] || status=1
    echo "$(prop $unit SubState), PID file $([ -e "$pid_file" ] && echo left || echo gone)"
    return $status
}

# restarted_after ID END_TEXT PID RESTARTS_BEFORE END_STATUS: the end as
# expected (END_STATUS 0), the auto-restart waited for, and the new daemon
# after RestartSec holding the PID file.
restarted_after() {
    local id=$1 what=$2 pid=$3 restarts=$4 status=$5 exit_us gap_us=0
    exit_us=$(prop $unit ExecMainExitTimestampMonotonic)
    wait_for 60 main_pid_is_new "$pid" || status=1
    [ "${exit_us:-0}" -gt 0 ] && gap_us=$(($(prop $unit ExecMainStartTimestampMonotonic) - exit_us))
    ((gap_us >= restart_sec * 1000000)) && [ "$(prop $unit NRestarts)" = $((restarts + 1)) ] || status=1
    wait_for 20 pid_file_holds_main_pid || status=1
    check "$id" "$status" "$what; restarted $((gap_us / 1000)) ms later (RestartSec=$restart_sec) as PID $(prop $unit MainPID), restarts $restarts -> $(prop $unit NRestarts), the PID file holds $(cat "$pid_file" 2>/dev/null || echo nothing)"
}

check_unit_kill9() {
    local pid restarts ended end=0
    pid=$(running_main_pid)
    restarts=$(prop $unit NRestarts)
    kill -KILL "$pid"
    ended=$(ended_without_pid_file) || end=1
    ended="kill -9 of PID $pid: $ended (ExecStopPost), result $(prop $unit Result)"
    [ "$(prop $unit Result)" = signal ] || end=1
    restarted_after kill-9 "$ended" "$pid" "$restarts" $end
}

# SIGHUP is a clean end to systemd; RestartForceExitStatus= restarts it.
check_unit_sighup() {
    local pid restarts ended end=0
    pid=$(running_main_pid)
    restarts=$(prop $unit NRestarts)
    kill -HUP "$pid"
    ended=$(ended_without_pid_file) || end=1
    ended="SIGHUP to PID $pid: $ended (ExecStopPost), code $(prop $unit ExecMainCode) (2: killed), status $(prop $unit ExecMainStatus)"
    [ "$(prop $unit ExecMainCode)" = 2 ] && [ "$(prop $unit ExecMainStatus)" = 1 ] || end=1
    restarted_after sighup "$ended" "$pid" "$restarts" $end
}

# A receive refused (the server stopped): status 2, retried.
check_hard_failure() {
    local pid restarts ended failure end=0
    pid=$(running_main_pid)
    restarts=$(prop $unit NRestarts)
    systemctl stop stage-ntp-server.service
    systemctl kill --kill-whom=main --signal=SIGUSR1 $unit
    ended=$(ended_without_pid_file) || end=1
    failure=$(journal | grep -F 'Connection refused' | tail -n 1)
    ended="with the server stopped, '${failure:-no Connection refused line}', code $(prop $unit ExecMainCode) (1: exited), status $(prop $unit ExecMainStatus), $ended (the daemon's own)"
    [ "$(prop $unit ExecMainCode)" = 1 ] && [ "$(prop $unit ExecMainStatus)" = 2 ] && [ -n "$failure" ] || end=1
    systemctl start stage-ntp-server.service
    restarted_after hard-failure "$ended" "$pid" "$restarts" $end
}

# A start refused by the PID file of an instance started outside the unit
# (status 255): not retried, and the file kept for a second start, refused
# the same way.
check_refused_start() {
    local try started status=0 seen=''
    systemctl stop $unit
    mkdir -p "${pid_file%/*}" && echo 1 >"$pid_file"
    for try in 1 2; do
        systemctl start --no-block $unit
        wait_for 60 refused_start_ended || status=1
        in_auto_restart && status=1
        is_state failed && [ "$(prop $unit ExecMainStatus)" = 255 ] && [ "$(cat "$pid_file" 2>/dev/null)" = 1 ] || status=1
        seen="$seen start $try: $(prop $unit ActiveState)/$(prop $unit SubState), status $(prop $unit ExecMainStatus), PID file $(cat "$pid_file" 2>/dev/null || echo gone);"
        [ "$try" = 2 ] || systemctl reset-failed $unit
    done
    started=$(prop $unit ExecMainStartTimestampMonotonic)
    sleep $((restart_sec + 3))
    is_state failed && [ "${started:-0}" -gt 0 ] && [ "$(prop $unit ExecMainStartTimestampMonotonic)" = "$started" ] &&
        [ "$(cat "$pid_file" 2>/dev/null)" = 1 ] || status=1
    check refused-start $status "another instance's PID file in ${pid_file%/*}:$seen $((restart_sec + 3)) s later $(prop $unit ActiveState), $([ "$(prop $unit ExecMainStartTimestampMonotonic)" = "$started" ] && echo 'not retried' || echo retried), PID file $(cat "$pid_file" 2>/dev/null || echo gone)"
    rm -f "$pid_file"
    systemctl reset-failed $unit
}

# apt works offline here: the package's own file, reinstalled over itself.
check_upgrade() {
    local pid log status=0
    pid=$(running_main_pid)
    log=$(apt-get install -y -q --reinstall "$dir"/kelvo-ntpdate_*.deb 2>&1) || status=1
    wait_for 60 main_pid_is_new "$pid" && [ "$(systemctl is-enabled $unit 2>&1)" = enabled ] || status=1
    [ "$status" = 0 ] || printf '%s\n' "$log" | sed 's/^/kelvo-stage: info: apt-get: /' | tail -n 15
    check upgrade $status "apt-get install --reinstall of the running package: PID $pid before, $(prop $unit MainPID) after, $(prop $unit ActiveState), $(systemctl is-enabled $unit 2>&1)"
}

check_unit_purge() {
    local log left state status=0
    rm -rf "${dropin%/*}"
    systemctl daemon-reload
    log=$(apt-get purge -y -q kelvo-ntpdate 2>&1) || status=1
    state=$(dpkg-query -W -f '${db:Status-Abbrev}' kelvo-ntpdate 2>/dev/null || echo 'not known')
    left=$({
        find / -xdev -name '*kelvo*' ! -path '*kelvo-stage*'
        find /run /tmp /var/tmp -name '*kelvo*' ! -path '*kelvo-stage*'
    } 2>/dev/null | sort -u | paste -sd' ')
    [ "$(prop $unit LoadState)" = not-found ] && ! systemctl is-enabled --quiet $unit 2>/dev/null &&
        [ "$state" = 'not known' ] && [ -z "$left" ] || status=1
    [ "$status" = 0 ] || printf '%s\n' "$log" | sed 's/^/kelvo-stage: info: apt-get: /' | tail -n 15
    check purge $status "apt-get purge kelvo-ntpdate: $unit $(prop $unit LoadState), $(systemctl is-enabled $unit 2>/dev/null || echo 'not enabled'), package state: $state; files named *kelvo* left: ${left:-none}"
}

no_sys_time_plan() {
    check_pid1_bounding
    check_skipped
    start_without_condition
    check_no_capability
    check_refused_step
    check_strace
    check_unit_stop
    check_unit_kill9
    check_unit_sighup
    check_hard_failure
    check_refused_start
    check_upgrade
    check_unit_purge
    probe poweroff
}

# --- the sysvinit guest

# The daemons that run, one PID a line: the processes named kelvo_ntpdate,
# less the children of a name lookup, whose parent is one too.
daemon_pids() {
    local p parent
    for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = kelvo_ntpdate ] || continue
        parent=$(awk '/^PPid:/ { print $2 }' "$p/status" 2>/dev/null)
        [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = kelvo_ntpdate ] && continue
        echo "${p#/proc/}"
    done
}
daemons() { daemon_pids | paste -sd' '; }
# The one daemon's PID, once the PID file names a live one, within 60 s: a
# loaded host's emulation is slow to start one.
wait_daemon() {
    local pid
    for _ in $(seq 300); do
        pid=$(cat "$pid_file" 2>/dev/null)
        [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kelvo_ntpdate ] && { echo "$pid"; return 0; }
        sleep 0.2
    done
    return 1
}
# gone PID: within 30 s the process is no more (a stop may wait 15 s before
# its KILL).
gone() {
    for _ in $(seq 150); do
        [ -d "/proc/$1" ] || return 0
        sleep 0.2
    done
    return 1
}
# act ACTION: `service kelvo-ntpdate ACTION`; sets out and rc.
act() {
    rc=0
    out=$(service kelvo-ntpdate "$1" 2>&1) || rc=$?
    out=$(printf '%s' "$out" | tr '\n' ' ')
}

# The server listens on the address of server.env alone: a reply it logs
# there was an exchange over that family.
check_server_address() {
    local address replies status=0
    address=$(sed -n 's/^SERVER_ADDRESS=//p' "$server_env")
    replies=$(awk -v a="$address" '$1 == "reply" && $2 == a' "$server_log" | wc -l)
    [ "$replies" -ge 1 ] || status=1
    check server-address $status "the server on $address alone answered the daemon $replies time(s)"
}

check_pid1() {
    local owner status=0
    owner=$(dpkg-query -S /sbin/init 2>/dev/null | cut -d: -f1)
    [ /proc/1/exe -ef /sbin/init ] && [ "$owner" = sysvinit-core ] && [ "$(cat /proc/1/comm)" = init ] &&
        ! dpkg-query -W -f '${db:Status-Abbrev}' systemd-sysv 2>/dev/null | grep -q '^ii' && [ ! -d /run/systemd/system ] ||
        status=1
    check pid1 $status "PID 1 is $(readlink /proc/1/exe) ($(cat /proc/1/comm)), /sbin/init of ${owner:-no package} $(dpkg-query -W -f '${Version}' sysvinit-core 2>/dev/null); systemd-sysv $(dpkg-query -W -f '${db:Status-Status}' systemd-sysv 2>/dev/null || echo unknown); /run/systemd/system $([ -d /run/systemd/system ] && echo exists || echo absent)"
}

# Started at boot by init's rc through the package's rc2.d link: the
# daemon's environment is the one init gives rc (RUNLEVEL, PREVLEVEL), which
# `service` does not pass on.
check_boot_start() {
    local pid link target level prev status=0
    pid=$(wait_daemon)
    link=$(ls /etc/rc2.d/S*kelvo-ntpdate 2>/dev/null)
    target=$(readlink "$link" 2>/dev/null)
    level=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^RUNLEVEL=//p')
    prev=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^PREVLEVEL=//p')
    [ -n "$pid" ] && [ "$target" = ../init.d/kelvo-ntpdate ] && [ "$level" = 2 ] && [ "$prev" = N ] &&
        [ "$(daemons)" = "$pid" ] || status=1
    check boot-start $status "the daemon (PID ${pid:-none}; running: $(daemons)) was started at boot through ${link:-no rc2.d link} -> ${target:-nothing}, by init's rc (RUNLEVEL=$level, PREVLEVEL=$prev); runlevel $(runlevel)"
}

# What the package's init script did when init's rc ran it at boot, as the
# guest recorded it (the hook vm_stage.sh puts in /lib/lsb/init-functions.d):
# its exit status and all it printed, whatever else rc printed beside it,
# within 2 minutes of the boot step.
boot_rc_record=/run/kelvo-stage-boot-rc
check_boot_rc() {
    local rc_status='' output last status=0
    for _ in $(seq 600); do
        rc_status=$(cat "$boot_rc_record/status" 2>/dev/null) && [ -n "$rc_status" ] && break
        sleep 0.2
    done
    output=$(cat "$boot_rc_record/output" 2>/dev/null)
    last=$(printf '%s\n' "$output" | tail -n 1)
    [ "$rc_status" = 0 ] && [[ $last == *': kelvo-ntpdate.' ]] && ! grep -qi fail <<<"$output" || status=1
    check boot-rc $status "at boot, /etc/init.d/kelvo-ntpdate start ended with status ${rc_status:-none recorded} and said '$(printf '%s' "$output" | tr '\n' ' ')'"
}

check_status() {
    local status=0
    act status
    [ "$rc" = 0 ] && [[ $out == *"is running"* ]] || status=1
    check status $status "service kelvo-ntpdate status: status $rc, '$out'"
}

# Its user, no group but its own, CAP_SYS_TIME (bit 25) alone in every set
# it keeps, and no new privileges.
check_privileges() {
    local pid uids gids caps nnp groups uid status=0
    pid=$(wait_daemon)
    uid=$(id -u "$daemon_user" 2>/dev/null)
    uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
    gids=$(awk '/^Gid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
    groups=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$pid/status" | tr -d ' ')
    caps=$(awk '/^Cap(Inh|Prm|Eff|Bnd|Amb):/ { printf "%s %s ", $1, $2 }' "/proc/$pid/status")
    nnp=$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$pid/status")
    [ -n "$uid" ] && [ "$uid" != 0 ] && [ "$uids" = "$uid $uid $uid $uid" ] && [ -z "$groups" ] && [ "$nnp" = 1 ] &&
        [ "$caps" = "CapInh: 0000000002000000 CapPrm: 0000000002000000 CapEff: 0000000002000000 CapBnd: 0000000002000000 CapAmb: 0000000002000000 " ] ||
        status=1
    check privileges $status "the daemon (PID $pid) runs as $daemon_user (uid ${uid:-none}; Uid $uids, Gid $gids, groups '${groups}'), ${caps}NoNewPrivs $nnp: CAP_SYS_TIME alone"
}

check_stop() {
    local pid status=0
    pid=$(wait_daemon)
    act stop
    [ -n "$pid" ] && gone "$pid" && [ "$rc" = 0 ] && [ ! -e "$pid_file" ] && [ -z "$(daemons)" ] || status=1
    check stop $status "service kelvo-ntpdate stop: status $rc, '$out'; PID ${pid:-none} $([ -n "$pid" ] && [ -d "/proc/$pid" ] && echo runs || echo gone), PID file $([ -e "$pid_file" ] && echo left || echo gone), daemons running: $(daemons)"
}

# From no daemon, after the stop.
check_start() {
    local before pid status=0
    before=$(daemons)
    act start
    pid=$(wait_daemon)
    [ -z "$before" ] && [ "$rc" = 0 ] && [ -n "$pid" ] && [ "$(daemons)" = "$pid" ] &&
        [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$(id -u "$daemon_user")" ] || status=1
    check start $status "with no daemon running (${before:-none}), service kelvo-ntpdate start: status $rc, '$out'; the daemon runs as PID ${pid:-none} of $daemon_user; daemons running: $(daemons)"
}

check_start_again() {
    local before after status=0
    before=$(wait_daemon)
    act start
    sleep 2
    after=$(wait_daemon)
    [ "$rc" = 0 ] && [ -n "$before" ] && [ "$after" = "$before" ] && [ "$(daemons)" = "$before" ] || status=1
    check start-again $status "a second service kelvo-ntpdate start: status $rc, '$out'; PID $before before, $after after; daemons running: $(daemons)"
}

check_restart() {
    local before after status=0
    before=$(wait_daemon)
    act restart
    after=$(wait_daemon)
    [ "$rc" = 0 ] && [ -n "$after" ] && [ "$after" != "$before" ] && gone "$before" && [ "$(daemons)" = "$after" ] ||
        status=1
    check restart $status "service kelvo-ntpdate restart: status $rc, '$out'; PID $before before, ${after:-none} after; daemons running: $(daemons)"
}

# A kill -9 leaves the PID file, naming no daemon now; the supervisor
# removes it and waits out the pause, which status tells.
check_kill9() {
    local before after left status=0
    before=$(wait_daemon)
    kill -KILL "$before"
    gone "$before"
    # Up to 30 s, for a loaded emulation; the file is judged once, after.
    for _ in $(seq 150); do [ -e "$pid_file" ] || break; sleep 0.2; done
    left="gone, removed by the supervisor"
    [ ! -e "$pid_file" ] || left="left, naming $(cat "$pid_file" 2>/dev/null)"
    act status
    [ "$rc" = 1 ] && [[ $out == *"not running"*"signal KILL"*"starts again"* ]] && [[ $left == gone* ]] || status=1
    check stale-status $status "after kill -9 of PID $before, its PID file $left: service kelvo-ntpdate status: status $rc, '$out'"
    status=0
    act start
    after=$(wait_daemon)
    [ "$rc" = 0 ] && [ -n "$after" ] && [ "$after" != "$before" ] && [ "$(daemons)" = "$after" ] || status=1
    check kill-9 $status "then service kelvo-ntpdate start: status $rc, '$out'; the daemon runs as PID ${after:-none}; daemons running: $(daemons)"
}

# apt works offline here: a purge downloads nothing.
check_purge() {
    local pid log links state status=0
    pid=$(wait_daemon)
    log=$(apt-get purge -y -q kelvo-ntpdate 2>&1) || status=1
    [ -z "$pid" ] || gone "$pid" || status=1
    links=$(find /etc/rc[0-6S].d -name '*kelvo-ntpdate' 2>/dev/null | paste -sd' ')
    state=$(dpkg-query -W -f '${db:Status-Abbrev}' kelvo-ntpdate 2>/dev/null || echo 'not known')
    [ ! -e "$init_script" ] && [ -z "$links" ] && [ -z "$(daemons)" ] && ! getent passwd "$daemon_user" >/dev/null &&
        ! getent group "$daemon_user" >/dev/null &&
        [ ! -e /run/kelvo-ntpdate ] && [ ! -e /etc/insserv.conf.d/kelvo-ntpdate ] && [ "$state" = 'not known' ] ||
        status=1
    [ "$status" = 0 ] || printf '%s\n' "$log" | sed 's/^/kelvo-stage: info: apt-get: /' | tail -n 15
    check purge $status "apt-get purge kelvo-ntpdate: $init_script $([ -e "$init_script" ] && echo left || echo gone), rc?.d links: ${links:-none}, daemons running: $(daemons), user and group $daemon_user $(getent passwd "$daemon_user" >/dev/null && echo left || echo gone) and $(getent group "$daemon_user" >/dev/null && echo left || echo gone), /run/kelvo-ntpdate $([ -e /run/kelvo-ntpdate ] && echo left || echo gone), package state: $state"
}

# The pause of the sysvinit-supervision boot, and the server's refusal from
# its start at boot: five pauses and some, so that the checks see at least
# four whole ones.
supervision_pause_s=8
supervision_refusal_s=$((5 * supervision_pause_s + 4))

# The checks of every init, with the init script's own start and stop.
supervision_plan() {
    KELVO_START="$init_script start" KELVO_STOP="$init_script stop" KELVO_PAUSE=$supervision_pause_s \
        KELVO_SUPERVISOR='cat /run/kelvo-ntpdate-supervise/supervisor.pid 2>/dev/null' \
        KELVO_PID_FILE=$pid_file KELVO_DAEMON_USER=$daemon_user KELVO_SERVER_LOG=$server_log \
        "$dir/supervision_checks.sh"
    probe poweroff
}

sysvinit_plan() {
    probe exchange boot-step 3600 --before "$before"
    check_server_address
    check_pid1
    check_boot_start
    check_boot_rc
    probe kernel kernel-sync
    check_status
    check_privileges
    check_stop
    check_start
    check_start_again
    check_restart
    check_kill9
    check_purge
    probe poweroff
}

# write_plan ID SIGNAL MOMENT: the plan of guest_probe for a step across
# MOMENT, then an exchange on the daemon's own schedule past it, then the
# power-off. SIGNAL is --signal for a step now, or --before FILE for the
# boot's first exchange.
write_plan() {
    printf '%s\n' "exchange $1 3600 $2 --moment $3" "exchange $1-next 0 --moment $3" system poweroff \
        >"$plan_file"
}

plan=$(sed -n 's/.*kelvo\.stage=\([a-z0-9-]*\).*/\1/p' /proc/cmdline)
echo "kelvo-stage: info: plan $plan"
# Before the test server starts: it counts its time from there.
probe record "$before"
# The service is Type=forking: the daemon starts once the plan runs, so that
# a judge built with a 64-bit time_t is there before the clock passes 2038.
case $plan in
main) main_plan </dev/null & ;;
no-sys-time) no_sys_time_plan </dev/null & ;;
rtc-2036)
    write_plan 2036-boot "--before $before" $era_2036
    "$dir/guest_probe" run "$plan_file" </dev/null &
    ;;
rtc-2038)
    write_plan 2038-boot "--before $before" $y2038
    "$dir/guest_probe" run "$plan_file" </dev/null &
    ;;
sysvinit)
    # No unit starts the test server here: it is this script's, and binds
    # before the package's init script runs.
    # shellcheck source=/dev/null # written by vm_stage.sh
    . "$server_env"
    "$dir/test_ntp_server" --port 123 --listen "$SERVER_ADDRESS" --offset "$SERVER_OFFSET" --from-start --fork \
        >>"$server_log" 2>&1 || echo "kelvo-stage: FAILED server: the test server did not start"
    sysvinit_plan </dev/null &
    ;;
sysvinit-supervision)
    # Before the package's init script starts (this one is ordered before
    # it): the pause as shipped, shortened; the server refusing at first.
    if grep -qx 'RESTART_PAUSE=60' /etc/default/kelvo-ntpdate; then
        sed -i "s/^RESTART_PAUSE=.*/RESTART_PAUSE=$supervision_pause_s/" /etc/default/kelvo-ntpdate
    else
        echo "kelvo-stage: FAILED pause: /etc/default/kelvo-ntpdate has no RESTART_PAUSE=60"
    fi
    # shellcheck source=/dev/null # written by vm_stage.sh
    . "$server_env"
    "$dir/test_ntp_server" --port 123 --listen "$SERVER_ADDRESS" --offset "$SERVER_OFFSET" --from-start \
        --refuse-for $supervision_refusal_s --fork >>"$server_log" 2>&1 ||
        echo "kelvo-stage: FAILED server: the test server did not start"
    supervision_plan </dev/null &
    ;;
*)
    echo "kelvo-stage: FAILED plan: no plan '$plan'"
    "$dir/guest_probe" poweroff
    ;;
esac
