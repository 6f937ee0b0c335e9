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
    for _ in $(seq 50); do [ -e "$pid_file" ] && sleep 0.2; done
    left=$([ -e "$pid_file" ] && echo "left, naming $(cat "$pid_file")" || echo "gone, removed by the supervisor")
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
