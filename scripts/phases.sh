# shellcheck shell=bash
# Sourced by scripts/test.sh, for its stages, and by the stages
# (scripts/vm_stage.sh, scripts/busybox_stage.sh), for their phases: each is
# announced by `phase NAME`, and phase_times prints how long each took and
# the whole. `phase ''` ends the last one.
# `phase NAME SECONDS` is one timed elsewhere (a stage run beside others): it
# counts SECONDS and ends at once. Set before, phase_mark is the header's
# mark and phase_whole the name of the whole.
phase_mark=${phase_mark:----} phase_whole=${phase_whole:-the whole stage}
phase_name='' phase_t0='' phase_log=()
stage_t0=$(date +%s%N)
phase() {
    local now
    now=$(date +%s%N)
    if [ -n "$phase_name" ]; then
        phase_log+=("$(printf '%6.1f s  %s' "$(((now - phase_t0) / 1000000))e-3" "$phase_name")")
    fi
    phase_name=$1 phase_t0=$now
    if [ -n "${2:-}" ]; then
        phase_log+=("$(printf '%6.1f s  %s (side by side)' "$2" "$1")")
        phase_name=''
    fi
    [ -z "$1" ] || printf '\n%s %s\n' "$phase_mark" "$1"
}
phase_times() {
    printf '%s\n' "${phase_log[@]}"
    printf '%6.1f s  %s\n' "$((($(date +%s%N) - stage_t0) / 1000000))e-3" "$phase_whole"
}
