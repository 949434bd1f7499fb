#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace Larkspur::SdBusDeadline
{
struct BusCloser
{
    // No flush: nothing is left to send once the reply is in, and a flush
    // could wait on a hung bus without bound.
    void operator() (sd_bus* bus) const { sd_bus_close_unref (bus); }
};

struct MessageUnref
{
    void operator() (sd_bus_message* message) const { sd_bus_message_unref (message); }
};

using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

/** CLOCK_MONOTONIC in microseconds, sd-bus's own unit for time-outs. */
uint64_t nowUsec();

/** A deadline timeoutMs from now (at least 1 ms). */
uint64_t deadlineIn (int timeoutMs);

/** Runs the connection's handshake until the bus has answered Hello. sd-bus
    would wait for it as part of the first call, with its own 25-second
    limits; here the caller's deadline bounds it. */
bool waitUntilReady (sd_bus* bus, uint64_t deadline);

/** sd_bus_call bounded by the deadline; the reply, or nothing on an error,
    a refusal or no answer in time. */
Message call (sd_bus* bus, sd_bus_message* message, uint64_t deadline);
} // namespace Larkspur::SdBusDeadline
