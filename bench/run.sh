#!/usr/bin/env bash
# Footprint benchmark: what kelvo_ntpdate costs its users, side by side with
# chronyd as a client of the same local server where a chronyd is at hand.
# Public tools only: strace, /proc, size, ldd. Prints one table and exits 0;
# it asserts nothing, since these machines are noisy.
#
# The daemon is built as every build tree builds it, with the benchmark's
# settings (server localhost, a high port); it runs with its clock
# intercepted and without CAP_SYS_TIME, and as root in a private network
# namespace with loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench
window=10            # seconds of the sleep window
exchanges=100        # for the CPU time per exchange
cycles=3             # hourly cycles under strace

if [ "$(id -u)" = 0 ] && [ -z "${KELVO_BENCH_ISOLATED:-}" ]; then
    # shellcheck disable=SC2016 # the inner bash expands its own $0
    exec unshare --net -- setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        env KELVO_BENCH_ISOLATED=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

# shellcheck source=scripts/ci_count.sh
. "$root/scripts/ci_count.sh"
work=$(mktemp -d)
pids=()
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
note() { printf '%s\n' "$*" >&2; }

# The daemons come from a build tree: KELVO_BENCH_TREE (x86_64) and
# KELVO_BENCH_TREE32 (i686), as scripts/test.sh passes its own; else the
# benchmark configures its own two. Each has its daemons built with the
# benchmark's settings (tests/CMakeLists.txt): server localhost, and
# 127.0.0.1 and ::1, a numeric address of either family, whose difference
# from it is what a host name costs per exchange.
bench_targets=(kelvo_ntpdate_bench kelvo_ntpdate_bench_numeric kelvo_ntpdate_bench_numeric6
    clock_intercept test_ntp_server)
# tree DIR [CMAKE ARGS...]: DIR configured unless it is, and the targets built.
tree() {
    local dir=$1
    shift
    if [ -f "$dir/CMakeCache.txt" ]; then
        cmake "$dir" >/dev/null || return 1 # a tree made before the benchmark's daemons were
    else
        ci_count cmake-trees
        cmake -S "$root" -B "$dir" "$@" >/dev/null || return 1
    fi
    cmake --build "$dir" -j"$(nproc)" --target "${bench_targets[@]}" >/dev/null
}

note "building the daemons with the benchmark's settings (x86_64 and i686)..."
x86=${KELVO_BENCH_TREE:-$out/x86_64}
tree "$x86"
ours_daemon=$x86/tests/kelvo_ntpdate_bench
numeric_daemon=$x86/tests/kelvo_ntpdate_bench_numeric
numeric6_daemon=$x86/tests/kelvo_ntpdate_bench_numeric6
port=$(sed -n 's/^KELVO_NTP_PORT=//p' "${ours_daemon}_settings.env")
interval=$(sed -n 's/^KELVO_POLL_INTERVAL=//p' "${ours_daemon}_settings.env") # past the sleep window
i686=
if tree "${KELVO_BENCH_TREE32:-$out/i686}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-linux-gnu.cmake" 2>/dev/null; then
    i686=${KELVO_BENCH_TREE32:-$out/i686}/tests/kelvo_ntpdate_bench
fi
cc -O2 -o "$work/neighbour" "$root/bench/libc_neighbour.c"
[ -z "$i686" ] ||
    cc -m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -O2 -o "$work/neighbour32" "$root/bench/libc_neighbour.c"

# with_neighbour BINARY COMMAND...: runs COMMAND with a few libc neighbours
# beside it. One is not enough: the kernel maps file pages in aligned blocks
# around each fault and libc lies at a random address in every process, so
# each neighbour shares a different part of what it touches.
neighbours=4
with_neighbour() {
    local bin=$1 n started=()
    shift
    for _ in $(seq "$neighbours"); do
        "$bin" &
        started+=($!)
        pids+=($!)
        sleep 0.2
    done
    "$@"
    for n in "${started[@]}"; do kill "$n"; done
    for n in "${started[@]}"; do wait "$n" 2>/dev/null || true; done
}

