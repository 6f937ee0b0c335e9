#!/usr/bin/env bash
# Installs what is missing (as root, with apt-get), then builds and runs every
# check: the tests on the native and the 32-bit x86 build, the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, valgrind, a bounded fuzzer
# run, the static checks, what ships, the package's service under a real
# systemd, the offline demo and the footprint benchmark. Warnings are errors.
#
# The machine's clock is never touched: the tests intercept it and run without
# CAP_SYS_TIME, as root in a private network namespace with loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/ci
jobs=$(nproc)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-60}

packages=(
    cmake g++ make libgtest-dev googletest iproute2 util-linux binutils
    g++-multilib chrony libfaketime valgrind
    clang libclang-rt-14-dev clang-tidy cppcheck
    systemd mandoc dpkg-dev strace debhelper lintian debootstrap debian-archive-keyring
)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    # Installing chrony must not start a chronyd that sets this machine's clock.
    local policy=/usr/sbin/policy-rc.d made_policy=
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
    [ -n "$made_policy" ] && rm -f "$policy"
    return 0
}

stage() { printf '\n=== %s\n' "$*"; }

# configure_build DIR [CMAKE ARGS...]
configure_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DKELVO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" -- --no-print-directory >/dev/null
}

run_tests() {
    KELVO_REQUIRE_CHRONY=1 ctest --test-dir "$1" --output-on-failure -j"$jobs"
}

install_missing "${packages[@]}"

stage "native build (x86_64), default settings and test settings"
configure_build "$out/native" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
KELVO_REQUIRE_VALGRIND=1 run_tests "$out/native"

stage "32-bit x86 build (-m32, 64-bit time_t)"
configure_build "$out/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-linux-gnu.cmake"
run_tests "$out/i686"

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build "$out/sanitize" -DKELVO_SANITIZE=ON
# The clock interception is preloaded ahead of the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_tests "$out/sanitize"

stage "fuzzing the reply path for ${fuzz_seconds}s"
CC=clang CXX=clang++ configure_build "$out/fuzz" -DKELVO_FUZZ=ON -DBUILD_TESTING=OFF
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
(cd "$corpus" && "$out/fuzz/fuzz/reply_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    "$corpus" "$root/fuzz/corpus" 2>&1 | tail -n 12)

stage "static checks: clang-tidy and cppcheck over src/"
clang-tidy --quiet -p "$out/native" "$root"/src/*.cpp
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
    --inline-suppr --quiet -I "$root/src" -I "$out/native/kelvo_ntpdate_config" "$root/src"

stage "install, man page, Debian package (lintian, reproducible) and systemd units"
configure_build "$out/dist" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
bash "$root/scripts/check_dist.sh" "$out/dist"

stage "the package's service under a real systemd, in a container without CAP_SYS_TIME"
bash "$root/scripts/systemd_stage.sh"

stage "offline demo"
demo=$(bash "$root/scripts/demo.sh")
printf '%s\n' "$demo"
for expected in "reply accepted" "clock stepped:  from" "no step needed" "ended with status 1; its PID file is removed"; do
    grep -qF "$expected" <<<"$demo" || { echo "demo: missing '$expected'" >&2; exit 1; }
done

stage "footprint benchmark (figures are printed, never asserted)"
bash "$root/bench/run.sh"

stage "all checks passed"
