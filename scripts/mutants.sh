#!/usr/bin/env bash
# Puts the small faults of scripts/mutants.txt into a copy of the tree, one at
# a time, builds it and runs the test suite against each, and prints which
# faults the suite lets through. A survivor is a blind spot to look at, not a
# figure to bring down: a fault that changes no behaviour is not worth a test.
# Run on demand, as root like the suite (each test program then has a network
# namespace of its own, so copies can run side by side).
#
# Usage: scripts/mutants.sh [--m32] [--worktree] [-j N] [-E REGEX] [--check] [--keep] [NUMBER...]
#   --m32       also run the 32-bit x86 build on what the native build lets through
#   --worktree  use the working tree as it is (default: the last commit, HEAD)
#   -j N        N copies side by side (default: nproc / 4, at least 1; 1 without root)
#   -E REGEX    leave out the tests that ctest -E REGEX leaves out
#   --check     only tell which mutants still apply to the code, then stop
#   --keep      keep the copies, builds and logs
#   NUMBER...   only these mutants (as numbered by --check)
# Exit status: 0 if the suite caught every mutant, 1 if one survived, did not
# build or no longer applies ("stale": refresh its text in mutants.txt), 2 if
# nothing could be run.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/mutants.txt
m32=0 worktree=0 check_only=0 keep=0 exclude=''
jobs=$(($(nproc) / 4))
selected=()
while [ $# -gt 0 ]; do
    case $1 in
    --m32) m32=1 ;;
    --worktree) worktree=1 ;;
    --check) check_only=1 ;;
    --keep) keep=1 ;;
    -j) jobs=$2; shift ;;
    -E) exclude=$2; shift ;;
    [0-9]*) selected+=("$1") ;;
    *) sed -n '/^# Usage/,/^# Exit/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
    shift
done
[ "$jobs" -ge 1 ] || jobs=1
# Without root the tests share the machine's loopback port: one copy at a time.
[ "$(id -u)" = 0 ] || jobs=1

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_mutants.XXXXXX")
# Everything runs in copies under work: the checkout's files must come out
# as they went in, which the end checks.
checkout_files() { git -C "$root" status --porcelain=v1 --untracked-files=all 2>/dev/null || true; }
files_before=$(checkout_files)
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local status=$?
    wait 2>/dev/null || true
    if [ "$keep" = 1 ]; then echo "kept in $work"; else rm -rf "$work"; fi
    if [ "$(checkout_files)" != "$files_before" ]; then
        echo "mutants.sh: the checkout's files changed while it ran (git status):" >&2
        diff <(echo "$files_before") <(checkout_files) >&2 || true
        exit 2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# The mutants, one folder each: file, desc, and per hunk N.find and N.repl.
parse_list() {
    local n=0 hunk=0 state='' line
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
        '@ '*)
            n=$((n + 1)) hunk=0 state=
            mkdir -p "$work/m/$n"
            printf '%s' "${line#@ }" | sed 's/: .*//' >"$work/m/$n/file"
            printf '%s' "${line#*: }" >"$work/m/$n/desc"
            ;;
        -*)
            [ "$state" = find ] || { hunk=$((hunk + 1)); : >"$work/m/$n/$hunk.repl"; }
            [ -s "$work/m/$n/$hunk.find" ] && printf '\n' >>"$work/m/$n/$hunk.find"
            printf '%s' "${line#-}" >>"$work/m/$n/$hunk.find"
            state='find'
            ;;
        +*)
            [ "$state" = repl ] && printf '\n' >>"$work/m/$n/$hunk.repl"
            printf '%s' "${line#+}" >>"$work/m/$n/$hunk.repl"
            state='repl'
            ;;
        esac
    done <"$list"
    echo "$n"
}

# apply_mutant N TREE: puts mutant N into TREE; prints why not if it cannot.
apply_mutant() {
    local dir=$work/m/$1 tree=$2 file content find repl rest count hunk
    file=$tree/$(cat "$dir/file")
    [ -f "$file" ] || { echo "no file $(cat "$dir/file")"; return 1; }
    content=$(cat "$file"; printf x)
    content=${content%x}
    for hunk in "$dir"/*.find; do
        find=$(cat "$hunk"; printf x)
        find=${find%x}
        repl=$(cat "${hunk%.find}.repl"; printf x)
        repl=${repl%x}
        rest=${content//"$find"/}
        count=$(((${#content} - ${#rest}) / ${#find}))
        if [ "$count" != 1 ]; then
            echo "text of hunk $(basename "${hunk%.find}") found $count times"
            return 1
        fi
        content=${content/"$find"/"$repl"}
    done
    printf '%s' "$content" >"$file"
}

copy_tree() {
    mkdir -p "$1"
    if [ "$worktree" = 1 ]; then
        # shellcheck disable=SC2016 # the inner shell expands its own arguments
        (cd "$root" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 sh -c 'for f; do if [ -e "$f" ]; then printf "%s\0" "$f"; fi; done' copy |
            tar --null -T - -cf -) | tar -xf - -C "$1"
    else
        git -C "$root" archive HEAD | tar -xf - -C "$1"
    fi
}

configure() { # configure TREE BUILD [CMAKE ARGS...]
    local tree=$1 build=$2
    shift 2
    cmake -S "$tree" -B "$build" -DKELVO_WERROR=OFF "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1
}

# run_suite BUILD LOG: the suite, stopping at the first failing test program;
# prints the failed tests (or test programs, where they tell no names).
run_suite() {
    local args=(--test-dir "$1" -j4 --stop-on-failure --output-on-failure) failed
    [ -n "$exclude" ] && args+=(-E "$exclude")
    if timeout 1800 ctest "${args[@]}" >"$2" 2>&1; then
        return 0
    fi
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_]*\.[A-Za-z0-9_]*\) (.*/\1/p' "$2" | sort -u)
    [ -n "$failed" ] || failed=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) (.*/\1/p' "$2")
    printf '%s\n' "$failed" | paste -sd' ' -
    return 1
}

