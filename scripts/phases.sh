# shellcheck shell=bash
# Sourced by the stages (scripts/systemd_stage.sh, scripts/vm_stage.sh,
# scripts/busybox_stage.sh): each phase is announced by `phase NAME`, and
# phase_times prints how long each took and the whole stage. `phase ''` ends
# the last one.
phase_name='' phase_t0='' phase_log=()
stage_t0=$(date +%s%N)
phase() {
    local now
    now=$(date +%s%N)
    if [ -n "$phase_name" ]; then
        phase_log+=("$(printf '%6.1f s  %s' "$(((now - phase_t0) / 1000000))e-3" "$phase_name")")
    fi
    phase_name=$1 phase_t0=$now
    [ -z "$1" ] || printf '\n--- %s\n' "$1"
}
phase_times() {
    printf '%s\n' "${phase_log[@]}"
    printf '%6.1f s  the whole stage\n' "$((($(date +%s%N) - stage_t0) / 1000000))e-3"
}
