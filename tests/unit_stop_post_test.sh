#!/usr/bin/env bash
# Runs the unit's ExecStopPost command the way systemd runs it after each kind
# of end of the daemon (the environment systemd.exec(5) documents for
# ExecStopPost, nothing else), with a PID file in place, and checks that the
# file is removed after every end of the daemon but a refused start; and,
# with the file already gone (the daemon removes it itself when SIGTERM or
# SIGINT ends it), that the command still succeeds, since systemd marks the
# unit failed when an ExecStopPost= command fails.
# Usage: unit_stop_post_test.sh UNIT PID_FILE   (the unit made for PID_FILE)
set -euo pipefail
unit=$1 pid_file=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

line=$(grep '^ExecStopPost=' "$unit") || fail "$unit has no ExecStopPost="
[ "$(grep -c '^ExecStopPost=' "$unit")" = 1 ] || fail "more than one ExecStopPost= in $unit"
# systemd takes the single-quoted word as it is unless it holds a specifier
# (%), an escape (\) or a variable it expands itself (${NAME}, $$): with none
# of those, what it passes to /bin/sh is the text between the quotes.
re="^ExecStopPost=/bin/sh -c '([^']*)'\$"
[[ $line =~ $re ]] || fail "not of the form /bin/sh -c '...': $line"
script=${BASH_REMATCH[1]}
# shellcheck disable=SC2016 # the literal text ${ and $$ is what is looked for
case $script in
*%* | *\\* | *'${'* | *'$$'*) fail "systemd would rewrite this command: $script" ;;
esac
[[ $script == *"\"$pid_file\""* ]] || fail "the command does not name $pid_file: $script"

# SERVICE_RESULT EXIT_CODE EXIT_STATUS what becomes of the file; "-" is a
# variable systemd leaves unset. Statuses 1 (SuccessExitStatus=1) and the
# signals SIGHUP, SIGINT, SIGTERM and SIGPIPE count as success.
cases='
success         exited  0     removed
success         exited  1     removed
exit-code       exited  2     removed
exit-code       exited  255   kept
success         killed  HUP   removed
success         killed  INT   removed
success         killed  TERM  removed
success         killed  PIPE  removed
signal          killed  KILL  removed
signal          killed  SEGV  removed
signal          killed  USR1  removed
core-dump       dumped  SEGV  removed
core-dump       dumped  ABRT  removed
timeout         killed  TERM  removed
timeout         killed  KILL  removed
oom-kill        killed  KILL  removed
exit-code       exited  203   kept
resources       exited  226   kept
protocol        -       -     kept
start-limit-hit -       -     kept
'

mkdir -p "$(dirname "$pid_file")"
failures=0 count=0
while read -r result code status expected; do
    [ -n "$result" ] || continue
    count=$((count + 1))
    printf '4242' >"$pid_file"
    env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin SERVICE_RESULT="$result")
    [ "$code" = - ] || env+=(EXIT_CODE="$code")
    [ "$status" = - ] || env+=(EXIT_STATUS="$status")
    rc=0
    (cd / && env -i "${env[@]}" /bin/sh -c "$script") || rc=$?
    if [ -e "$pid_file" ]; then got=kept; else got=removed; fi
    if [ "$got" != "$expected" ] || [ "$rc" != 0 ]; then
        echo "FAIL: $result $code/$status: PID file $got (expected $expected), status $rc" >&2
        failures=$((failures + 1))
    else
        echo "ok: $result $code/$status: $got"
    fi
    rm -f "$pid_file"
    rc=0
    (cd / && env -i "${env[@]}" /bin/sh -c "$script") || rc=$?
    if [ -e "$pid_file" ] || [ "$rc" != 0 ]; then
        echo "FAIL: $result $code/$status with the PID file already gone: status $rc" >&2
        failures=$((failures + 1))
    fi
done <<<"$cases"
rm -f "$pid_file"
echo "unit_stop_post: $count cases, $failures failed"
[ "$failures" = 0 ]
