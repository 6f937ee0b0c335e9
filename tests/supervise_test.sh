#!/usr/bin/env bash
# The supervisor piece (dist/kelvo-supervise) against the real test daemon and
# the test server, in PID and mount namespaces of its own (and isolate.sh's
# network namespace): the pause after each kind of end, never shorter; status
# 255 waited out, or with -r the end of the supervision; a stale PID file
# removed, a live instance's kept; the stop, which leaves nothing. Each case
# runs under the system's sh and, given BUSYBOX, under busybox's sh with its
# applets alone on PATH.
#
# The daemon is the test daemon (its PID file in the build tree, which
# isolate.sh --private-dir gives this test), copied under the name the piece
# looks for, kelvo_ntpdate, and run with the clock intercepted.
#
# Usage: supervise_test.sh SOURCE_DIR DAEMON INTERCEPT SERVER PID_FILE [BUSYBOX]   (as root)
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, for its namespaces"
    exit 77
fi
if [ $((0x$(sed -n 's/^CapBnd:\t//p' /proc/self/status) >> 25 & 1)) = 1 ]; then
    exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- "$0" "$@"
fi
if [ "${1:-}" != --inside ]; then
    [ $# -ge 5 ] || { echo "usage: $0 SOURCE_DIR DAEMON INTERCEPT SERVER PID_FILE [BUSYBOX]" >&2; exit 2; }
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_supervise.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    status=0
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        bash "$0" --inside "$scratch" "$@" || status=$?
    exit "$status"
fi

scratch=$2 source=$3 daemon=$4 intercept=$5 server=$6 pid_file=$7 busybox=${8:-}
pause=2
piece=$scratch/kelvo-supervise
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}

mkdir -p "$scratch/bin" "$scratch/other" "$scratch/state"
cp "$source/dist/kelvo-supervise" "$piece"
cp "$daemon" "$scratch/bin/kelvo_ntpdate"
# A process of that name that is no daemon, which holds no PID file.
cp "$(command -v sleep)" "$scratch/other/kelvo_ntpdate"
# The daemon with the clock intercepted, the preload for it alone.
daemon=(/usr/bin/env "LD_PRELOAD=$intercept" "$scratch/bin/kelvo_ntpdate")
mkdir -p "$(dirname "$pid_file")"

