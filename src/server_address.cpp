/*
 * Parses the configured server as IPv4, then as IPv6; when neither fits, the family stays zero,
 * AF_UNSPEC.
 */
#include "server_address.h"

#include "settings.h"

#include <arpa/inet.h>

bool read_numeric_server(server_address &address)
{
    // Port and scope stay zero after a successful parse.
    address = server_address{};
    if (inet_pton(AF_INET, ntp_server, &address.v4.sin_addr) == 1) {
        address.v4.sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, ntp_server, &address.v6.sin6_addr) == 1) {
        address.v6.sin6_family = AF_INET6;
        return true;
    }
    return false;
}
