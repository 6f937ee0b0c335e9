/* Stands for the rest of a system in the benchmark: a small network program
 * that uses the C library as such programs do (it resolves a name,
 * sends and waits for one UDP datagram on loopback, reads the clock, sleeps),
 * so that the pages of libc it touches are shared, as they are on any system
 * that runs more than one such program. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

int main(void)
{
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (getaddrinfo("localhost", NULL, &hints, &found) == 0)
        freeaddrinfo(found);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9); /* discard: nobody answers */
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char datagram[48] = {0};
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0) {
        (void)send(fd, datagram, sizeof datagram, 0);
        struct pollfd p = {fd, POLLIN, 0};
        (void)poll(&p, 1, 10);
        (void)recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    }
    if (fd >= 0)
        close(fd);
    struct timeval tv;
    struct timespec ts;
    gettimeofday(&tv, NULL);
    (void)time(NULL);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    for (;;)
        sleep(3600);
}
