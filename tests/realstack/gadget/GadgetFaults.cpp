/*
 * Keeps the planned faults behind one mutex, so a test can set them while endpoint threads ask for
 * them. Stalls and unplugs wait by exchange number until spent or cleared, while the restart fault
 * is a switch. A pending unplug is first planned for a command, then armed when that command is
 * taken.
 */
#include "tests/realstack/gadget/GadgetFaults.h"

#include <utility>

namespace Larkspur::RealStack
{
void GadgetFaults::stallRequestEndpointBefore (int exchangeNumber)
{
    const std::lock_guard lock (mutex);
    requestStalls.insert (exchangeNumber);
}

void GadgetFaults::restartWithoutReply (bool on)
{
    const std::lock_guard lock (mutex);
    noRestartReply = on;
}

void GadgetFaults::unplugDuringExchange (int exchangeNumber)
{
    const std::lock_guard lock (mutex);
    unplugs.insert (exchangeNumber);
}

void GadgetFaults::unplugWithRequestPendingAfter (uint8_t command)
{
    const std::lock_guard lock (mutex);
    pendingUnplugCommand = command;
    pendingUnplugArmed = false;
}

void GadgetFaults::clear()
{
    const std::lock_guard lock (mutex);
    requestStalls.clear();
    unplugs.clear();
    noRestartReply = false;
    pendingUnplugCommand.reset();
    pendingUnplugArmed = false;
}

bool GadgetFaults::isRequestStallDue (int exchangeNumber) const
{
    const std::lock_guard lock (mutex);
    return requestStalls.count (exchangeNumber) > 0;
}

void GadgetFaults::requestStallDone (int exchangeNumber)
{
    const std::lock_guard lock (mutex);
    requestStalls.erase (exchangeNumber);
}

bool GadgetFaults::restartsWithoutReply() const
{
    const std::lock_guard lock (mutex);
    return noRestartReply;
}

bool GadgetFaults::takeUnplug (int exchangeNumber)
{
    const std::lock_guard lock (mutex);
    // erase returns 1 for a planned number and 0 otherwise, so the check and the spending are one
    // step under the lock.
    return unplugs.erase (exchangeNumber) > 0;
}

void GadgetFaults::requestTaken (int command)
{
    const std::lock_guard lock (mutex);

    // An empty optional equals no int, so without a plan no command arms the unplug.
    if (pendingUnplugCommand == command)
    {
        pendingUnplugCommand.reset();
        pendingUnplugArmed = true;
    }
}

bool GadgetFaults::takeArmedPendingUnplug()
{
    const std::lock_guard lock (mutex);
    return std::exchange (pendingUnplugArmed, false);
}
} // namespace Larkspur::RealStack
