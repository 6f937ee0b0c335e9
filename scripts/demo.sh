#!/usr/bin/env bash
# The daemon's main job, offline and without privilege: a local NTP server on
# loopback serves this machine's time shifted by an hour, and the real daemon
# (built with test settings: server 127.0.0.1, a high port, a short interval)
# runs against it with its clock intercepted, so the machine's clock is never
# touched. As root it first installs what it needs and lacks (cmake, g++,
# make and iproute2, with apt-get), then runs in a private network namespace
# without CAP_SYS_TIME. KELVO_DEMO_BUILD names a build tree to take the
# daemon from (scripts/test.sh passes its native one); it is built there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_DEMO_BUILD:-$root/build/demo}
build_log=$root/build/demo-build.log

fail() { echo "demo: $*" >&2; exit 1; }

if [ "$(id -u)" = 0 ] && [ -z "${KELVO_DEMO_ISOLATED:-}" ]; then
    . "$root/scripts/install_missing.sh"
    install_log=$root/build/demo-apt-get.log
    trap allow_service_starts EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    needed=()
    for tool in cmake:cmake g++:g++ gcc:gcc make:make ip:iproute2; do
        command -v "${tool%%:*}" >/dev/null || needed+=("${tool#*:}")
    done
    if [ ${#needed[@]} -gt 0 ]; then
        echo "installing what the demo needs: ${needed[*]} (apt-get, a minute or two)..."
        install_missing "${needed[@]}"
    fi
    trap - EXIT INT TERM
    # shellcheck disable=SC2016 # the inner bash expands its own $0
    exec unshare --net -- setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        env KELVO_DEMO_ISOLATED=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

needed=()
for tool in cmake:cmake g++:g++ gcc:gcc make:make; do
    command -v "${tool%%:*}" >/dev/null || needed+=("${tool#*:}")
done
[ ${#needed[@]} -eq 0 ] ||
    fail "it needs ${needed[*]}: run it once as root (it installs them), or: apt-get install ${needed[*]}"

echo "building..."
mkdir -p "$(dirname "$build_log")"
# shellcheck source=scripts/ci_count.sh
. "$root/scripts/ci_count.sh"
{ { [ -f "$build/CMakeCache.txt" ] || { ci_count cmake-trees && cmake -S "$root" -B "$build"; }; } &&
    cmake --build "$build" -j"$(nproc)" --target kelvo_ntpdate_testd clock_intercept test_ntp_server
} >"$build_log" 2>&1 || { tail -n 20 "$build_log" >&2; fail "the build failed (its log: $build_log)"; }
# The test daemon's settings, as its build declared them.
setting() { sed -n "s/^$1=//p" "$build/tests/kelvo_ntpdate_testd_settings.env"; }
port=$(setting KELVO_NTP_PORT)
pid_file=$(setting KELVO_PID_FILE)
mkdir -p "$(dirname "$pid_file")"
rm -f "$pid_file"

logs=$(mktemp -d)
server=
daemon=
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local p
    for p in $daemon $server; do kill "$p" 2>/dev/null || true; done
    for p in $daemon $server; do wait "$p" 2>/dev/null || true; done
    rm -rf "$logs"
}
trap cleanup EXIT

utc() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }
# count WORD FILE: the lines of FILE that start with WORD; 0 before FILE exists.
count() {
    [ -e "$2" ] || { echo 0; return; }
    grep -c "^$1 " "$2" || true
}
# ended NAME PID OUTPUT: stops the demo once PID has ended, with its status
# and its own last lines (in OUTPUT).
ended() {
    local status=0
    wait "$2" || status=$?
    [ "$2" = "$daemon" ] && daemon=
    [ "$2" = "$server" ] && server=
    echo "demo: $1 ended early, with status $status:" >&2
    tail -n 5 "$3" | sed 's/^/   /' >&2
    exit 1
}
# wait_for WORD N FILE NAME PID OUTPUT: until FILE has N lines that start with
# WORD, while PID (NAME, its output in OUTPUT) runs.
wait_for() {
    for _ in $(seq 100); do
        [ "$(count "$1" "$3")" -ge "$2" ] && return 0
        kill -0 "$5" 2>/dev/null || ended "$4" "$5" "$6"
        sleep 0.1
    done
    fail "timed out waiting for $1 #$2 in $3"
}

# What the server saw and what the fake clock recorded, for exchange N.
show_exchange() {
    local n=$1 reads_before=$2 steps_before=$3 told_before=$4
    read -r _ _ _ len sec usec < <(grep '^request ' "$logs/server" | sed -n "${n}p")
    read -r _ _ _ served < <(grep '^reply ' "$logs/server" | sed -n "${n}p")
    printf '   request sent:   %s bytes, transmit time %s.%06d UTC (the daemon'"'"'s clock)\n' \
        "$len" "$(utc "$sec" | sed 's/ UTC//')" "$usec"
    if [ "$(count time "$logs/clock")" -gt "$reads_before" ]; then
        echo "   reply accepted: server time $(utc "$served")"
    else
        echo "   reply not accepted"
    fi
    if [ "$(count step "$logs/clock")" -gt "$steps_before" ]; then
        read -r _ to _ from _ < <(grep '^step ' "$logs/clock" | tail -n 1)
        echo "   clock stepped:  from $(utc "$from") to $(utc "$to")"
    else
        echo "   no step needed: the clock is within a second of the server's"
    fi
    if [ "$(count timex "$logs/clock")" -gt "$told_before" ]; then
        local status maxerror esterror unsync=cleared
        read -r _ _ status maxerror esterror < <(grep '^timex ' "$logs/clock" | tail -n 1)
        [ $((status & 0x40)) = 0 ] || unsync='left set'
        printf '   kernel told:    the clock is set (STA_UNSYNC %s; maximum error %s s, estimated %s s)\n' \
            "$unsync" "$(awk -v u="$maxerror" 'BEGIN { print u / 1e6 }')" \
            "$(awk -v u="$esterror" 'BEGIN { print u / 1e6 }')"
    fi
}

"$build/tests/test_ntp_server" --port "$port" --offset 3600 >"$logs/server" 2>&1 &
server=$!
wait_for listening 1 "$logs/server" "the NTP server" "$server" "$logs/server"
echo "local NTP server on 127.0.0.1:$port, serving this machine's time + 1 hour"

LD_PRELOAD="$build/tests/clock_intercept.so" KELVO_CLOCK_LOG="$logs/clock" \
    "$build/tests/kelvo_ntpdate_testd" >"$logs/daemon" 2>&1 &
daemon=$!
echo "kelvo_ntpdate started (pid $daemon), its clock intercepted: this machine's clock is never set"

echo "1. the exchange at start"
wait_for sleep 1 "$logs/clock" kelvo_ntpdate "$daemon" "$logs/daemon"
show_exchange 1 0 0 0

echo "2. SIGUSR1: an exchange at once"
reads=$(count time "$logs/clock")
steps=$(count step "$logs/clock")
told=$(count timex "$logs/clock")
kill -USR1 "$daemon"
wait_for sleep 2 "$logs/clock" kelvo_ntpdate "$daemon" "$logs/daemon"
show_exchange 2 "$reads" "$steps" "$told"

echo "3. SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
if [ -e "$pid_file" ]; then pid_note="its PID file is still there"; else pid_note="its PID file is removed"; fi
echo "   kelvo_ntpdate ended with status $status; $pid_note"
exit 0
