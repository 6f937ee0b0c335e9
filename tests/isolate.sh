#!/bin/sh
# Runs one test program with no power over the machine's clock and, as root,
# in a private network namespace where only loopback exists, and a private
# mount namespace, so that what a test mounts ends with it. With
# --no-namespaces (a test that needs none, as on a package's build machine)
# it only drops the clock's capability, where it runs as root.
if [ "$1" = --no-namespaces ]; then
    shift
    [ "$(id -u)" = 0 ] && exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    exec "$@"
fi
if [ "$(id -u)" = 0 ]; then
    exec unshare --net --mount --propagation private -- sh -c '
        ip link set lo up || exit 1
        KELVO_TEST_NETNS=1 KELVO_TEST_MNTNS=1 exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    ' isolate "$@"
fi
exec "$@"
