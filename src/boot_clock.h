// The clock that deadlines are counted on: CLOCK_BOOTTIME. It goes on while
// the machine is suspended, so a reply queued before a suspend and read after
// the resume is seen to be late (CLOCK_MONOTONIC stops in a suspend, and would
// let its second, older than the wait, set the clock); and like
// CLOCK_MONOTONIC, a step of the wall clock neither stretches nor cuts a wait.
#pragma once

#include <cstdint>
#include <ctime>

inline std::int64_t boot_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
