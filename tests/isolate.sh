#!/bin/sh
# Runs one test program with no power over the machine's clock and, as root,
# in a private network namespace where only loopback exists.
if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c '
        ip link set lo up || exit 1
        KELVO_TEST_NETNS=1 exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"
    ' isolate "$@"
fi
exec "$@"
