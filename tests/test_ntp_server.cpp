// The NTP server of the offline demo, the benchmark and the systemd stages:
// it answers every request of 48 bytes or more on each address it listens on.
// It prints one line per address it listens on, per request and per reply,
// each flushed at once and stamped in microseconds of CLOCK_MONOTONIC (the
// clock of systemd's *TimestampMonotonic properties):
//
//   listening ADDRESS:PORT offset SECONDS MODE delay MS      MODE: now|from-start
//                                                 (an IPv6 ADDRESS in brackets)
//   request ADDRESS MONOTONIC_US LENGTH CLIENT_UNIX_SEC CLIENT_USEC
//   reply ADDRESS MONOTONIC_US SERVED_UNIX_SEC
//   forked PID                                               with --fork, from the parent
//   refusing ADDRESS:PORT for SECONDS s                      with --refuse-for
//   refused ADDRESS MONOTONIC_US LENGTH                      a request the kernel refused
//   answering MONOTONIC_US                                   the refusal over; then listening
//
// CLIENT_* is the request's transmit time, read in the era that the daemon
// reads replies in. A reply's stamp is taken just before it is sent: whatever
// it causes comes later.
#include "fake_ntp_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// The served time of a guest run past 2038 must not wrap.
static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t (_TIME_BITS=64)");

namespace {

constexpr char usage_text[] =
    "usage: test_ntp_server [--port PORT] [--listen ADDRESS]... [--offset SECONDS]\n"
    "                       [--from-start] [--delay MS] [--refuse-for SECONDS] [--fork]\n"
    "  --port PORT        UDP port (default 123)\n"
    "  --listen ADDRESS   an IPv4 or IPv6 address to listen on, repeatable\n"
    "                     (default 127.0.0.1)\n"
    "  --offset SECONDS   served time = time + SECONDS, negative too (default 0)\n"
    "  --from-start       the time is this machine's clock read once at start, then\n"
    "                     counted on the monotonic clock: a client that steps the\n"
    "                     machine's clock does not move it, so one step brings the\n"
    "                     client into line (default: the clock read at each request)\n"
    "  --delay MS         each reply is sent MS milliseconds after its request\n"
    "  --refuse-for SECONDS  for SECONDS from its start no socket is bound to the\n"
    "                     port, so that the kernel refuses every request (a hard\n"
    "                     failure to a client); each is still seen, through a raw\n"
    "                     socket (root), and logged as refused; then it answers\n"
    "  --fork             once every socket is bound the parent exits (Type=forking)\n";

// Kept as a 64-bit type so that seconds times this constant is computed in 64 bits. Such a
// nanosecond count reaches about 292 years either side of 1970.
constexpr std::int64_t ns_per_s = 1000000000;

struct settings {
    std::uint16_t port = 123;
    std::vector<std::string> addresses;
    std::int64_t offset_s = 0;
    bool from_start = false;
    std::int64_t delay_ms = 0;
    bool fork_after_bind = false;
    std::int64_t refuse_for_s = 0;
};

// One bound socket and its address as typed on the command line, which the log lines repeat. The
// descriptor stays open for the life of the process.
struct listener {
    int fd;
    std::string address;
};

std::int64_t read_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// Through gettimeofday, which the tests' clock interception answers.
std::int64_t wall_ns()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_usec * 1000;
}

std::int64_t floor_seconds(std::int64_t ns)
{
    // Division truncates toward zero, so a negative remainder needs one second less: -1500000000
    // ns gives -1 - 1 = -2, while exactly -2000000000 ns stays -2.
    return ns / ns_per_s - (ns % ns_per_s < 0 ? 1 : 0);
}

// Does not return, so callers need no value or fallback after it. Status 2 marks a bad command
// line, apart from the 1 of a failed bind or fork.
[[noreturn]] void usage_error(const char *what)
{
    std::fprintf(stderr, "test_ntp_server: %s\n%s", what, usage_text);
    std::exit(2);
}

std::int64_t parse_number(const char *text, std::int64_t min, std::int64_t max, const char *what)
{
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // end == text catches text with no digits, and *end catches a tail: "1x" reads as 1 but stops
    // at the x and is refused. Both bounds are inclusive.
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        usage_error((std::string("bad ") + what + ": " + text).c_str());
    return value;
}

