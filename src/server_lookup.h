// The server's address, looked up within a bound of time.
#pragma once

#include "server_address.h"

// The server's addresses, IPv4 or IPv6: a numeric one is read as it is, with
// no system call, and is the only one; a host name's first address in the
// resolver's order (RFC 6724, /etc/gai.conf) and the first of the other
// family, found in a child process that lives no longer than lookup_wait_s.
// On failure, says why in one line on standard error ("cannot resolve NAME:
// REASON") and returns false.
//
// Two definitions: src/server_lookup.cpp, with the resolver, and
// src/server_numeric.cpp, for a daemon whose server is a numeric address
// and that links no resolver (cmake/kelvo_daemon.cmake picks one).
bool lookup_server(server_addresses &addresses);
