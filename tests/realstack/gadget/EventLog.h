#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <mutex>

namespace Larkspur::RealStack
{
/** What the gadget side did and when, in milliseconds since the log was
    made: binds, endpoint halts, replies read by the host. Thread-safe. */
class EventLog
{
public:
    void add (const juce::String& event);
    juce::StringArray events() const;

    /** Every event is also written to stderr as it happens. */
    void setEcho (bool on);

    double elapsedMs() const;

private:
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    juce::StringArray lines;
    bool echo = false;
};
} // namespace Larkspur::RealStack
