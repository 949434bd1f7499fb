#pragma once

#include "app/UiProbe.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace Larkspur
{
/** For the trace: notes when a job starts writing, so that a test can end
    the session at that moment. */
class JobWritingProbe : private juce::Timer
{
public:
    explicit JobWritingProbe (std::function<bool()> isWriting) : writing (std::move (isWriting)) { startTimer (intervalMs); }
    ~JobWritingProbe() override { stopTimer(); }

private:
    void timerCallback() override
    {
        const auto now = writing();

        if (now && ! noted)
            UiProbe::note ("job-writing");

        noted = now;
    }

    static constexpr int intervalMs = 50;
    std::function<bool()> writing;
    bool noted = false;
};
} // namespace Larkspur