# --- helpers
comm_pids() {
    local comm name
    for comm in /proc/[0-9]*/comm; do
        name=$(cat "$comm" 2>/dev/null) || continue
        [ "$name" = "$1" ] && { comm=${comm#/proc/}; echo "${comm%/comm}"; }
    done
    return 0
}
# The daemons this case's supervisor started: its children called kelvo_ntpdate.
children() {
    local p
    for p in $(comm_pids kelvo_ntpdate); do
        [ "$(sed -n 's/^PPid:\t//p' "/proc/$p/status" 2>/dev/null)" = "$sup" ] && echo "$p"
    done
    return 0
}
held() { cat "$pid_file" 2>/dev/null || true; }
wait_for() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}
server_start() { # ARGS...: the test server, its log the case's
    "$server" --port 12123 --listen 127.0.0.1 --offset 3600 "$@" >"$scratch/server.log" 2>&1 &
    server_pid=$!
    wait_for 5 grep -qE '^(listening|refusing) ' "$scratch/server.log"
}
server_stop() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
# supervise ARGS... -- COMMAND...: the piece's run mode, leading a process
# group of its own as an init starts it.
supervise() {
    setsid "${shell[@]}" "$piece" run "$@" </dev/null >>"$scratch/supervisor.log" 2>&1 &
    sup=$!
}
# The operator's stop: SIGTERM to the group. Nothing may be left.
stop_group() {
    kill -TERM -- "-$sup" 2>/dev/null || true
    wait_for 5 test ! -d "/proc/$sup"
    wait "$sup" 2>/dev/null || true
}
group_gone() { ! pgrep -g "$sup" >/dev/null; }
nothing_left() { group_gone && [ ! -e "$pid_file" ]; }
# The gaps between the server's refused requests, in ms.
refusal_gaps() {
    awk '/^refused / { if (last) printf "%d ", ($3 - last) / 1000; last = $3 }' "$scratch/server.log"
}
one_child_holding() { local c; c=$(children); [ -n "$c" ] && [ "$c" = "$(held)" ]; }
hand_instance() { # a daemon started by hand, holding the file
    "${daemon[@]}" >/dev/null 2>&1 &
    hand=$!
    check "a daemon started by hand holds the PID file" wait_for 5 hand_holds
}
new_child() { local c; c=$(children); [ -n "$c" ] && [ "$c" != "$first" ] && [ "$c" = "$(held)" ]; }
hand_holds() { [ "$(held)" = "$hand" ]; }
hand_stop() { kill "$hand" 2>/dev/null || true; wait "$hand" 2>/dev/null || true; }

# --- the cases
case_hard_failures() {
    # Every start ends with status 2 (the port refused): a start per pause.
    server_start --refuse-for 60
    supervise -p "$pause" -f "$pid_file" -s "$scratch/state" -- "${daemon[@]}"
    wait_for 2 grep -q '^refused ' "$scratch/server.log" || true
    check "after status 2, the state says so" wait_for 3 grep -qs "^waiting status 2 $pause " "$scratch/state/state"
    sleep $((3 * pause))
    local gaps gap short=0
    gaps=$(refusal_gaps)
    for gap in $gaps; do [ "$gap" -ge $((pause * 1000)) ] || short=1; done
    check "started again after each end, for good (gaps: $gaps ms)" test "$(wc -w <<<"$gaps")" -ge 2
    check "never sooner than the pause of $pause s" test "$short" = 0
    stop_group
    check "a stop in the pause ends the supervision, leaving nothing" group_gone
    check "nor its records" test -z "$(ls -A "$scratch/state")"
    server_stop
}

case_kill() {
    server_start
    # Another process of the daemon's name runs: only the end by a signal
    # tells the file left is the dead daemon's.
    "$scratch/other/kelvo_ntpdate" 300 &
    local other=$! started new
    supervise -p "$pause" -f "$pid_file" -s "$scratch/state" -- "${daemon[@]}"
    check "the daemon runs, holding its PID file" wait_for 5 one_child_holding
    first=$(children)
    check "root's record names it" test "$(cat "$scratch/state/daemon.pid")" = "$first"
    kill -9 "$first"
    started=$(date +%s%N)
    check "after a kill -9, the stale file goes and a new daemon holds its own" wait_for $((pause + 5)) new_child
    new=$((($(date +%s%N) - started) / 1000000))
    check "not sooner than the pause ($new ms)" test "$new" -ge $((pause * 1000))
    stop_group
    check "a stop while the daemon runs ends both, leaving no PID file" \
        nothing_left
    kill "$other"
    wait "$other" 2>/dev/null || true
    server_stop
}

case_live_file() {
    server_start
    hand_instance
    # Refused: waited out, then tried again, the live instance's file kept.
    supervise -p "$pause" -f "$pid_file" -s "$scratch/state" -- "${daemon[@]}"
    check "a refused start is waited out" wait_for 3 grep -qs "^waiting status 255 $pause " "$scratch/state/state"
    sleep $((pause + 1))
    check "and the live instance keeps its file" test "$(held)" = "$hand" -a -d "/proc/$hand"
    stop_group
    # With -r the supervision ends at the refusal.
    supervise -p "$pause" -f "$pid_file" -s "$scratch/state" -r -- "${daemon[@]}"
    check "with -r, a refused start ends the supervision" wait_for 3 test ! -d "/proc/$sup"
    check "saying so" test "$(cat "$scratch/state/state")" = refused
    rm -f "$scratch/state/state"
    # The daemon cannot read or replace a root instance's file (umask 027):
    # it ends with status 2, after which the file found is not its own.
    hand_stop
    (umask 027 && exec "${daemon[@]}" >/dev/null 2>&1) &
    hand=$!
    check "one started by hand with umask 027 holds it" wait_for 5 hand_holds
    supervise -p "$pause" -f "$pid_file" -- setpriv --reuid=65534 --regid=65534 --clear-groups -- "${daemon[@]}"
    sleep $((pause + 1))
    check "after status 2 a live root instance's file is kept" test "$(held)" = "$hand" -a -d "/proc/$hand"
    stop_group
    hand_stop
    server_stop
}

case_stale_at_start() {
    server_start
    sh -c 'exit 0' &
    local dead=$!
    wait "$dead"
    printf '%s' "$dead" >"$pid_file"
    supervise -p "$pause" -f "$pid_file" -- "${daemon[@]}"
    check "a stale file at start goes, and the daemon holds its own" wait_for 5 one_child_holding
    stop_group
    check "the stop leaves nothing" nothing_left
    server_stop
}

shells=("sh")
if [ -n "$busybox" ]; then
    # busybox's applets alone on PATH, as on a box that has nothing else.
    mkdir -p "$scratch/busybox"
    for applet in sh sleep rm mv kill cat sed; do ln -sf "$busybox" "$scratch/busybox/$applet"; done
    shells+=("busybox")
fi
for name in "${shells[@]}"; do
    if [ "$name" = busybox ]; then
        shell=(env "PATH=$scratch/busybox" "$scratch/busybox/sh")
    else
        shell=(sh)
    fi
    for c in hard_failures kill live_file stale_at_start; do
        echo "--- $c ($name)"
        rm -f "$pid_file"
        "case_$c"
    done
done
echo "$failures failed"
[ "$failures" = 0 ]
