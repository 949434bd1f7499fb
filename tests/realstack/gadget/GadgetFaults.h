#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace Larkspur::RealStack
{
/** Faults that only a real link can make, set by the test and read by the
    gadget's endpoint threads. Exchange numbers are the simulated device's:
    usbRequestCount() + 1 is the next request it will receive. A fault on a
    request the device never receives (a stalled transfer) keeps the number
    for the request that comes next. */
class GadgetFaults
{
public:
    void stallRequestEndpointBefore (int exchangeNumber);
    void restartWithoutReply (bool on);
    void unplugDuringExchange (int exchangeNumber);

    /** Once a request with this command byte has been taken, the device
        reads no further request: it waits until the host's next OUT
        transfer is pending on the host controller, then pulls the cable. */
    void unplugWithRequestPendingAfter (uint8_t command);
    void clear();

    bool isRequestStallDue (int exchangeNumber) const;
    void requestStallDone (int exchangeNumber);
    bool restartsWithoutReply() const;
    bool takeUnplug (int exchangeNumber);

    /** A request with this command byte was taken: a pending unplug planned
        after it is armed. */
    void requestTaken (int command);

    /** Whether the cable is to be pulled at the host's next request; true
        once, then the plan is spent. */
    bool takeArmedPendingUnplug();

private:
    mutable std::mutex mutex;
    std::set<int> requestStalls;
    std::set<int> unplugs;
    bool noRestartReply = false;
    std::optional<int> pendingUnplugCommand;
    bool pendingUnplugArmed = false;
};
} // namespace Larkspur::RealStack
