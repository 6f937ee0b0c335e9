#!/bin/bash
# Runs inside the i386 virtual machine of scripts/vm_stage.sh, as a service
# started before the test server and the daemon, its output on the serial
# console. The boot's
# plan is named on the kernel command line (kelvo.stage=PLAN):
#   main      the boot step, the service, the kernel and the RTC, the next
#             exchange, a server in step and one an hour behind, then the NTP
#             era change of 2036 and 2038-01-19 03:14:08 UTC in the running guest
#   rtc-2036  booted with the RTC just before the era change: the boot step
#   rtc-2038  booted with the RTC just before 2038: the boot step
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

# serve_with OFFSET: the test server restarted, serving the clock as it is
# now plus OFFSET seconds.
serve_with() {
    echo "SERVER_OFFSET=$1" >"$server_env"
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
    local type state sub restarts start_us active_us sync_us reply_us fragment errors status=0
    for _ in $(seq 60); do [ "$(prop $unit ActiveState)" = active ] && break; sleep 1; done
    type=$(prop $unit Type) state=$(prop $unit ActiveState) sub=$(prop $unit SubState)
    restarts=$(prop $unit NRestarts) fragment=$(prop $unit FragmentPath)
    start_us=$(prop $unit ExecMainStartTimestampMonotonic)
    active_us=$(prop $unit ActiveEnterTimestampMonotonic)
    sync_us=$(prop time-sync.target ActiveEnterTimestampMonotonic)
    reply_us=$(awk '$1 == "reply" { print $3; exit }' "$server_log")
    errors=$(journalctl --no-pager -o cat -u $unit | grep -c '^kelvo_ntpdate:')
    [ "$type" = notify ] && [ "$state" = active ] && [ "$sub" = running ] && [ "$restarts" = 0 ] &&
        dpkg -S "$fragment" >/dev/null 2>&1 && [ "$errors" = 0 ] &&
        [ -n "$reply_us" ] && ((start_us < reply_us && reply_us <= active_us && active_us <= sync_us)) || status=1
    check service $status "$unit ($fragment, from the package) is $state/$sub, Type=$type, restarts $restarts, $errors error line(s); from its start: first reply +$(((reply_us - start_us) / 1000)) ms, READY +$(((active_us - start_us) / 1000)) ms, time-sync.target +$(((sync_us - start_us) / 1000)) ms"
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

# write_plan ID SIGNAL MOMENT: the plan of guest_probe for a step across
# MOMENT, then an exchange on the daemon's own schedule past it, then the
# power-off. SIGNAL is --signal for a step now, or --before FILE for the
# boot's first exchange.
write_plan() {
    printf '%s\n' "exchange $1 3600 $2 --moment $3" "exchange $1-next 0 --moment $3" system poweroff \
        >"$plan_file"
}

plan=$(sed -n 's/.*kelvo\.stage=\([a-z0-9-]*\).*/\1/p' /proc/cmdline)
echo "kelvo-stage: plan $plan"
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
*)
    echo "kelvo-stage: FAILED plan: no plan '$plan'"
    "$dir/guest_probe" poweroff
    ;;
esac
