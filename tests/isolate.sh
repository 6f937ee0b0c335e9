#!/bin/sh
# Runs one test program with no power over the machine's clock and, as root,
# in a private network namespace where only loopback exists, and a private
# mount namespace, so that what a test mounts ends with it.
if [ "$(id -u)" = 0 ]; then
    exec unshare --net --mount --propagation private -- sh -c '
        ip link set lo up || exit 1
        KELVO_TEST_NETNS=1 KELVO_TEST_MNTNS=1 exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    ' isolate "$@"
fi
exec "$@"
