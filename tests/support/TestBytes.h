#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>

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
} // namespace Larkspur::Testing
