// The server's address, looked up within a bound of time.
#pragma once

#include <netinet/in.h>

// The server's first IPv4 address. A numeric address is read as it is, with
// no system call; a host name is resolved in a child process that lives no
// longer than lookup_wait_s. On failure, says why in one line on standard
// error ("cannot resolve NAME: REASON") and returns false.
bool lookup_server(in_addr &address);
