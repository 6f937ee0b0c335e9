// The build-time settings. Each daemon defines them in a source file of its
// own, generated from its declaration in CMake, so the rest of the code is
// compiled once for every daemon. They are values at run time, not at compile
// time: the bounds the code relies on are the ones CMake checks at configure
// time (cmake/kelvo_settings.cmake), noted here.
#pragma once

#include <cstdint>

extern const char ntp_server[];        // a host name, or a numeric IPv4 or IPv6 address
extern const std::uint16_t ntp_port;   // from 1
// From 1 to 2147483: in milliseconds, at most 2147483000, within an int.
extern const unsigned reply_wait_s;
// The longest a lookup of the server's name may take; then it has failed.
// From 1 to 2147483, as the reply wait.
extern const unsigned lookup_wait_s;
extern const unsigned poll_interval_s; // from 1: sleep(0) would not sleep
extern const char pid_file[];          // an absolute path
