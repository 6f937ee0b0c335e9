// The NTP server of the real-systemd stage (scripts/systemd_stage.sh), run
// inside its container: it answers on each given address with this machine's
// clock shifted by a number of seconds, after a delay, so that the service's
// readiness can be seen to wait for the reply. It prints one line per request
// and per reply, stamped in microseconds of CLOCK_MONOTONIC, the clock of
// systemd's *TimestampMonotonic properties. Once its sockets are bound it
// forks and the parent exits, so that a service manager (Type=forking) starts
// what is ordered after it only when the server can answer.
// Usage: container_ntp_server PORT SHIFT_SECONDS DELAY_MS ADDRESS...
#include "fake_ntp_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

long long monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT SHIFT_SECONDS DELAY_MS ADDRESS...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const long shift = std::atol(argv[2]);
    const long delay_ms = std::atol(argv[3]);
    std::vector<pollfd> sockets;
    std::vector<const char *> names;
    for (int i = 4; i < argc; ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (inet_pton(AF_INET, argv[i], &sa.sin_addr) != 1 || fd < 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            std::fprintf(stderr, "container_ntp_server: cannot listen on %s:%u: %s\n", argv[i],
                         port, std::strerror(errno));
            return 1;
        }
        sockets.push_back({fd, POLLIN, 0});
        names.push_back(argv[i]);
        std::printf("listening %s:%u shift %ld delay %ld ms\n", argv[i], port, shift, delay_ms);
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("container_ntp_server: fork");
        return 1;
    }
    if (child > 0)
        return 0;
    for (;;) {
        if (poll(sockets.data(), sockets.size(), -1) < 0)
            continue;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if ((sockets[i].revents & POLLIN) == 0)
                continue;
            unsigned char buffer[512];
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const ssize_t len = recvfrom(sockets[i].fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr *>(&peer), &peer_len);
            if (len < static_cast<ssize_t>(packet_bytes))
                continue;
            std::printf("request %s %lld\n", names[i], monotonic_us());
            std::fflush(stdout);
            if (delay_ms > 0)
                usleep(static_cast<useconds_t>(delay_ms) * 1000);
            ntp_packet request{};
            std::memcpy(request.data(), buffer, packet_bytes);
            scripted_reply answer;
            answer.absolute_unix = static_cast<std::int64_t>(time(nullptr)) + shift;
            const auto reply = make_reply(request, answer);
            // Stamped before it leaves: whatever it causes comes later.
            const long long sent_us = monotonic_us();
            sendto(sockets[i].fd, reply.data(), reply.size(), 0,
                   reinterpret_cast<sockaddr *>(&peer), peer_len);
            std::printf("reply %s %lld %lld\n", names[i], sent_us,
                        static_cast<long long>(*answer.absolute_unix));
            std::fflush(stdout);
        }
    }
}
