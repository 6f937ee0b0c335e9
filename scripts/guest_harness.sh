# shellcheck shell=bash
# Sourced by every stage that boots qemu guests (scripts/vm_stage.sh,
# scripts/busybox_stage.sh): the one way a guest is booted, waited for and
# judged. A stage declares its plans (guest_plan), boots its guests side by
# side (guest_boot), and guest_judge_all waits for each within its bound and
# judges it; guest_end_all, which the stage's clean-up calls on every way
# out, ends any emulator still running.
#
# The check lines: the guest writes each check as one line, "kelvo-stage: ok
# ID: TEXT" or "kelvo-stage: FAILED ID: TEXT" ("kelvo-stage: info: TEXT" for
# what is only told), on its second serial port (/dev/ttyS1), which nothing
# else in the guest writes, so no other output lands inside one; the first
# (ttyS0) is the console. The guest's plan is named on its kernel command line
# (kelvo.stage=PLAN). A boot passes when it powered off within its bound, each
# check its plan expects has an ok line, no line says FAILED, and the plan's
# host check of the console, if it has one, passes.
#
# The sourcing script defines fail and sets run (its work folder).

# The bound of one boot, power-off included; a stage may set its own.
guest_timeout_s=600
declare -A guest_plan_checks=() guest_plan_console=()
guest_names=() guest_plans=() guest_titles=() guest_pids=()

# guest_tools SOURCE OUT: the guests' test server and judge (glibc, static,
# with a 64-bit time_t), from the i686 build tree that KELVO_I686_TREE names,
# built there beforehand (scripts/test.sh builds them before the stages that
# share the tree start), else from a tree of OUT's own. Sets guest_tools_dir.
guest_tools() {
    local source=$1 out=$2 tool
    if [ -n "${KELVO_I686_TREE:-}" ]; then
        guest_tools_dir=$KELVO_I686_TREE
    else
        guest_tools_dir=$out/tools
        if [ ! -f "$guest_tools_dir/CMakeCache.txt" ]; then
            ci_count cmake-trees
            cmake -S "$source" -B "$guest_tools_dir" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/i686-linux-gnu.cmake" \
                -DBUILD_TESTING=OFF -DKELVO_WERROR=ON -DKELVO_GUEST_PROBE_STATIC=ON >"$out/tools.log" 2>&1 ||
                { tail -n 20 "$out/tools.log" >&2; fail "cannot configure the guests' tools"; }
        fi
        cmake --build "$guest_tools_dir" --target test_ntp_server_static guest_probe -- --no-print-directory \
            >>"$out/tools.log" 2>&1 || { tail -n 20 "$out/tools.log" >&2; fail "cannot build the guests' tools"; }
    fi
    for tool in test_ntp_server_static guest_probe; do
        [ -x "$guest_tools_dir/tests/$tool" ] ||
            fail "no $guest_tools_dir/tests/$tool: build it first (cmake --build TREE --target test_ntp_server_static guest_probe, configured with -DKELVO_GUEST_PROBE_STATIC=ON)"
        ! readelf -l "$guest_tools_dir/tests/$tool" | grep -q INTERP || fail "$guest_tools_dir/tests/$tool is not static"
    done
}

# guest_plan PLAN [--console FUNCTION] ID...: the checks a boot of PLAN must
# show. FUNCTION CONSOLE judges on the host what only the console shows: it
# prints "ok: ID: ..." or "FAILED: ID: ..." lines and fails if one failed.
guest_plan() {
    local plan=$1
    shift
    if [ "${1:-}" = --console ]; then
        guest_plan_console[$plan]=$2
        shift 2
    fi
    [ $# -gt 0 ] || fail "the guest plan '$plan' expects no check"
    guest_plan_checks[$plan]="$*"
}

# guest_known PLAN: fails unless PLAN was declared.
guest_known() {
    [ -n "${guest_plan_checks[$1]+set}" ] || fail "no guest plan '$1' (the plans: ${!guest_plan_checks[*]})"
}

# guest_boot NAME PLAN TITLE APPEND QEMU_ARGS...: boots a guest of PLAN in
# the background: an i386 PC under TCG emulation with no network device, its
# serial ports in run/console-NAME.log and run/checks-NAME.log, the kernel
# command line APPEND with the plan, and the stage's own QEMU_ARGS (memory,
# RTC, kernel, disk).
guest_boot() {
    local name=$1 plan=$2 title=$3 append=$4
    shift 4
    guest_known "$plan"
    # shellcheck disable=SC2154 # run is set by the sourcing script
    mkdir -p "$run/tmp"
    echo "boot $name ($plan): $title"
    TMPDIR=$run/tmp timeout --kill-after=10 "$guest_timeout_s" \
        qemu-system-i386 -machine pc,accel=tcg -smp 1 -nodefaults -nic none -display none -monitor none \
        -no-reboot -serial "file:$run/console-$name.log" -serial "file:$run/checks-$name.log" \
        -pidfile "$run/qemu-$name.pid" "$@" -append "$append kelvo.stage=$plan" \
        >"$run/qemu-$name.log" 2>&1 &
    guest_pids+=($!) guest_names+=("$name") guest_plans+=("$plan") guest_titles+=("$title")
}

# guest_verdict NAME PLAN: the boot's check lines, and whether it passed.
guest_verdict() {
    local name=$1 plan=$2 lines id failed=0
    guest_known "$plan"
    # The port's file may hold NUL bytes.
    lines=$(tr -d '\r\0' <"$run/checks-$name.log" 2>/dev/null | sed -n 's/^kelvo-stage: //p')
    printf '%s\n' "$lines" | sed -n 's/^\(ok\|FAILED\|info\):* /\1: /p'
    ! grep -q '^FAILED ' <<<"$lines" || failed=1
    for id in ${guest_plan_checks[$plan]}; do
        if ! grep -q "^ok $id: " <<<"$lines"; then
            grep -q "^FAILED $id: " <<<"$lines" || echo "FAILED: $id: no line from the guest"
            failed=1
        fi
    done
    if [ -n "${guest_plan_console[$plan]:-}" ]; then
        "${guest_plan_console[$plan]}" "$run/console-$name.log" || failed=1
    fi
    return $failed
}

# guest_judge_all: waits for every guest booted, each within its bound, then
# judges each; fails if one failed.
guest_judge_all() {
    local i status failed=0 t0=$SECONDS
    for i in "${!guest_pids[@]}"; do
        status=0
        wait "${guest_pids[i]}" || status=$?
        [ "$status" = 0 ] || {
            echo "FAILED: boot ${guest_names[i]}: qemu ended with status $status (124: not powered off within $guest_timeout_s s)"
            failed=1
        }
    done
    guest_pids=()
    echo "the ${#guest_names[@]} guests powered off after $((SECONDS - t0)) s"
    for i in "${!guest_names[@]}"; do
        printf '\n--- boot %s (%s): its checks\n' "${guest_names[i]}" "${guest_titles[i]}"
        guest_verdict "${guest_names[i]}" "${guest_plans[i]}" || failed=1
    done
    guest_names=() guest_plans=() guest_titles=()
    return $failed
}

# guest_end_all: every emulator this stage started and that still runs,
# killed by its PID, and waited for.
guest_end_all() {
    local f pid
    for f in "$run"/qemu-*.pid; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        # Only an emulator of this stage's work folder.
        if grep -qF "$run/" "/proc/$pid/cmdline" 2>/dev/null; then
            echo "qemu ($pid) still runs; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    for pid in "${guest_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    guest_pids=()
}
