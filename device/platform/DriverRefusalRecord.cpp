/*
 * Keeps the time of the first refusal per place in a map guarded by one mutex.
 */
#include "device/platform/DriverRefusalRecord.h"

namespace Larkspur
{
DriverRefusalRecord::Clock::duration DriverRefusalRecord::noteRefusal (const juce::String& place)
{
    const auto now = Clock::now();
    const std::lock_guard guard (lock);
    // emplace leaves an existing entry alone, so a repeated refusal still measures from the first.
    const auto first = firstRefused.emplace (place, now).first->second;
    return now - first;
}

void DriverRefusalRecord::forget (const juce::String& place)
{
    const std::lock_guard guard (lock);
    firstRefused.erase (place);
}
} // namespace Larkspur
