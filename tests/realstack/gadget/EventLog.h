#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace Larkspur::RealStack
{
/** What the gadget side did and when, in milliseconds since the log was
    made: binds, endpoint halts, replies read by the host. Thread-safe. */
class EventLog
{
public:
    struct Entry
    {
        double ms = 0; // since the log was made
        juce::String text;
    };

    void add (const juce::String& event);

    /** Each event as a line: its time, then its text. */
    juce::StringArray events() const;

    /** The events as they were added, for checks that look at times. */
    std::vector<Entry> entries() const;

    /** Every event is also written to stderr as it happens. */
    void setEcho (bool on);

    double elapsedMs() const;

private:
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    std::vector<Entry> added;
    bool echo = false;
};
} // namespace Larkspur::RealStack
