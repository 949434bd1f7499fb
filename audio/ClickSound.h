#pragma once

#include <array>
#include <cstdint>

/** What the device plays as a custom click, independent of how it gets there.

    The sound is 4096 signed 16-bit mono samples, eight flash pages. The
    devices play it at 48000 Hz, which makes a click of 85.3 ms: long enough
    for a woodblock or a rim shot with its decay, and the rate their audio
    path runs at anyway. Imported audio is converted to this rate. */
namespace Larkspur
{
inline constexpr int clickSampleRate = 48000;
inline constexpr int clickSampleCount = 4096;

using ClickSound = std::array<int16_t, clickSampleCount>;
} // namespace Larkspur
