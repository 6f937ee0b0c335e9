// What the daemon tells the kernel once an accepted reply has left the clock
// set: the fields of one adjtimex() call. Values only: no system call here.
#pragma once

#include <cstdint>

// The kernel's ceiling on the maximum error (NTP_PHASE_LIMIT): past it the
// kernel marks the clock unsynchronised by itself.
inline constexpr std::int64_t kernel_max_error_us = 16000000;

struct kernel_sync {
    unsigned int modes;       // ADJ_* bits: which fields the call sets
    int status;               // STA_* bits: every writable one, see sync_after_reply
    std::int64_t maxerror_us; // a bound on the clock's error
    std::int64_t esterror_us; // the error to expect
};

// After a reply that stepped the clock (`stepped`) or found it close enough,
// received within `reply_wait_s` of the request.
kernel_sync sync_after_reply(bool stepped, std::uint32_t reply_wait_s);
