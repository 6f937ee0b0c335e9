#!/usr/bin/env bash
# Installs what is missing (as root, with apt-get), then runs every check, in
# this order (HACKING.md says what each proves): shellcheck over the shell
# scripts and the mutation list's --check; chronyd unpacked; the suite on the
# native build, again pinned to two CPUs, on the 32-bit x86 build and under
# AddressSanitizer and UndefinedBehaviorSanitizer; a bounded fuzzer run; the
# static checks (clang-tidy, cppcheck); what ships (scripts/check_dist.sh);
# then, side by side where the CPUs allow, the package in an unstable root,
# the package on its real target (i386 guests under systemd, with and without
# CAP_SYS_TIME, and sysvinit), the static daemon under busybox init, and
# under OpenRC and runit; and the offline demo. Warnings are errors. The
# footprint benchmark and the mutation list's faults are run on demand
# (HACKING.md).
#
# The machine's clock is never touched: the tests intercept it and run without
# CAP_SYS_TIME, as root in a private network namespace with loopback only.
# Nor is the machine otherwise changed: no package that is or ships a time
# service is installed, and the run ends, failed or not, by comparing the
# machine's state with what it was at the start (scripts/machine_state.sh),
# and the checkout's files with what they were.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# One guard at the top: nothing this run starts (apt's maintainer scripts, the
# package builds, the roots, the stages) can set the clock. The guards inside
# the stages and the tests stay, as a second line.
cap_sys_time=25
has_cap_sys_time() {
    local bounding
    bounding=$(awk '/^CapBnd:/ { print $2 }' /proc/self/status)
    (((16#$bounding >> cap_sys_time) & 1))
}
if has_cap_sys_time; then
    exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- bash "$root/scripts/test.sh" "$@"
fi
out=$root/build/ci
jobs=$(nproc)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-60}

# What the checks need, one package a line. None of them is a time service
# or ships one; chronyd (the package chrony is a time service) and, where
# systemd is not installed, systemd-analyze are unpacked into the build tree.
packages=(
    binutils
    build-essential
    clang
    clang-tidy
    cmake
    cppcheck
    cpio
    debhelper
    debian-archive-keyring
    debootstrap
    dpkg-dev
    e2fsprogs
    g++
    g++-multilib
    googletest
    iproute2
    libclang-rt-14-dev
    libfaketime
    libgtest-dev
    lintian
    make
    mandoc
    pkgconf
    qemu-system-x86
    shellcheck
    strace
    util-linux
    valgrind
)

fail() { echo "test.sh: $*" >&2; exit 1; }

. "$root/scripts/install_missing.sh"

# shell_scripts: the checkout's shell scripts, by name (*.sh) or by their first line.
shell_scripts() {
    local file
    git -C "$root" ls-files | while IFS= read -r file; do
        case $file in
        *.sh) echo "$file" ;;
        *) if head -n 1 "$root/$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then echo "$file"; fi ;;
        esac
    done
}

# needs_libraries PROGRAM [LIBRARY_PATH]: fails unless the loader finds all it links.
needs_libraries() {
    local unresolved
    unresolved=$(LD_LIBRARY_PATH=${2:-} ldd "$1" | awk '/not found/ { print $1 }' | paste -sd' ')
    [ -z "$unresolved" ] || fail "$1 needs $unresolved"
}

