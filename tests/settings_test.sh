#!/bin/sh
# Configure refuses every build-time setting that would wrap or break the
# daemon or its unit, naming the setting and what it accepts, and takes the
# largest values that still work.
# Usage: settings_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=0

# configure EXPECTED SETTING=VALUE MESSAGE: EXPECTED is "fails" or "passes".
# Each check runs beside the others; its verdict waits in $work/N.verdict.
configure() {
    n=$((n + 1))
    check "$@" >"$work/$n.verdict" &
}
check() {
    out=$(cmake -S "$source_dir" -B "$work/$n" -DBUILD_TESTING=OFF "-D$2" 2>&1)
    status=$?
    rm -rf "${work:?}/$n"
    if [ "$1" = fails ]; then
        if [ $status -eq 0 ]; then
            echo "FAIL: -D$2 was accepted"
        elif ! printf '%s\n' "$out" | tr -s ' \n' ' ' | grep -qF -- "$3"; then
            echo "FAIL: -D$2 refused without '$3':"
            printf '%s\n' "$out" | sed 's/^/    /'
        else
            printf 'ok: -D%s refused\n' "$2"
        fi
    elif [ $status -ne 0 ]; then
        echo "FAIL: -D$2 was refused:"
        printf '%s\n' "$out" | sed 's/^/    /'
    else
        echo "ok: -D$2 accepted"
    fi
}

wait_range() { echo "KELVO_REPLY_WAIT='$1' is out of range: seconds from 1 to 2147483"; }
interval_range() { echo "KELVO_POLL_INTERVAL='$1' is out of range: seconds from 1 to 4294967295"; }
path_rule="an absolute path of letters, digits and . _ + - only, without . or .. components"

# poll()'s timeout would turn negative (an endless wait) or wrap to 0.
for v in 2147484 4294967296 0 -3 1.5 99999999999999999999; do
    configure fails "KELVO_REPLY_WAIT=$v" "$(wait_range "$v")"
done
# sleep() would get 0: a flood of requests.
for v in 4294967296 0 18446744073709551616; do
    configure fails "KELVO_POLL_INTERVAL=$v" "$(interval_range "$v")"
done
for v in 0 65536; do
    configure fails "KELVO_NTP_PORT=$v" "KELVO_NTP_PORT='$v' is out of range: a UDP port from 1 to 65535"
done
# Each would break the unit's ReadWritePaths= or its ExecStopPost= command.
for v in "/var/run/kelvo ntpdate.pid" "/var/run/kelvo'ntpdate.pid" '/var/run/kelvo"ntpdate.pid' \
    "/var/run/kelvo%ntpdate.pid" '/var/run/kelvo\ntpdate.pid' "/var/run/kelvo;rm.pid" \
    "relative.pid" "/var/run/"; do
    configure fails "KELVO_PID_FILE=$v" "$path_rule"
done
# Not normalised: systemd would ignore ReadWritePaths=, or RuntimeDirectory=
# would be . or .., /run itself or its parent.
for v in /run/./kelvo_ntpdate.pid /run/../kelvo_ntpdate.pid /./run/kelvo-ntpdate/kelvo_ntpdate.pid \
    /var/run/kelvo/../kelvo_ntpdate.pid /var/run/. /var/run/..; do
    configure fails "KELVO_PID_FILE=$v" "$path_rule"
done
configure fails "KELVO_NTP_SERVER=pool.ntp.org;rm" "KELVO_NTP_SERVER='pool.ntp.org;rm' is not valid"
# Neither a host name nor an IPv6 address that inet_pton() reads.
for v in 1::2::3 1:2:3:4:5:6:7:8:9 1:2:3:4:5:6:7:8:: :1::2 1:2:3:4:5:6:7: 12345::1 \
    ::1.2.3.256 1.2.3.4::1 ::g; do
    configure fails "KELVO_NTP_SERVER=$v" "KELVO_NTP_SERVER='$v' is not valid: a host name"
done
# A link-local address needs a zone, its interface, and no zone is taken.
configure fails "KELVO_NTP_SERVER=fe80::1%eth0" "an IPv6 address with a zone (%interface) is not supported"
configure fails "KELVO_NTP_SERVER=FEBF::1" "a link-local IPv6 address needs a zone"
# Addresses no one server answers from: the kernel refuses to send, or the
# reply comes from another address and is dropped.
for v in 0.0.0.0 :: 0:0:0:0:0:0:0:0; do
    configure fails "KELVO_NTP_SERVER=$v" "KELVO_NTP_SERVER='$v' is not valid: the unspecified address"
done
configure fails "KELVO_NTP_SERVER=255.255.255.255" "the limited broadcast address is no one server's"
for v in 224.0.0.1 224.0.1.1 239.255.255.255 ff02::101 FF0E::1; do
    configure fails "KELVO_NTP_SERVER=$v" "KELVO_NTP_SERVER='$v' is not valid: a multicast address"
done
# IPv4-mapped: nothing reaches the server where IPv6 sockets are IPv6 only.
for v in ::ffff:127.0.0.1 ::FFFF:7f00:1 0:0:0:0:0:ffff:7f00:0001; do
    configure fails "KELVO_NTP_SERVER=$v" "an IPv4-mapped IPv6 address reaches no server where IPv6 sockets are IPv6 only (net.ipv6.bindv6only=1); give the IPv4 address 127.0.0.1"
done

configure passes "KELVO_REPLY_WAIT=2147483"
# Each beside a range that is refused.
for v in ::1 2001:db8::123 1:2:3:4:5:6:7:8 fec0::1 fe7f::1 feff::1 223.255.255.255 \
    240.0.0.1 255.255.255.254 ::fffe:127.0.0.1 ::1:ffff:7f00:1 time.example.org; do
    configure passes "KELVO_NTP_SERVER=$v"
done
configure passes "KELVO_POLL_INTERVAL=4294967295"
configure passes "KELVO_PID_FILE=/run/kelvo-ntpdate/kelvo_ntpdate.pid"
# Dots that are part of a name are no such component.
configure passes "KELVO_PID_FILE=/var/run/.kelvo/..kelvo_ntpdate.pid"
configure passes "KELVO_PID_FILE=/var/run/.../kelvo_ntpdate.pid."

wait
failures=0
i=0
while [ $i -lt $n ]; do
    i=$((i + 1))
    cat "$work/$i.verdict"
    grep -q '^FAIL:' "$work/$i.verdict" && failures=$((failures + 1))
done
if [ $failures -ne 0 ]; then
    echo "$failures of $n configure checks failed"
    exit 1
fi
echo "all $n configure checks passed"
