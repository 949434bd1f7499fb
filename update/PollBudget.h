#pragma once

#include <chrono>

namespace Larkspur
{
/** The time a loop that waits for a device may spend: steps × interval.
    Each step is charged its wait, and its look too when that look took
    longer than a step (libusb's Windows backend lists a device without a
    driver for about a second), so such a loop ends after about the time its
    steps stand for, however slow its looks. Quicker looks are what any poll
    costs and are not charged, nor is a wait that oversleeps on a loaded
    machine: a loop with ordinary looks makes every one of its steps. */
class PollBudget
{
public:
    using Clock = std::chrono::steady_clock;

    PollBudget (int steps, int intervalMs) : total (std::chrono::milliseconds (steps * intervalMs)), interval (intervalMs) {}

    /** One step: its wait, and the look that took lookTime. */
    void charge (Clock::duration lookTime) { spent += interval + (lookTime > interval ? lookTime : Clock::duration (0)); }

    bool isSpent() const { return spent >= total; }

private:
    Clock::duration total;
    std::chrono::milliseconds interval;
    Clock::duration spent{ 0 };
};
} // namespace Larkspur
