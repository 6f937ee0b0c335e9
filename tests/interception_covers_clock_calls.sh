#!/bin/sh
# Fails unless every clock call that each program imports, under whatever
# name its build's headers gave it (time or __time64, adjtimex or
# ___adjtimex64...), is defined by the preloaded test library. A name the
# library missed would reach the C library: only the missing CAP_SYS_TIME
# would then keep the machine's clock from being set.
# Usage: interception_covers_clock_calls.sh LIBRARY PROGRAM...
set -eu
library=$1
shift
clock_call='^_*(time|gettimeofday|settimeofday|clock_gettime|clock_settime|clock_adjtime|adjtimex|ntp_adjtime|adjtime)(64)?$'

# names KIND FILE: the dynamic symbols of that kind, without their versions.
names() { nm -D "$1" "$2" | awk '{ n = $NF; sub(/@.*/, "", n); print n }' | sort -u; }

defined=$(names --defined-only "$library")
status=0
for program in "$@"; do
    imported=$(names --undefined-only "$program" | grep -E "$clock_call" || true)
    # Every program here reads the clock: none found means the check is blind.
    if [ -z "$imported" ]; then
        echo "$program: no clock call found among its imports" >&2
        status=1
        continue
    fi
    missed=$(printf '%s\n' "$imported" | grep -vxF "$defined" || true)
    if [ -n "$missed" ]; then
        echo "$program calls, and $library does not define: $(printf '%s\n' "$missed" | paste -sd' ' -)" >&2
        status=1
    else
        echo "$program: $(printf '%s\n' "$imported" | paste -sd' ' -)"
    fi
done
exit $status
