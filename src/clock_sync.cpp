#include "clock_sync.h"

#include "ntp_packet.h"

#include <sys/timex.h>

kernel_sync sync_after_reply(bool stepped, std::uint32_t reply_wait_s)
{
    constexpr std::int64_t us_per_s = 1000000;
    // The clock reads the server's whole second: the fraction dropped puts
    // it up to a second behind after a step. A clock left alone was within
    // the threshold of that whole second, so up to a second more either way.
    const std::int64_t reading_us = (stepped ? 1 : 1 + step_threshold_s) * us_per_s;
    // The server stamped its reply after our request left and before we
    // apply it, which the wait bounds: a reply read after the wait is
    // dropped. The delay is not allowed for, so it adds up.
    const std::int64_t wait_us = static_cast<std::int64_t>(reply_wait_s) * us_per_s;
    const std::int64_t bound_us = reading_us + wait_us;

    kernel_sync sync{};
    sync.modes = static_cast<unsigned int>(ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR);
    // ADJ_STATUS cannot clear one bit alone: it replaces every writable bit
    // (PLL, FLL, PPS, leap second insert/delete, frequency hold, UNSYNC)
    // with ours. Reading them first would cost a second system call per
    // exchange, and there is nothing to keep: this daemon is the clock's
    // only keeper (its unit conflicts with the other time daemons) and runs
    // no PLL, FLL, PPS or leap second. So all are written clear, as a kernel
    // boots them but for UNSYNC. A bound the kernel would refuse as
    // unsynchronised within a second (a long reply wait) is no
    // synchronisation: then UNSYNC stays set, and the bound is the ceiling.
    sync.status = bound_us < kernel_max_error_us ? 0 : STA_UNSYNC;
    sync.maxerror_us = bound_us < kernel_max_error_us ? bound_us : kernel_max_error_us;
    // The delay is usually milliseconds and the dropped fraction is even
    // over the second: half the reading's error is what to expect.
    sync.esterror_us = reading_us / 2;
    return sync;
}
