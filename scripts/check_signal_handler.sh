#!/bin/sh
# Fails unless the daemon's signal handler calls async-signal-safe functions
# only (signal-safety(7)). It reads the calls from the machine code of the
# built binary, so it sees what the compiler made of the source.
# Usage: check_signal_handler.sh BINARY
set -eu
binary=$1
handler='(anonymous namespace)::handler(int)'
allowed='^(unlink|_exit|__errno_location|__x86\.get_pc_thunk\..*)$'

body=$(objdump -d -C --no-show-raw-insn "$binary" |
    awk -v h="<$handler>:" '$0 ~ /^[0-9a-f]+ </ { f = (index($0, h) > 0); next } f')
if [ -z "$body" ]; then
    echo "no signal handler '$handler' found in $binary" >&2
    exit 1
fi
# Targets of calls and of jumps out of the handler, without the @plt suffix.
targets=$(printf '%s\n' "$body" |
    sed -n 's/.*\(call\|jmp\)[a-z]* *[0-9a-f]* <\([^>+]*\)\(+0x[0-9a-f]*\)\{0,1\}>.*/\2/p' |
    sed 's/@plt$//' | grep -vxF "$handler" | sort -u)
bad=$(printf '%s\n' "$targets" | grep -Ev "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
    echo "signal handler calls functions that are not async-signal-safe:" >&2
    printf '%s\n' "$bad" | sed 's/^/  /' >&2
    exit 1
fi
echo "signal handler calls only: $(printf '%s\n' "$targets" | paste -sd' ' -)"
