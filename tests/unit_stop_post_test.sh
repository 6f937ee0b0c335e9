#!/usr/bin/env bash
# What becomes of the PID file, and whether systemd starts the daemon again,
# after each kind of end of the daemon under a unit: the unit's ExecStopPost
# command run the way systemd runs it (the environment systemd.exec(5)
# documents for ExecStopPost, nothing else), then the removal of its
# RuntimeDirectory= as systemd makes it at a stop, and its restart rules. The
# PID file must go after every end by a signal (killed or dumped), after which
# it is the dead daemon's and would refuse the restart, and stay after every
# exit: the daemon has removed its own then (SIGTERM, SIGINT, status 2) or
# never had one, and the file found is another instance's, which may run (a
# refused start, 255; a root instance whose file the service's user could
# neither read nor replace, 2). With the file already gone, the command must still
# succeed, since systemd marks the unit failed when an ExecStopPost= command
# fails. The command runs on a folder of the test's own in place of the PID
# file's.
# Usage: unit_stop_post_test.sh UNIT PID_FILE [UNIT PID_FILE...]   (each unit made for its PID_FILE)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_stop_post.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# SERVICE_RESULT EXIT_CODE EXIT_STATUS, what becomes of the file, and whether
# systemd restarts the service; "-" is a variable systemd leaves unset, or a
# restart that depends on what systemd was doing (a start or a stop). Statuses
# 1 (SuccessExitStatus=1) and the signals SIGHUP, SIGINT, SIGTERM and SIGPIPE
# count as success.
cases='
success         exited  0     kept    no
success         exited  1     kept    no
exit-code       exited  2     kept    yes
exit-code       exited  255   kept    no
success         killed  HUP   removed yes
success         killed  INT   removed no
success         killed  TERM  removed no
success         killed  PIPE  removed no
signal          killed  KILL  removed yes
signal          killed  SEGV  removed yes
signal          killed  USR1  removed yes
core-dump       dumped  SEGV  removed yes
core-dump       dumped  ABRT  removed yes
timeout         killed  TERM  removed -
timeout         killed  KILL  removed -
oom-kill        killed  KILL  removed yes
exit-code       exited  203   kept    yes
resources       exited  226   kept    yes
protocol        -       -     kept    -
start-limit-hit -       -     kept    -
'

value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
# in_status_list LIST CODE STATUS: an exit status or a signal named in a
# RestartPreventExitStatus=/RestartForceExitStatus= list, signals with or
# without their SIG.
in_status_list() {
    local entry
    for entry in $1; do
        entry=${entry#SIG}
        if [ "$2" = exited ]; then [ "$entry" = "$3" ] && return 0; else [ "$entry" = "${3#SIG}" ] && return 0; fi
    done
    return 1
}

check_unit() { # UNIT PID_FILE
    local unit=$1 pid_file=$2 script='' line re runtime preserve restart prevent force
    local dir file failures=0 count=0 result code status expected expected_restart rc got restarts
    [ "$(grep -c '^ExecStopPost=' "$unit" || true)" -le 1 ] || fail "more than one ExecStopPost= in $unit"
    if line=$(grep '^ExecStopPost=' "$unit"); then
        # systemd takes the single-quoted word as it is unless it holds a
        # specifier (%), an escape (\) or a variable it expands itself
        # (${NAME}, $$): with none of those, what it passes to /bin/sh is the
        # text between the quotes.
        re="^ExecStopPost=/bin/sh -c '([^']*)'\$"
        [[ $line =~ $re ]] || fail "not of the form /bin/sh -c '...': $line"
        script=${BASH_REMATCH[1]}
        # shellcheck disable=SC2016 # the literal text ${ and $$ is what is looked for
        case $script in
        *%* | *\\* | *'${'* | *'$$'*) fail "systemd would rewrite this command: $script" ;;
        esac
        [[ $script == *"\"$pid_file\""* ]] || fail "the command does not name $pid_file: $script"
    fi
    runtime=$(value "$unit" RuntimeDirectory)
    preserve=$(value "$unit" RuntimeDirectoryPreserve)
    restart=$(value "$unit" Restart)
    prevent=$(value "$unit" RestartPreventExitStatus)
    force=$(value "$unit" RestartForceExitStatus)
    [ "$restart" = on-failure ] || fail "$unit: Restart=$restart: only on-failure is modelled here"
    if [ -n "$runtime" ]; then
        [ "$(dirname "$pid_file")" = "/run/$runtime" ] || fail "$unit: the PID file $pid_file is not in RuntimeDirectory=$runtime"
    fi
    # The command, on a folder of the test's own.
    units=$((units + 1))
    dir=$scratch/unit$units/run
    file=$dir/$(basename "$pid_file")
    script=${script//"\"$pid_file\""/"\"$file\""}

    echo "--- $unit (PID file $pid_file${runtime:+, RuntimeDirectory=$runtime}${preserve:+, RuntimeDirectoryPreserve=$preserve})"
    while read -r result code status expected expected_restart; do
        [ -n "$result" ] || continue
        count=$((count + 1))
        # What systemd decides: RestartPreventExitStatus= first, then
        # RestartForceExitStatus=, then Restart=on-failure on the result.
        restarts=$expected_restart
        if [ "$code" != - ] && [ "$expected_restart" != - ]; then
            if in_status_list "$prevent" "$code" "$status"; then restarts=no
            elif in_status_list "$force" "$code" "$status"; then restarts=yes
            elif [ "$result" = success ]; then restarts=no
            else restarts=yes
            fi
        fi
        mkdir -p "$dir"
        printf '4242' >"$file"
        env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin SERVICE_RESULT="$result")
        [ "$code" = - ] || env+=(EXIT_CODE="$code")
        [ "$status" = - ] || env+=(EXIT_STATUS="$status")
        rc=0
        [ -z "$script" ] || (cd / && env -i "${env[@]}" /bin/sh -c "$script") || rc=$?
        # Then systemd removes the runtime folder, unless told to keep it
        # (always, or across a restart).
        if [ -n "$runtime" ] && [ "$preserve" != yes ] && { [ "$preserve" != restart ] || [ "$restarts" != yes ]; }; then
            rm -rf "$dir"
        fi
        if [ -e "$file" ]; then got=kept; else got=removed; fi
        if [ "$got" != "$expected" ] || [ "$rc" != 0 ] || [ "$restarts" != "$expected_restart" ]; then
            echo "FAIL: $result $code/$status: PID file $got (expected $expected), restarted: $restarts (expected $expected_restart), status $rc" >&2
            failures=$((failures + 1))
        else
            echo "ok: $result $code/$status: $got, restarted: $restarts"
        fi
        mkdir -p "$dir"
        rm -f "$file"
        rc=0
        [ -z "$script" ] || (cd / && env -i "${env[@]}" /bin/sh -c "$script") || rc=$?
        if [ -e "$file" ] || [ "$rc" != 0 ]; then
            echo "FAIL: $result $code/$status with the PID file already gone: status $rc" >&2
            failures=$((failures + 1))
        fi
    done <<<"$cases"
    echo "$unit: $count cases, $failures failed"
    [ "$failures" = 0 ]
}

{ [ $# -ge 2 ] && [ $(($# % 2)) = 0 ]; } || fail "usage: $0 UNIT PID_FILE [UNIT PID_FILE...]"
status=0 units=0
while [ $# -ge 2 ]; do
    check_unit "$1" "$2" || status=1
    shift 2
done
exit "$status"
