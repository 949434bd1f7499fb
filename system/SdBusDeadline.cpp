/*
 * Bounds sd-bus work by one absolute monotonic time, so that the handshake and the calls after it
 * draw on a single budget. deadlineIn fixes the end point once. waitUntilReady drives the
 * connection up to it, and call hands sd_bus_call only what is left.
 */
#include "system/SdBusDeadline.h"

#include <algorithm>
#include <time.h>

namespace Larkspur::SdBusDeadline
{
namespace
{
constexpr uint64_t usecPerSecond = 1000000u;
constexpr uint64_t usecPerMs = 1000u;
constexpr uint64_t nsecPerUsec = 1000u;
} // namespace

uint64_t nowUsec()
{
    timespec ts{};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t> (ts.tv_sec) * usecPerSecond + static_cast<uint64_t> (ts.tv_nsec) / nsecPerUsec;
}

uint64_t deadlineIn (int timeoutMs) { return nowUsec() + static_cast<uint64_t> (std::max (1, timeoutMs)) * usecPerMs; }

bool waitUntilReady (sd_bus* bus, uint64_t deadline)
{
    for (;;)
    {
        const auto ready = sd_bus_is_ready (bus);

        if (ready != 0)
            return ready > 0;

        const auto processed = sd_bus_process (bus, nullptr);

        if (processed < 0)
            return false;

        // Something was handled and more may be pending, so look again before sleeping.
        if (processed > 0)
            continue;

        const auto now = nowUsec();

        if (now >= deadline || sd_bus_wait (bus, deadline - now) < 0)
            return false;
    }
}

Message call (sd_bus* bus, sd_bus_message* message, uint64_t deadline)
{
    const auto now = nowUsec();

    // The subtraction below is unsigned: past the deadline it would wrap to a huge time-out, and a
    // 0 would select sd-bus's default one.
    if (now >= deadline)
        return nullptr;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const auto called = sd_bus_call (bus, message, deadline - now, &error, &reply);
    sd_bus_error_free (&error);

    return called < 0 ? nullptr : Message (reply);
}
} // namespace Larkspur::SdBusDeadline
