#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
/** The device models, carried as 32-bit codes wherever they travel (device
    replies, file headers, list queries). Any other code counts as Invalid. */
enum DeviceModel : int32_t
{
    Invalid = 0,
    Tempivox = 1,
    QuilloII = 16,
};

/** Maps any code that arrives from outside onto a known model, or Invalid. */
int32_t normaliseModel (int64_t code) noexcept;

/** Display name of a model; also the prefix of the model's MIDI port names. */
juce::String modelName (int64_t code);

/** Whether a MIDI port of this name belongs to a device of the model: the
    name starts with the model's name ("Tempivox", "Tempivox MIDI 1"), or
    with a number and "- " before it ("2- Tempivox"), which is how Windows
    names a second port of the same name, and keeps naming a device it has
    once seen so even on another USB socket. */
bool isPortOfModel (const juce::String& portName, int64_t code);

/** Version code that stands for "no version" (see FirmwareVersion). */
inline constexpr uint16_t invalidVersionCode = 0xFFFF;

/** What the latest detection found. */
struct DeviceInfo
{
    int32_t model = Invalid;
    uint16_t firmwareVersion = invalidVersionCode;
    bool inBootloader = false;
    bool found = false;

    /** Resets all four fields at once, as every detection starts with. */
    void reset() noexcept { *this = DeviceInfo{}; }
};
} // namespace Larkspur
