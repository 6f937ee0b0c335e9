# shellcheck shell=bash
# Sourced by scripts/systemd_stage.sh: a container that boots a real systemd
# (systemd-nspawn) without CAP_SYS_TIME, on a machine whose PID 1 need not be
# systemd. The sourcing script defines fail and ok, has sourced
# scripts/install_missing.sh, and sets name (of the container and of its
# cgroups), croot (its root folder) and logs (a folder for its console). The
# machine's record and the root's bootstrap are scripts/stage_host.sh's.

# shellcheck source=scripts/stage_host.sh
. "$(dirname "${BASH_SOURCE[0]}")/stage_host.sh"

# No process or cgroup of the container left, for host_unchanged.
container_left() {
    local left=0 p cg
    for p in /proc/[0-9]*; do
        # shellcheck disable=SC2154 # croot is set by the sourcing script
        [[ "$(readlink "$p/root" 2>/dev/null)" == "$croot"* ]] &&
            { echo "process left in the container: ${p#/proc/}" >&2; left=1; }
    done
    for cg in $(cgroup_roots); do
        # shellcheck disable=SC2154 # name is set by the sourcing script
        [ ! -e "$cg/$name" ] || { echo "cgroup left: $cg/$name" >&2; left=1; }
    done
    return $left
}
host_left_checks+=(container_left)

# --- what the container is made of

# fetch_nspawn DIR: systemd-nspawn unpacked under DIR/root, not installed,
# since its package ships services; beside it the libsystemd-shared of its own
# version. Sets nspawn_bin and nspawn_lib.
fetch_nspawn() {
    local dir=$1 multiarch
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
    unpack_packages "$dir" systemd-container libsystemd-shared
    nspawn_bin=$dir/root/usr/bin/systemd-nspawn
    nspawn_lib=$dir/root/usr/lib/$multiarch/systemd
    LD_LIBRARY_PATH=$nspawn_lib "$nspawn_bin" --version | head -n 1 ||
        { rm -rf "$dir"; fail "the unpacked systemd-nspawn does not run"; }
}

# --- the running container
nspawn_pid='' leader='' boot=0 cgroups=()
cap_sys_time=25

cgroup_roots() {
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        echo /sys/fs/cgroup
    else
        local d
        for d in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do [ -d "$d" ] && echo "$d"; done
    fi
    return 0
}

# Runs a command inside the container, in all of its namespaces and without
# CAP_SYS_TIME in any case; its own timeout (the container's) ends it there.
inside() {
    setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup --root --wd \
        timeout --kill-after=5 "${inside_timeout:-120}" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 SYSTEMD_PAGER= \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# prop UNIT PROPERTY: the property's value as systemd inside shows it.
prop() { inside systemctl show --property="$2" --value "$1"; }

# wait_until SECONDS WHAT COMMAND...: COMMAND every 0.2 s until it succeeds.
wait_until() {
    local limit=$1 what=$2 end
    shift 2
    end=$(($(date +%s) + limit))
    until "$@"; do
        (($(date +%s) < end)) || fail "no $what within ${limit}s"
        sleep 0.2
    done
}

find_leader() {
    # shellcheck disable=SC2154 # logs is set by the sourcing script
    kill -0 "$nspawn_pid" 2>/dev/null ||
        fail "systemd-nspawn ended early: $(tail -n 5 "$logs/console-$boot.log")"
    local child
    # shellcheck disable=SC2013 # the children files hold PIDs, one word each
    for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
        # The container's PID 1; its bounding set is final once it runs
        # systemd, since nspawn drops capabilities before that.
        awk '/^NSpid:/ { exit !(NF == 3 && $3 == 1) }' "/proc/$child/status" 2>/dev/null &&
            [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && { leader=$child; return 0; }
    done
    return 1
}

booted() {
    local state
    state=$(inside_timeout=60 inside systemctl is-system-running --wait 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
}

# Boots the container and waits for the end of its boot; fails if its PID 1
# has CAP_SYS_TIME in its bounding set, checked before anything runs inside.
start_container() {
    boot=$((boot + 1))
    local cg bounding
    cgroups=()
    for cg in $(cgroup_roots); do
        mkdir "$cg/$name" && cgroups+=("$cg/$name")
    done
    [ ${#cgroups[@]} -gt 0 ] || fail "no cgroup hierarchy found under /sys/fs/cgroup"
    # A mount namespace of its own, so that nothing it mounts is seen here or
    # outlives it; a /run of its own for nspawn's bookkeeping; cgroups of its
    # own, as systemd would give it. No journal linked to this machine's:
    # linking reads this machine's ID, which a minimal root or a container
    # may lack, and the stage reads the journal inside.
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --mount --propagation private -- sh -c '
        mount -t tmpfs -o mode=0755 stage-run /run || exit 1
        nspawn=$1 lib=$2 root=$3 name=$4
        shift 4
        for cg in "$@"; do echo $$ >"$cg/cgroup.procs" || exit 1; done
        LD_LIBRARY_PATH=$lib exec "$nspawn" --boot --directory="$root" --machine="$name" \
            --private-network --register=no --keep-unit --resolv-conf=off --timezone=off \
            --link-journal=no --console=pipe --drop-capability=CAP_SYS_TIME
    ' container "$nspawn_bin" "$nspawn_lib" "$croot" "$name" "${cgroups[@]}" \
        </dev/null >"$logs/console-$boot.log" 2>&1 &
    nspawn_pid=$!
    wait_until 60 "container leader running systemd" find_leader
    bounding=$(awk '/^CapBnd:/ {print $2}' "/proc/$leader/status")
    [[ $bounding =~ ^[0-9a-f]{16}$ ]] || fail "no bounding set for the container's PID 1: '$bounding'"
    (((16#$bounding >> cap_sys_time) & 1)) &&
        fail "the container's PID 1 has CAP_SYS_TIME in its bounding set ($bounding)"
    ok "boot $boot: the container's PID 1 ($leader) has no CAP_SYS_TIME (CapBnd $bounding)"
    wait_until 120 "finished boot" booted
    ok "boot $boot: systemd $(inside systemctl --version | awk 'NR == 1 {print $2}') is $(inside systemctl is-system-running || true)"
}

# Powers the container off (kills it if it will not), waits for it and removes
# its cgroups; returns nspawn's status.
stop_container() {
    [ -n "$nspawn_pid" ] || return 0
    local cg status=0
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGRTMIN+4 asks systemd to power off.
        [ -n "$leader" ] && kill -s RTMIN+4 "$leader" 2>/dev/null
        for _ in $(seq 600); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        echo "the container did not power off; killing it" >&2
        kill -s KILL "$leader" "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" || status=$?
    nspawn_pid='' leader=''
    for cg in "${cgroups[@]}"; do
        for _ in $(seq 50); do
            [ -d "$cg" ] || break
            find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
        done
    done
    cgroups=()
    return $status
}
