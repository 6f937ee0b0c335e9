// The clock that deadlines are counted on: a step of the wall clock neither
// stretches nor cuts a wait.
#pragma once

#include <cstdint>
#include <ctime>

inline std::int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