builds=(native)
[ "$m32" = 1 ] && builds+=(i686)

prepare_worker() { # prepare_worker W
    local w=$work/w$1 b
    copy_tree "$w/tree"
    for b in "${builds[@]}"; do
        if [ "$b" = i686 ]; then
            configure "$w/tree" "$w/$b" -DCMAKE_TOOLCHAIN_FILE="$w/tree/cmake/i686-linux-gnu.cmake"
        else
            configure "$w/tree" "$w/$b"
        fi || { echo "build $b failed: $w/$b.log" >&2; return 1; }
    done
}

# run_mutant W N: one line "N<TAB>verdict<TAB>detail" into the results.
run_mutant() {
    local w=$work/w$1 n=$2 file why failed b verdict=survived detail=
    file=$(cat "$work/m/$n/file")
    mkdir -p "$w/logs"
    if ! why=$(apply_mutant "$n" "$w/tree"); then
        verdict=stale detail=$why
    else
        for b in "${builds[@]}"; do
            if ! cmake --build "$w/$b" -j"$(nproc)" >"$w/logs/$n.$b.build" 2>&1; then
                verdict=no-build
                detail="$b: $(grep -m1 'error' "$w/logs/$n.$b.build" || echo 'see the build log')"
                break
            fi
            if ! failed=$(run_suite "$w/$b" "$w/logs/$n.$b.test"); then
                verdict=killed detail="$b: ${failed:-ctest failed}"
                break
            fi
        done
    fi
    cp "$work/pristine/$file" "$w/tree/$file"
    printf '%s\t%s\t%s\n' "$n" "$verdict" "$detail" >>"$work/results"
}

worker() { # worker W: takes the next unclaimed mutant until none is left
    local n
    for n in "${todo[@]}"; do
        mkdir "$work/claim.$n" 2>/dev/null || continue
        run_mutant "$1" "$n"
    done
}

count=$(parse_list)
[ "$count" -gt 0 ] || { echo "no mutants in $list" >&2; exit 2; }
if [ ${#selected[@]} -gt 0 ]; then todo=("${selected[@]}"); else mapfile -t todo < <(seq 1 "$count"); fi

copy_tree "$work/pristine"
stale=0
for n in "${todo[@]}"; do
    [ -d "$work/m/$n" ] || { echo "no mutant $n" >&2; exit 2; }
    mkdir -p "$work/probe"
    file=$(cat "$work/m/$n/file")
    mkdir -p "$work/probe/$(dirname "$file")"
    [ -f "$work/pristine/$file" ] && cp "$work/pristine/$file" "$work/probe/$file"
    if why=$(apply_mutant "$n" "$work/probe"); then
        [ "$check_only" = 1 ] && printf '%3s  applies  %s: %s\n' "$n" "$file" "$(cat "$work/m/$n/desc")"
    else
        stale=1
        printf '%3s  STALE    %s: %s (%s)\n' "$n" "$file" "$(cat "$work/m/$n/desc")" "$why"
    fi
done
[ "$check_only" = 1 ] && exit "$stale"

[ ${#todo[@]} -lt "$jobs" ] && jobs=${#todo[@]}
echo "building $jobs cop$([ "$jobs" = 1 ] && echo y || echo ies) of the tree (${builds[*]})..."
pids=()
for w in $(seq 1 "$jobs"); do
    prepare_worker "$w" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || exit 2; done
for b in "${builds[@]}"; do
    if failed=$(run_suite "$work/w1/$b" "$work/baseline.$b"); then :; else
        echo "the suite fails without any mutant ($b: $failed); see $work/baseline.$b" >&2
        keep=1
        exit 2
    fi
done

echo "running ${#todo[@]} mutants..."
: >"$work/results"
pids=()
for w in $(seq 1 "$jobs"); do
    worker "$w" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

status=0
declare -A total=()
while IFS=$'\t' read -r n verdict detail; do
    total[$verdict]=$((${total[$verdict]:-0} + 1))
    [ "$verdict" = killed ] || status=1
    printf '%3s  %-9s %s: %s%s\n' "$n" "$verdict" "$(cat "$work/m/$n/file")" \
        "$(cat "$work/m/$n/desc")" "${detail:+  [$detail]}"
done < <(sort -n "$work/results")
summary=
for v in killed survived no-build stale; do
    [ -n "${total[$v]:-}" ] && summary+="${summary:+, }${total[$v]} $v"
done
echo "$summary"
exit "$status"
