/* Stands for the rest of a system in the benchmark: one other process that
 * uses the C library and its resolver, so that the pages of libc both touch
 * are shared, as they are wherever more than one program runs. */
#include <netdb.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo("localhost", NULL, &hints, &found) == 0)
        freeaddrinfo(found);
    pause();
    return 0;
}
