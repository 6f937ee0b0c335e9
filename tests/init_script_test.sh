#!/usr/bin/env bash
# The package's init script, debian/kelvo-ntpdate.init, as sysvinit's rc runs
# it: start, status, stop, restart, and its supervisor's restarts, in mount,
# network and PID namespaces of its own, where /run and /var/log are empty
# and only its processes are seen. Then scripts/supervision_checks.sh, the
# guests' checks, against it, with a short pause.
#
# Stood in for, in the mount namespace alone: the user _kelvo-ntpdate (a line
# in /etc/passwd and /etc/group), /etc/default/kelvo-ntpdate (a pause of
# $pause s), /usr/sbin/kelvo_ntpdate (DAEMON, a test daemon with the package's
# PID file, asking 127.0.0.1:12123), /usr/libexec/kelvo-ntpdate/kelvo-supervise
# (dist/kelvo-supervise), and /usr/bin/setpriv. This host runs without
# CAP_SYS_TIME, which the script's setpriv raises in the inheritable and
# ambient sets: that cannot work here. The stand-in records its arguments,
# which the test checks, and runs the real setpriv with the same ones, sys_time
# taken out of each capability set, and the daemon with the clock intercepted
# (INTERCEPT preloaded, through env). So the daemon runs as the user, with no group, no
# capability and no new privileges; that it holds CAP_SYS_TIME is the guests'
# to show.
#
# Usage: init_script_test.sh SOURCE_DIR DAEMON INTERCEPT SERVER    (as root)
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, for its namespaces"
    exit 77
fi
# Nothing here may set the clock: CAP_SYS_TIME (bit 25) out of every set first.
if [ $((0x$(sed -n 's/^CapBnd:\t//p' /proc/self/status) >> 25 & 1)) = 1 ]; then
    exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- "$0" "$@"
fi

