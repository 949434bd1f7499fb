#pragma once

#include "device/platform/MidiPorts.h"

namespace Larkspur
{
/** The system's MIDI ports, through juce::MidiInput and juce::MidiOutput. The
    device-list notice is the compatibility connection, which calls back on the
    message thread. */
class JuceMidiPorts final : public MidiPorts
{
public:
    juce::Array<juce::MidiDeviceInfo> getInputDevices() override;
    juce::Array<juce::MidiDeviceInfo> getOutputDevices() override;
    std::unique_ptr<Output> openOutput (const juce::String& identifier) override;
    std::unique_ptr<Input> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;
    std::unique_ptr<ListConnection> makeDeviceListConnection (std::function<void()> onChange) override;
};
} // namespace Larkspur
