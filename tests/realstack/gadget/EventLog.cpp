#include "tests/realstack/gadget/EventLog.h"

#include <cstdio>

namespace Larkspur::RealStack
{
void EventLog::add (const juce::String& event)
{
    const auto line = juce::String (elapsedMs(), 1).paddedLeft (' ', 9) + " ms  " + event;
    const std::lock_guard lock (mutex);
    lines.add (line);

    if (echo)
        std::fprintf (stderr, "[gadget] %s\n", line.toRawUTF8());
}

juce::StringArray EventLog::events() const
{
    const std::lock_guard lock (mutex);
    return lines;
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
