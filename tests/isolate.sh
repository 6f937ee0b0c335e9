#!/bin/sh
# Runs one test program with no power over the machine's clock and, as root,
# in a private network namespace where only loopback exists, and a private
# mount namespace, so that what a test mounts ends with it. With
# --no-namespaces (a test that needs none, as on a package's build machine)
# it only drops the clock's capability, where it runs as root.
#
# With --private-dir DIR (the test daemons' PID file folder, fixed at build
# time), the program gets DIR to itself: as root an empty tmpfs mounted there
# in its mount namespace, so test programs run side by side; otherwise a lock
# on DIR, so they run one at a time.
if [ "$1" = --no-namespaces ]; then
    shift
    [ "$(id -u)" = 0 ] && exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    exec "$@"
fi
private_dir=
if [ "$1" = --private-dir ]; then
    private_dir=$2
    shift 2
    mkdir -p "$private_dir" || exit 1
fi
if [ "$(id -u)" = 0 ]; then
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    exec unshare --net --mount --propagation private -- sh -c '
        private_dir=$1
        shift
        if [ -n "$private_dir" ]; then
            mount -t tmpfs -o mode=0755,size=1m kelvo-test "$private_dir" || exit 1
        fi
        ip link set lo up || exit 1
        KELVO_TEST_NETNS=1 KELVO_TEST_MNTNS=1 exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    ' isolate "$private_dir" "$@"
fi
[ -z "$private_dir" ] || exec flock "$private_dir" "$@"
exec "$@"
