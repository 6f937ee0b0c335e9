// One exchange with the time server, and the clock step it may bring.
#pragma once

#include "ntp_packet.h"

// Builds a client request stamped with the local time and sends it on the
// connected socket `usd`. Returns the request, for checking the reply.
ntp_packet send_packet(int usd);

// Steps the system clock to the reply's transmit second when the local clock
// is more than a second off, then, unless the step failed, tells the kernel
// the clock is set. The reply must have passed check_reply.
void rfc1305(const ntp_packet &data);

// Exchange results: go on (a reply was applied, or none came in time), or
// stop (a hard failure, already reported on standard error).
inline constexpr int exchange_go_on = 0;
inline constexpr int exchange_stop = -1;

int ntpdate();
