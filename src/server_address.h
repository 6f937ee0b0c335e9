// The server's address, of either family, and the reading of a numeric one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// One socket address of the family in `any.sa_family`, the port left to the
// exchange. Small enough for the lookup's child to send whole down a pipe.
// The largest member first: server_address{} zeroes all of it.
union server_address {
    sockaddr_in6 v6;
    sockaddr_in v4;
    sockaddr any;
};

// The addresses an exchange tries, in this order: the first in the
// resolver's order; then, only if that one fails or does not answer, the
// first of the other family, where there is one (else its family is
// AF_UNSPEC, as server_addresses{} leaves it).
struct server_addresses {
    server_address first;
    server_address other;
};

inline socklen_t address_length(const server_address &address)
{
    return address.any.sa_family == AF_INET6 ? sizeof address.v6 : sizeof address.v4;
}

// The setting read as a numeric IPv4 or IPv6 address, with no system call;
// false if it is neither (a host name). The build decides from the same
// reading whether a daemon needs the resolver at all.
bool read_numeric_server(server_address &address);
