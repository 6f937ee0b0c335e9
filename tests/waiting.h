// Every wait of the tests has a bound, and they all wait the same way.
#pragma once

#include <chrono>
#include <thread>

// The bound on a wait for what comes at once, when nothing goes wrong: a
// start, an exchange with a server that answers, an end on a signal, a
// request the daemon sends. A test waits this long on top of any wait or
// interval of the daemon's own; only a fault or a machine far too busy to
// test on makes it run out. It never measures anything: the tests' timing
// checks have their own, narrower margins.
inline constexpr std::chrono::milliseconds settle{5000};

// Asks `done` until it says yes, every `every`, for up to `timeout`; false if
// it never did.
template <typename Predicate>
bool wait_until(std::chrono::steady_clock::duration timeout, Predicate done,
                std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}