# Each stage is a phase (scripts/phases.sh), whose times the run prints at
# its end. Its output, shown as it comes, is also kept in a log of its own
# under build/ci/logs, which the line that ends a failed run names: each
# stage writes through a tee of its own, started once the last one has
# written out all it had. The tees ignore the terminal's Ctrl-C, which is for
# the run: it still has its last lines to say. A log that cannot be written
# (a full disk) costs the log, not the run: tee goes on to the terminal.
logs=$out/logs
# shellcheck disable=SC2034 # read by phases.sh
phase_mark='===' phase_whole='the whole run'
# shellcheck source=scripts/phases.sh
. "$root/scripts/phases.sh"
exec 3>&1
log_tee=''
end_log_tee() {
    exec >&3 2>&1
    [ -n "$log_tee" ] || return 0
    for _ in $(seq 50); do kill -0 "$log_tee" 2>/dev/null || break; sleep 0.1; done
    log_tee=''
}
stage_count=0 stage_name='' stage_log=''
# stage NAME [SECONDS]: the next stage; SECONDS for one run side by side.
stage() {
    local slug
    # Named after the stage's first words, as far as 40 characters hold.
    slug=$(tr '[:upper:]' '[:lower:]' <<<"$1" | tr -cs 'a-z0-9' ' ' |
        awk '{ s = $1; for (i = 2; i <= NF && length(s) + length($i) < 40; i++) s = s "-" $i; print s }')
    stage_count=$((stage_count + 1))
    stage_name=$1 stage_log=${logs#"$root/"}/$(printf '%02d' "$stage_count")-$slug.log
    end_log_tee
    exec > >(trap '' INT TERM HUP; exec tee "$root/$stage_log" >&3) 2>&1
    log_tee=$!
    phase "$1" "${2:-}"
}
rm -rf "$logs"
mkdir -p "$logs"

# What ran, counted as it ran (scripts/ci_count.sh), for the figures.
. "$root/scripts/ci_count.sh"
export KELVO_CI_COUNTS=$out/ci_counts
rm -f "$KELVO_CI_COUNTS"

# figures: each stage's time, then the run's figures in one line for tools.
figures() {
    echo "time of each stage:"
    phase_times
    count() {
        local n
        n=$(grep -cx "$1" "$KELVO_CI_COUNTS" 2>/dev/null) || true
        echo "${n:-0}"
    }
    echo "ci figures: cmake-trees=$(count cmake-trees) package-builds=$(count package-builds)" \
        "roots=$(count roots) seconds=$SECONDS"
}

# configure_build DIR [CMAKE ARGS...]
configure_build() {
    local dir=$1
    shift
    ci_count cmake-trees
    cmake -S "$root" -B "$dir" -DKELVO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" -- --no-print-directory >/dev/null
}

# run_tests DIR [JOBS [COMMAND...]]: ctest on DIR, started by COMMAND (such as
# taskset). The tests of no flavour (label "once") run in the first suite only.
once_ran=''
run_tests() {
    local dir=$1 n=${2:-$jobs}
    shift $(($# < 2 ? $# : 2))
    KELVO_REQUIRE_CHRONY=1 "$@" ctest --test-dir "$dir" --output-on-failure -j"$n" ${once_ran:+-LE once}
    once_ran=1
}

# side_by_side "TITLE|FUNCTION"...: stages that share nothing, run at once
# where the machine has the CPUs for them (the i386 stage alone keeps six
# busy), else one after the other. Each one's output waits in a file and is
# shown whole, in order, once all have ended, so that every stage has ended
# and cleaned up before a failure ends the run, at the first that failed.
side_by_side() {
    local entry i status duration failed='' failed_name='' failed_log='' files=() pids=()
    if [ "$jobs" -lt 8 ]; then
        for entry; do
            stage "${entry%%|*}"
            "${entry#*|}"
        done
        return
    fi
    stage "$# stages side by side"
    echo "their output follows, each whole, once all have ended"
    for entry; do
        files+=("$(mktemp "$out/side.XXXXXX")")
        # Each stage checks the machine after itself, but for the processes of
        # the checkout, which the others have; the run checks those at its end.
        (
            t0=$SECONDS status=0
            (set -e && KELVO_SIDE_BY_SIDE=1 "${entry#*|}") </dev/null || status=$?
            echo "$status $((SECONDS - t0))" >"${files[-1]}.end"
        ) >"${files[-1]}" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do wait "${pids[$i]}" || true; done
    i=0
    for entry; do
        status=1 duration=0
        [ ! -f "${files[$i]}.end" ] || read -r status duration <"${files[$i]}.end"
        stage "${entry%%|*}" "$duration"
        cat "${files[$i]}"
        rm -f "${files[$i]}" "${files[$i]}.end"
        if [ "$status" != 0 ] && [ -z "$failed" ]; then
            failed=$status failed_name=$stage_name failed_log=$stage_log
        fi
        i=$((i + 1))
    done
    [ -z "$failed" ] || { stage_name=$failed_name stage_log=$failed_log; exit "$failed"; }
}

# two_cpus: the first two CPUs this script may run on, as taskset takes them.
two_cpus() {
    taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -n 2 | paste -sd,
}

# The machine as the run found it, compared on every way out.
stage "the packages the checks need"
state=$(mktemp -d)
temp_dirs=("$state")
bash "$root/scripts/machine_state.sh" record "$state"
# The checkout's files as git sees them: what the run makes goes under build/
# (ignored), and a file it leaves anywhere else fails it.
checkout_files() { git -C "$root" status --porcelain=v1 --untracked-files=all; }
checkout_files >"$state/checkout_files"
# checkout_unchanged: fails, saying what, if the run changed or left a file
# of the checkout.
checkout_unchanged() {
    local now
    now=$(checkout_files)
    if [ "$now" = "$(cat "$state/checkout_files")" ]; then
        echo "the checkout's files unchanged: nothing left or changed outside build/"
        return 0
    fi
    echo "the run left or changed files in the checkout (- before, + after):"
    diff <(cat "$state/checkout_files") <(echo "$now") | sed -n 's/^</  -/p; s/^>/  +/p'
    return 1
}
finish() {
    local status=$? failed_stage=$stage_name failed_log=$stage_log
    trap - EXIT INT TERM
    allow_service_starts
    stage "machine state before and after the run"
    if ! bash "$root/scripts/machine_state.sh" compare "$state" && [ "$status" = 0 ]; then
        status=1 failed_stage=$stage_name failed_log=$stage_log
    fi
    if ! checkout_unchanged && [ "$status" = 0 ]; then
        status=1 failed_stage=$stage_name failed_log=$stage_log
    fi
    rm -rf "${temp_dirs[@]}"
    phase ''
    figures
    if [ "$status" = 0 ]; then
        printf '\n=== all checks passed\n'
    else
        local how=FAILED
        [ "$status" != 130 ] && [ "$status" != 143 ] || how=INTERRUPTED
        printf '\ntest.sh: %s (status %s) in the stage "%s"; its log: %s\n' \
            "$how" "$status" "$failed_stage" "$failed_log"
    fi
    # The last tee writes out all it had; nothing is left to hold its pipe.
    end_log_tee
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

install_log=$logs/apt-get.log
install_missing "${packages[@]}"
echo "all ${#packages[@]} packages the checks need are installed"
has_cap_sys_time && fail "the run still has CAP_SYS_TIME"
echo "the whole run is without CAP_SYS_TIME (its bounding set is $(awk '/^CapBnd:/ { print $2 }' /proc/self/status))"

stage "shellcheck over every shell script"
scripts=$(shell_scripts)
# From the checkout, where the scripts' sourced files resolve.
(cd "$root" && xargs -d '\n' shellcheck -x <<<"$scripts")
echo "$(wc -l <<<"$scripts") shell scripts, no finding"

stage "the mutation list still applies to the code"
# Only copies and greps: the list's faults are run on demand (HACKING.md).
mutants=$(bash "$root/scripts/mutants.sh" --check) ||
    { printf '%s\n' "$mutants" | grep -v '^ *[0-9]*  applies  '; fail "the mutation list has stale entries"; }
echo "all $(grep -c '^ *[0-9]*  applies  ' <<<"$mutants") entries of scripts/mutants.txt apply"

stage "chronyd and busybox, unpacked from their packages into the build tree"
unpack_packages "$out/chrony" chrony
chronyd=$out/chrony/root/usr/sbin/chronyd
needs_libraries "$chronyd"
"$chronyd" --version
# busybox's sh and applets, on which the supervisor piece is tested too, as
# on a box that has nothing else.
unpack_packages "$out/busybox" busybox-static
busybox=$out/busybox/root/bin/busybox
[ -x "$busybox" ] || fail "busybox-static holds no bin/busybox"

if ! command -v systemd-analyze >/dev/null; then
    stage "systemd-analyze, unpacked from its package into the build tree"
    unpacked_systemd
    "$SYSTEMD_ANALYZE" --version | head -n 1
fi

stage "native build (x86_64), default settings and test settings"
configure_build "$out/native" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKELVO_CHRONYD="$chronyd" \
    -DKELVO_BUSYBOX="$busybox"
KELVO_REQUIRE_VALGRIND=1 run_tests "$out/native"

# On a run that has two CPUs or fewer, the suite above already ran so.
if [ "$jobs" -gt 2 ]; then
    cpus=$(two_cpus)
    stage "native suite again, pinned to two CPUs ($cpus) as on a 2-core machine"
    KELVO_REQUIRE_VALGRIND=1 run_tests "$out/native" 2 taskset -c "$cpus"
fi

stage "32-bit x86 build (-m32, 64-bit time_t)"
configure_build "$out/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-linux-gnu.cmake" \
    -DKELVO_CHRONYD="$chronyd" -DKELVO_GUEST_PROBE_STATIC=ON
# The guests' test server and judge, static, built now for both guest
# stages: no stage side by side builds in a tree.
cmake --build "$out/i686" --target test_ntp_server_static guest_probe -- --no-print-directory >/dev/null
run_tests "$out/i686"

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build "$out/sanitize" -DKELVO_SANITIZE=ON -DKELVO_CHRONYD="$chronyd"
# The clock interception is preloaded ahead of the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_tests "$out/sanitize"

stage "fuzzing the reply path for ${fuzz_seconds}s"
CC=clang CXX=clang++ configure_build "$out/fuzz" -DKELVO_FUZZ=ON -DBUILD_TESTING=OFF
corpus=$(mktemp -d)
temp_dirs+=("$corpus")
(cd "$corpus" && "$out/fuzz/fuzz/reply_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    "$corpus" "$root/fuzz/corpus" 2>&1 | tail -n 12)

stage "static checks: clang-tidy and cppcheck over src/"
clang-tidy --quiet -p "$out/native" "$root"/src/*.cpp
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
    --inline-suppr --quiet -I "$root/src" "$root/src"

stage "install, man page, Debian package (lintian, reproducible) and systemd units"
configure_build "$out/dist" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
bash "$root/scripts/check_dist.sh" "$out/dist"

unstable_stage() { bash "$root/scripts/check_unstable.sh"; }
vm_stage() { KELVO_I686_TREE=$out/i686 bash "$root/scripts/vm_stage.sh"; }
busybox_stage() { KELVO_I686_TREE=$out/i686 bash "$root/scripts/busybox_stage.sh"; }
supervision_stage() { KELVO_I686_TREE=$out/i686 bash "$root/scripts/supervision_stage.sh"; }
side_by_side \
    "the Debian package built and linted in a minimal unstable root|unstable_stage" \
    "the package on its real target: built in an i386 root, booted in qemu-system-i386 with and without CAP_SYS_TIME|vm_stage" \
    "a box with no glibc and no systemd: the static musl daemon under busybox init, in qemu-system-i386|busybox_stage" \
    "the static daemon under OpenRC's supervise-daemon and under runit, in qemu-system-i386|supervision_stage"

stage "offline demo"
demo=$(KELVO_DEMO_BUILD=$out/native bash "$root/scripts/demo.sh")
printf '%s\n' "$demo"
for expected in "reply accepted" "clock stepped:  from" "no step needed" "ended with status 1; its PID file is removed"; do
    grep -qF "$expected" <<<"$demo" || fail "demo: missing '$expected'"
done
