// The reply checks as one table. Each row says how a reply differs from the
// genuine answer and what the verdict on it is. The core's test checks each
// verdict; the daemon's test sends each row to the real binary, where a valid
// reply steps the clock and any other is dropped quietly. A new case is one
// more row.
#pragma once

#include "fake_ntp_server.h"
#include "ntp_packet.h"

#include <cstdint>

struct reply_case {
    const char *name;
    scripted_reply answer;               // the fake server's reply to the request
    reply_verdict verdict;
    std::uint32_t request_usec = 250000; // of the request's transmit time, which the reply echoes
};

inline const reply_case reply_cases[] = {
    {"genuine", {}, reply_verdict::valid},
    {"version 4", {.version = 4}, reply_verdict::valid},
    {"leap warning 1", {.leap = 1}, reply_verdict::valid},
    {"leap warning 2", {.leap = 2}, reply_verdict::valid},
    {"stratum 1", {.stratum = 1}, reply_verdict::valid},
    {"stratum 15", {.stratum = 15}, reply_verdict::valid},
    {"request and transmit fraction 0", {}, reply_verdict::valid, 0},
    {"transmit fraction 0, seconds set", {.zero_transmit_fraction = true}, reply_verdict::valid},
    {"transmit seconds 0, fraction set", {.zero_transmit_seconds = true}, reply_verdict::valid},
    {"200 bytes, read as the first 48", {.length = 200}, reply_verdict::valid},
    {"0 bytes", {.length = 0}, reply_verdict::short_datagram},
    {"20 bytes", {.length = 20}, reply_verdict::short_datagram},
    {"47 bytes", {.length = 47}, reply_verdict::short_datagram},
    {"mode 3 (client)", {.mode = 3}, reply_verdict::not_server_mode},
    {"mode 5 (broadcast)", {.mode = 5}, reply_verdict::not_server_mode},
    {"leap alarm", {.leap = 3}, reply_verdict::unsynchronised},
    {"kiss-o'-death", {.stratum = 0}, reply_verdict::bad_stratum},
    {"stratum 16", {.stratum = 16}, reply_verdict::bad_stratum},
    {"zero transmit", {.zero_transmit = true}, reply_verdict::zero_transmit},
    {"wrong originate seconds", {.wrong_originate_seconds = true}, reply_verdict::wrong_originate},
    {"wrong originate", {.wrong_originate = true}, reply_verdict::wrong_originate},
};