"$x86/tests/test_ntp_server" --port "$port" --listen 127.0.0.1 --listen ::1 \
    >"$work/server.log" &
pids+=($!)
for _ in $(seq 50); do [ "$(grep -c listening "$work/server.log")" = 2 ] && break; sleep 0.1; done
requests() { grep -c '^request ' "$work/server.log" || true; }
wait_requests() { # N [SECONDS]: until the server has seen N requests
    local deadline=$((SECONDS + ${2:-10}))
    while [ $SECONDS -le $deadline ]; do [ "$(requests)" -ge "$1" ] && return 0; sleep 0.02; done
    note "timed out waiting for request $1"
    return 1
}

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
rollup_kb() { awk -v k="$2:" '$1 == k { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
uss_kb() { echo $(($(rollup_kb "$1" Private_Clean) + $(rollup_kb "$1" Private_Dirty))); }
ctxt() { echo $(($(status_kb "$1" voluntary_ctxt_switches) + $(status_kb "$1" nonvoluntary_ctxt_switches))); }
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
# CPU time of the reaped children (the lookups), in clock ticks.
children_ticks() { awk '{ print $16 + $17 }' "/proc/$1/stat"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
processes() { # the process and its descendants
    local n=1 child
    # shellcheck disable=SC2013 # the children files hold PIDs, one word each
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do n=$((n + $(processes "$child"))); done
    echo $n
}
libs() { ldd "$1" | awk '/=>/ { print $1 }' | sed 's/\.so.*//' | sort | paste -sd' '; }
libs_kb() {
    ldd "$1" | awk '/=> \// { print $3 }' | xargs -r stat -L -c %s |
        awk '{ s += $1 } END { printf "%d", s / 1024 }'
}

# setting DIR NAME: the value of a setting of the daemon that DIR built.
# setting DAEMON NAME: the value its build declared.
setting() { sed -n "s/^$2=//p" "$1_settings.env"; }
# no_pid_file DAEMON: its PID file's folder there, and no PID file in it.
no_pid_file() {
    local pid_file
    pid_file=$(setting "$1" KELVO_PID_FILE)
    mkdir -p "${pid_file%/*}"
    rm -f "$pid_file"
}

# start_ours DIR: runs the daemon of that build; prints its PID.
start_ours() {
    no_pid_file "$1"
    LD_PRELOAD="${1%/*}/clock_intercept.so" KELVO_COUNT_CLOCK_CALLS=1 "$1" \
        >/dev/null 2>&1 &
    echo $!
}

declare -A ours ours32 chrony

# Private memory in the mappings of one file.
mapping_private_kb() {
    awk -v f="$2" '/^[0-9a-f]+-[0-9a-f]+ / { m = ($6 == f) }
        m && /^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps"
}
# shellcheck disable=SC2317,SC2034 # run through with_neighbour; r is a name for the caller's array
record_uss_beside() { local -n r=$2; r["uss_beside"]=$(uss_kb "$1"); r["pss_beside"]=$(rollup_kb "$1" Pss); }

# measure_memory PID ARRAY [NEIGHBOUR]: alone, then beside a libc neighbour.
# shellcheck disable=SC2034 # m is a name for the caller's array
measure_memory() {
    local -n m=$2
    m["rss"]=$(status_kb "$1" VmRSS)
    m["hwm"]=$(status_kb "$1" VmHWM)
    m["pss"]=$(rollup_kb "$1" Pss)
    m["uss"]=$(uss_kb "$1")
    m["procs"]=$(processes "$1")
    m["threads"]=$(status_kb "$1" Threads)
    if [ -n "${3:-}" ]; then
        with_neighbour "$3" record_uss_beside "$1" "$2"
    fi
}

# classify TRACE: the counts of one strace -f file, split by what they serve;
# resolution includes the lookup's child, also counted on its own. The clock
# calls belong to the exchange: the interception stands in for each with one
# read-only adjtimex system call (KELVO_COUNT_CLOCK_CALLS).
classify() {
    awk '
        # strace pads a process ID to five columns: 3148 takes two blanks.
        { pid = $1; sub(/^[0-9]+ +/, ""); sub(/^[0-9:.]+ /, "") }
        # A child'"'"'s exit may be told after the sleep has begun: not a call.
        /^(\+\+\+|---)/ { next }
        # Once the child is reaped only the daemon calls: the first call is its.
        first == "" { first = pid }
        pid != first { resolution++; child++; next }
        /^(clock_nanosleep|nanosleep|restart_syscall)\(/ { sleep++; next }
        /^adjtimex\(/ { exchange++; next }
        /^socket\(AF_INET6?, SOCK_DGRAM\|SOCK_CLOEXEC, IPPROTO_UDP\) = [0-9]+/ {
            split($0, a, "= "); fd = a[2] + 0; exchange++; next }
        fd != "" && ($0 ~ "^(connect|sendto|send|recvfrom|recv|close)\\(" fd "[,)]" ||
                     $0 ~ "^(poll|ppoll)\\(\\[\\{fd=" fd ",") { exchange++; if ($0 ~ /^close/) fd = ""; next }
        /^[a-z_0-9]+\(/ { resolution++ }
        END { printf "%d %d %d %d\n", resolution, exchange, sleep, child }' "$1"
}

# full_cycles TRACE CYCLES: the calls of whole cycles, each ended by its sleep:
# what follows the first sleep's call, up to and with the (CYCLES+1)th.
full_cycles() {
    awk -v cycles="$2" '
        /clock_nanosleep\(/ { sleeps++; if (sleeps >= 2 && sleeps <= cycles + 1) print; next }
        sleeps >= 1 && sleeps <= cycles { print }' "$1"
}

# calls_in_sleep_window TRACE SECONDS: the system calls that began during the
# first sleep, in a window of SECONDS that opens half a second after its call.
calls_in_sleep_window() {
    awk -v window="$2" '
        function seconds(stamp, hms) { split(stamp, hms, ":"); return hms[1] * 3600 + hms[2] * 60 + hms[3] }
        # strace -f puts the process ID before the time.
        { t = seconds($1 ~ /:/ ? $1 : $2) }
        start == "" && /clock_nanosleep\(/ { start = t }
        start != "" && t > start + 0.5 && t < start + 0.5 + window { n++ }
        END { if (start != "") print n + 0 }' "$1"
}

note "measuring kelvo_ntpdate..."
pid=$(start_ours "$ours_daemon")
pids+=("$pid")
wait_requests 1
sleep 0.5
measure_memory "$pid" ours "$work/neighbour"
ours[intercept]=$(mapping_private_kb "$pid" "$x86/tests/clock_intercept.so")
c0=$(ctxt "$pid")
sleep "$window"
ours[wakeups]=$(($(ctxt "$pid") - c0))
# Exchanges on demand: SIGUSR1 cuts each sleep short.
# exchanges_cpu PID ARRAY: CPU time per exchange, the daemon's and its lookups'.
# shellcheck disable=SC2034 # e is a name for the caller's array
exchanges_cpu() {
    local -n e=$2
    local i base t0 k0
    base=$(requests)
    t0=$(cpu_ns "$1")
    k0=$(children_ticks "$1")
    for i in $(seq "$exchanges"); do
        kill -USR1 "$1"
        wait_requests $((base + i))
        sleep 0.01
    done
    sleep 0.2
    e["cpu_us"]=$(( ($(cpu_ns "$1") - t0) / exchanges / 1000 ))
    e["child_cpu_us"]=$(( ($(children_ticks "$1") - k0) * tick_us / exchanges ))
}
exchanges_cpu "$pid" ours
kill "$pid"; wait "$pid" 2>/dev/null || true

# System calls per cycle: strace from launch (and into the lookup's child),
# over a few full cycles. trace_cycles DIR ARRAY NAME
# shellcheck disable=SC2034 # t is a name for the caller's array
trace_cycles() {
    local -n t=$2
    local tracer base res exc slp child
    no_pid_file "$1"
    base=$(requests)
    strace -f -tt -o "$work/$3.trace" env LD_PRELOAD="${1%/*}/clock_intercept.so" \
        KELVO_COUNT_CLOCK_CALLS=1 "$1" >/dev/null 2>&1 &
    tracer=$!
    pids+=("$tracer")
    wait_requests $((base + cycles + 1)) $(( (cycles + 1) * (interval + 2) ))
    sleep 0.5
    # Ending the daemon ends strace; a signalled strace may hang on to its tracee.
    kill "$(cat /proc/"$tracer"/task/*/children)"; wait "$tracer" 2>/dev/null || true
    no_pid_file "$1"
    # Full cycles only: from the end of the first sleep's call to the next ones.
    full_cycles "$work/$3.trace" "$cycles" >"$work/$3.cycles"
    read -r res exc slp child < <(classify "$work/$3.cycles")
    t["sc_res"]=$((res / cycles)); t["sc_exc"]=$((exc / cycles)); t["sc_sleep"]=$((slp / cycles))
    t["sc_child"]=$((child / cycles))
    t["sc_total"]=$(( (res + exc + slp) / cycles ))
}
trace_cycles "$ours_daemon" ours ours
ours[sc_window]=$(calls_in_sleep_window "$work/ours.trace" "$window")

note "measuring the build with a numeric address..."
declare -A numeric
base=$(requests)
pid=$(start_ours "$numeric_daemon")
pids+=("$pid")
wait_requests $((base + 1))
sleep 0.5
exchanges_cpu "$pid" numeric
kill "$pid"; wait "$pid" 2>/dev/null || true
trace_cycles "$numeric_daemon" numeric numeric
declare -A numeric6
trace_cycles "$numeric6_daemon" numeric6 numeric6

stripped=$work/kelvo_ntpdate.stripped
strip -o "$stripped" "$ours_daemon"
ours[bin]=$(stat -c %s "$stripped")
ours[text]=$(size "$stripped" | awk 'NR == 2 { print $1 + $2 + $3 }')
ours[libs]=$(libs "$stripped")
ours[libs_kb]=$(libs_kb "$stripped")
strip -o "$work/numeric.stripped" "$numeric_daemon"
numeric[bin]=$(stat -c %s "$work/numeric.stripped")

if [ -n "$i686" ]; then
    note "measuring the i686 build..."
    base=$(requests)
    pid=$(start_ours "$i686")
    pids+=("$pid")
    wait_requests $((base + 1))
    sleep 0.5
    measure_memory "$pid" ours32 "$work/neighbour32"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    strip -o "$work/i686.stripped" "$i686"
    ours32[bin]=$(stat -c %s "$work/i686.stripped")
    ours32[libs]=$(libs "$work/i686.stripped")
fi

# The chronyd that KELVO_CHRONYD names (scripts/test.sh unpacks one from its
# package), else the one on PATH.
chronyd_bin=${KELVO_CHRONYD:-$(command -v chronyd || true)}
have_chrony=
if [ -n "$chronyd_bin" ] && [ -x "$chronyd_bin" ] && [ "$(id -u)" = 0 ]; then
    have_chrony=1
    note "measuring chronyd as a client of the same server (about a minute)..."
    # Everything it might write is in $work; no command socket under /run/chrony.
    cat >"$work/chrony.conf" <<CONF
server 127.0.0.1 port $port minpoll 4 maxpoll 4
port 0
cmdport 0
bindcmdaddress /
pidfile $work/chronyd.pid
driftfile $work/chronyd.drift
dumpdir $work
logdir $work
ntsdumpdir $work
CONF
    base=$(requests)
    # -u root: the package's _chrony user exists only where it is installed.
    "$chronyd_bin" -x -d -u root -f "$work/chrony.conf" >"$work/chronyd.log" 2>&1 &
    cpid=$!
    pids+=("$cpid")
    wait_requests $((base + 1)) 40 || true
    sleep 0.5
    measure_memory "$cpid" chrony "$work/neighbour"
    c0=$(ctxt "$cpid"); sleep "$window"; chrony[wakeups]=$(($(ctxt "$cpid") - c0))
    # Polls every 16 s. CPU time over two polls, untraced.
    base=$(requests)
    wait_requests $((base + 1)) 40 || true
    t0=$(cpu_ns "$cpid")
    wait_requests $((base + 3)) 40 || true
    chrony[cpu_us]=$(( ($(cpu_ns "$cpid") - t0) / 2 / 1000 ))
    # System calls in a sleep window after a poll, then over two whole polls.
    sleep 0.5
    strace -f -c -o "$work/chrony.window" -p "$cpid" 2>/dev/null &
    st=$!
    sleep "$window"
    kill -INT "$st"; wait "$st" 2>/dev/null || true
    base=$(requests)
    wait_requests $((base + 1)) 40 || true
    sleep 0.5
    strace -f -c -o "$work/chrony.count" -p "$cpid" 2>/dev/null &
    st=$!
    sleep 0.3
    wait_requests $((base + 3)) 40 || true
    sleep 0.5
    kill -INT "$st"; wait "$st" 2>/dev/null || true
    # strace -c's last line: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total".
    chrony[sc_window]=$(awk '$NF == "total" { n = $4 } END { print n + 0 }' "$work/chrony.window")
    chrony[sc_total]=$(awk '$NF == "total" { print int($4 / 2) }' "$work/chrony.count")
    kill "$cpid"; wait "$cpid" 2>/dev/null || true
    chrony[bin]=$(stat -L -c %s "$chronyd_bin")
    chrony[text]=$(size "$chronyd_bin" | awk 'NR == 2 { print $1 + $2 + $3 }')
    chrony[libs]=$(libs "$chronyd_bin")
    chrony[libs_kb]=$(libs_kb "$chronyd_bin")
fi

ratio() {
    if [ -z "$have_chrony" ] || [ "${2:-0}" = 0 ]; then
        echo "-"
        return
    fi
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
row() { # name ours ours32 chrony target
    printf '| %-34s | %12s | %12s | %12s | %8s | %-22s |\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")" "$5"
}

echo
echo "Footprint after the first exchange (kB = 1024 bytes; chronyd 'per exchange' = per poll)"
printf '| %-34s | %12s | %12s | %12s | %8s | %-22s |\n' figure kelvo_ntpdate "i686 build" chronyd "ours/chr" target
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 36))" "--------------" "--------------" \
    "--------------" "----------" "------------------------"
row "stripped binary (bytes)" "${ours[bin]}" "${ours32[bin]:-}" "${chrony[bin]:-}" "<= 32768"
row "text+data+bss (bytes)" "${ours[text]}" "" "${chrony[text]:-}" ""
row "libraries needed" "${ours[libs]// /,}" "${ours32[libs]:-}" "$(wc -w <<<"${chrony[libs]:-}") libs" "libc only"
row "size of those libraries (kB)" "${ours[libs_kb]}" "" "${chrony[libs_kb]:-}" ""
row "VmRSS (kB)" "${ours[rss]}" "${ours32[rss]:-}" "${chrony[rss]:-}" "<= 2048"
row "VmHWM (kB)" "${ours[hwm]}" "${ours32[hwm]:-}" "${chrony[hwm]:-}" ""
row "Pss, alone (kB)" "${ours[pss]}" "${ours32[pss]:-}" "${chrony[pss]:-}" ""
row "Pss beside $neighbours libc neighbours (kB)" "${ours[pss_beside]}" "${ours32[pss_beside]:-}" "${chrony[pss_beside]:-}" ""
row "USS, private memory, alone (kB)" "${ours[uss]}" "${ours32[uss]:-}" "${chrony[uss]:-}" ""
row "USS beside $neighbours libc neighbours (kB)" "${ours[uss_beside]}" "${ours32[uss_beside]:-}" "${chrony[uss_beside]:-}" "<= 200, <= chr/5"
row "  of ours: test-only interception" "${ours[intercept]}" "" "" ""
row "processes" "${ours[procs]}" "${ours32[procs]:-}" "${chrony[procs]:-}" "1"
row "threads" "${ours[threads]}" "${ours32[threads]:-}" "${chrony[threads]:-}" "1"
row "syscalls per cycle: resolution" "${ours[sc_res]}" "" "" ""
row "  of those, in the lookup's child" "${ours[sc_child]}" "" "" ""
row "syscalls per cycle: exchange" "${ours[sc_exc]}" "" "" "<= 7"
row "syscalls per cycle: sleep" "${ours[sc_sleep]}" "" "" ""
row "syscalls per cycle (per poll): all" "${ours[sc_total]}" "" "${chrony[sc_total]:-}" ""
row "syscalls in a ${window} s sleep window" "${ours[sc_window]}" "" "${chrony[sc_window]:-}" "0"
row "wake-ups in a ${window} s sleep window" "${ours[wakeups]}" "" "${chrony[wakeups]:-}" "0"
row "CPU time per exchange (us)" "${ours[cpu_us]}" "" "${chrony[cpu_us]:-}" ""
row "  plus the lookup's child (us)" "${ours[child_cpu_us]}" "" "" ""
row "numeric server: syscalls, lookup" "${numeric[sc_res]}" "" "" "0"
row "numeric server: syscalls, exchange" "${numeric[sc_exc]}" "" "" "<= 7"
row "numeric server: syscalls per cycle" "${numeric[sc_total]}" "" "" ""
row "numeric server: CPU/exchange (us)" "${numeric[cpu_us]}" "" "" ""
row "numeric server: stripped (bytes)" "${numeric[bin]}" "" "" ""
row "numeric ::1: syscalls, lookup" "${numeric6[sc_res]}" "" "" "0"
row "numeric ::1: syscalls, exchange" "${numeric6[sc_exc]}" "" "" "<= 7"
row "numeric ::1: syscalls per cycle" "${numeric6[sc_total]}" "" "" ""
echo "A host name costs per exchange $(( ours[sc_total] - numeric[sc_total] )) system calls (daemon and its"
echo "lookup's child, a child's CPU time counted in ${tick_us} us ticks) and about"
echo "$(( ours[cpu_us] + ours[child_cpu_us] - numeric[cpu_us] - numeric[child_cpu_us] )) us of CPU more than a numeric address."
echo "Alone: private memory counts every page of libc that no other process on this machine maps,"
echo "such as the resolver's (on this x86_64 host nothing else maps the 32-bit libc at all). Beside"
echo "libc neighbours: $neighbours small network programs (bench/libc_neighbour.c: each resolves a name,"
echo "sends one UDP datagram, sleeps) share those pages, as the other programs of any system do."
[ -n "$have_chrony" ] || echo "(chronyd not measured: it needs root and a chronyd, see KELVO_CHRONYD)"
# Its musl is unpacked by an earlier run of scripts/static_build.sh (the
# busybox stage's, in CI): this network namespace reaches no mirror.
bash "$root/bench/static_sizes.sh" 2>/dev/null ||
    echo "(the static build not measured: run scripts/static_build.sh once, outside the benchmark)"
exit 0
