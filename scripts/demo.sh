#!/usr/bin/env bash
# The daemon's main job, offline and without privilege: a local NTP server on
# loopback serves this machine's time shifted by an hour, and the real daemon
# (built with test settings: server localhost, a high port, a short interval)
# runs against it with its clock intercepted, so the machine's clock is never
# touched. As root it runs in a private network namespace without CAP_SYS_TIME.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/demo

if [ "$(id -u)" = 0 ] && [ -z "${KELVO_DEMO_ISOLATED:-}" ]; then
    exec unshare --net -- setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        env KELVO_DEMO_ISOLATED=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

echo "building..."
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvo_ntpdate_testd clock_intercept demo_ntp_server \
    >/dev/null
port=$(sed -n 's/^inline constexpr std::uint16_t ntp_port = \([0-9]*\);/\1/p' \
    "$build/tests/kelvo_ntpdate_testd_config/kelvo_config.h")
pid_file=$(sed -n 's/^inline constexpr char pid_file\[\] = "\(.*\)";/\1/p' \
    "$build/tests/kelvo_ntpdate_testd_config/kelvo_config.h")
mkdir -p "$(dirname "$pid_file")"
rm -f "$pid_file"

logs=$(mktemp -d)
server=
daemon=
cleanup() {
    local p
    for p in $daemon $server; do kill "$p" 2>/dev/null || true; done
    for p in $daemon $server; do wait "$p" 2>/dev/null || true; done
    rm -rf "$logs"
}
trap cleanup EXIT

utc() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }
count() { grep -c "^$1 " "$2" 2>/dev/null || true; }
# wait_for WORD N FILE: until FILE has N lines that start with WORD.
wait_for() {
    for _ in $(seq 100); do
        [ "$(count "$1" "$3")" -ge "$2" ] && return 0
        sleep 0.1
    done
    echo "demo: timed out waiting for $1 #$2 in $3" >&2
    exit 1
}

# What the server saw and what the fake clock recorded, for exchange N.
show_exchange() {
    local n=$1 reads_before=$2 steps_before=$3 told_before=$4
    read -r _ len sec usec < <(grep '^request ' "$logs/server" | sed -n "${n}p")
    read -r _ served < <(grep '^reply ' "$logs/server" | sed -n "${n}p")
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

"$build/tests/demo_ntp_server" "$port" 3600 >"$logs/server" &
server=$!
wait_for listening 1 "$logs/server"
echo "local NTP server on 127.0.0.1:$port, serving this machine's time + 1 hour"

LD_PRELOAD="$build/tests/clock_intercept.so" KELVO_CLOCK_LOG="$logs/clock" \
    "$build/tests/kelvo_ntpdate_testd" &
daemon=$!
echo "kelvo_ntpdate started (pid $daemon), its clock intercepted: this machine's clock is never set"

echo "1. the exchange at start"
wait_for sleep 1 "$logs/clock"
show_exchange 1 0 0 0

echo "2. SIGUSR1: an exchange at once"
reads=$(count time "$logs/clock")
steps=$(count step "$logs/clock")
told=$(count timex "$logs/clock")
kill -USR1 "$daemon"
wait_for sleep 2 "$logs/clock"
show_exchange 2 "$reads" "$steps" "$told"

echo "3. SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
if [ -e "$pid_file" ]; then pid_note="its PID file is still there"; else pid_note="its PID file is removed"; fi
echo "   kelvo_ntpdate ended with status $status; $pid_note"
exit 0