settings parse(int argc, char **argv)
{
    static const option options[] = {
        {"port", required_argument, nullptr, 'p'},   {"listen", required_argument, nullptr, 'l'},
        {"offset", required_argument, nullptr, 'o'}, {"from-start", no_argument, nullptr, 's'},
        {"delay", required_argument, nullptr, 'd'},  {"fork", no_argument, nullptr, 'f'},
        {"refuse-for", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    settings s;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'p':
            s.port = static_cast<std::uint16_t>(parse_number(optarg, 1, 65535, "port"));
            break;
        case 'l':
            s.addresses.emplace_back(optarg);
            break;
        case 'o':
            // Ten thousand years either way: far past any era the tests cross.
            s.offset_s = parse_number(optarg, -315576000000, 315576000000, "offset");
            break;
        case 's':
            s.from_start = true;
            break;
        case 'd':
            s.delay_ms = parse_number(optarg, 0, 3600000, "delay");
            break;
        case 'f':
            s.fork_after_bind = true;
            break;
        case 'r':
            s.refuse_for_s = parse_number(optarg, 0, 86400, "refusal");
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(0);
        default:
            std::fputs(usage_text, stderr);
            std::exit(2);
        }
    }
    if (optind != argc)
        usage_error((std::string("unexpected argument: ") + argv[optind]).c_str());
    if (s.addresses.empty())
        s.addresses.emplace_back("127.0.0.1");
    return s;
}

socklen_t socket_address(const std::string &address, std::uint16_t port, sockaddr_storage &sa)
{
    socklen_t sa_len = 0;
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(sa);
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        sa_len = sizeof v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        sa_len = sizeof v6;
    } else {
        usage_error(("not an IPv4 or IPv6 address: " + address).c_str());
    }
    return sa_len;
}

listener bind_listener(const std::string &address, std::uint16_t port)
{
    sockaddr_storage sa{};
    const socklen_t sa_len = socket_address(address, port, sa);
    const int fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An IPv6 address stands for itself alone, :: included.
    const int on = 1;
    if (fd >= 0 && sa.ss_family == AF_INET6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sa_len) != 0) {
        std::fprintf(stderr, "test_ntp_server: cannot listen on %s port %u: %s\n", address.c_str(),
                     port, std::strerror(errno));
        std::exit(1);
    }
    return {fd, address};
}

