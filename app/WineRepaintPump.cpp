/*
 * Flushes pending repaints of every native window from a timer that runs for as long as the pump
 * object exists, so the caller must keep the returned pointer.
 */
#include "app/WineRepaintPump.h"

#include "app/UiProbe.h"

namespace Larkspur
{
std::unique_ptr<WineRepaintPump> WineRepaintPump::createIfRunningUnderWine()
{
    if (! isRunningUnderWine())
        return {};

    UiProbe::note ("wine-repaint-pump started");
    return std::unique_ptr<WineRepaintPump> (new WineRepaintPump());
}

bool WineRepaintPump::isRunningUnderWine()
{
    // If the library cannot be opened, the lookup is skipped and the answer is false.
    juce::DynamicLibrary ntdll;
    return ntdll.open ("ntdll.dll") && ntdll.getFunction ("wine_get_version") != nullptr;
}

WineRepaintPump::WineRepaintPump() { startTimer (intervalMs); }

WineRepaintPump::~WineRepaintPump() { stopTimer(); }

void WineRepaintPump::timerCallback()
{
    // A peer can go away while another one paints; count down and recheck.
    for (auto i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
} // namespace Larkspur
