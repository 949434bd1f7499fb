#pragma once

#include "system/KeepAwake.h"

namespace Larkspur
{
/** logind's inhibitor lock on sleep, shutdown, idle and the lid switch, in
    block mode, taken over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    logind holds it for as long as the file descriptor it hands out stays
    open; the hold keeps that descriptor and closes it when destroyed.
    nullptr when there is no bus, no logind, a refusal, or no answer within
    timeoutMs (connecting included), so a hung bus cannot hold a job back.

    logind does not apply the lock to requests from the uid that holds it:
    the user's own Suspend or Power Off goes ahead; the desktop's own
    inhibitors are what stop those. */
std::unique_ptr<KeepAwake> takeLogindInhibitor (const juce::String& who, const juce::String& why, int timeoutMs);
} // namespace Larkspur
