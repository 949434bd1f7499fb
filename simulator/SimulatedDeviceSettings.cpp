/*
 * Builds the settings a simulated device is made from: a factory overrides the header's defaults
 * that depend on the model, and the chainable setters then change that same object in place.
 */
#include "simulator/SimulatedDeviceSettings.h"

namespace Larkspur
{
const char* deviceModeName (DeviceMode mode) noexcept
{
    switch (mode)
    {
        case DeviceMode::normal:
            return "normal";
        case DeviceMode::bootloader:
            return "bootloader";
        // Leaves the switch for the shared return below, so a value outside the enum also reads as
        // "absent".
        case DeviceMode::absent:
            break;
    }

    return "absent";
}

SimulatedDeviceSettings SimulatedDeviceSettings::tempivox (uint16_t versionCode)
{
    SimulatedDeviceSettings s;
    s.model = Tempivox;
    s.firmwareVersion = versionCode;
    s.answersLegacyRequest = true;
    return s;
}

SimulatedDeviceSettings SimulatedDeviceSettings::quilloII (uint16_t versionCode)
{
    SimulatedDeviceSettings s;
    s.model = QuilloII;
    s.firmwareVersion = versionCode;
    s.answersLegacyRequest = false;
    return s;
}

// Like the other setters, returns the object itself, not a copy. Chained on a factory's temporary,
// the result must be copied before the statement ends, or the reference dangles.
SimulatedDeviceSettings& SimulatedDeviceSettings::inMode (DeviceMode mode)
{
    initialMode = mode;
    return *this;
}

SimulatedDeviceSettings& SimulatedDeviceSettings::withPortNames (const juce::String& input, const juce::String& output)
{
    inputPortName = input;
    outputPortName = output;
    return *this;
}

SimulatedDeviceSettings& SimulatedDeviceSettings::withModeChangeDelays (int enterBootloaderMs, int restartMs)
{
    enterBootloaderDelayMs = enterBootloaderMs;
    restartDelayMs = restartMs;
    return *this;
}

SimulatedDeviceSettings& SimulatedDeviceSettings::withUnconfiguredBootloader()
{
    bootloaderEnumeratesUnconfigured = true;
    return *this;
}

juce::String SimulatedDeviceSettings::effectiveInputPortName() const
{
    // Looked up at each call, so a model changed later still gives the matching name.
    return inputPortName.isNotEmpty() ? inputPortName : modelName (model);
}

juce::String SimulatedDeviceSettings::effectiveOutputPortName() const
{
    return outputPortName.isNotEmpty() ? outputPortName : modelName (model);
}
} // namespace Larkspur
