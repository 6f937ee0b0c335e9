#!/usr/bin/env bash
# Where the static build's bytes go: the i686 daemon built by
# scripts/static_build.sh, with a numeric server and with a host name, each
# symbol of the unstripped binary charged to the object or the C library's
# archive member that defines it (nm --size-sort, one address counted once
# for its aliases). Prints a table and exits 0; bench/run.sh calls it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench/static
shown=14

# The busybox stage's two builds where it ran (KELVO_STATIC_BUILDS, as
# scripts/test.sh passes them), else builds of its own.
numeric_dir=${KELVO_STATIC_BUILDS:+$KELVO_STATIC_BUILDS/daemon}
named_dir=${KELVO_STATIC_BUILDS:+$KELVO_STATIC_BUILDS/daemon-named}
if [ -z "$numeric_dir" ]; then
    numeric_dir=$out/numeric named_dir=$out/named
    bash "$root/scripts/static_build.sh" i686 "$numeric_dir" -DKELVO_NTP_SERVER=127.0.0.1 >/dev/null
    bash "$root/scripts/static_build.sh" i686 "$named_dir" -DKELVO_NTP_SERVER=ntp.example.org >/dev/null
fi

# members DIR: "OBJECT SYMBOL" for every symbol defined by the project's
# objects and by musl's libc.a.
members() {
    local dir=$1/build libc
    libc=$(sed -n 's/^KELVO_MUSL_ROOT:PATH=//p' "$dir/CMakeCache.txt")/usr/lib/i386-linux-musl/libc.a
    {
        nm -A --defined-only "$libc" 2>/dev/null | sed 's/^[^:]*libc\.a:\([^:]*\):/libc:\1 /'
        find "$dir" -name '*.o' -path '*CMakeFiles*' -exec nm -A --defined-only {} + 2>/dev/null |
            sed 's/^[^:]*\/\([^/:]*\)\.o:/ours:\1 /'
    } | awk '{ print $1, $NF }'
}

# bytes DIR: "BYTES OBJECT" per object, largest first.
bytes() {
    awk 'NR == FNR { owner[$2] = $1; next }
         { if (seen[$1]++) next; o = ($4 in owner) ? owner[$4] : "other"; sum[o] += $2 }
         END { for (o in sum) print sum[o], o }' \
        <(members "$1") <(nm -S --size-sort -t d "$1/build/kelvo_ntpdate" | awk 'NF == 4') | sort -rn
}

mkdir -p "$out"
for build_name in numeric named; do
    dir=$numeric_dir
    [ $build_name = numeric ] || dir=$named_dir
    bytes "$dir" >"$out/$build_name.bytes"
    stripped=$(stat -c %s "$dir/kelvo_ntpdate")
    echo
    echo "The static i686 daemon with a $([ $build_name = numeric ] && echo numeric server || echo host name):" \
        "$stripped bytes stripped; symbols' bytes by object"
    awk -v shown=$shown '{ total += $1; if ($2 ~ /^ours:/) own += $1; else libc += $1 }
        NR <= shown { printf "  %7d  %s\n", $1, $2 }
        END { printf "  %7d  in all: %d of the daemon'\''s own objects, %d of musl\n", total, own, libc }' \
        "$out/$build_name.bytes"
done
# What a host name adds: the lookup's child and the resolver, with the
# malloc and stdio that musl's getaddrinfo brings along.
echo
echo "Objects only the host-name build has, or where it has more:"
awk 'NR == FNR { n[$2] = $1; next } { d = $1 - n[$2]; if (d > 0) { print d, $2; t += d } }
     END { printf "%d total\n", t }' "$out/numeric.bytes" "$out/named.bytes" |
    sort -rn | awk -v shown=$shown 'NR <= shown || /total/ { printf "  %7d  %s\n", $1, $2 }'
exit 0
