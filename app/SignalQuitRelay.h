#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace Larkspur
{
/** Hands SIGINT, SIGTERM and SIGHUP (a terminal closed, a session ending) to
    the program as quit requests on the message thread, which a running job
    answers safely. Without it JUCE quits at once on Ctrl-C and the others
    kill the program, in the middle of writing if that is where it is. Linux
    only: on Windows the window itself hears of a session's end. */
class SignalQuitRelay : private juce::Timer
{
public:
    explicit SignalQuitRelay (std::function<void()> requestQuit);
    ~SignalQuitRelay() override;

private:
    void timerCallback() override;

    static constexpr int pollIntervalMs = 100;

    std::function<void()> onQuitRequested;
    int seen = 0;
};
} // namespace Larkspur
