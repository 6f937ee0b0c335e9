#include "ntp_client.h"

#include "boot_clock.h"
#include "clock_sync.h"
#include "report.h"
#include "server_lookup.h"
#include "settings.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>

// The step is computed in time_t: it must not wrap in 2038.
static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t (_TIME_BITS=64)");

ntp_packet send_packet(int usd)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const ntp_packet data = build_request(now.tv_sec, static_cast<std::uint32_t>(now.tv_usec));
    // A request that does not leave shows up as a missing answer.
    (void)send(usd, data.data(), packet_bytes, 0);
    return data;
}

namespace {

// Tells the kernel the clock is set: it counts it synchronised again (which
// timedatectl, time-wait-sync and its own periodic RTC update go by) and
// grows the maximum error from ours until the next accepted reply.
void tell_kernel(const kernel_sync &sync)
{
    timex tx{};
    tx.modes = sync.modes;
    tx.status = sync.status;
    tx.maxerror = static_cast<decltype(tx.maxerror)>(sync.maxerror_us);
    tx.esterror = static_cast<decltype(tx.esterror)>(sync.esterror_us);
    // Reported as a failed step is, once per try, and the daemon goes on.
    if (adjtimex(&tx) == -1)
        report("cannot mark the clock synchronised: %s", strerror(errno));
}

} // namespace

void rfc1305(const ntp_packet &data)
{
    const auto target = clock_step_for(data, time(nullptr));
    if (target) {
        const timeval tv{static_cast<time_t>(*target), 0};
        // The daemon goes on: the privilege may come back, and the next
        // exchange tries again. Said once per try, so that a service that
        // cannot set the clock does not look healthy.
        if (settimeofday(&tv, nullptr) != 0) {
            report("cannot set the clock: %s", strerror(errno));
            return;
        }
    }
    tell_kernel(sync_after_reply(target.has_value(), reply_wait_s));
}

namespace {

// What a try at one address comes to, beside exchange_go_on (a reply was
// applied, or a wake signal ended the wait) and exchange_stop (a hard
// failure): the wait ran out with no reply read in time.
constexpr int no_answer_in_time = 1;

// One request to `sa` and the wait for its reply. A failure is reported only
// on the `last` try: a server that answers at its other address is no fault.
int exchange_with(server_address sa, bool last)
{
    const unique_fd ntp_sd(socket(sa.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!ntp_sd.valid()) {
        if (last)
            report_perror("socket");
        return exchange_stop;
    }
    if (sa.any.sa_family == AF_INET6)
        sa.v6.sin6_port = htons(ntp_port);
    else
        sa.v4.sin_port = htons(ntp_port);
    // Connected, the socket takes datagrams from the server's address and port only.
    if (connect(ntp_sd.get(), &sa.any, address_length(sa)) != 0) {
        if (last)
            report("cannot connect to %s: %s", ntp_server, strerror(errno));
        return exchange_stop;
    }

    // One deadline from the send: a stream of bad datagrams cannot stretch it.
    // Read before the request leaves, so that the server's stamp, which comes
    // after it, is never older than the wait when the deadline holds.
    const std::int64_t deadline = boot_clock_ms() + std::int64_t{reply_wait_s} * 1000;
    const ntp_packet request = send_packet(ntp_sd.get());
    for (;;) {
        const std::int64_t remaining = deadline - boot_clock_ms();
        if (remaining <= 0)
            return no_answer_in_time;
        pollfd pfd{ntp_sd.get(), POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(remaining));
        if (ready == 0)
            return no_answer_in_time;
        // A caught signal is no answer this time, and ends the exchange.
        if (ready != 1)
            return exchange_go_on;

        ntp_packet packet{};
        // A datagram longer than the packet is cut to its first 48 bytes.
        const ssize_t len = recv(ntp_sd.get(), packet.data(), packet_bytes, MSG_DONTWAIT);
        if (len < 0) {
            // Readable yet nothing to read: a datagram with a bad checksum.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (last)
                report("receive failed: %s", strerror(errno));
            return exchange_stop;
        }
        // Short, forged, stale or broken datagrams are dropped quietly: anyone
        // who guesses the port can send one, and a genuine reply may still
        // follow before the deadline.
        if (check_reply(packet, static_cast<std::size_t>(len), request) != reply_verdict::valid)
            continue;
        // A reply that came in time but is read only now (the daemon was
        // stalled: a frozen cgroup, a swapping box, a suspend) is no answer:
        // its second may be older than the wait, and what the kernel is told
        // bounds the clock's error by the wait.
        if (deadline - boot_clock_ms() <= 0)
            return no_answer_in_time;
        rfc1305(packet);
        return exchange_go_on;
    }
}

} // namespace

int ntpdate()
{
    server_addresses addresses{};
    if (!lookup_server(addresses))
        return exchange_stop;
    // A first address that fails or does not answer (a broken path of its
    // family, a server that listens on the other) leaves one more try, at the
    // first address of the other family, with a wait of its own. The last
    // try decides.
    const bool other = addresses.other.any.sa_family != AF_UNSPEC;
    int result = exchange_with(addresses.first, !other);
    if (other && (result == exchange_stop || result == no_answer_in_time))
        result = exchange_with(addresses.other, true);
    return result == exchange_stop ? exchange_stop : exchange_go_on;
}
