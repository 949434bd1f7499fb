#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <map>
#include <mutex>

namespace Larkspur
{
/** When a device was first refused for want of a driver, per place on the
    bus ("1-4.2": bus number, then the port path). Windows sets up a device
    without a serial number once for each place it is plugged into, so a
    place first refused only moments ago is one where Windows is still
    binding the driver, and one refused long ago is one where the driver is
    missing. Kept as long as the stack it describes; any thread. */
class DriverRefusalRecord
{
public:
    using Clock = std::chrono::steady_clock;

    /** Notes a refusal at place now, unless one was noted before; answers how
        long ago the first one was. */
    Clock::duration noteRefusal (const juce::String& place);

    /** The device at place was opened: a later refusal there starts afresh. */
    void forget (const juce::String& place);

private:
    std::mutex lock;
    std::map<juce::String, Clock::time_point> firstRefused;
};
} // namespace Larkspur
