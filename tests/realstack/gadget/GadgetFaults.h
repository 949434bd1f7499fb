#pragma once

#include <mutex>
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
    void clear();

    bool isRequestStallDue (int exchangeNumber) const;
    void requestStallDone (int exchangeNumber);
    bool restartsWithoutReply() const;
    bool takeUnplug (int exchangeNumber);

private:
    mutable std::mutex mutex;
    std::set<int> requestStalls;
    std::set<int> unplugs;
    bool noRestartReply = false;
};
} // namespace Larkspur::RealStack