if [ "${1:-}" != --inside ]; then
    [ $# = 4 ] || { echo "usage: $0 SOURCE_DIR DAEMON INTERCEPT SERVER" >&2; exit 2; }
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_init_script.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    # Readable by the daemon's user, wherever the build tree is.
    chmod 0755 "$scratch"
    status=0
    unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private -- \
        bash "$0" --inside "$scratch" "$@" || status=$?
    exit "$status"
fi

scratch=$2 source=$3 daemon=$4 intercept=$5 server=$6
init="$source/debian/kelvo-ntpdate.init"
pause=3
user=_kelvo-ntpdate
pid_file=/run/kelvo-ntpdate/kelvo_ntpdate.pid
state_dir=/run/kelvo-ntpdate-supervise
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
check() { # WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}

# --- the stand-ins
setup() {
    mkdir -p "$scratch/ovl"
    mount -t tmpfs -o mode=0755,size=64m kelvo-init-test "$scratch/ovl"
    overlay() { # DIR: a layer of this test's over it
        local name=${1//\//_}
        mkdir -p "$scratch/ovl/$name.up" "$scratch/ovl/$name.work"
        mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/ovl/$name.up,workdir=$scratch/ovl/$name.work" "$1"
    }
    mkdir -p /usr/libexec
    overlay /etc
    overlay /usr/sbin
    overlay /usr/libexec
    mount -t tmpfs -o mode=0755 kelvo-init-test /run
    mount -t tmpfs -o mode=0755 kelvo-init-test /var/log
    ip link set lo up
    local uid=64999
    echo "$user:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
    echo "$user:x:$uid:" >>/etc/group
    mkdir -p /etc/default
    printf 'RESTART_PAUSE=%s\n' "$pause" >/etc/default/kelvo-ntpdate
    install -m 0755 "$daemon" /usr/sbin/kelvo_ntpdate
    install -D -m 0755 "$source/dist/kelvo-supervise" /usr/libexec/kelvo-ntpdate/kelvo-supervise
    install -m 0755 "$intercept" "$scratch/clock_intercept.so"
    mkdir -m 1777 "$scratch/log"
    cp /usr/bin/setpriv "$scratch/setpriv.real"
    cat >"$scratch/setpriv" <<SH
#!/bin/bash
printf '%s\n' "\$*" >>"$scratch/setpriv.args"
args=()
for arg; do
    case \$arg in
    --inh-caps=* | --ambient-caps=* | --bounding-set=*) arg=\${arg//,+sys_time/} ;;
    /usr/sbin/kelvo_ntpdate)
        # The preload for the daemon alone, not for setpriv, which may be of
        # another word size or build.
        args+=(/usr/bin/env LD_PRELOAD=$scratch/clock_intercept.so KELVO_CLOCK_LOG=$scratch/log/clock.log) ;;
    esac
    args+=("\$arg")
done
exec "$scratch/setpriv.real" "\${args[@]}"
SH
    chmod 0755 "$scratch/setpriv"
    mount --bind "$scratch/setpriv" /usr/bin/setpriv
    "$server" --port 12123 --listen 127.0.0.1 --offset 3600 >"$scratch/server.log" 2>&1 &
    server_pid=$!
}

# --- helpers
script() { sh "$init" "$@"; }
comm_pids() { # NAME: the processes called NAME
    local comm name
    for comm in /proc/[0-9]*/comm; do
        name=$(cat "$comm" 2>/dev/null) || continue
        [ "$name" = "$1" ] && { comm=${comm#/proc/}; echo "${comm%/comm}"; }
    done
    return 0
}
daemons() { comm_pids kelvo_ntpdate | paste -sd' '; }
supervisors() { comm_pids kelvo-supervise | paste -sd' '; }
held() { cat "$pid_file" 2>/dev/null || true; }
field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
# wait_for SECONDS COMMAND...: true once COMMAND is, polled every 0.1 s.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}
no_supervisor() { [ -z "$(supervisors)" ]; }
# A daemon other than $old, holding the PID file.
new_daemon() { local n; n=$(daemons); [ -n "$n" ] && [ "$n" != "$old" ] && [ "$n" = "$(held)" ]; }
one_daemon_holding_its_file() { local d; d=$(daemons); [ -n "$d" ] && [ "$d" = "$(held)" ]; }
nothing_left() { [ -z "$(daemons)" ] && [ -z "$(supervisors)" ] && [ ! -e "$pid_file" ]; }
status_is() { # CODE TEXT: status exits CODE and says TEXT
    local out code=0
    out=$(timeout 20 sh "$init" status 2>&1) || code=$?
    if [ "$code" != "$1" ] || [[ $out != *"$2"* ]]; then
        echo "  status: $code, '$out'"
        return 1
    fi
}
stop_clean() { script stop >/dev/null 2>&1 || true; rm -f "$pid_file"; }

# --- the cases
case_start() {
    local d
    check "start succeeds" script start
    check "start leaves one daemon holding its PID file" wait_for 5 one_daemon_holding_its_file
    d=$(daemons)
    check "the daemon runs as $user, with no group, no capability, no new privileges" \
        test "$(field "$d" Uid | tr -s '\t' ' ')" = "64999 64999 64999 64999" -a \
        -z "$(field "$d" Groups)" -a "$(field "$d" CapBnd)" = 0000000000000000 -a "$(field "$d" NoNewPrivs)" = 1
    check "the PID file's folder is the daemon's user's" test "$(stat -c %U /run/kelvo-ntpdate)" = "$user"
    # The one capability in every set that keeps it across exec, as the
    # guests show it held.
    local args want
    args=$(tail -n 1 "$scratch/setpriv.args")
    for want in --reuid=$user --regid=$user --clear-groups --inh-caps=-all,+sys_time \
        --ambient-caps=-all,+sys_time --bounding-set=-all,+sys_time --no-new-privs "-- /usr/sbin/kelvo_ntpdate"; do
        [[ " $args " == *" $want "* ]] || fail "setpriv is not given $want: $args"
    done
    ok "setpriv's arguments: $args"
    check "the supervisor is root's" test "$(field "$(supervisors)" Uid | tr -s '\t' ' ')" = "0 0 0 0"
    check "the daemon is the supervisor's child" test "$(field "$d" PPid)" = "$(supervisors)"
    check "the daemon exchanges and steps the (intercepted) clock" \
        wait_for 5 grep -q '^step ' "$scratch/log/clock.log"
    check "status says it runs" status_is 0 "is running (PID $d)"
    check "a second start succeeds" script start
    check "and starts no other daemon" test "$(daemons)" = "$d"
}

case_kill() {
    local new started
    old=$(daemons)
    kill -9 "$old"
    started=$(date +%s%N)
    check "after a kill -9, status says it waits out the pause" wait_for 2 status_is 1 "ended with signal KILL"
    check "a new daemon runs, holding the PID file the dead one left" wait_for $((pause + 5)) new_daemon
    new=$((($(date +%s%N) - started) / 1000000))
    check "not sooner than the pause ($new ms after the kill, pause $pause s)" test "$new" -ge $((pause * 1000))
}

case_stop() {
    check "stop succeeds" script stop
    check "stop leaves no daemon, no supervisor, no PID file" nothing_left
    check "nor any record of root's" test -z "$(ls -A "$state_dir" 2>/dev/null)"
    sleep $((pause + 1))
    check "and none a pause later" nothing_left
    check "status says it does not run" status_is 3 "is not running"
    check "stop with nothing running succeeds" script stop
}

case_stale_file() {
    # Left by a daemon killed while nothing supervised it.
    sh -c 'exit 0' &
    local dead=$!
    wait "$dead"
    install -d -o "$user" /run/kelvo-ntpdate
    printf '%s' "$dead" >"$pid_file"
    chown "$user" "$pid_file"
    check "start succeeds over a stale PID file" script start
    check "the stale file goes, and the daemon holds its own" wait_for 5 one_daemon_holding_its_file
    stop_clean
}

case_other_process() {
    # Every record names a live process of another name.
    sleep 300 &
    local other=$!
    install -d -o "$user" /run/kelvo-ntpdate
    install -d "$state_dir"
    for f in "$pid_file" "$state_dir/supervisor.pid" "$state_dir/daemon.pid"; do printf '%s\n' "$other" >"$f"; done
    check "status: not running, whatever names a live process of another name" status_is 1 "is not running"
    check "start starts the daemon" script start
    check "which holds the PID file" wait_for 5 one_daemon_holding_its_file
    stop_clean
    kill "$other"
    wait "$other" 2>/dev/null || true
}

case_fifo() {
    # The daemon's user can put anything in its folder; root's scripts must
    # not hang on it.
    script start >/dev/null
    wait_for 5 one_daemon_holding_its_file || true
    rm -f "$pid_file"
    setpriv --reuid="$user" --regid="$user" --clear-groups mkfifo "$pid_file"
    check "status returns with a FIFO for the PID file" status_is 0 "is running"
    check "stop returns with a FIFO for the PID file" timeout 20 sh "$init" stop
    check "and leaves nothing" nothing_left
}

case_refused() {
    # An instance started by hand, as root, holds the PID file.
    install -d -o "$user" /run/kelvo-ntpdate
    LD_PRELOAD="$scratch/clock_intercept.so" KELVO_CLOCK_LOG="$scratch/log/hand.log" /usr/sbin/kelvo_ntpdate &
    local hand=$!
    wait_for 5 test -s "$pid_file" || true
    local code=0
    script start >/dev/null 2>&1 || code=$?
    check "start is refused while another instance holds the PID file (status $code)" test "$code" = 1
    check "status says why" status_is 1 "refused (status 255)"
    check "no supervisor retries it" wait_for 5 no_supervisor
    check "the other instance keeps its PID file" test "$(held)" = "$hand"
    check "stop succeeds" script stop
    check "and leaves the other instance alone" test "$(held)" = "$hand" -a -d "/proc/$hand"
    kill "$hand"
    wait "$hand" 2>/dev/null || true
}

case_restart() {
    script start >/dev/null
    wait_for 5 one_daemon_holding_its_file || true
    old=$(daemons)
    check "restart succeeds" script restart
    check "restart gives a new daemon holding the PID file" wait_for 5 new_daemon
    check "under one supervisor" test "$(supervisors | wc -w)" = 1
    check "force-reload succeeds" script force-reload
    stop_clean
}

# The guests' checks, the daemon started during a lasting refusal.
case_guest_checks() {
    # A longer pause: under 1% of the CPU is the daemon's start, sanitized too,
    # once a pause.
    local pause=5
    local refusal=$((5 * pause)) out
    printf 'RESTART_PAUSE=%s\n' "$pause" >/etc/default/kelvo-ntpdate
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    "$server" --port 12123 --listen 127.0.0.1 --offset 3600 --from-start --refuse-for "$refusal" \
        >"$scratch/refusing.log" 2>&1 &
    server_pid=$!
    wait_for 5 grep -q '^refusing ' "$scratch/refusing.log" || true
    : >"$scratch/log/clock.log"
    script start >/dev/null
    # The clock as the intercepted daemons set it: the real one moved by the
    # last step.
    clock_now="awk -v now=\$(date +%s) '/^step / { moved = \$2 - \$4 } END { print now + moved }' $scratch/log/clock.log"
    out=$(KELVO_START="sh $init start" KELVO_STOP="sh $init stop" KELVO_PAUSE=$pause \
        KELVO_PID_FILE=$pid_file KELVO_DAEMON_USER=$user \
        KELVO_SUPERVISOR="cat $state_dir/supervisor.pid 2>/dev/null" \
        KELVO_HAND_START="LD_PRELOAD=$scratch/clock_intercept.so /usr/sbin/kelvo_ntpdate" \
        KELVO_SERVER_LOG="$scratch/refusing.log" KELVO_EXPECT_CAPEFF=0000000000000000 \
        KELVO_CLOCK_NOW="$clock_now" sh "$source/scripts/supervision_checks.sh")
    printf '%s\n' "$out" | sed 's/^kelvo-stage: /  /'
    local id
    for id in boot-before-network pace cpu least-privilege second-instance kill-9 stop; do
        grep -q "^kelvo-stage: ok $id: " <<<"$out" || fail "supervision check $id"
    done
    ok "the guests' supervision checks"
    stop_clean
}

setup
for c in start kill stop stale_file other_process fifo refused restart guest_checks; do
    echo "--- $c"
    "case_$c"
    if [ "$c" != start ] && [ "$c" != kill ] && ! nothing_left; then
        fail "$c left: daemons '$(daemons)', supervisors '$(supervisors)', PID file '$(held)'"
        stop_clean
    fi
done
echo "$failures failed"
[ "$failures" = 0 ]