// A raw socket of the address's family bound to it sees a copy of each UDP
// datagram sent there, and takes nothing from the kernel, which refuses it
// (ICMP port unreachable) while no UDP socket has the port.
listener raw_listener(const std::string &address)
{
    sockaddr_storage sa{};
    const socklen_t sa_len = socket_address(address, 0, sa);
    const int fd = socket(sa.ss_family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sa_len) != 0) {
        std::fprintf(stderr, "test_ntp_server: cannot watch %s: %s\n", address.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    return {fd, address};
}

// The UDP datagram's destination port and payload length, from what a raw
// socket reads: IPv4's with its IP header, IPv6's from the UDP header on.
bool udp_datagram(const unsigned char *data, std::size_t len, bool ipv4, std::uint16_t &port,
                  std::size_t &payload)
{
    std::size_t offset = 0;
    if (ipv4) {
        if (len < sizeof(iphdr))
            return false;
        offset = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    }
    if (len < offset + sizeof(udphdr))
        return false;
    udphdr udp{};
    std::memcpy(&udp, data + offset, sizeof udp);
    port = ntohs(udp.uh_dport);
    payload = len - offset - sizeof udp;
    return true;
}

// Logs each request to the port until the refusal is over.
void refuse(const settings &s, const std::vector<listener> &watchers, std::int64_t until_ns)
{
    std::vector<pollfd> fds;
    for (const listener &w : watchers)
        fds.push_back({w.fd, POLLIN, 0});
    for (std::int64_t now; (now = read_ns(CLOCK_MONOTONIC)) < until_ns;) {
        const auto wait_ms = static_cast<int>((until_ns - now + 999999) / 1000000);
        if (poll(fds.data(), fds.size(), wait_ms) <= 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            unsigned char buffer[1024];
            const ssize_t len = recv(fds[i].fd, buffer, sizeof buffer, 0);
            std::uint16_t port = 0;
            std::size_t payload = 0;
            if (len <= 0 ||
                !udp_datagram(buffer, static_cast<std::size_t>(len),
                              watchers[i].address.find(':') == std::string::npos, port, payload) ||
                port != s.port)
                continue;
            std::printf("refused %s %" PRId64 " %zu\n", watchers[i].address.c_str(),
                        read_ns(CLOCK_MONOTONIC) / 1000, payload);
            std::fflush(stdout);
        }
    }
    for (const listener &w : watchers)
        close(w.fd);
    std::printf("answering %" PRId64 "\n", read_ns(CLOCK_MONOTONIC) / 1000);
}

bool fork_and_leave_to_child()
{
    const pid_t child = fork();
    if (child < 0) {
        std::perror("test_ntp_server: fork");
        std::exit(1);
    }
    if (child > 0) {
        std::printf("forked %d\n", static_cast<int>(child));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const settings s = parse(argc, argv);
    const std::int64_t start_wall_ns = wall_ns();
    const std::int64_t start_mono_ns = read_ns(CLOCK_MONOTONIC);
    const auto served_unix = [&] {
        const std::int64_t now = s.from_start
                                     ? start_wall_ns + (read_ns(CLOCK_MONOTONIC) - start_mono_ns)
                                     : wall_ns();
        return floor_seconds(now) + s.offset_s;
    };

    if (s.refuse_for_s > 0) {
        std::vector<listener> watchers;
        for (const std::string &address : s.addresses) {
            watchers.push_back(raw_listener(address));
            const bool ipv6 = address.find(':') != std::string::npos;
            std::printf("refusing %s%s%s:%u for %" PRId64 " s\n", ipv6 ? "[" : "", address.c_str(),
                        ipv6 ? "]" : "", s.port, s.refuse_for_s);
        }
        std::fflush(stdout);
        // Forked once it sees the requests, as it would be once bound.
        if (s.fork_after_bind && !fork_and_leave_to_child())
            return 0;
        refuse(s, watchers, start_mono_ns + s.refuse_for_s * ns_per_s);
    }

    std::vector<listener> listeners;
    std::vector<pollfd> fds;
    for (const std::string &address : s.addresses) {
        listeners.push_back(bind_listener(address, s.port));
        fds.push_back({listeners.back().fd, POLLIN, 0});
        const bool ipv6 = address.find(':') != std::string::npos;
        std::printf("listening %s%s%s:%u offset %" PRId64 " %s delay %" PRId64 " ms\n",
                    ipv6 ? "[" : "", address.c_str(), ipv6 ? "]" : "", s.port, s.offset_s, s.from_start ? "from-start" : "now", s.delay_ms);
    }
    std::fflush(stdout);
    if (s.fork_after_bind && s.refuse_for_s == 0 && !fork_and_leave_to_child())
        return 0;

    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            unsigned char buffer[512];
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            const ssize_t len = recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr *>(&peer), &peer_len);
            if (len < static_cast<ssize_t>(packet_bytes))
                continue;
            ntp_packet request{};
            std::memcpy(request.data(), buffer, packet_bytes);
            const std::uint32_t frac = ntohl(request[word_transmit_frac]);
            std::printf("request %s %" PRId64 " %zd %" PRId64 " %u\n", listeners[i].address.c_str(),
                        read_ns(CLOCK_MONOTONIC) / 1000, len,
                        ntp_to_unix(ntohl(request[word_transmit_sec])),
                        std::min(static_cast<unsigned>((std::uint64_t{frac} * 1000000 + (1U << 31)) >> 32), 999999U));
            std::fflush(stdout);
            // One client at a time: a delay holds back the other addresses too.
            if (s.delay_ms > 0) {
                const timespec delay{static_cast<time_t>(s.delay_ms / 1000),
                                     static_cast<long>(s.delay_ms % 1000 * 1000000)};
                nanosleep(&delay, nullptr);
            }
            scripted_reply answer;
            answer.absolute_unix = served_unix();
            const auto reply = make_reply(request, answer);
            const std::int64_t sent_us = read_ns(CLOCK_MONOTONIC) / 1000;
            sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer),
                   peer_len);
            std::printf("reply %s %" PRId64 " %" PRId64 "\n", listeners[i].address.c_str(), sent_us,
                        *answer.absolute_unix);
            std::fflush(stdout);
        }
    }
}
