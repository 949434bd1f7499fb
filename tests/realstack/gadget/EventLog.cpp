#include "tests/realstack/gadget/EventLog.h"

#include <cstdio>

namespace Larkspur::RealStack
{
namespace
{
juce::String lineOf (const EventLog::Entry& entry)
{
    return juce::String (entry.ms, 1).paddedLeft (' ', 9) + " ms  " + entry.text;
}
} // namespace

void EventLog::add (const juce::String& event)
{
    // Timed under the lock, so that the events stay in the order of their
    // times whichever threads add them.
    const std::lock_guard lock (mutex);
    const Entry entry{ elapsedMs(), event };
    added.push_back (entry);

    if (echo)
        std::fprintf (stderr, "[gadget] %s\n", lineOf (entry).toRawUTF8());
}

juce::StringArray EventLog::events() const
{
    const std::lock_guard lock (mutex);
    juce::StringArray lines;

    for (const auto& entry : added)
        lines.add (lineOf (entry));

    return lines;
}

std::vector<EventLog::Entry> EventLog::entries() const
{
    const std::lock_guard lock (mutex);
    return added;
}

void EventLog::setEcho (bool on)
{
    const std::lock_guard lock (mutex);
    echo = on;
}

double EventLog::elapsedMs() const
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - origin).count();
}
} // namespace Larkspur::RealStack
