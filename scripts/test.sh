#!/usr/bin/env bash
# Installs what is missing (as root, with apt-get), builds with warnings as
# errors, and runs every test. The machine's clock is never touched: the tests
# intercept it and run without CAP_SYS_TIME, as root in a private network
# namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

packages=(cmake g++ make libgtest-dev iproute2 util-linux)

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
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

stage() { printf '\n=== %s\n' "$*"; }

install_missing "${packages[@]}"

stage "build and test (x86_64)"
cmake -S "$root" -B "$root/build/test" -DKELVO_WERROR=ON >/dev/null
cmake --build "$root/build/test" -j"$jobs"
ctest --test-dir "$root/build/test" --output-on-failure -j"$jobs"
