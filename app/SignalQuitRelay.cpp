/*
 * Polls the received stop signals on a timer and turns a changed value into one quit request.
 */
#include "app/SignalQuitRelay.h"

#include "common/StopSignals.h"

namespace Larkspur
{
SignalQuitRelay::SignalQuitRelay (std::function<void()> requestQuit) : onQuitRequested (std::move (requestQuit))
{
    StopSignals::install();
    StopSignals::setArmed (true);
    // Whatever was received earlier is the baseline and raises no request.
    seen = StopSignals::received();
    startTimer (pollIntervalMs);
}

SignalQuitRelay::~SignalQuitRelay()
{
    stopTimer();
    StopSignals::setArmed (false);
}

void SignalQuitRelay::timerCallback()
{
    if (const auto received = StopSignals::received(); received != seen)
    {
        seen = received;

        if (onQuitRequested)
            onQuitRequested();
    }
}
} // namespace Larkspur
