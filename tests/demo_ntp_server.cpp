// A minimal NTP server on 127.0.0.1 for the offline demo: it answers every
// request with this machine's clock shifted by a number of seconds, and
// prints one line per request and per reply.
// Usage: demo_ntp_server PORT SHIFT_SECONDS
#include "fake_ntp_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Binds one UDP socket, then serves datagrams one at a time in an endless loop, passing each
// request's words to make_reply with an absolute time to answer. It returns only for a wrong
// argument count (2) or a failed socket or bind (1).
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT SHIFT_SECONDS\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const long shift = std::atol(argv[2]);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("demo_ntp_server: bind");
        return 1;
    }
    std::printf("listening 127.0.0.1:%u shift %ld\n", port, shift);
    // Printed after bind and flushed at once, so a script reading through a pipe can take this
    // line as the sign that requests will be received.
    std::fflush(stdout);
    for (;;) {
        unsigned char buffer[512];
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const ssize_t len = recvfrom(fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&peer), &peer_len);
        // The signed cast lets a failed receive's -1 count as too short, like a truncated
        // datagram: neither is logged or answered.
        if (len < static_cast<ssize_t>(packet_bytes))
            continue;
        ntp_packet request{};
        std::memcpy(request.data(), buffer, packet_bytes);
        const std::uint32_t sec = ntohl(request[word_transmit_sec]);
        const std::uint32_t frac = ntohl(request[word_transmit_frac]);
        // The fraction counts units of 2^-32 s; the product needs 64 bits. For example, 0x80000000
        // prints as 500000 microseconds.
        std::printf("request %zd %u %u\n", len, sec - ntp_unix_offset_s,
                    static_cast<unsigned>((std::uint64_t{frac} * 1000000) >> 32));
        scripted_reply answer;
        answer.absolute_unix = static_cast<std::int64_t>(time(nullptr)) + shift;
        const auto reply = make_reply(request, answer);
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer), peer_len);
        std::printf("reply %lld\n", static_cast<long long>(*answer.absolute_unix));
        std::fflush(stdout);
    }
}
