#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>

namespace Larkspur::Testing
{
/** A byte buffer written out in the test as it appears on the wire. */
inline juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;

    for (auto v : values)
    {
        const auto b = static_cast<uint8_t> (v);
        block.append (&b, 1);
    }

    return block;
}

using Clock = std::chrono::steady_clock;

/** Milliseconds since start, for tests that check that a wait happened. */
inline double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

/** Polls the condition every millisecond until it holds (true) or the time
    is up (false): for what another thread makes true a moment later. */
template <typename Condition>
bool waitFor (Condition condition, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
} // namespace Larkspur::Testing
